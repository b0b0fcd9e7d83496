// SPDX-License-Identifier: MIT
// Control transfers as the host sees them: results, transfers in flight, setup packets and
// the streaming control record in wire form.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <linux/usb/ch9.h>
#include <linux/usb/video.h>

namespace vp
{

class UvcGadget;
class UsbHost;

struct ControlResult {
	enum class Status {
		Ok,	  // data stage and status stage done
		Stall,	  // the device stalled the request
		Timeout,  // no answer within the host's timeout
		NoDevice, // no device on the bus (not enumerable, disconnected, unbound)
	};
	Status status = Status::NoDevice;
	// IN: the bytes the device returned (at most wLength); OUT: empty.
	std::vector<uint8_t> data;

	bool ok() const { return status == Status::Ok; }
	bool stalled() const { return status == Status::Stall; }
};

const char *to_string(ControlResult::Status status);

// One control transfer in progress (see UsbHost::submit).
class ControlTransfer
{
public:
	const usb_ctrlrequest &setup() const { return setup_; }
	// True once the device answered (or stalled it).
	bool done() const;

private:
	friend class UvcGadget;
	friend class UsbHost;
	usb_ctrlrequest setup_{};
	std::vector<uint8_t> out_;
	ControlResult result_;
	std::atomic<bool> done_{false};
	bool abandoned_ = false; // the host gave up waiting
	bool raw_ = false;	 // bypasses the kernel's own handling (UsbHost::submit_raw)
};

// A setup packet with host-order fields; to_wire() gives the little-endian record.
usb_ctrlrequest make_setup(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
			   uint16_t length);
// The fields of a setup packet in host order, whatever the machine's byte order.
uint16_t setup_value(const usb_ctrlrequest &setup);
uint16_t setup_index(const usb_ctrlrequest &setup);
uint16_t setup_length(const usb_ctrlrequest &setup);

// The 34-byte streaming control (UVC 1.1) to and from its little-endian wire form.
std::vector<uint8_t> encode_streaming_control(const uvc_streaming_control &ctrl);
uvc_streaming_control decode_streaming_control(const std::vector<uint8_t> &bytes);
} // namespace vp
