// SPDX-License-Identifier: MIT
// The whole gadget on the virtual platform: a configfs tree with one UVC function, its
// gadget node, a USB host on the other end of the cable, frame memory devices, optionally
// a camera, and the library's worker running on a handle.
#pragma once

#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "wait.h"
#include "tavrix.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/uvc_gadget.h"
#include "vplatform/v4l2_devices.h"

namespace rig
{

using namespace std::chrono_literals;

struct Size {
	uint32_t w, h;
};

struct FormatSpec {
	vp::Fmt fmt;
	std::vector<Size> sizes;
	std::vector<uint32_t> intervals = {333333};
};

struct Options {
	uint32_t args = 0;
	std::vector<FormatSpec> formats = {{vp::Fmt::YUYV, {{640, 480}}}};
	bool bulk = false;
	std::shared_ptr<vp::CameraDevice> camera;     // registered at kCameraPath
	vp::KernelLine kernel = vp::KernelLine::V6_1; // the line the gadget node follows
};

constexpr const char *kCameraPath = "/dev/video7";

using tavrix_test::wait_until;

inline uint32_t frame_bytes(vp::Fmt fmt, uint32_t w, uint32_t h)
{
	return fmt == vp::Fmt::NV12 ? w * h * 3 / 2 : w * h * 2;
}

// Frame k of a deterministic picture; its first four bytes carry k.
inline void fill_frame(uint8_t *data, size_t n, uint32_t k)
{
	for (size_t i = 0; i < n; i++)
		data[i] = static_cast<uint8_t>(i * 7 + k * 13 + (i >> 9));
	for (size_t i = 0; i < 4 && i < n; i++)
		data[i] = static_cast<uint8_t>(k >> (8 * i));
}

class Rig
{
public:
	explicit Rig(Options options) : options_(std::move(options))
	{
		auto &f = tree_.function("uvc.0");
		for (const FormatSpec &spec : options_.formats) {
			std::vector<vp::FrameSpec> frames;
			for (Size s : spec.sizes)
				frames.push_back({s.w, s.h, spec.intervals});
			f.format(spec.fmt, frames);
		}
		if (options_.bulk)
			f.bulk(1);
		f.maxpacket(3072);
		vp::UvcGadgetConfig config = f.gadget_config();
		// The node's sizeimage is what a frame of the format really takes (a
		// frame-based format keeps the one size the kernel gives all its frames).
		for (size_t i = 0; i < options_.formats.size(); i++)
			for (vp::UvcFrameConfig &fc : config.formats[i].frames)
				if (!config.formats[i].frame_based)
					fc.max_video_frame_buffer_size = frame_bytes(
						options_.formats[i].fmt, fc.width, fc.height);
		config.kernel = options_.kernel;
		gadget_ = std::make_shared<vp::UvcGadget>(config);
		f.device(gadget_);
		tree_.build();
		vp_->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
		vp_->add_device(vp::kDmaHeapPath, std::make_shared<vp::DmaHeap>());
		if (options_.camera)
			vp_->add_device(kCameraPath, options_.camera);
		host_ = std::make_unique<vp::UsbHost>(gadget_);
		host_->set_timeout(3000ms);
		src_ = uvc_source_create(options_.args, kCameraPath);
	}

	~Rig()
	{
		if (testing::Test::HasFailure())
			fprintf(stderr, "--- library log:\n%s\n", log_.dump().c_str());
		stop_feeding();
		host_->stop_reading();
		if (streaming_thread_.joinable())
			streaming_thread_.join();
		if (running_) {
			tavrix_wait_complete(src_, 1);
			tavrix_wait_complete(src_, 0);
		}
		host_.reset();
		destroy_source();
	}

	// Destroys the handle (once the worker has ended); src() is null afterwards.
	void destroy_source()
	{
		uvc_source_func_unregister(src_);
		uvc_source_destroy(src_);
		src_ = nullptr;
	}

	uvc_source *src() { return src_; }
	// Cycles whose device was bound to the handle so far.
	uint32_t cycles() const { return __atomic_load_n(&src_->cycles, __ATOMIC_ACQUIRE); }
	vp::UsbHost &host() { return *host_; }
	vp::UvcGadget &gadget() { return *gadget_; }
	vp::Platform &platform() { return *vp_; }
	std::string node_path() const { return tree_.video_path("uvc.0"); }
	tavrix_test::LogCapture &log() { return log_; }

	// Starts the worker and plugs the cable in.
	void start()
	{
		ASSERT_EQ(0, tavrix_create(src_));
		running_ = true;
		ASSERT_TRUE(host_->connect());
	}

	std::optional<uvc_streaming_control> commit(uint8_t format, uint8_t frame,
						    uint32_t interval = 333333)
	{
		return host_->negotiate(format, frame, interval);
	}

	// SET_INTERFACE(streaming, 1) on a thread: it completes when the library streams on.
	void select_streaming_async()
	{
		if (streaming_thread_.joinable())
			streaming_thread_.join();
		streaming_result_ = vp::ControlResult{};
		streaming_thread_ = std::thread([this] {
			auto r = host_->select_streaming(true);
			std::lock_guard<std::mutex> g(mutex_);
			streaming_result_ = r;
		});
	}
	vp::ControlResult join_streaming()
	{
		if (streaming_thread_.joinable())
			streaming_thread_.join();
		std::lock_guard<std::mutex> g(mutex_);
		return streaming_result_;
	}

	// An application thread that exports, fills (frame k) and submits buffers of `size`
	// bytes as fast as the library hands them out.
	void start_feeding(uint32_t size,
			   std::function<void(uint8_t *, size_t, uint32_t)> fill = fill_frame)
	{
		feeding_ = true;
		feeder_ = std::thread([this, size, fill] {
			uint32_t k = 1;
			while (feeding_) {
				video_buffer *b = nullptr;
				uvc_buffer_export(src_, size, O_NONBLOCK, &b);
				if (!b) {
					std::this_thread::sleep_for(1ms);
					continue;
				}
				fill(static_cast<uint8_t *>(b->mem), size, k);
				{
					std::lock_guard<std::mutex> g(mutex_);
					memory_of_frame_[k] = vp::Platform::memory_id(b->dmabuf);
					if (!memory_of_frame_[k])
						memory_of_frame_[k] =
							vp::Platform::memory_id_of_address(b->mem);
				}
				k++;
				uvc_buffer_submit(src_, b);
			}
		});
	}
	void stop_feeding()
	{
		feeding_ = false;
		if (feeder_.joinable())
			feeder_.join();
	}
	uint64_t memory_of_frame(uint32_t k)
	{
		std::lock_guard<std::mutex> g(mutex_);
		auto it = memory_of_frame_.find(k);
		return it == memory_of_frame_.end() ? 0 : it->second;
	}

	// Reads `n` frames as a host application does.
	std::vector<vp::HostFrame> read_frames(size_t n, std::chrono::milliseconds timeout = 5000ms)
	{
		host_->start_reading();
		EXPECT_TRUE(host_->wait_frames(n, timeout)) << "frames: " << host_->frame_count();
		host_->stop_reading();
		return host_->frames();
	}

	// The worker's state as the application sees it.
	int32_t state() const { return __atomic_load_n(&src_->state, __ATOMIC_SEQ_CST); }

	bool running_ = false;

private:
	Options options_;
	tavrix_test::LogCapture log_;
	vp::ScopedPlatform vp_;
	vp::GadgetTree tree_;
	std::shared_ptr<vp::UvcGadget> gadget_;
	std::unique_ptr<vp::UsbHost> host_;
	uvc_source *src_ = nullptr;

	std::mutex mutex_;
	std::thread streaming_thread_;
	vp::ControlResult streaming_result_;
	std::atomic<bool> feeding_{false};
	std::thread feeder_;
	std::map<uint32_t, uint64_t> memory_of_frame_;
};

inline uint32_t frame_number(const std::vector<uint8_t> &b, bool yuyv_from_nv12)
{
	if (b.size() < 8)
		return 0;
	if (yuyv_from_nv12)
		return b[0] | (b[2] << 8) | (b[4] << 16) | (uint32_t(b[6]) << 24);
	return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
}

} // namespace rig
