// SPDX-License-Identifier: MIT
// The application-fed source: pacing, the export/submit/tick/queue cycle, buffer requests,
// memory it allocates, and what stays safe across a stop.
#include <android/log.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "wait.h"
#include "platform/platform.h"
#include "sources/app_source.h"
#include "tavrix.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"

namespace
{

using namespace std::chrono_literals;

constexpr uint32_t kFrame = 614400; // 640x480 YUYV

using tavrix_test::wait_until;

struct Delivered {
	std::mutex lock;
	std::vector<uint32_t> indexes;
	void add(uint32_t i)
	{
		std::lock_guard<std::mutex> g(lock);
		indexes.push_back(i);
	}
	std::vector<uint32_t> get()
	{
		std::lock_guard<std::mutex> g(lock);
		return indexes;
	}
};

void record_delivery(void *arg, video_source *, video_buffer *buf)
{
	static_cast<Delivered *>(arg)->add(buf->index);
}

class AppSource : public ::testing::Test
{
protected:
	void SetUp() override
	{
		src = app_video_source_create();
		ASSERT_NE(src, nullptr);
		ASSERT_EQ(src->ops->open(src), 0);
		src->ops->init(src, nullptr);
		src->ops->set_buffer_handler(src, record_delivery, &delivered);
		fmt.width = 640;
		fmt.height = 480;
		fmt.pixelformat = V4L2_PIX_FMT_YUYV;
		fmt.sizeimage = kFrame;
		ASSERT_EQ(src->ops->set_format(src, &fmt), 0);
		memory.resize(4 * kFrame);
	}
	void TearDown() override
	{
		if (src)
			src->ops->destroy(src);
	}

	// Four buffers over memory of the test's own, as the sink-owned exchange hands it over.
	void allocate_mmap(uint32_t size = kFrame)
	{
		ASSERT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_MMAP, 4), 0);
		video_buffer_set *set = video_buffer_set_new(4);
		ASSERT_NE(set, nullptr);
		for (uint32_t i = 0; i < 4; i++) {
			set->buffers[i].mem = memory.data() + i * kFrame;
			set->buffers[i].size = size;
		}
		ASSERT_EQ(src->ops->import_buffers(src, set), 0);
		video_buffer_set_delete(set);
	}

	// Starts streaming with the timers disarmed, so that only the test's ticks deliver.
	void start_quiet()
	{
		ASSERT_EQ(src->ops->stream_on(src, false), 0);
		for (uint32_t i = 0; i < 4; i++)
			uvc_start_timer(tavrix::app_source_timer(src, i), 0, 0);
	}

	void tick()
	{
		uvc_timer *t = tavrix::app_source_timer(src, 0);
		t->callback(t->arg, t->queue);
	}

	video_buffer *export_one(uint32_t size = kFrame, uint32_t flags = O_NONBLOCK)
	{
		video_buffer *b = nullptr;
		EXPECT_EQ(src->ops->buffer_export(src, size, flags, &b), 0);
		return b;
	}

	video_buffer *record(uint32_t i)
	{
		video_buffer *b = nullptr;
		EXPECT_EQ(src->ops->get_buffer(src, i, &b), 0);
		return b;
	}

	tavrix_test::LogCapture log;
	Delivered delivered;
	video_source *src = nullptr;
	v4l2_pix_format fmt{};
	std::vector<uint8_t> memory;
};

TEST_F(AppSource, TimersAreStaggeredByOneFramePeriod)
{
	struct Case {
		bool set;
		uint32_t fps;
		long period_ns;
	} cases[] = {
		{false, 0, 33333000}, // no commit yet: the default commit's 30 fps
		{true, 30, 33333000},
		{true, 0, 33333000}, // never divides by zero
		{true, 60, 16666000},
		{true, 2000000, 1000}, // a period never rounds down to "disarmed"
	};
	allocate_mmap();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.fps);
		src->ops->release(src);
		ASSERT_EQ(src->ops->open(src), 0);
		src->ops->init(src, nullptr);
		allocate_mmap();
		if (c.set) {
			ASSERT_EQ(src->ops->set_frame_rate(src, c.fps), 0);
		}
		ASSERT_EQ(src->ops->stream_on(src, false), 0);
		for (uint32_t i = 0; i < 4; i++) {
			const itimerspec &spec = tavrix::app_source_timer(src, i)->spec;
			long first = c.period_ns * (i + 1);
			EXPECT_EQ(spec.it_value.tv_sec * 1000000000l + spec.it_value.tv_nsec,
				  first);
			EXPECT_EQ(spec.it_interval.tv_sec * 1000000000l + spec.it_interval.tv_nsec,
				  4 * c.period_ns);
		}
		ASSERT_EQ(src->ops->stream_off(src, false), 0);
	}
}

TEST_F(AppSource, ExportNeedsAStreamAndAFreeBuffer)
{
	src->ops->set_log_level(src, TAVRIX_LOG_BUFFERS);
	allocate_mmap();
	video_buffer *b = reinterpret_cast<video_buffer *>(1);
	EXPECT_EQ(src->ops->buffer_export(src, kFrame, 0, &b), 0);
	EXPECT_EQ(b, nullptr);
	EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "cannot export buffer, no stream on.\n"));

	start_quiet();
	EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "app source queue buffer[3](stream on).\n"));
	for (uint32_t i = 0; i < 4; i++) {
		b = export_one();
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(b->index, i); // at stream-on the order is 0, 1, 2, 3
		EXPECT_EQ(b->bytesused, kFrame);
	}
	b = reinterpret_cast<video_buffer *>(1);
	EXPECT_EQ(src->ops->buffer_export(src, kFrame, O_NONBLOCK, &b), 0);
	EXPECT_EQ(b, nullptr);
	EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "No buffer (busy), retry again.\n"));
}

TEST_F(AppSource, TooSmallBufferStaysNextInLineAndTheSlotsKeepCycling)
{
	allocate_mmap();
	start_quiet();
	video_buffer *b = reinterpret_cast<video_buffer *>(1);
	EXPECT_EQ(src->ops->buffer_export(src, kFrame + 1, O_NONBLOCK, &b), -1);
	EXPECT_EQ(b, nullptr);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "stream buffer too small (614401 bytes "
						    "required, 614400 bytes alloc).\n"));

	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		std::vector<video_buffer *> held;
		for (uint32_t i = 0; i < 4; i++) {
			held.push_back(export_one());
			ASSERT_NE(held.back(), nullptr);
			EXPECT_EQ(held.back()->index, i);
		}
		for (video_buffer *h : held)
			ASSERT_EQ(src->ops->buffer_submit(src, h), 0);
		for (int i = 0; i < 4; i++)
			tick();
		EXPECT_EQ(delivered.get().size(), 4u * (round + 1));
		for (video_buffer *h : held)
			ASSERT_EQ(src->ops->queue_buffer(src, h), 0);
	}
	EXPECT_EQ(delivered.get(), (std::vector<uint32_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
}

TEST_F(AppSource, BuffersComeBackOldestFirst)
{
	allocate_mmap();
	start_quiet();
	std::vector<video_buffer *> held;
	for (int i = 0; i < 4; i++)
		held.push_back(export_one());
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(src->ops->buffer_submit(src, held[i]), 0);
		tick();
	}
	ASSERT_EQ(src->ops->queue_buffer(src, held[2]), 0);
	ASSERT_EQ(src->ops->queue_buffer(src, held[0]), 0);
	EXPECT_EQ(export_one(), held[2]);
	EXPECT_EQ(export_one(), held[0]);
	EXPECT_EQ(export_one(), nullptr);
}

TEST_F(AppSource, TickWaitsForTheOldestBufferEvenWhenANewerOneIsReady)
{
	src->ops->set_log_level(src, TAVRIX_LOG_BUFFERS);
	allocate_mmap();
	start_quiet();
	video_buffer *first = export_one();
	video_buffer *second = export_one();
	ASSERT_EQ(src->ops->buffer_submit(src, second), 0);
	EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "app buffer submit end, index:1.\n"));
	tick();
	EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, "buffer:0 is unreadable, lost of frame\n"));
	tick();
	EXPECT_EQ(log.count("buffer:0 is unreadable, lost of frame\n"), 2u);
	EXPECT_TRUE(delivered.get().empty());

	ASSERT_EQ(src->ops->buffer_submit(src, first), 0);
	tick();
	tick();
	EXPECT_EQ(delivered.get(), (std::vector<uint32_t>{0, 1}));
	EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "app source process buffer[1].\n"));
	EXPECT_FALSE(first->dequeued);
}

// A buffer the sink gave back only since the last tick (a host reading at its own pace) is
// not a lost frame when it is not filled yet; one the application had for a whole period
// is.
TEST_F(AppSource, OnlyABufferHeldForAWholePeriodIsALostFrame)
{
	src->ops->set_log_level(src, TAVRIX_LOG_BUFFERS);
	allocate_mmap();
	start_quiet();
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(src->ops->buffer_submit(src, export_one()), 0);
	for (int i = 0; i < 4; i++)
		tick();
	ASSERT_EQ(delivered.get(), (std::vector<uint32_t>{0, 1, 2, 3}));
	ASSERT_EQ(src->ops->queue_buffer(src, record(2)), 0); // the sink sends buffer 2 back
	log.clear();
	tick();
	EXPECT_TRUE(log.texts(ANDROID_LOG_WARN).empty());
	EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG,
				 "buffer:2 back since the last tick, not filled yet.\n"));
	tick();
	EXPECT_EQ(log.texts(ANDROID_LOG_WARN),
		  std::vector<std::string>{"buffer:2 is unreadable, lost of frame\n"});
	EXPECT_EQ(delivered.get().size(), 4u);
}

// A host that reads every frame at once gives each delivered buffer back before the next
// tick; the application is late with one buffer for longer than the queue ahead of it.
TEST_F(AppSource, ALostTickDelaysOneFrameAndTheRhythmGoesOn)
{
	allocate_mmap();
	start_quiet();
	video_buffer *late = nullptr;
	bool late_submitted = false;
	std::vector<size_t> per_tick;
	size_t seen = 0;
	for (int t = 0; t < 12; t++) {
		SCOPED_TRACE(t);
		while (video_buffer *b = export_one()) {
			if (t == 5 && !late) {
				late = b;
				continue;
			}
			ASSERT_EQ(src->ops->buffer_submit(src, b), 0);
		}
		tick();
		if (late && !late_submitted &&
		    log.count_containing("is unreadable, lost of frame") == 1) {
			ASSERT_EQ(src->ops->buffer_submit(src, late), 0);
			late_submitted = true;
		}
		std::vector<uint32_t> d = delivered.get();
		per_tick.push_back(d.size() - seen);
		for (; seen < d.size(); seen++)
			ASSERT_EQ(src->ops->queue_buffer(src, record(d[seen])), 0);
	}
	ASSERT_TRUE(late_submitted);
	EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, "buffer:0 is unreadable, lost of frame\n"));
	// Only the tick that found the late buffer at the head delivered nothing; the cycle
	// then goes on from that buffer, with no index skipped or sent twice.
	EXPECT_EQ(per_tick, (std::vector<size_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1}));
	EXPECT_EQ(delivered.get(), (std::vector<uint32_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2}));
	// The loss re-armed no timer: the rhythm stays the one set at stream-on.
	for (uint32_t i = 0; i < 4; i++) {
		const itimerspec &spec = tavrix::app_source_timer(src, i)->spec;
		EXPECT_EQ(spec.it_value.tv_sec + spec.it_value.tv_nsec, 0);
		EXPECT_EQ(spec.it_interval.tv_sec + spec.it_interval.tv_nsec, 0);
	}
}

TEST_F(AppSource, TickOnAnEmptyQueueDeliversNothing)
{
	allocate_mmap();
	start_quiet();
	std::vector<video_buffer *> held;
	for (int i = 0; i < 4; i++) {
		held.push_back(export_one());
		ASSERT_EQ(src->ops->buffer_submit(src, held.back()), 0);
		tick();
	}
	ASSERT_EQ(delivered.get().size(), 4u);
	log.clear();
	tick();
	EXPECT_EQ(delivered.get().size(), 4u);
	EXPECT_TRUE(log.texts().empty()) << log.dump();

	src->ops->set_log_level(src, TAVRIX_LOG_BUFFERS);
	tick();
	EXPECT_EQ(delivered.get().size(), 4u);
	EXPECT_EQ(log.texts(ANDROID_LOG_DEBUG).size(), 1u);
	// The sink still gives every buffer back.
	for (video_buffer *h : held)
		EXPECT_EQ(src->ops->queue_buffer(src, h), 0);
}

TEST_F(AppSource, PreSourceBuffersArriveOneByOne)
{
	src->is_pre_source = true;
	allocate_mmap();
	ASSERT_EQ(src->ops->set_frame_rate(src, 1), 0); // long periods: the test's tick comes first
	ASSERT_EQ(src->ops->stream_on(src, false), 0);
	for (uint32_t i = 0; i < 4; i++)
		EXPECT_EQ(tavrix::app_source_timer(src, i)->spec.it_value.tv_sec, 0);
	EXPECT_EQ(export_one(), nullptr);

	ASSERT_EQ(src->ops->queue_buffer(src, record(2)), 0);
	const itimerspec &spec = tavrix::app_source_timer(src, 2)->spec;
	EXPECT_EQ(spec.it_value.tv_sec, 1);
	EXPECT_EQ(spec.it_interval.tv_sec, 1);

	video_buffer *b = export_one();
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->index, 2u);
	ASSERT_EQ(src->ops->buffer_submit(src, b), 0);
	tick();
	EXPECT_EQ(spec.it_value.tv_sec, 0); // the tick disarmed the head timer
	EXPECT_EQ(spec.it_value.tv_nsec, 0);
	EXPECT_EQ(delivered.get(), (std::vector<uint32_t>{2}));
}

TEST_F(AppSource, KeepFlagPausesAndResumesOnlyARunningStream)
{
	allocate_mmap();
	// Nothing runs yet: both are no-ops.
	EXPECT_EQ(src->ops->stream_on(src, true), 0);
	EXPECT_FALSE(src->streaming);
	EXPECT_EQ(src->ops->stream_off(src, true), 0);
	EXPECT_EQ(tavrix::app_source_timer(src, 0)->spec.it_value.tv_nsec, 0);

	ASSERT_EQ(src->ops->stream_on(src, false), 0);
	EXPECT_EQ(src->ops->stream_on(src, true), 0); // not paused: nothing changes
	EXPECT_EQ(tavrix::app_source_timer(src, 1)->spec.it_value.tv_nsec, 2 * 33333000);

	video_buffer *b = export_one();
	ASSERT_EQ(src->ops->stream_off(src, true), 0);
	EXPECT_TRUE(src->streaming);
	for (uint32_t i = 0; i < 4; i++)
		EXPECT_EQ(tavrix::app_source_timer(src, i)->spec.it_value.tv_nsec, 0);
	ASSERT_EQ(src->ops->buffer_submit(src, b), 0);
	tick(); // paused: no delivery, the buffer stays queued
	EXPECT_TRUE(delivered.get().empty());

	ASSERT_EQ(src->ops->stream_on(src, true), 0);
	for (uint32_t i = 0; i < 4; i++) {
		const itimerspec &spec = tavrix::app_source_timer(src, i)->spec;
		EXPECT_EQ(spec.it_value.tv_nsec, 33333000l * (i + 1));
		EXPECT_EQ(spec.it_interval.tv_nsec, 133332000);
	}
	EXPECT_TRUE(wait_until([&] { return delivered.get().size() == 1; }));
	EXPECT_EQ(delivered.get(), (std::vector<uint32_t>{0}));
	EXPECT_EQ(src->ops->stream_off(src, false), 0);
}

TEST_F(AppSource, BufferRequestsAndIndexesAreChecked)
{
	EXPECT_EQ(src->ops->import_buffers(src, nullptr), -EINVAL); // no buffers yet
	EXPECT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_USERPTR, 4), -EINVAL);
	EXPECT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_MMAP, 5), -EINVAL);
	allocate_mmap();
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "App 4 buffers requested (MMAP).\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO,
				 "App device: buffer[3] import, 640x480 YUYV (size:614400).\n"));
	EXPECT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_DMABUF, 4), -EBUSY);
	video_buffer_set *set = nullptr;
	EXPECT_EQ(src->ops->export_buffers(src, &set), -EINVAL); // MMAP memory is not exported
	EXPECT_EQ(set, nullptr);

	// Records carry no descriptor until one is set, and point at the source's format.
	video_buffer *b = record(1);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->dmabuf, -1);
	EXPECT_EQ(b->mem, memory.data() + kFrame);
	EXPECT_EQ(b->format->sizeimage, kFrame);

	start_quiet();
	video_buffer *out = b;
	EXPECT_EQ(src->ops->get_buffer(src, 4, &out), -EINVAL);
	EXPECT_EQ(out, b);
	video_buffer foreign{};
	foreign.index = 4;
	EXPECT_EQ(src->ops->queue_buffer(src, &foreign), -EINVAL);
	EXPECT_EQ(src->ops->queue_buffer(src, record(0)), -EINVAL); // 0 is already free
	for (uint32_t i = 0; i < 4; i++)
		EXPECT_EQ(export_one()->index, i); // nothing was added to the free list

	ASSERT_EQ(src->ops->stream_off(src, false), 0);
	EXPECT_EQ(src->ops->free_buffers(src), 0);
	EXPECT_EQ(src->ops->free_buffers(src), 0);
	EXPECT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_DMABUF, 4), 0);
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "App 4 buffers requested (DRM).\n"));
}

TEST_F(AppSource, SubmitTakesOnlyBuffersTheApplicationHolds)
{
	allocate_mmap();
	start_quiet();
	video_buffer foreign{};
	EXPECT_EQ(src->ops->buffer_submit(src, &foreign), -EINVAL);
	EXPECT_EQ(src->ops->buffer_submit(src, record(1)), -EINVAL); // never exported
	video_buffer *b = export_one();
	EXPECT_EQ(src->ops->buffer_submit(src, b), 0);
	EXPECT_EQ(src->ops->buffer_submit(src, b), -EINVAL); // submitted twice
	EXPECT_EQ(log.count_containing("app buffer submit:"), 3u);
}

TEST_F(AppSource, BlockingExportEndsOnARealEventOnly)
{
	allocate_mmap();
	start_quiet();
	for (int i = 0; i < 4; i++)
		ASSERT_NE(export_one(), nullptr);

	auto blocked_export = [&](std::atomic<int> &result, std::atomic<video_buffer *> &got) {
		return std::thread([&] {
			video_buffer *b = reinterpret_cast<video_buffer *>(1);
			result = src->ops->buffer_export(src, kFrame, 0, &b);
			got = b;
		});
	};

	// Streaming with an empty list: an exit request ends the wait with a failure. Its
	// wake-up may come before the exporter waits, so it is repeated until it lands.
	std::atomic<int> result{1};
	std::atomic<video_buffer *> got{nullptr};
	std::thread t = blocked_export(result, got);
	EXPECT_FALSE(wait_until([&] { return result != 1; }, 100ms));
	EXPECT_TRUE(wait_until([&] {
		src->ops->exit_queue(src);
		return result != 1;
	}));
	t.join();
	EXPECT_EQ(result, -1);
	EXPECT_EQ(got, nullptr);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "buffer export failed!\n"));

	// A buffer coming back ends the wait with that buffer.
	result = 1;
	t = blocked_export(result, got);
	EXPECT_FALSE(wait_until([&] { return result != 1; }, 100ms));
	video_buffer *back = record(2);
	ASSERT_EQ(src->ops->buffer_submit(src, back), 0);
	tick(); // 0 is not submitted: nothing moves
	std::vector<video_buffer *> all{record(0), record(1), record(3)};
	for (video_buffer *h : all)
		ASSERT_EQ(src->ops->buffer_submit(src, h), 0);
	for (int i = 0; i < 4; i++)
		tick();
	ASSERT_EQ(src->ops->queue_buffer(src, back), 0);
	t.join();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(got, back);

	// After the stream stops, the wake-up returns without a buffer.
	result = 1;
	t = blocked_export(result, got);
	EXPECT_FALSE(wait_until([&] { return result != 1; }, 100ms));
	ASSERT_EQ(src->ops->stream_off(src, false), 0);
	src->ops->exit_queue(src);
	t.join();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(got, nullptr);
}

TEST_F(AppSource, PendingBoundHoldsExportsBackUntilATickDelivers)
{
	EXPECT_EQ(tavrix::app_source_max_pending(src), 4u); // the default bounds nothing
	for (uint32_t bad : {0u, 5u})
		EXPECT_EQ(tavrix::app_source_set_max_pending(src, bad), -EINVAL);
	src->ops->set_log_level(src, TAVRIX_LOG_BUFFERS);
	allocate_mmap();
	start_quiet();
	for (uint32_t bound : {1u, 2u, 3u}) {
		SCOPED_TRACE(bound);
		ASSERT_EQ(tavrix::app_source_set_max_pending(src, bound), 0);
		EXPECT_EQ(tavrix::app_source_max_pending(src), bound);
		// Held and submitted buffers both count: the last one stays held.
		std::vector<video_buffer *> out;
		for (uint32_t i = 0; i < bound; i++) {
			out.push_back(export_one());
			ASSERT_NE(out.back(), nullptr);
			if (i + 1 < bound) {
				ASSERT_EQ(src->ops->buffer_submit(src, out.back()), 0);
			}
		}
		log.clear();
		EXPECT_EQ(export_one(), nullptr); // free buffers remain, but the bound is reached
		EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "No buffer (busy), retry again.\n"));
		ASSERT_EQ(src->ops->buffer_submit(src, out.back()), 0);
		EXPECT_EQ(export_one(), nullptr);

		// A blocking export waits for the tick that delivers the oldest pending frame.
		std::atomic<video_buffer *> got{nullptr};
		std::atomic<bool> done{false};
		std::thread t([&] {
			video_buffer *b = nullptr;
			EXPECT_EQ(src->ops->buffer_export(src, kFrame, 0, &b), 0);
			got = b;
			done = true;
		});
		EXPECT_FALSE(wait_until([&] { return done.load(); }, 100ms));
		const size_t before = delivered.get().size();
		tick();
		EXPECT_TRUE(wait_until([&] { return done.load(); }));
		t.join();
		EXPECT_NE(got.load(), nullptr);
		EXPECT_EQ(delivered.get().size(), before + 1);

		// Everything back to the source for the next bound: what is pending is sent, what
		// the sink holds returns.
		ASSERT_EQ(src->ops->buffer_submit(src, got.load()), 0);
		for (uint32_t i = 0; i < bound; i++)
			tick();
		for (size_t i = before; i < delivered.get().size(); i++)
			ASSERT_EQ(src->ops->queue_buffer(src, record(delivered.get()[i])), 0);
	}
	// Back to the default: all four buffers may be taken again.
	ASSERT_EQ(tavrix::app_source_set_max_pending(src, 4), 0);
	for (int i = 0; i < 4; i++)
		EXPECT_NE(export_one(), nullptr);
}

struct Gate {
	std::atomic<bool> entered{false};
	std::atomic<bool> open{false};
};

void gated_delivery(void *arg, video_source *, video_buffer *)
{
	auto *g = static_cast<Gate *>(arg);
	g->entered = true;
	while (!g->open)
		std::this_thread::sleep_for(1ms);
}

TEST_F(AppSource, FullStopWaitsForADeliveryInProgress)
{
	Gate gate;
	src->ops->set_buffer_handler(src, gated_delivery, &gate);
	allocate_mmap();
	start_quiet();
	ASSERT_EQ(src->ops->buffer_submit(src, export_one()), 0);
	std::thread ticker([&] { tick(); });
	ASSERT_TRUE(wait_until([&] { return gate.entered.load(); }));

	std::atomic<bool> stopped{false};
	std::thread stopper([&] {
		EXPECT_EQ(src->ops->stream_off(src, false), 0);
		stopped = true;
	});
	EXPECT_FALSE(wait_until([&] { return stopped.load(); }, 200ms));
	gate.open = true;
	stopper.join();
	ticker.join();
	EXPECT_TRUE(stopped);
}

class AppSourceMemory : public AppSource
{
protected:
	void SetUp() override
	{
		AppSource::SetUp();
		vp->add_device(vp::kDrmCardPath, card);
		vp->add_device(vp::kDmaHeapPath, heap);
		files = vp->open_files();
		maps = vp->mappings();
	}
	void TearDown() override
	{
		AppSource::TearDown();
		src = nullptr;
		EXPECT_EQ(vp->open_files(), files);
		EXPECT_EQ(vp->mappings(), maps);
	}

	vp::ScopedPlatform vp;
	std::shared_ptr<vp::DrmCard> card = std::make_shared<vp::DrmCard>();
	std::shared_ptr<vp::DmaHeap> heap = std::make_shared<vp::DmaHeap>();
	size_t files = 0, maps = 0;
};

TEST_F(AppSourceMemory, ImportAllocatesMemoryOfTheChosenKindAndExportsIt)
{
	src->ops->use_dma_buffer(src);
	EXPECT_TRUE(src->ops->get_dma_buffer(src));
	ASSERT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_DMABUF, 4), 0);
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "App 4 buffers requested (DMA).\n"));
	ASSERT_EQ(src->ops->import_buffers(src, nullptr), 0);
	EXPECT_GE(heap->last_len(), kFrame);

	video_buffer_set *set = nullptr;
	ASSERT_EQ(src->ops->export_buffers(src, &set), 0);
	ASSERT_EQ(set->count, 4u);
	for (uint32_t i = 0; i < 4; i++) {
		video_buffer *b = record(i);
		EXPECT_EQ(b->size, kFrame);
		EXPECT_GE(b->dmabuf, 0);
		EXPECT_EQ(set->buffers[i].dmabuf, b->dmabuf);
		EXPECT_EQ(set->buffers[i].size, kFrame);
		EXPECT_EQ(vp::Platform::memory_id(b->dmabuf),
			  vp::Platform::memory_id_of_address(b->mem));
	}
	video_buffer_set_delete(set);
	EXPECT_EQ(src->ops->free_buffers(src), 0);
	EXPECT_EQ(vp->mappings(), maps);
}

TEST_F(AppSourceMemory, FailedImportReleasesWhatItAllocated)
{
	ASSERT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_DMABUF, 4), 0);
	vp->fail(vp::Op::Open, ENOMEM, 3, 0, vp::kDrmCardPath);
	EXPECT_EQ(src->ops->import_buffers(src, nullptr), -ENOMEM);
	EXPECT_EQ(vp->mappings(), maps);
	EXPECT_EQ(vp->open_files(), files);
	EXPECT_EQ(record(0)->dmabuf, -1);
	EXPECT_EQ(record(0)->mem, nullptr);
	// The next try starts from scratch.
	vp->clear_faults();
	EXPECT_EQ(src->ops->import_buffers(src, nullptr), 0);
}

TEST_F(AppSourceMemory, HeldBufferOutlivesTheStreamUntilSubmitted)
{
	ASSERT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_DMABUF, 4), 0);
	ASSERT_EQ(src->ops->import_buffers(src, nullptr), 0);
	size_t per_buffer = (vp->mappings() - maps) / 4;
	ASSERT_GT(per_buffer, 0u);
	start_quiet();
	video_buffer *held = export_one();
	video_buffer *second = export_one();
	ASSERT_NE(second, nullptr);
	ASSERT_EQ(src->ops->stream_off(src, false), 0);
	ASSERT_EQ(src->ops->free_buffers(src), 0);
	src->ops->release(src); // the cycle ends; the application still writes
	EXPECT_EQ(vp->mappings(), maps + 2 * per_buffer);
	std::memset(held->mem, 0x5a, kFrame);

	EXPECT_EQ(src->ops->buffer_submit(src, held), -EPIPE);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR,
				 "app buffer submit: stream ended, buffer[0] released.\n"));
	EXPECT_EQ(vp->mappings(), maps + per_buffer);
	// `second` is never submitted: destroying the source releases it.
}

// With the MMAP exchange the records are the sink's mappings. At a stop the source takes
// over the mapping of each buffer the application holds: anonymous memory replaces the
// sink's (or, when that mapping fails, the sink's own stays), and goes when the buffer is
// submitted back, on the live record as on a released one, or when the source is destroyed.
TEST_F(AppSourceMemory, HeldMmapBuffersAreTakenOverFromTheSink)
{
	int fd = vp->create_dmabuf(4 * kFrame, O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	const uint64_t sink_memory = vp::Platform::memory_id(fd);
	void *sink_maps[4];
	ASSERT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_MMAP, 4), 0);
	video_buffer_set *set = video_buffer_set_new(4);
	for (uint32_t i = 0; i < 4; i++) {
		sink_maps[i] = tavrix::sys::mmap(nullptr, kFrame, PROT_READ | PROT_WRITE,
						 MAP_SHARED, fd, i * kFrame);
		ASSERT_NE(sink_maps[i], MAP_FAILED);
		set->buffers[i].mem = sink_maps[i];
		set->buffers[i].size = kFrame;
	}
	ASSERT_EQ(src->ops->import_buffers(src, set), 0);
	video_buffer_set_delete(set);
	tavrix::sys::close(fd);
	start_quiet();
	video_buffer *held = export_one();
	video_buffer *kept = export_one();
	video_buffer *back = export_one();
	ASSERT_NE(back, nullptr);
	ASSERT_EQ(src->ops->buffer_submit(src, back), 0);
	ASSERT_EQ(src->ops->stream_off(src, false), 0);

	// Not the sink's mapping of that index: nothing taken.
	void *elsewhere[4] = {sink_maps[1], sink_maps[0], nullptr, nullptr};
	EXPECT_EQ(tavrix::app_source_take_held_mappings(src, elsewhere, 4), 0u);
	// The second replacement (buffer 1's) fails.
	vp->fail(vp::Op::Mmap, ENOMEM, 2);
	EXPECT_EQ(tavrix::app_source_take_held_mappings(src, sink_maps, 4), 0x3u);
	EXPECT_EQ(log.count_containing("buffer[1] held by the application: mmap MAP_FIXED"), 1u);
	EXPECT_EQ(tavrix::app_source_take_held_mappings(src, sink_maps, 4), 0u) << "taken once";
	EXPECT_EQ(held->mem, sink_maps[0]);
	EXPECT_NE(vp::Platform::memory_id_of_address(held->mem), sink_memory);
	EXPECT_EQ(vp::Platform::memory_id_of_address(kept->mem), sink_memory);
	// The sink unmaps the two it kept.
	ASSERT_EQ(tavrix::sys::munmap(sink_maps[2], kFrame), 0);
	ASSERT_EQ(tavrix::sys::munmap(sink_maps[3], kFrame), 0);
	EXPECT_EQ(vp->mappings(), maps + 2);

	std::memset(held->mem, 0x5a, held->size);
	EXPECT_EQ(src->ops->buffer_submit(src, held), -EPIPE);
	EXPECT_EQ(log.count_containing("stream ended, buffer[0] released"), 1u);
	EXPECT_EQ(vp->mappings(), maps + 1);
	EXPECT_EQ(src->ops->buffer_submit(src, held), -EINVAL);
	ASSERT_EQ(src->ops->free_buffers(src), 0);
	std::memset(kept->mem, 0x33, kept->size);
	EXPECT_EQ(vp->mappings(), maps + 1);
	// `kept` is never submitted: destroying the source unmaps it (checked by the fixture).
}

TEST_F(AppSource, ApplicationThreadsAndTimerTicksMeetSafely)
{
	// A sink on its own thread queues every delivered buffer back, as the stream does.
	std::mutex lock;
	std::condition_variable cv;
	std::deque<video_buffer *> sent;
	std::atomic<int> frames{0};
	std::atomic<bool> stop{false};
	struct Sink {
		std::mutex *lock;
		std::condition_variable *cv;
		std::deque<video_buffer *> *sent;
		std::atomic<int> *frames;
	} sink{&lock, &cv, &sent, &frames};
	src->ops->set_buffer_handler(
		src,
		[](void *arg, video_source *, video_buffer *b) {
			auto *k = static_cast<Sink *>(arg);
			std::lock_guard<std::mutex> g(*k->lock);
			k->sent->push_back(b);
			(*k->frames)++;
			k->cv->notify_one();
		},
		&sink);
	ASSERT_EQ(src->ops->set_frame_rate(src, 500), 0);
	allocate_mmap();
	ASSERT_EQ(src->ops->stream_on(src, false), 0);

	std::thread returner([&] {
		std::unique_lock<std::mutex> g(lock);
		for (;;) {
			cv.wait_for(g, 5ms, [&] { return !sent.empty() || stop; });
			if (stop && sent.empty())
				return;
			while (!sent.empty()) {
				video_buffer *b = sent.front();
				sent.pop_front();
				g.unlock();
				EXPECT_EQ(src->ops->queue_buffer(src, b), 0);
				g.lock();
			}
		}
	});
	std::atomic<int> exported{0};
	std::vector<std::thread> apps;
	for (int a = 0; a < 2; a++) {
		apps.emplace_back([&] {
			for (;;) {
				video_buffer *b = nullptr;
				int ret = src->ops->buffer_export(src, kFrame, 0, &b);
				if (!b) {
					if (ret == 0)
						return; // the stream stopped
					continue;
				}
				std::memset(b->mem, 0x10, 64);
				EXPECT_EQ(src->ops->buffer_submit(src, b), 0);
				exported++;
			}
		});
	}
	EXPECT_TRUE(wait_until([&] { return frames >= 200; }, 20000ms)) << frames;

	// A forced stop followed by the tear-down: no exporter is left waiting.
	src->ops->exit_queue(src);
	ASSERT_EQ(src->ops->stream_off(src, false), 0);
	src->ops->exit_queue(src);
	for (std::thread &t : apps)
		t.join();
	stop = true;
	returner.join();
	EXPECT_GE(exported, frames.load());
}

} // namespace
