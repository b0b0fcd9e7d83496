// SPDX-License-Identifier: MIT
// The capture source before open and between cycles: nothing to dereference, honest errors.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "log_capture.h"
#include "tavrix.h"
#include "vplatform/platform.h"

namespace
{

// Destroys through the source's own table and does not call release, so a test that opened a
// device would have to release it first. None here leaves one open.
struct SourceDeleter {
	void operator()(video_source *s) const { s->ops->destroy(s); }
};
using SourcePtr = std::unique_ptr<video_source, SourceDeleter>;

TEST(V4l2SourceClosed, TableLeavesOnlyTheAppSlotsEmpty)
{
	SourcePtr s(v4l2_video_source_create());
	ASSERT_NE(s, nullptr);
	const video_source_ops *ops = s->ops;
	EXPECT_EQ(ops->get_frame_rate, nullptr);
	EXPECT_EQ(ops->buffer_export, nullptr);
	EXPECT_EQ(ops->buffer_submit, nullptr);
	// The slots have different function types; casting them to void pointers lets one list hold
	// them all for the null check.
	for (auto slot : {(void *)ops->open,	       (void *)ops->release,
			  (void *)ops->init,	       (void *)ops->set_buffer_handler,
			  (void *)ops->destroy,	       (void *)ops->set_format,
			  (void *)ops->get_format,     (void *)ops->set_frame_rate,
			  (void *)ops->alloc_buffers,  (void *)ops->export_buffers,
			  (void *)ops->import_buffers, (void *)ops->free_buffers,
			  (void *)ops->stream_on,      (void *)ops->stream_off,
			  (void *)ops->set_log_level,  (void *)ops->use_dma_buffer,
			  (void *)ops->get_dma_buffer, (void *)ops->queue_buffer,
			  (void *)ops->get_buffer,     (void *)ops->exit_queue,
			  (void *)ops->get_crop,       (void *)ops->set_crop})
		EXPECT_NE(slot, nullptr);
	EXPECT_EQ(s->priv, nullptr);
	EXPECT_EQ(s->device, nullptr);
	EXPECT_FALSE(s->streaming);
}

TEST(V4l2SourceClosed, OperationsWithoutDeviceFailCleanly)
{
	// No device is added to this platform, so whatever path the source is given cannot be opened.
	vp::ScopedPlatform vp;
	tavrix_test::LogCapture log;
	// Declared after the platform and the log, so it is destroyed before either of them.
	SourcePtr s(v4l2_video_source_create());
	const video_source_ops *ops = s->ops;
	// Turns tracing on so that the final check means something: a call that went on to dequeue or
	// queue would leave a debug line.
	s->log_level = 0x4;
	s->device = "/dev/video-none";

	// A node that cannot be opened leaves the source without a device.
	EXPECT_EQ(ops->open(s.get()), -1);
	EXPECT_EQ(s->priv, nullptr);

	ops->use_dma_buffer(s.get());
	EXPECT_FALSE(ops->get_dma_buffer(s.get()));
	EXPECT_EQ(ops->get_format(s.get()), nullptr);
	v4l2_pix_format fmt = {};
	EXPECT_EQ(ops->set_format(s.get(), &fmt), -EINVAL);
	EXPECT_EQ(ops->set_frame_rate(s.get(), 30), -EINVAL);
	EXPECT_EQ(ops->alloc_buffers(s.get(), V4L2_MEMORY_MMAP, 4), -EINVAL);
	video_buffer_set *set = nullptr;
	EXPECT_EQ(ops->export_buffers(s.get(), &set), -EINVAL);
	EXPECT_EQ(set, nullptr);
	EXPECT_EQ(ops->import_buffers(s.get(), nullptr), -EINVAL);
	EXPECT_EQ(ops->free_buffers(s.get()), -EINVAL);
	EXPECT_EQ(ops->stream_on(s.get(), false), -EINVAL);
	EXPECT_EQ(ops->stream_off(s.get(), false), -EINVAL);
	video_buffer b = {};
	EXPECT_EQ(ops->queue_buffer(s.get(), &b), -EINVAL);
	// Starts non-null on purpose, to show that a failing get_buffer clears the pointer instead of
	// leaving a stale one.
	video_buffer *out = &b;
	EXPECT_EQ(ops->get_buffer(s.get(), 0, &out), -EINVAL);
	EXPECT_EQ(out, nullptr);
	v4l2_rect r = {};
	EXPECT_EQ(ops->get_crop(s.get(), &r), -EINVAL);
	EXPECT_EQ(ops->set_crop(s.get(), &r), -EINVAL);
	// Release without a device must be harmless, since open failed and there is nothing to give
	// back.
	ops->release(s.get());
	EXPECT_EQ(s->priv, nullptr);
	EXPECT_TRUE(log.texts(3).empty()) << log.dump();
}

TEST(V4l2SourceClosed, ExitQueueWakesEveryWaiter)
{
	SourcePtr s(v4l2_video_source_create());
	std::atomic<int> waiting{0}, woken{0};
	std::atomic<bool> released{false};
	auto waiter = [&] {
		struct timespec until;
		clock_gettime(CLOCK_REALTIME, &until);
		// An absolute deadline five seconds ahead on the realtime clock, the default clock of a
		// condition variable. It turns a missed wake-up into a failed count instead of a hang.
		until.tv_sec += 5;
		pthread_mutex_lock(&s->lock);
		// Counted while holding the lock, which is what lets the main thread draw conclusions from
		// the number.
		waiting++;
		int r = 0;
		// Waits again after a spurious wake-up. A timeout makes r non-zero, which ends the loop
		// and keeps this thread out of woken.
		while (!released && r == 0)
			r = pthread_cond_timedwait(&s->cond, &s->lock, &until);
		if (r == 0)
			woken++;
		pthread_mutex_unlock(&s->lock);
	};
	std::thread a(waiter), b(waiter);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	for (;;) {
		pthread_mutex_lock(&s->lock);
		// Reading 2 under the lock means both threads have given the lock up, and after counting
		// they do that only inside the wait.
		bool both = waiting == 2;
		// Set under the same lock, so neither waiter can be between its check and its wait when
		// the value changes.
		if (both)
			released = true;
		pthread_mutex_unlock(&s->lock);
		if (both || std::chrono::steady_clock::now() > deadline)
			break;
		std::this_thread::yield();
	}
	// Both are inside the wait now: a wake-up of a single waiter leaves one to time out.
	s->ops->exit_queue(s.get());
	a.join();
	b.join();
	EXPECT_EQ(woken, 2);
}

} // namespace
