// SPDX-License-Identifier: MIT
// V4L2 events and the control path of the UVC function: a class request reaches user space
// as a SETUP event, the application answers with UVCIOC_SEND_RESPONSE, and the data stage of
// an OUT request follows as a DATA event.
#include "uvc_function.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>

namespace vp
{

namespace
{

// Moves control requests and events between the host side and the files open on the node. submit()
// answers a request itself, passes it to standard_request(), or parks it in `setup` and queues an
// event; send_response() later completes the parked transfer, which wakes bus_wait(). All of this
// state is guarded by the gadget's mutex, which is released only while a thread waits on `cv` or
// the pull-up hook runs.
constexpr uint32_t kMaxEventsPerType = 2;

} // namespace

// The first result stays: a null or already completed transfer is ignored, so callers can pass
// `setup` or `set_interface` without checking it first.
void UvcGadget::Impl::complete(const std::shared_ptr<ControlTransfer> &t,
			       ControlResult::Status status, std::vector<uint8_t> data)
{
	if (!t || t->done_)
		return;
	t->result_.status = status;
	t->result_.data = std::move(data);
	t->done_ = true;
	cv.notify_all();
}

// Gives each subscribed open file its own copy. The type is turned into a bit of `subscribed`, so
// it must lie in the UVC event range.
void UvcGadget::Impl::queue_event(uint32_t type, const void *payload, size_t size)
{
	uint32_t bit = 1u << (type - UVC_EVENT_FIRST);
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	for (auto &w : files) {
		auto f = w.lock();
		if (!f || f->released || !(f->subscribed & bit))
			continue;
		uint32_t same = 0;
		for (const v4l2_event &e : f->events)
			same += e.type == type;
		// The limit holds per type and per file: with SETUP 1, DATA, SETUP 2 queued, a third SETUP
		// leaves DATA, SETUP 2, SETUP 3.
		if (same >= kMaxEventsPerType) {
			auto it = std::find_if(f->events.begin(), f->events.end(),
					       [&](const v4l2_event &e) { return e.type == type; });
			f->events.erase(it);
		}
		v4l2_event ev{};
		ev.type = type;
		if (payload)
			std::memcpy(ev.u.data, payload, std::min(size, sizeof(ev.u.data)));
		// A dropped event has already used its number, so the reader can see the loss as a gap.
		ev.sequence = f->sequence++;
		ev.timestamp = ts;
		f->events.push_back(ev);
	}
	notify();
}

void UvcGadget::Impl::unsubscribe(UvcGadgetFile *f, uint32_t type)
{
	if (type == V4L2_EVENT_ALL) {
		// Drops the subscriptions but not the SETUP slot: only close() frees it.
		f->subscribed = 0;
		f->events.clear();
		return;
	}
	if (type < UVC_EVENT_FIRST || type > UVC_EVENT_LAST)
		return;
	f->subscribed &= ~(1u << (type - UVC_EVENT_FIRST));
	std::erase_if(f->events, [&](const v4l2_event &e) { return e.type == type; });
	// Only the owner's unsubscribe lowers the pull-up; deactivate() also ends the pending request
	// and frees the buffers.
	if (type == UVC_EVENT_SETUP && setup_owner == f)
		deactivate();
}

void UvcGadget::Impl::submit(const std::shared_ptr<ControlTransfer> &t)
{
	using St = ControlResult::Status;
	const usb_ctrlrequest &s = t->setup_;
	if (unbound || !setup_owner) {
		complete(t, St::NoDevice);
		return;
	}
	uint8_t type = s.bRequestType & USB_TYPE_MASK;
	if (t->raw_) {
		setup = t;
		setup_answered = false;
		uvc_event ev{};
		ev.req = s;
		queue_event(UVC_EVENT_SETUP, &ev, sizeof(ev));
		return;
	}
	bool set_config = type == USB_TYPE_STANDARD && s.bRequest == USB_REQ_SET_CONFIGURATION;
	if (!configured && !set_config && type != USB_TYPE_STANDARD) {
		complete(t, St::Stall);
		return;
	}
	if (type == USB_TYPE_STANDARD) {
		standard_request(t);
		return;
	}
	if (type != USB_TYPE_CLASS || setup_length(s) > 64) {
		complete(t, St::Stall);
		return;
	}
	// Composite hands a class request to the function that owns the interface; another
	// function's interface is none of the UVC function's business.
	const uint8_t intf = setup_index(s) & 0xff;
	if (intf != config.control_intf && intf != config.streaming_intf) {
		complete(t, St::Stall);
		return;
	}
	// A new SETUP replaces the one the application may still be answering.
	setup = t;
	setup_answered = false;
	uvc_event ev{};
	ev.req = s;
	// From 6.12 on uvc_function_setup() rewrites the interface byte: 0 for the control
	// interface (the entity byte stays), and the whole wIndex 1 for the streaming one.
	if (config.kernel >= KernelLine::V6_12) {
		const uint16_t index = intf == config.streaming_intf
					       ? 1
					       : static_cast<uint16_t>(setup_index(s) & 0xff00);
		ev.req.wIndex = __cpu_to_le16(index);
	}
	queue_event(UVC_EVENT_SETUP, &ev, sizeof(ev));
}

int UvcGadget::Impl::send_response(const uvc_request_data *data)
{
	responses++;
	using St = ControlResult::Status;
	// A negative length halts ep0: what is under way there is stalled. While a
	// SET_INTERFACE waits for its delayed status, that is its status stage (composite's
	// count stays as it was).
	if (data->length < 0 && set_interface && !set_interface->done_) {
		complete(set_interface, St::Stall);
		set_interface.reset();
		return 0;
	}
	if (!setup)
		return -EINVAL;
	if (setup_answered)
		return -EBUSY;
	setup_answered = true;
	if (setup->done_ || setup->abandoned_) {
		late_responses++;
		return 0;
	}
	if (data->length < 0) {
		complete(setup, St::Stall);
		return 0;
	}
	const usb_ctrlrequest &s = setup->setup_;
	// uvc_send_response(): at most wLength bytes, and never more than the record's 60 (5.10
	// sends up to 64, the last from beyond the record: zeros here).
	uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(data->length), setup_length(s));
	if (config.kernel != KernelLine::V5_10)
		n = std::min<uint32_t>(n, sizeof(data->data));
	if (s.bRequestType & USB_DIR_IN && n > sizeof(data->data)) {
		std::vector<uint8_t> bytes(data->data, data->data + sizeof(data->data));
		bytes.resize(n, 0);
		complete(setup, St::Ok, std::move(bytes));
		return 0;
	}
	if (s.bRequestType & USB_DIR_IN) {
		complete(setup, St::Ok, std::vector<uint8_t>(data->data, data->data + n));
		return 0;
	}
	uint32_t received = std::min<uint32_t>(n, static_cast<uint32_t>(setup->out_.size()));
	complete(setup, St::Ok);
	uvc_event ev{};
	ev.data.length = static_cast<int32_t>(std::min<uint32_t>(received, 60));
	std::copy_n(setup->out_.begin(), ev.data.length, ev.data.data);
	queue_event(UVC_EVENT_DATA, &ev, sizeof(ev));
	return 0;
}

// Entered and left with the lock held, whichever branch runs.
int UvcGadget::Impl::event_ioctl(UvcGadgetFile *f, std::unique_lock<std::mutex> &lock,
				 unsigned long request, void *arg)
{
	switch (request) {
	case VIDIOC_SUBSCRIBE_EVENT: {
		auto *sub = static_cast<v4l2_event_subscription *>(arg);
		if (sub->type < UVC_EVENT_FIRST || sub->type > UVC_EVENT_LAST)
			return -EINVAL;
		if (sub->type == UVC_EVENT_SETUP) {
			// There is one SETUP slot for the whole node, so a second subscription fails even from
			// the file that owns it.
			if (setup_owner)
				return -EBUSY;
			setup_owner = f;
		}
		f->subscribed |= 1u << (sub->type - UVC_EVENT_FIRST);
		if (sub->type == UVC_EVENT_SETUP) {
			// uvc_function_connect(): the pull-up comes on and the host may
			// enumerate, stream and leave before this call has even returned.
			notify();
			// The hook is taken out before it runs, so it fires once and may install a successor.
			// It runs unlocked because gadget methods it calls take this same non-recursive mutex.
			std::function<void()> host = std::move(pullup_hook);
			pullup_hook = nullptr;
			if (host) {
				lock.unlock();
				host();
				lock.lock();
			}
		}
		return 0;
	}
	case VIDIOC_UNSUBSCRIBE_EVENT:
		unsubscribe(f, static_cast<v4l2_event_subscription *>(arg)->type);
		return 0;
	case VIDIOC_DQEVENT: {
		auto *ev = static_cast<v4l2_event *>(arg);
		// `cv` is shared with transfers and buffers, so a wake-up does not prove that an event has
		// arrived.
		while (f->events.empty()) {
			if (f->status_flags() & O_NONBLOCK)
				return -ENOENT;
			cv.wait(lock);
			// ioctl() tested this before the wait released the lock, so it has to be tested again.
			if (unbound)
				return -ENODEV;
		}
		*ev = f->events.front();
		f->events.pop_front();
		ev->pending = static_cast<uint32_t>(f->events.size());
		return 0;
	}
	case UVCIOC_SEND_RESPONSE:
		return send_response(static_cast<uvc_request_data *>(arg));
	default:
		return -ENOTTY;
	}
}

void UvcGadget::bus_submit(const std::shared_ptr<ControlTransfer> &transfer)
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	impl_->submit(transfer);
}

ControlResult UvcGadget::bus_wait(const std::shared_ptr<ControlTransfer> &t,
				  std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> lock(impl_->mutex);
	if (!impl_->cv.wait_for(lock, timeout, [&] { return t->done_.load(); })) {
		// Tells send_response() to count a later answer as late instead of completing the
		// transfer.
		t->abandoned_ = true;
		ControlResult r;
		r.status = ControlResult::Status::Timeout;
		return r;
	}
	return t->result_;
}

void UvcGadget::inject_event(uint32_t type, const uvc_event &payload)
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	impl_->queue_event(type, &payload, sizeof(payload));
}

} // namespace vp
