// SPDX-License-Identifier: MIT
// The kernel's UVC function behind vp::UvcGadget: the state its parts share and the files
// open on its node. Private to the model; each part lives in its own file, named after the
// kernel code it follows:
//   uvc_gadget.cpp        the node: open, the ioctl dispatch, poll, release, observations
//   uvc_events.cpp        V4L2 events and the control path: class requests as SETUP events,
//                         UVCIOC_SEND_RESPONSE, the DATA event (uvc_v4l2.c, f_uvc.c setup)
//   uvc_link.cpp          SET_CONFIGURATION, SET_INTERFACE and the streaming alternate
//                         setting, disconnect, the pull-up (f_uvc.c set_alt and disable)
//   uvc_formats.cpp       QUERYCAP and the format ioctls (uvc_v4l2.c)
//   uvc_output_queue.cpp  the buffer ioctls and the video pump (uvc_queue.c, uvc_video.c)
//   usb_host.cpp          the host at the other end of the cable
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <vector>

#include "vplatform/uvc_gadget.h"
#include "vplatform/vb2.h"

namespace vp
{

class UvcGadgetFile : public File
{
public:
	explicit UvcGadgetFile(std::weak_ptr<UvcGadget> gadget) : gadget_(std::move(gadget)) {}

	int ioctl(unsigned long request, void *arg) override
	{
		auto g = gadget_.lock();
		return g ? g->ioctl(this, request, arg) : -ENODEV;
	}
	void *mmap(void *, size_t length, int prot, int flags, off_t offset, int *err) override
	{
		auto g = gadget_.lock();
		if (!g) {
			*err = ENODEV;
			return MAP_FAILED;
		}
		return g->impl_queue().mmap(length, prot, flags, offset, err);
	}
	unsigned poll() override
	{
		auto g = gadget_.lock();
		return g ? g->poll(this) : (kReadable | kWritable | kException);
	}
	void release() override
	{
		if (auto g = gadget_.lock())
			g->release(this);
	}

	// Guarded by the gadget's mutex.
	uint32_t subscribed = 0; // bit n: UVC_EVENT_FIRST + n
	std::deque<v4l2_event> events;
	uint32_t sequence = 0;
	bool released = false;

private:
	std::weak_ptr<UvcGadget> gadget_;
};

struct UvcGadget::Impl {
	explicit Impl(const UvcGadgetConfig &c);
	static Vb2Queue::Config queue_config(KernelLine line);

	const UvcGadgetConfig &config;
	std::mutex mutex;
	std::condition_variable cv;
	std::vector<std::weak_ptr<UvcGadgetFile>> files;
	UvcGadgetFile *setup_owner = nullptr;
	bool unbound = false;
	std::function<void()> pullup_hook; // UvcGadget::on_pullup

	// Bus
	bool configured = false; // SET_CONFIGURATION(1) from the host
	int speed = USB_SPEED_HIGH;
	State state = State::Disconnected;
	bool ep_enabled = false;
	bool alt1_seen = false;			// ep->mult is set from here on
	std::shared_ptr<ControlTransfer> setup; // the last class SETUP
	bool setup_answered = false;
	std::shared_ptr<ControlTransfer> set_interface; // delayed status, until STREAMON
	// Composite's cdev->delayed_status: raised by every SET_INTERFACE the function
	// delays, lowered by usb_composite_setup_continue(), which sends the status only when
	// it reaches 0; reset only with the configuration. A status never continued (its
	// request stalled, or timed out on the host) leaves it up for good.
	int delayed_status = 0;

	// Video
	bool requests_allocated = false; // VIDIOC_STREAMON done, not yet VIDIOC_STREAMOFF
	bool disconnected = false;	 // queue flagged after an endpoint shutdown
	// 5.10's UVC_QUEUE_PAUSED: the pump found no buffer; the next QBUF returns 1.
	bool paused = false;
	uint32_t fourcc = V4L2_PIX_FMT_YUYV;
	uint32_t width = 320;
	uint32_t height = 240;
	uint32_t sizeimage = 153600;
	uint8_t bpp = 16;
	// 7.x: the node's frame interval (VIDIOC_S_PARM), which sizes the isochronous
	// requests so that each frame takes the whole interval on the bus.
	v4l2_fract interval{1, 15};
	std::chrono::steady_clock::time_point next_frame; // the bus is free again
	// 7.x's request sizing: uvc_video_prep_requests() sets req_size and reqs_per_frame at
	// every VIDIOC_STREAMON, and uvc_buffer_prepare() sizes each buffer's payloads from
	// them when it is queued. The largest payload of a buffer queued before the
	// stream-on, which the requests that stream-on allocates must hold.
	uint32_t req_size = 0;
	uint32_t reqs_per_frame = 0;
	uint32_t early_payload = 0;
	uint32_t max_req_size() const;
	uint32_t buffer_payload_size(uint32_t bytesused) const;
	void prep_requests();
	Vb2Queue queue;

	// Observations
	int responses = 0;
	int late_responses = 0;
	int pullup_drops = 0;

	// Wakes the host side and the platform's pollers.
	void notify();

	// Events and the control path (uvc_events.cpp).
	void complete(const std::shared_ptr<ControlTransfer> &t, ControlResult::Status status,
		      std::vector<uint8_t> data = {});
	void queue_event(uint32_t type, const void *payload, size_t size);
	void unsubscribe(UvcGadgetFile *f, uint32_t type);
	void submit(const std::shared_ptr<ControlTransfer> &t);
	int send_response(const uvc_request_data *data);
	int event_ioctl(UvcGadgetFile *f, std::unique_lock<std::mutex> &lock, unsigned long request,
			void *arg);

	// The link: configuration, alternate settings, disconnect (uvc_link.cpp).
	void streaming_endpoint_shutdown();
	void function_disable();
	void deactivate();
	void standard_request(const std::shared_ptr<ControlTransfer> &t);
	// set_alt() on each interface; `t` (the host's SET_INTERFACE, or null when composite
	// selects the setting itself) completes when the function answers.
	void set_control_alt();
	// True when the status waits (USB_GADGET_DELAYED_STATUS).
	bool set_streaming_alt(const std::shared_ptr<ControlTransfer> &t, uint16_t alt);
	// usb_composite_setup_continue().
	void setup_continue();

	// Capabilities and formats (uvc_formats.cpp).
	int try_format(v4l2_format *fmt);
	int set_format_5_10(v4l2_format *fmt);
	const UvcFormatConfig *format_by_fourcc(uint32_t pixelformat) const;
	int enum_framesizes(v4l2_frmsizeenum *fs) const;
	int enum_frameintervals(v4l2_frmivalenum *fi) const;
	int parm_ioctl(unsigned long request, v4l2_streamparm *parm);
	int format_ioctl(unsigned long request, void *arg);

	// The output queue (uvc_output_queue.cpp).
	int buffer_ioctl(UvcGadgetFile *f, std::unique_lock<std::mutex> &lock,
			 unsigned long request, void *arg);
};

} // namespace vp
