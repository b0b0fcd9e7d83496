// The output node of the kernel's UVC gadget function (usb_f_uvc, Linux 6.1) and a USB host
// that drives it.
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
//   application calls VIDIOC_STREAMON; a second VIDIOC_STREAMON without VIDIOC_STREAMOFF is a
//   kernel BUG in 6.1: the model fails it loudly (stderr, EBUSY) and counts it;
// - a DATA event follows the application's answer to an OUT setup, when the host has
//   already seen the transfer succeed;
// - after the host selects alternate setting 0 or disconnects, the buffers queued to the
//   driver come back as ERROR and QBUF fails with ENODEV until VIDIOC_STREAMOFF.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

namespace vp
{

// ---------------------------------------------------------------------------------------
// The function's configuration, as its configfs tree sets it.
// ---------------------------------------------------------------------------------------

struct UvcFrameConfig {
	uint16_t width = 640;
	uint16_t height = 360;
	uint32_t max_video_frame_buffer_size = 460800;
	uint32_t default_interval = 666666;
	// 100 ns units; the kernel stores the list sorted ascending.
	std::vector<uint32_t> intervals;
};

struct UvcFormatConfig {
	bool mjpeg = false;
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
	// The V4L2 fourcc the kernel maps this format to; 0 when the GUID is unknown.
	uint32_t fourcc() const;
};

struct UvcGadgetConfig {
	std::string card = "dwc3-gadget"; // the UDC's gadget name (QUERYCAP card)
	std::string bus_info = "gadget.0";
	uint8_t control_intf = 0;
	uint8_t streaming_intf = 1;
	uint32_t streaming_interval = 1;
	uint32_t streaming_maxpacket = 1024;
	uint32_t streaming_maxburst = 0;
	// Vendor kernels only (mainline 6.1 has no bulk): the streaming interface has a single
	// alternate setting, its endpoint is enabled from SET_CONFIGURATION on, and no
	// STREAMON/STREAMOFF events are raised.
	bool bulk = false;
	// In `streaming/header/h` link order.
	std::vector<UvcFormatConfig> formats;

	// One YUYV format (640x360 and 1280x720 at 333333 and 666666) and one MJPEG format
	// (1280x720 and 1920x1080 at 333333), a typical small configuration.
	static UvcGadgetConfig typical();
};

// ---------------------------------------------------------------------------------------
// Control transfers as the host sees them.
// ---------------------------------------------------------------------------------------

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

	// Observations for tests.
	enum class State { Disconnected, Connected, Streaming };
	State state() const;
	bool pullup() const; // an fd holds the SETUP subscription
	bool streaming_endpoint_enabled() const;
	// VIDIOC_STREAMON calls that would have hit the kernel's BUG_ON.
	int double_streamon_count() const;
	// UVCIOC_SEND_RESPONSE calls: all of them, and those that came after the host had
	// given up on the request.
	int responses() const;
	int late_responses() const;
	// VIDIOC_REQBUFS calls that would have divided by zero in 6.1 (before the host ever
	// selected the streaming alternate setting).
	int reqbufs_before_streaming_alt_count() const;
	// Buffers currently allocated on the output queue.
	uint32_t buffer_count() const;
	// The format the node holds (S_FMT).
	v4l2_pix_format format() const;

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

// ---------------------------------------------------------------------------------------
// The USB host.
// ---------------------------------------------------------------------------------------

class UsbHost
{
public:
	explicit UsbHost(std::shared_ptr<UvcGadget> gadget);
	~UsbHost();

	// Control-transfer timeout (default 5 s, as Linux's uvcvideo and usb core use).
	void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
	std::chrono::milliseconds timeout() const { return timeout_; }

	// Waits up to `wait` for the device to appear on the bus (its pull-up: an fd subscribed
	// to SETUP), then sends SET_CONFIGURATION(1): the gadget raises CONNECT with `speed`
	// (USB_SPEED_FULL, _HIGH, _SUPER). False when the device never appeared.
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
