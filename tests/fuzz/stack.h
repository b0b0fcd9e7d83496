// SPDX-License-Identifier: MIT
// The whole library on the model, for the targets that drive it end to end: the virtual
// platform with frame memory, a configfs tree with one isochronous UVC function, and per
// input a fresh gadget node, a handle whose worker runs its cycles, and the host at the
// other end of the cable.
//
// The function offers format 1 YUYV (frame 1 320x240, frame 2 160x120) and format 2 NV12
// (frame 1 320x240), each at 166666, 333333 and 666666 (100 ns units).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "tavrix.h"
#include "vplatform/platform.h"
#include "vplatform/uvc_gadget.h"

namespace fuzz::stack
{

constexpr const char *kCameraPath = "/dev/video7";
constexpr uint32_t kFrameWidth[2][2] = {{320, 160}, {320, 0}};
constexpr uint32_t kFrameHeight[2][2] = {{240, 120}, {240, 0}};

// Once per process (LLVMFuzzerInitialize).
void init();
vp::Platform &platform();

class Session
{
public:
	// A fresh gadget node, `camera` (if any) at kCameraPath, a handle made with `args`
	// whose worker is started, and the host, with `timeout` for its control transfers,
	// connected. up() says whether all of that went through.
	Session(uint32_t args, std::shared_ptr<vp::Device> camera,
		std::chrono::milliseconds timeout);
	// The application ends (a forced stop), the host goes, the handle is destroyed; then
	// nothing the library opened or mapped may be left.
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	bool up() const { return up_; }
	uvc_source *src() { return src_; }
	vp::UsbHost &host() { return *host_; }
	vp::UvcGadget &gadget() { return *gadget_; }

	// SET_INTERFACE(streaming, alt) on a thread of the host's: alt 1 completes only when
	// the library streams the node on. The one before is waited for first.
	void set_interface_async(uint8_t alt);
	void join_interface();
	// The host's reader takes every frame as it comes, until the session ends.
	void start_reading();
	// The largest frame the reader took so far, in bytes, and how many it took.
	uint32_t largest_frame() const { return largest_.load(); }
	uint64_t frames_read() const { return frames_.load(); }

	// An application thread feeding the handle's application-fed source: it exports
	// buffers of `large` bytes (a frame of the larger size) or, when they are smaller,
	// of `small` bytes, fills them and submits them as fast as they are handed out.
	void start_feeding(uint32_t large, uint32_t small);
	void stop_feeding();

private:
	bool up_ = false;
	size_t files_before_ = 0, maps_before_ = 0;
	std::shared_ptr<vp::UvcGadget> gadget_;
	std::unique_ptr<vp::UsbHost> host_;
	uvc_source *src_ = nullptr;
	bool running_ = false;
	bool camera_ = false;
	std::thread interface_;
	std::atomic<bool> reading_{false};
	std::thread reader_;
	std::atomic<uint32_t> largest_{0};
	std::atomic<uint64_t> frames_{0};
	std::atomic<bool> feeding_{false};
	std::thread feeder_;
};

} // namespace fuzz::stack
