// SPDX-License-Identifier: MIT
// The output node of the kernel's UVC gadget function (usb_f_uvc, Linux 6.1 unless the
// configuration's `kernel` names another line) and a USB host that drives it.
//
// `UvcGadget` is a vp::Device: register it under a path (for example "/dev/video0") and the
// library opens it like the real node. It answers the ioctls the kernel's function answers
// (QUERYCAP as "g_uvc", formats validated against the function's configuration, event
// subscription and dequeue, UVCIOC_SEND_RESPONSE, the output buffer queue) and refuses the
// rest with ENOTTY, as the kernel does. It answers no class request itself: every one reaches
// user space as a SETUP event.
//
// `UsbHost` is the other end of the cable. It connects (SET_CONFIGURATION), sends control
// transfers and waits for the application's answer as a real host does (5 s by default, then
// a timeout), selects the streaming alternate setting, and reads the frames the gadget sends.
//
// The kernel's behaviour that the model keeps (see the comments at each call):
// - the host can enumerate only once a descriptor has subscribed to UVC_EVENT_SETUP; one
//   subscriber at a time (EBUSY for others); closing or unsubscribing that descriptor
//   disconnects the host and frees the buffers;
// - DQEVENT with nothing pending gives ENOENT; each event type keeps two events and drops
//   the oldest;
// - the host's SET_INTERFACE(streaming, 1) raises STREAMON and completes only when the
//   application calls VIDIOC_STREAMON;
// - where 6.1 oopses or corrupts memory, the model prints why and aborts the process, since
//   no answer it could give would be true: VIDIOC_REQBUFS before the host ever selected the
//   streaming alternate setting (a divide error that never returns); a second
//   VIDIOC_STREAMON without VIDIOC_STREAMOFF, also across a host alt 0/1 cycle (BUG_ON in
//   the request allocator); VIDIOC_STREAMOFF while the host still has the streaming
//   interface at alternate setting 1 (the pump queues the requests it is freeing again: a
//   use-after-free; isochronous only, the model's bulk mode is no 6.1 function);
// - SET_CONFIGURATION selects alternate setting 0 on both interfaces: CONNECT comes only
//   from the disconnected state, and a function left streaming (VIDIOC_STREAMON with no
//   host) raises STREAMOFF there instead;
// - the output queue is flagged TIMESTAMP_COPY, yet a sent buffer comes back stamped with
//   its completion time; a DMABUF QBUF with bytesused 0 sends `length` bytes, and none when
//   `length` is 0 as well (an empty frame);
// - a DATA event follows the application's answer to an OUT setup, when the host has
//   already seen the transfer succeed;
// - after the host selects alternate setting 0 or disconnects, the buffers queued to the
//   driver come back as ERROR and QBUF fails with ENODEV until VIDIOC_STREAMOFF.
// - composite counts delayed statuses: a SET_INTERFACE whose status is never sent (stalled
//   with a negative UVCIOC_SEND_RESPONSE, or timed out on the host) keeps every later one
//   waiting until a new configuration;
//
// Where the kernel lines differ (UvcGadgetConfig::kernel):
// - 5.10: S_FMT takes YUYV and MJPEG only, at the size given; TRY_FMT and the enumerations
//   answer ENOTTY;
// - 6.12 and 7.x: the SETUP event's interface byte is 0 (control) or 1 (streaming); NV12's
//   bytesperline is the width; the host's SET_INTERFACE(streaming, 0) of a streaming
//   function waits for VIDIOC_STREAMOFF (6.12: any STREAMOFF answers it and marks the
//   function connected; 7.x: only one while streaming), and 6.1's use-after-free of a
//   STREAMOFF at alternate setting 1 is gone;
// - 7.x: VIDIOC_S_PARM/G_PARM set the node's frame interval (1/15 s by default), over which
//   each frame is spread.
// - the status interrupt endpoint: up to 6.1 always, from 6.12 only with
//   control/enable_interrupt_ep (UvcGadgetConfig::interrupt_ep); the descriptors that
//   GET_DESCRIPTOR returns (composite's answer, vp::UsbDescriptors) show it, and the function
//   never sends on it.
// configfs itself (writable bmControls and extension units from 6.12) is vp::GadgetTree's.
// Not modelled: the number of requests in flight.
//
// The model's parts live in vplatform/, a file per part of the kernel's function (the list is
// in uvc_function.h): events and the control path, the link and its alternate settings, the
// formats, the output queue, the host.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <linux/usb/ch9.h>
#include <linux/usb/g_uvc.h>
#include <linux/usb/video.h>
#include <linux/videodev2.h>

#include "vplatform/platform.h"
#include "vplatform/usb_control.h"
#include "vplatform/uvc_config.h"

namespace vp
{

// ---------------------------------------------------------------------------------------
// A frame as the host received it.
// ---------------------------------------------------------------------------------------

struct HostFrame {
	std::vector<uint8_t> bytes; // the payload, exactly bytesused bytes
	uint32_t bytesused = 0;
	uint32_t index = 0; // the buffer index on the gadget's queue
	// Identity of the memory the bytes were read from: vp::Platform::memory_id of the
	// imported dma-buf, or of the memfd behind an MMAP buffer.
	uint64_t memory_id = 0;
	uint32_t memory = 0; // V4L2_MEMORY_MMAP / V4L2_MEMORY_DMABUF / V4L2_MEMORY_USERPTR
};

class UvcGadgetFile;
class Vb2Queue;

class UvcGadget : public Device, public std::enable_shared_from_this<UvcGadget>
{
public:
	explicit UvcGadget(UvcGadgetConfig config = UvcGadgetConfig::typical());
	~UvcGadget() override;

	std::shared_ptr<File> open(int flags, int *err) override;
	const UvcGadgetConfig &config() const { return config_; }

	// The gadget is unbound from its UDC: every ioctl gives ENODEV and poll reports
	// error, hang-up and an event, as for an unregistered video device.
	void unbind();

	// Queues an event for every descriptor subscribed to `type`, as the kernel would, but
	// without any bus activity. The kernel never raises, for example, a SETUP event for a
	// standard request; this lets a test drive the application's defensive paths.
	void inject_event(uint32_t type, const uvc_event &payload);

	// A host that acts the moment the pull-up comes on: `hook` runs once, on the thread
	// that subscribes SETUP, inside that VIDIOC_SUBSCRIBE_EVENT (without the gadget's
	// lock), as a host that enumerates before the application's next system call would.
	void on_pullup(std::function<void()> hook);

	// Observations for tests.
	enum class State { Disconnected, Connected, Streaming };
	State state() const;
	bool pullup() const; // an fd holds the SETUP subscription
	// Times the pull-up went off (the SETUP subscriber unsubscribed or closed): each is a
	// disconnect and, once it comes back, a new device number on the host.
	int pullup_drops() const;
	bool streaming_endpoint_enabled() const;
	// UVCIOC_SEND_RESPONSE calls: all of them, and those that came after the host had
	// given up on the request.
	int responses() const;
	int late_responses() const;
	// Buffers currently allocated on the output queue.
	uint32_t buffer_count() const;
	// The format the node holds (S_FMT).
	v4l2_pix_format format() const;
	// The node's frame interval (VIDIOC_S_PARM, 7.x; 1/15 s until set).
	v4l2_fract frame_interval() const;

private:
	friend class UvcGadgetFile;
	friend class UsbHost;

	int ioctl(UvcGadgetFile *file, unsigned long request, void *arg);
	Vb2Queue &impl_queue();
	unsigned poll(UvcGadgetFile *file);
	void release(UvcGadgetFile *file);

	// Bus side (UsbHost).
	bool wait_pullup(std::chrono::milliseconds timeout);
	void bus_submit(const std::shared_ptr<ControlTransfer> &transfer);
	ControlResult bus_wait(const std::shared_ptr<ControlTransfer> &transfer,
			       std::chrono::milliseconds timeout);
	void bus_disconnect();
	std::optional<HostFrame> bus_read_frame(std::chrono::milliseconds timeout);

	struct Impl;
	UvcGadgetConfig config_;
	std::unique_ptr<Impl> impl_;
};

} // namespace vp

// The host is the node's other end; most users of the one need the other.
#include "vplatform/usb_host.h"
