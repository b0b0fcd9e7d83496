// SPDX-License-Identifier: MIT
#include "feeder.h"

#include <chrono>
#include <cstdio>

#include "controls.h"
#include "pattern.h"

namespace demo
{

// Runs one thread that draws numbered pattern frames into the source's buffers while a stream is
// on, and tells other threads when each frame went out. Each round exports a buffer, draws with
// the current controls and submits it; with no stream or no usable format the thread sleeps and
// looks again. Readers take no lock: a record's data is stored first, then its key with release
// order, and they load the key first with acquire.
int64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

PatternFeeder::~PatternFeeder()
{
	stop();
}

void PatternFeeder::start(struct uvc_source *src)
{
	src_ = src;
	// Cleared before the thread exists, or a start() after a stop() would end at once. The earlier
	// thread must be joined by then, as assigning to a joinable std::thread terminates the
	// program.
	stop_.store(false);
	thread_ = std::thread([this] { run(); });
}

void PatternFeeder::stop()
{
	stop_.store(true);
	// Not joinable before start() or after an earlier stop(), so the destructor may follow an
	// explicit stop().
	if (thread_.joinable()) {
		uvc_source_exit_queue(src_);
		thread_.join();
	}
}

int64_t PatternFeeder::submit_time(uint32_t n) const
{
	const uint32_t slot = n % kRing;
	// Frames 1024 apart share a slot: once frame 1030 is in slot 6, asking for frame 6 gives 0.
	if (ring_frame_[slot].load(std::memory_order_acquire) != n)
		return 0;
	return ring_time_[slot].load(std::memory_order_relaxed);
}

bool PatternFeeder::brightness_change(int value, uint32_t *frame) const
{
	if (change_value_.load(std::memory_order_acquire) != value)
		return false;
	*frame = change_frame_.load(std::memory_order_relaxed);
	return true;
}

void PatternFeeder::run()
{
	uint32_t frame = 0;
	int last_brightness = controls().brightness.load();
	bool warned_format = false;
	while (!stop_.load()) {
		// Between streams the source hands out no buffers; the host decides when the
		// next stream starts.
		if (!uvc_get_stream_on(src_)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
			continue;
		}
		const struct v4l2_pix_format *fmt = uvc_get_format(src_);
		if (!fmt || fmt->width == 0 || fmt->height == 0 ||
		    (fmt->pixelformat != V4L2_PIX_FMT_NV12 &&
		     fmt->pixelformat != V4L2_PIX_FMT_YUYV)) {
			if (!warned_format && fmt && fmt->width) {
				fprintf(stderr,
					"tavrix-demo: the source was asked for %.4s, the pattern "
					"is "
					"drawn in NV12 or YUYV only\n",
					reinterpret_cast<const char *>(&fmt->pixelformat));
				warned_format = true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
			continue;
		}
		const Layout layout =
			fmt->pixelformat == V4L2_PIX_FMT_YUYV ? Layout::Yuyv : Layout::Nv12;
		const uint32_t width = fmt->width & ~1u;
		const uint32_t height = fmt->height & ~1u;
		const size_t bytes = frame_bytes(layout, width, height);

		struct video_buffer *buf = nullptr;
		const int ret = uvc_buffer_export(src_, static_cast<uint32_t>(bytes), 0, &buf);
		if (ret < 0 || !buf || !buf->mem) {
			if (ret < 0)
				export_failures_.fetch_add(1);
			// The stream stopped, or an exit was requested: look again.
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
			continue;
		}
		PatternParams p;
		p.frame = frame;
		p.brightness = controls().brightness.load();
		p.contrast = controls().contrast.load();
		p.zoom = controls().zoom.load();
		p.show_counter = controls().show_counter.load();
		draw_pattern(layout, static_cast<uint8_t *>(buf->mem), width, height, p);
		if (p.brightness != last_brightness) {
			change_frame_.store(frame, std::memory_order_relaxed);
			change_value_.store(p.brightness, std::memory_order_release);
			last_brightness = p.brightness;
		}
		const uint32_t slot = frame % kRing;
		// Recorded before the submit, so the time is there by the time a host can have the frame.
		ring_time_[slot].store(now_ns(), std::memory_order_relaxed);
		ring_frame_[slot].store(frame, std::memory_order_release);
		if (uvc_buffer_submit(src_, buf) == 0) {
			submitted_.fetch_add(1);
			// A failed submit keeps the number: the next round draws the same frame again and
			// overwrites its ring slot.
			frame++;
		}
	}
}

} // namespace demo
