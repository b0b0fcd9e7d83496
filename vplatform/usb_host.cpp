// SPDX-License-Identifier: MIT
// The USB host at the other end of the cable: enumeration, control transfers with the host's
// timeout, the streaming alternate setting, and a reader for the frames the gadget sends.
#include "vplatform/usb_host.h"

#include "uvc_function.h"

namespace vp
{

// Plays the host side against a UvcGadget: it configures the device, sends control requests,
// negotiates a stream and collects frames. Requests funnel through control(), which submits a
// transfer and waits for its result while holding ep0_. A usual run is connect, negotiate,
// select_streaming(true), then read_frame or start_reading. The optional reader thread shares
// reading_ and frames_ with callers under mutex_, and one condition variable signals both stopping
// and new frames.
UsbHost::UsbHost(std::shared_ptr<UvcGadget> gadget) : gadget_(std::move(gadget)) {}

UsbHost::~UsbHost()
{
	// Destroying a std::thread that is still joinable ends the program, so the reader is joined
	// first.
	stop_reading();
}

// Configuration 1 is the bConfigurationValue of the descriptors. A failure part way returns false
// without undoing the earlier steps.
bool UsbHost::connect(int speed, std::chrono::milliseconds wait)
{
	if (!gadget_->wait_pullup(wait))
		return false;
	{
		std::lock_guard<std::mutex> lock(gadget_->impl_->mutex);
		gadget_->impl_->speed = speed;
	}
	if (!control(make_setup(USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE,
				USB_REQ_SET_CONFIGURATION, 1, 0, 0))
		     .ok())
		return false;
	// The class driver binding to the streaming interface selects its alternate setting 0
	// (uvcvideo's probe does).
	return set_interface(gadget_->config().streaming_intf, 0).ok();
}

void UsbHost::disconnect()
{
	gadget_->bus_disconnect();
}

// Returns at once without taking ep0_, so the caller can have several transfers open and must
// collect each with wait().
std::shared_ptr<ControlTransfer> UsbHost::submit(const usb_ctrlrequest &setup,
						 const std::vector<uint8_t> &out)
{
	auto t = std::make_shared<ControlTransfer>();
	t->setup_ = setup;
	t->out_ = out;
	gadget_->bus_submit(t);
	return t;
}

std::shared_ptr<ControlTransfer> UsbHost::submit_raw(const usb_ctrlrequest &setup,
						     const std::vector<uint8_t> &out)
{
	auto t = std::make_shared<ControlTransfer>();
	t->setup_ = setup;
	t->out_ = out;
	// Set before bus_submit, since the gadget may look at the transfer from then on.
	t->raw_ = true;
	gadget_->bus_submit(t);
	return t;
}

ControlResult UsbHost::wait(const std::shared_ptr<ControlTransfer> &transfer)
{
	return gadget_->bus_wait(transfer, timeout_);
}

ControlResult UsbHost::control(const usb_ctrlrequest &setup, const std::vector<uint8_t> &out)
{
	// The default control pipe carries one transfer at a time: a second request waits until
	// the first is answered or times out, as on a real bus.
	std::lock_guard<std::mutex> ep0(ep0_);
	return wait(submit(setup, out));
}

// The selector goes in the high byte of wValue; wIndex holds the entity above the interface, so
// entity 2 on interface 0 gives 0x0200. Entity 0 addresses the interface itself.
ControlResult UsbHost::class_get(uint8_t request, uint8_t intf, uint8_t entity, uint8_t selector,
				 uint16_t length)
{
	return control(make_setup(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, request,
				  static_cast<uint16_t>(selector << 8),
				  static_cast<uint16_t>(entity << 8 | intf), length));
}

ControlResult UsbHost::class_set(uint8_t intf, uint8_t entity, uint8_t selector,
				 const std::vector<uint8_t> &data)
{
	return control(make_setup(USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE, UVC_SET_CUR,
				  static_cast<uint16_t>(selector << 8),
				  static_cast<uint16_t>(entity << 8 | intf),
				  static_cast<uint16_t>(data.size())),
		       data);
}

ControlResult UsbHost::probe_set(const uvc_streaming_control &ctrl)
{
	return class_set(gadget_->config().streaming_intf, 0, UVC_VS_PROBE_CONTROL,
			 encode_streaming_control(ctrl));
}

ControlResult UsbHost::probe_get(uint8_t request)
{
	return class_get(request, gadget_->config().streaming_intf, 0, UVC_VS_PROBE_CONTROL, 34);
}

ControlResult UsbHost::commit_set(const uvc_streaming_control &ctrl)
{
	return class_set(gadget_->config().streaming_intf, 0, UVC_VS_COMMIT_CONTROL,
			 encode_streaming_control(ctrl));
}

ControlResult UsbHost::commit_get(uint8_t request)
{
	return class_get(request, gadget_->config().streaming_intf, 0, UVC_VS_COMMIT_CONTROL, 34);
}

std::optional<uvc_streaming_control> UsbHost::negotiate(uint8_t format, uint8_t frame,
							uint32_t interval)
{
	uvc_streaming_control c{};
	// Bit 0 asks the device to keep dwFrameInterval fixed while it adjusts the other fields.
	c.bmHint = 1;
	c.bFormatIndex = format;
	c.bFrameIndex = frame;
	c.dwFrameInterval = interval;
	if (!probe_set(c).ok())
		return std::nullopt;
	ControlResult r = probe_get();
	if (!r.ok() || r.data.size() != 34)
		return std::nullopt;
	// The device may have changed the request, so its answer, not the original proposal, is
	// committed and returned.
	c = decode_streaming_control(r.data);
	if (!commit_set(c).ok())
		return std::nullopt;
	return c;
}

ControlResult UsbHost::set_interface(uint8_t intf, uint8_t alt)
{
	return control(make_setup(USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE,
				  USB_REQ_SET_INTERFACE, alt, intf, 0));
}

ControlResult UsbHost::select_streaming(bool on)
{
	return set_interface(gadget_->config().streaming_intf, on ? 1 : 0);
}

std::optional<HostFrame> UsbHost::read_frame(std::chrono::milliseconds timeout)
{
	return gadget_->bus_read_frame(timeout);
}

// Frames from an earlier run are kept. A rate of 0 or less means no pacing.
void UsbHost::start_reading(double fps)
{
	stop_reading();
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// Set before the thread starts; otherwise it could find false and leave immediately.
		reading_ = true;
	}
	reader_ = std::thread([this, fps] {
		using clock = std::chrono::steady_clock;
		auto period = fps > 0 ? std::chrono::duration_cast<clock::duration>(
						std::chrono::duration<double>(1.0 / fps))
				      : clock::duration::zero();
		auto next = clock::now();
		for (;;) {
			{
				std::unique_lock<std::mutex> lock(mutex_);
				if (period.count() > 0)
					cv_.wait_until(lock, next, [&] { return !reading_; });
				if (!reading_)
					return;
			}
			// Deadlines advance by a fixed step, 33.3 ms at 30 fps, so delays do not add up; a
			// late reader catches up without waiting.
			next += period;
			// Called without the lock so that others can reach frames_; the short timeout bounds
			// how long a stop has to wait.
			std::optional<HostFrame> f = read_frame(std::chrono::milliseconds(20));
			if (f) {
				std::lock_guard<std::mutex> lock(mutex_);
				frames_.push_back(std::move(*f));
				cv_.notify_all();
			}
		}
	});
}

void UsbHost::stop_reading()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		reading_ = false;
		cv_.notify_all();
	}
	// The lock is released by now, because the reader needs it to see reading_ go false. Calling
	// this from the reader thread itself would be an error.
	if (reader_.joinable())
		reader_.join();
}

// Counts frames since the object was made, not since the call.
bool UsbHost::wait_frames(size_t count, std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> lock(mutex_);
	return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

std::vector<HostFrame> UsbHost::frames() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return frames_;
}

size_t UsbHost::frame_count() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return frames_.size();
}

} // namespace vp
