// SPDX-License-Identifier: MIT
// The UVC function of a configfs tree as a high-speed USB device shows it to a host.
//
// read_uvc_function() reads a function directory (functions/uvc.N, as vp::GadgetTree writes
// it or as a board has it) the way the kernel's usb_f_uvc reads its configfs items at bind:
// the top-level streaming attributes, the control header, the camera terminal, the
// processing unit, the output terminal, the streaming header with its format links (in
// bFormatIndex order) and each format's frames (in bFrameIndex order), and the colour
// matching defaults.
//
// UsbDescriptors builds what the host reads with GET_DESCRIPTOR: the device descriptor, one
// configuration (interface association, VideoControl interface with its status interrupt
// endpoint where the function has one, VideoStreaming interface with alternate setting 0
// without endpoints and alternate setting 1 with one isochronous IN endpoint sized from
// streaming_maxpacket) and UTF-16LE strings.
// The VideoControl chain is camera terminal -> processing unit -> extension unit (id 6, one
// control, its requests reach the application on first use) -> output terminal; a function
// with configured extension units has those instead, each after the output terminal as the
// kernel writes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vplatform/uvc_gadget.h"

namespace vp
{

struct UvcFrameInfo {
	uint8_t index = 1;
	uint8_t capabilities = 0;
	uint16_t width = 0;
	uint16_t height = 0;
	uint32_t min_bit_rate = 0;
	uint32_t max_bit_rate = 0;
	uint32_t max_video_frame_buffer_size = 0; // uncompressed and MJPEG
	uint32_t bytes_per_line = 0;		  // frame-based
	uint32_t default_interval = 0;
	std::vector<uint32_t> intervals; // ascending, 100 ns units
};

struct UvcFormatInfo {
	enum class Kind { Uncompressed, Mjpeg, FrameBased };
	Kind kind = Kind::Uncompressed;
	uint8_t index = 1;
	uint8_t guid[16] = {}; // uncompressed and frame-based
	uint8_t bits_per_pixel = 0;
	uint8_t default_frame = 1;
	uint8_t aspect_x = 0;
	uint8_t aspect_y = 0;
	uint8_t interlace_flags = 0;
	uint8_t bma_controls = 0;
	uint8_t mjpeg_flags = 0;
	uint8_t variable_size = 1; // frame-based
	std::vector<UvcFrameInfo> frames;
};

// An extension unit of control/extensions/<name>/ (Linux 6.12 and newer).
struct UvcExtensionInfo {
	uint8_t id = 4; // bUnitID
	uint8_t guid[16] = {};
	uint8_t num_controls = 0;
	std::vector<uint8_t> sources;  // baSourceID
	std::vector<uint8_t> controls; // bmControls, bControlSize bytes
};

struct UvcFunctionInfo {
	std::string name = "UVC Camera"; // function_name: iFunction and the VideoControl string
	uint8_t control_intf = 0;
	uint8_t streaming_intf = 1;
	uint32_t maxpacket = 1024;
	uint32_t interval = 1;
	uint32_t maxburst = 0;
	// The VideoControl interface's status interrupt endpoint. Up to Linux 6.1 every
	// function has it (and configfs no control/enable_interrupt_ep); from 6.12 only with
	// that attribute set, and it is 0 unless written.
	bool interrupt_ep = true;

	uint16_t bcd_uvc = 0x0110;
	uint32_t clock_frequency = 48000000;
	uint8_t camera_id = 1;
	uint16_t camera_type = 0x0201;
	uint32_t camera_controls = 0; // 3 bytes
	uint8_t processing_id = 2;
	uint8_t processing_source = 1;
	uint16_t max_multiplier = 16384;
	uint16_t processing_controls = 0; // 2 bytes
	uint8_t extension_id = 6;	  // the fixed unit of a function without extension units
	// The function's extension units in bUnitID order; with any, the fixed unit is gone and
	// the descriptors follow the kernel's (VC header, terminals, processing unit, then these).
	std::vector<UvcExtensionInfo> extensions;
	uint8_t output_id = 3;
	uint16_t output_type = 0x0101;
	uint8_t output_source = 2;

	uint8_t header_info = 0;
	uint8_t terminal_link = 3;
	uint8_t still_capture = 0;
	uint8_t trigger_support = 0;
	uint8_t trigger_usage = 0;

	uint8_t color_primaries = 1;
	uint8_t transfer_characteristics = 1;
	uint8_t matrix_coefficients = 4;

	std::vector<UvcFormatInfo> formats;
};

// Reads the function directory `dir` (a real path). False with `error` naming what was
// missing or out of range.
bool read_uvc_function(const std::string &dir, UvcFunctionInfo *out, std::string *error);

// The gadget node's configuration for the same function (formats, frames, interfaces,
// streaming attributes), so that the node and the descriptors agree.
UvcGadgetConfig gadget_config(const UvcFunctionInfo &fn);
// The other way round: the function a node's configuration describes, with the kernel's
// defaults for what the configuration does not hold (terminals, units, strings).
UvcFunctionInfo function_info(const UvcGadgetConfig &config);

struct UsbDeviceIdentity {
	// pid.codes test identifiers: in no host driver's quirk table.
	uint16_t vendor = 0x1209;
	uint16_t product = 0x0001;
	uint16_t bcd_device = 0x0100;
	std::string manufacturer = "Tavrix";
	std::string product_name = "Tavrix Virtual Camera";
	std::string serial = "0001";
};

class UsbDescriptors
{
public:
	static constexpr uint8_t kStreamingEndpoint = 0x81;
	// The status interrupt endpoint (16 bytes every 2^(8-1) microframes, as the kernel's),
	// when the function has one. The function never sends a status packet on it.
	static constexpr uint8_t kStatusEndpoint = 0x82;
	enum StringIndex : uint8_t {
		kManufacturer = 1,
		kProduct = 2,
		kSerial = 3,
		kFunction = 4,
		kStreaming = 5,
	};

	explicit UsbDescriptors(const UvcFunctionInfo &fn, const UsbDeviceIdentity &id = {});

	const std::vector<uint8_t> &device() const { return device_; }
	const std::vector<uint8_t> &configuration() const { return config_; }
	// String descriptor `index` (0: the language list); empty when there is none.
	std::vector<uint8_t> string(uint8_t index) const;
	// wMaxPacketSize of the streaming endpoint (bits 11-12: extra transactions) and the
	// bytes it moves per microframe.
	uint16_t streaming_max_packet() const { return max_packet_; }
	uint32_t streaming_bytes_per_interval() const;
	// bInterval of the streaming endpoint: one packet every 2^(bInterval - 1) microframes.
	uint8_t streaming_interval() const { return interval_; }
	bool has_status_endpoint() const { return fn_.interrupt_ep; }
	const UvcFunctionInfo &function() const { return fn_; }
	const UsbDeviceIdentity &identity() const { return id_; }

private:
	UvcFunctionInfo fn_;
	UsbDeviceIdentity id_;
	uint16_t max_packet_ = 0;
	uint8_t interval_ = 1;
	std::vector<uint8_t> device_;
	std::vector<uint8_t> config_;
};

} // namespace vp
