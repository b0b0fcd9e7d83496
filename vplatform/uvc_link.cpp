// SPDX-License-Identifier: MIT
// The link between the host and the UVC function: SET_CONFIGURATION, the interfaces'
// alternate settings (the streaming endpoint and the delayed status of alt 1), disconnect,
// unbind, and the pull-up that the SETUP subscription raises.
#include "uvc_function.h"
#include "vplatform/usb_function.h"

namespace vp
{

// The streaming endpoint is disabled (host alt 0, disconnect, reset): its requests
// complete with -ESHUTDOWN.
void UvcGadget::Impl::streaming_endpoint_shutdown()
{
	if (!ep_enabled)
		return;
	ep_enabled = false;
	if (requests_allocated) {
		disconnected = true;
		queue.return_all(true);
	}
}

// The function's disable hook.
void UvcGadget::Impl::function_disable()
{
	uvc_event ev{};
	queue_event(UVC_EVENT_DISCONNECT, &ev, sizeof(ev));
	state = State::Disconnected;
	streaming_endpoint_shutdown();
	complete(set_interface, ControlResult::Status::NoDevice);
	set_interface.reset();
	// reset_config(): the configuration goes, and with it the delayed statuses.
	delayed_status = 0;
}

void UvcGadget::Impl::setup_continue()
{
	if (delayed_status == 0 || --delayed_status > 0)
		return;
	complete(set_interface, ControlResult::Status::Ok);
	set_interface.reset();
}

// usb_function_deactivate(): the pull-up goes off and the host sees a disconnect.
void UvcGadget::Impl::deactivate()
{
	setup_owner = nullptr;
	pullup_drops++;
	if (configured) {
		function_disable();
		configured = false;
	}
	complete(setup, ControlResult::Status::NoDevice);
	// uvc_v4l2_disable(): video off and every buffer released.
	requests_allocated = false;
	disconnected = false;
	queue.free_all();
	notify();
}

// Composite's handling of standard requests that the model knows.
void UvcGadget::Impl::standard_request(const std::shared_ptr<ControlTransfer> &t)
{
	const usb_ctrlrequest &s = t->setup_;
	uint16_t value = setup_value(s), index = setup_index(s);
	using St = ControlResult::Status;
	switch (s.bRequest) {
	case USB_REQ_GET_STATUS:
		complete(t, St::Ok, {0, 0});
		return;
	case USB_REQ_GET_DESCRIPTOR: {
		// Composite answers from the function's descriptors in every state, at the
		// speed the model's bus has (high speed).
		const UsbDescriptors d(function_info(config));
		std::vector<uint8_t> data;
		switch (value >> 8) {
		case USB_DT_DEVICE:
			data = d.device();
			break;
		case USB_DT_CONFIG:
			if ((value & 0xff) == 0)
				data = d.configuration();
			break;
		case USB_DT_STRING:
			data = d.string(static_cast<uint8_t>(value));
			break;
		}
		if (data.empty()) {
			complete(t, St::Stall);
			return;
		}
		data.resize(std::min<size_t>(data.size(), setup_length(s)));
		complete(t, St::Ok, std::move(data));
		return;
	}
	case USB_REQ_SET_CONFIGURATION:
		if (configured) {
			function_disable();
			configured = false;
		}
		if (value == 1) {
			configured = true;
			// Composite's set_config() selects alternate setting 0 on every interface
			// of the function, the control interface first.
			set_control_alt();
			if (config.bulk)
				ep_enabled = true;
			// A function left streaming delays the configuration's status too (6.12
			// on; composite's set_config counts its delayed statuses).
			if (set_streaming_alt(t, 0))
				return;
		} else if (value != 0) {
			complete(t, St::Stall);
			return;
		}
		complete(t, St::Ok);
		return;
	case USB_REQ_GET_INTERFACE:
		if (!configured) {
			complete(t, St::Stall);
			return;
		}
		complete(t, St::Ok,
			 {static_cast<uint8_t>(index == config.streaming_intf && ep_enabled &&
					       !config.bulk)});
		return;
	case USB_REQ_SET_INTERFACE:
		if (!configured) {
			complete(t, St::Stall);
			return;
		}
		if (index == config.control_intf) {
			if (value == 0)
				set_control_alt();
			complete(t, value == 0 ? St::Ok : St::Stall);
			return;
		}
		if (index != config.streaming_intf) {
			complete(t, St::Stall);
			return;
		}
		set_streaming_alt(t, value);
		return;
	default:
		complete(t, St::Stall);
		return;
	}
}

void UvcGadget::Impl::set_control_alt()
{
	// CONNECT only from the disconnected state: a function left streaming (VIDIOC_STREAMON
	// with no host) is reconfigured without one.
	if (state != State::Disconnected)
		return;
	uvc_event ev{};
	ev.speed = static_cast<usb_device_speed>(speed);
	queue_event(UVC_EVENT_CONNECT, &ev, sizeof(ev));
	state = State::Connected;
}

bool UvcGadget::Impl::set_streaming_alt(const std::shared_ptr<ControlTransfer> &t, uint16_t alt)
{
	using St = ControlResult::Status;
	if (config.bulk || alt > 1) {
		complete(t, alt == 0 ? St::Ok : St::Stall);
		return false;
	}
	if (alt == 0) {
		if (state == State::Streaming) {
			uvc_event ev{};
			queue_event(UVC_EVENT_STREAMOFF, &ev, sizeof(ev));
			if (config.kernel >= KernelLine::V6_12) {
				// The endpoint stays as it is and the status waits for the
				// application's VIDIOC_STREAMOFF, which returns the buffers first.
				set_interface = t;
				delayed_status++;
				return true;
			}
			streaming_endpoint_shutdown();
			state = State::Connected;
		}
		complete(t, St::Ok);
		return false;
	}
	if (state != State::Connected) {
		complete(t, St::Ok);
		return false;
	}
	// config_ep_by_speed() sets ep->mult here, and only here.
	alt1_seen = true;
	ep_enabled = true;
	uvc_event ev{};
	queue_event(UVC_EVENT_STREAMON, &ev, sizeof(ev));
	// USB_GADGET_DELAYED_STATUS: answered by VIDIOC_STREAMON.
	set_interface = t;
	delayed_status++;
	return true;
}

bool UvcGadget::wait_pullup(std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> lock(impl_->mutex);
	return impl_->cv.wait_for(lock, timeout,
				  [&] { return impl_->setup_owner && !impl_->unbound; });
}

void UvcGadget::bus_disconnect()
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	if (impl_->configured) {
		impl_->function_disable();
		impl_->configured = false;
	}
	impl_->complete(impl_->setup, ControlResult::Status::NoDevice);
	impl_->notify();
}

void UvcGadget::unbind()
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	impl_->unbound = true;
	impl_->complete(impl_->setup, ControlResult::Status::NoDevice);
	impl_->complete(impl_->set_interface, ControlResult::Status::NoDevice);
	impl_->configured = false;
	impl_->ep_enabled = false;
	impl_->notify();
}

} // namespace vp
