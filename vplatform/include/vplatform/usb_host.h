// SPDX-License-Identifier: MIT
// The USB host at the other end of the cable from vp::UvcGadget: it connects
// (SET_CONFIGURATION), sends control transfers and waits for the application's answer as a
// real host does (5 s by default, then a timeout), selects the streaming alternate setting,
// and reads the frames the gadget sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vplatform/uvc_gadget.h"

namespace vp
{

class UsbHost
{
public:
	explicit UsbHost(std::shared_ptr<UvcGadget> gadget);
	~UsbHost();

	// Control-transfer timeout (default 5 s, as Linux's uvcvideo and usb core use).
	void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
	std::chrono::milliseconds timeout() const { return timeout_; }

	// Waits up to `wait` for the device to appear on the bus (its pull-up: an fd subscribed
	// to SETUP), then sends SET_CONFIGURATION(1) (the gadget raises CONNECT with `speed`:
	// USB_SPEED_FULL, _HIGH, _SUPER, unless the function was left streaming) and, as a
	// class driver's probe does, SET_INTERFACE(streaming, 0). False when the device never
	// appeared or a request failed.
	bool connect(int speed = USB_SPEED_HIGH,
		     std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
	// Cable pulled: the gadget raises DISCONNECT (when configured); pending transfers end.
	void disconnect();

	// A control transfer: setup plus, for an OUT request, the data stage (`out`, normally
	// wLength bytes). Blocks until the device answers or the timeout expires. Transfers from
	// several threads go one after another, as on the default control pipe.
	ControlResult control(const usb_ctrlrequest &setup, const std::vector<uint8_t> &out = {});
	// The same, split: submit returns at once (the SETUP event is queued); wait blocks
	// until the answer or the timeout. Lets a test pump the application on its own thread.
	std::shared_ptr<ControlTransfer> submit(const usb_ctrlrequest &setup,
						const std::vector<uint8_t> &out = {});
	ControlResult wait(const std::shared_ptr<ControlTransfer> &transfer);
	// Hands the setup to the application as a SETUP event even where the kernel would
	// answer or stall it itself (standard and vendor requests, wLength above 64). Not what
	// a kernel does: it lets a test drive the application's defensive paths.
	std::shared_ptr<ControlTransfer> submit_raw(const usb_ctrlrequest &setup,
						    const std::vector<uint8_t> &out = {});

	// Class requests. `entity` is the wIndex high byte (0 for the interface itself).
	ControlResult class_get(uint8_t request, uint8_t intf, uint8_t entity, uint8_t selector,
				uint16_t length);
	ControlResult class_set(uint8_t intf, uint8_t entity, uint8_t selector,
				const std::vector<uint8_t> &data);

	// Streaming controls on the streaming interface (selector 1 probe, 2 commit).
	ControlResult probe_set(const uvc_streaming_control &ctrl);
	ControlResult probe_get(uint8_t request = UVC_GET_CUR);
	ControlResult commit_set(const uvc_streaming_control &ctrl);
	ControlResult commit_get(uint8_t request = UVC_GET_CUR);
	// A probe with (format, frame, interval), the probe read back and committed, as a host
	// does before it streams. The committed record, or nullopt when a step failed.
	std::optional<uvc_streaming_control> negotiate(uint8_t format, uint8_t frame,
						       uint32_t interval);

	// SET_INTERFACE(streaming interface, alt). Alt 1 is answered only once the application
	// calls VIDIOC_STREAMON (or times out); alt 0 at once.
	ControlResult set_interface(uint8_t intf, uint8_t alt);
	ControlResult select_streaming(bool on);

	// Frames. read_frame takes the buffer at the head of the driver's queue, hands its
	// bytesused bytes over and completes it (the application can dequeue it), waiting up
	// to `timeout` for one. nullopt when none came.
	std::optional<HostFrame> read_frame(std::chrono::milliseconds timeout);
	// A reader thread that reads at `fps` frames per second (0: as fast as they come)
	// into an internal list; stop_reading ends it (a host that stops polling).
	void start_reading(double fps = 0);
	void stop_reading();
	// Waits until `count` frames have been read by the reader thread.
	bool wait_frames(size_t count, std::chrono::milliseconds timeout);
	std::vector<HostFrame> frames() const;
	size_t frame_count() const;

private:
	std::shared_ptr<UvcGadget> gadget_;
	std::chrono::milliseconds timeout_{5000};
	std::mutex ep0_; // held for a whole control transfer
	mutable std::mutex mutex_;
	std::condition_variable cv_;
	std::vector<HostFrame> frames_;
	std::thread reader_;
	bool reading_ = false;
};

} // namespace vp
