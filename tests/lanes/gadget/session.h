// SPDX-License-Identifier: MIT
// The gadget lane's two ends: the library serving the kernel's UVC function (set up by the
// lane with scripts/gadget-setup.sh and bound to the patched dummy_hcd's UDC) on the real
// platform, and uvcvideo, the host driver that enumerates the function on the same
// dummy_hcd.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "tavrix.h"

namespace gadget_lane
{

// The function the lane set up (scripts/lane/../tests/lanes/run.sh).
constexpr const char *kFunction = "/sys/kernel/config/usb_gadget/tavrix/functions/uvc.0";
constexpr const char *kGadget = "/sys/kernel/config/usb_gadget/tavrix";
constexpr const char *kUdc = "dummy_udc.1";

// The library on the real platform, one worker from start() to stop(). With an
// application-fed source a feeder thread hands it pattern frames (lane::fill_pattern) in
// the format the host chose, YUYV or NV12; an encoder turns them into JPEG for MJPEG.
class Session
{
public:
	explicit Session(uint32_t args, std::string camera = "");
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	// tavrix_create and the control callbacks; false (with the log shown) on failure.
	bool start();
	// Forced stop and join; true when the worker was joined.
	bool stop();

	uvc_source *src = nullptr;
	std::atomic<uint32_t> submitted{0};
	// With hold_one set, the feeder keeps the next buffer it exports (filled, not
	// submitted) in `held`, as an application still filling it.
	std::atomic<bool> hold_one{false};
	std::atomic<video_buffer *> held{nullptr};
	// With `frame` set (before start()), the feeder hands over what it writes instead of
	// the pattern: frame k into `mem` (room for `room` bytes), returning its length, 0 for
	// none (a compressed stream's ready frames).
	std::function<uint32_t(uint8_t *mem, uint32_t room, uint32_t k)> frame;
	// Brightness values the host set, as the processing unit callback saw them.
	std::vector<uint16_t> brightness_sets();
	uint64_t encoded() const { return encoded_.load(); }
	// Registers the control callbacks again (a new connection cycle has a new device).
	bool register_controls();
	// With `controls` set (before start()), it registers the callbacks instead of the
	// session's brightness-only processing unit; 0 on success.
	std::function<int(uvc_source *)> controls;

	tavrix_test::LogCapture log;

private:
	void feed();
	std::string camera_;
	uint32_t args_;
	bool running_ = false;
	std::atomic<bool> feeding_{false};
	std::thread feeder_;
	std::atomic<uint64_t> encoded_{0};
};

// What a capture on the host side saw.
struct Capture {
	uint32_t frames = 0;	       // buffers dequeued
	uint32_t errors = 0;	       // flagged V4L2_BUF_FLAG_ERROR
	uint32_t bad = 0;	       // rejected by the frame check
	uint32_t dropped = 0;	       // source frames missing between received ones
	uint32_t host_dropped = 0;     // frames uvcvideo had no buffer for (sequence gaps)
	std::vector<uint32_t> missing; // the first source frames missing
	double fps = 0;		       // between the first and the last frame
	double seconds = 0;	       // from STREAMON to the last frame
	std::string error;	       // a failed ioctl, or a timeout
};

// Judges one received frame (its bytes and bytesused); sets *number to the source frame's
// number when the frame carries one (counted for drops and repeats).
using FrameCheck = std::function<bool(const uint8_t *data, uint32_t bytesused, uint32_t *number)>;

// Streams `count` frames from uvcvideo's node with MMAP buffers: S_FMT, the frame rate,
// STREAMON, DQBUF/QBUF, STREAMOFF.
Capture capture(const std::string &node, uint32_t fourcc, uint32_t width, uint32_t height,
		uint32_t fps, uint32_t count, const FrameCheck &check,
		std::chrono::seconds limit = std::chrono::seconds(60));

// Waits until uvcvideo made (true) or removed (false) its node.
bool wait_host(bool present, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The dma-buf descriptors this process holds and the distinct buffers behind them.
struct Dmabufs {
	int descriptors = 0;
	int buffers = 0;
};
Dmabufs dmabufs();

// Kernel log lines that show a kernel fault: WARNING, BUG, Oops, divide error.
std::string kernel_faults();

} // namespace gadget_lane
