// SPDX-License-Identifier: MIT
// The UVC function's configuration, as its configfs tree sets it: formats in link order,
// their frames and intervals, the streaming endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vp
{

struct UvcFrameConfig {
	uint16_t width = 640;
	uint16_t height = 360;
	uint32_t max_video_frame_buffer_size = 460800;
	uint32_t default_interval = 666666;
	// 100 ns units; the kernel stores the list sorted ascending.
	std::vector<uint32_t> intervals;
};

// The buffer size Linux 7's function gives every frame of a frame-based format (the
// default dwMaxVideoFrameBufferSize of a new frame, which such frames cannot change).
constexpr uint32_t kFrameBasedBufferSize = 460800;

struct UvcFormatConfig {
	bool mjpeg = false;
	// A frame-based format (Linux 7's streaming/framebased: H.264 and the like): its GUID
	// names the format as an uncompressed one's does, and its frames have no writable
	// buffer size: the node asks for one fixed size (kFrameBasedBufferSize) whatever the
	// frame.
	bool frame_based = false;
	// Uncompressed formats only: the GUID's first four bytes name the format ("YUY2",
	// "NV12", ...), followed by the standard suffix.
	uint8_t guid[16] = {};
	uint8_t bits_per_pixel = 16;
	std::vector<UvcFrameConfig> frames;

	// An uncompressed format whose GUID starts with `guid_fourcc` ("YUY2", "NV12", "I420",
	// "H264", ...). bits_per_pixel as configfs would hold it (16 for YUY2, 12 for NV12).
	static UvcFormatConfig uncompressed(const char guid_fourcc[4], uint8_t bits_per_pixel,
					    std::vector<UvcFrameConfig> frames);
	static UvcFormatConfig mjpeg_format(std::vector<UvcFrameConfig> frames);
	static UvcFormatConfig frame_based_format(const char guid_fourcc[4],
						  std::vector<UvcFrameConfig> frames);
	bool compressed() const { return mjpeg || frame_based; }
	// The kernel's format type (uncompressed, MJPEG, frame-based): its frame look-ups
	// search the formats of one type.
	int kind() const { return mjpeg ? 1 : frame_based ? 2 : 0; }
	// The V4L2 fourcc the kernel maps this format to; 0 when the GUID is unknown.
	uint32_t fourcc() const;
};

// The kernel line whose function the model follows where the lines differ (the node's
// interface numbers, its formats, its stop hand-shake, its frame interval, ...). Each
// difference is described where the model acts on it.
enum class KernelLine { V5_10, V6_1, V6_12, V7 };
const char *to_string(KernelLine line);

struct UvcGadgetConfig {
	KernelLine kernel = KernelLine::V6_1;
	std::string card = "dwc3-gadget"; // the UDC's gadget name (QUERYCAP card)
	// QUERYCAP bus_info, the gadget device's name; empty: the line's, "gadget" on 5.10 (its
	// gadget devices have no number) and "gadget.0" from 6.1.
	std::string bus_info;
	uint8_t control_intf = 0;
	uint8_t streaming_intf = 1;
	uint32_t streaming_interval = 1;
	uint32_t streaming_maxpacket = 1024;
	uint32_t streaming_maxburst = 0;
	// Vendor kernels only (mainline 6.1 has no bulk): the streaming interface has a single
	// alternate setting, its endpoint is enabled from SET_CONFIGURATION on, and no
	// STREAMON/STREAMOFF events are raised.
	bool bulk = false;
	// The VideoControl interface's status interrupt endpoint (control/enable_interrupt_ep
	// from 6.12); unset: the line's default, present up to 6.1 and absent from 6.12.
	std::optional<bool> interrupt_ep;
	bool has_interrupt_ep() const { return interrupt_ep.value_or(kernel < KernelLine::V6_12); }
	// In `streaming/header/h` link order.
	std::vector<UvcFormatConfig> formats;

	// One YUYV format (640x360 and 1280x720 at 333333 and 666666) and one MJPEG format
	// (1280x720 and 1920x1080 at 333333), a typical small configuration.
	static UvcGadgetConfig typical();
};
} // namespace vp
