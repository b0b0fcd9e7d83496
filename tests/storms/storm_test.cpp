// SPDX-License-Identifier: MIT
// Storms on one handle: forced stops at random moments of streaming sessions, and
// connect/stream/disconnect cycles of one worker with restarts on. Neither may deadlock
// (a watchdog aborts with the iteration), every cycle streams, descriptors, mappings and
// threads come back level, and the resident set stays flat within a stated margin once
// warmed up (not under the sanitizers, whose allocators keep freed memory on purpose).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "../e2e/rig.h"
#include "watchdog.h"

using namespace rig;
using tavrix_test::thread_count;
using tavrix_test::Watchdog;

namespace
{

#if defined(TAVRIX_TEST_ASAN)
constexpr int kStops = 100, kCycles = 100;
constexpr bool kMeasureRss = false;
#elif defined(TAVRIX_TEST_TSAN)
constexpr int kStops = 100, kCycles = 200;
constexpr bool kMeasureRss = false;
#else
constexpr int kStops = 1000, kCycles = 2000;
constexpr bool kMeasureRss = true;
#endif
// Resident growth allowed from the end of the warm-up to the end: a leak of one frame
// buffer (160x120 YUYV, 38 KiB) per iteration would pass 8 MiB after some 200 of them.
constexpr long kRssMarginKiB = 8 * 1024;
constexpr int kWarmUp = 50;

constexpr uint32_t kW = 160, kH = 120;

// A host application that reads and drops frames as fast as they come.
class Reader
{
public:
	explicit Reader(vp::UsbHost &host) : host_(host) {}
	~Reader() { stop(); }
	void start()
	{
		running_ = true;
		thread_ = std::thread([this] {
			while (running_)
				host_.read_frame(20ms);
		});
	}
	void stop()
	{
		running_ = false;
		if (thread_.joinable())
			thread_.join();
	}

private:
	vp::UsbHost &host_;
	std::atomic<bool> running_{false};
	std::thread thread_;
};

Options small_stream()
{
	Options o;
	o.args = TAVRIX_ARG_SOURCE_YUYV;
	o.formats = {{vp::Fmt::YUYV, {{kW, kH}}, {166666}}};
	return o;
}

struct Level {
	size_t fds, maps, threads;
};

Level level(Rig &r)
{
	return {r.platform().open_files(), r.platform().mappings(), thread_count()};
}

bool levels_with(Rig &r, const Level &start)
{
	return wait_until(
		[&] {
			Level now = level(r);
			return now.fds == start.fds && now.maps == start.maps &&
			       now.threads == start.threads;
		},
		2000ms);
}

TEST(Storms, ForcedStopsAtRandomMomentsOfStreaming)
{
	Rig r(small_stream());
	r.host().set_timeout(1000ms);
	r.start_feeding(kW * kH * 2);
	Watchdog dog(20s);
	const Level start = level(r);
	std::mt19937 rng(1234);
	std::uniform_int_distribution<int> moment_us(0, 40000);
	long rss_warm = 0;
	int streamed = 0;
	for (int i = 0; i < kStops; i++) {
		dog.beat("forced stop " + std::to_string(i));
		ASSERT_EQ(0, tavrix_create(r.src())) << "iteration " << i;
		r.running_ = true;
		ASSERT_TRUE(r.host().connect()) << "iteration " << i;
		ASSERT_TRUE(r.commit(1, 1)) << "iteration " << i;
		r.select_streaming_async();
		// A host that reads keeps the worker's loop turning.
		Reader reader(r.host());
		reader.start();
		// The stop lands anywhere from before the stream is on to well into it.
		std::this_thread::sleep_for(std::chrono::microseconds(moment_us(rng)));
		streamed += uvc_get_stream_on(r.src()) ? 1 : 0;
		tavrix_wait_complete(r.src(), 1);
		EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0)) << "iteration " << i;
		r.running_ = false;
		EXPECT_EQ(TAVRIX_STATE_ENDED, r.state()) << "iteration " << i;
		r.join_streaming();
		reader.stop();
		r.host().disconnect();
		ASSERT_TRUE(levels_with(r, start))
			<< "iteration " << i << ": descriptors " << level(r).fds << "/" << start.fds
			<< ", mappings " << level(r).maps << "/" << start.maps << ", threads "
			<< level(r).threads << "/" << start.threads;
		r.log().clear(); // the capture keeps every line: not the library's memory
		if (i == kWarmUp)
			rss_warm = tavrix_test::resident_kib();
	}
	r.stop_feeding();
	// Some stops must have met a running stream, or the storm tested only start-ups.
	EXPECT_GT(streamed, kStops / 10);
	if (kMeasureRss) {
		EXPECT_LT(tavrix_test::resident_kib() - rss_warm, kRssMarginKiB);
	}
	std::printf("%d forced stops, %d of them while streaming, RSS %+ld KiB after warm-up\n",
		    kStops, streamed, tavrix_test::resident_kib() - rss_warm);
}

TEST(Storms, ConnectStreamDisconnectCyclesWithRestarts)
{
	Rig r(small_stream());
	r.host().set_timeout(1000ms);
	tavrix_fixed_function(1);
	ASSERT_EQ(0, tavrix_create(r.src()));
	r.running_ = true;
	r.start_feeding(kW * kH * 2);
	Watchdog dog(20s);
	Level warm{};
	long rss_warm = 0;
	for (int i = 0; i < kCycles; i++) {
		dog.beat("cycle " + std::to_string(i));
		// Each cycle's worker subscribes anew; the host waits for its pull-up.
		ASSERT_TRUE(r.host().connect(USB_SPEED_HIGH, 5000ms)) << "cycle " << i;
		ASSERT_TRUE(r.commit(1, 1)) << "cycle " << i;
		r.select_streaming_async();
		auto frame = r.host().read_frame(3000ms);
		ASSERT_TRUE(frame) << "cycle " << i << " did not stream";
		EXPECT_EQ(kW * kH * 2, frame->bytesused) << "cycle " << i;
		EXPECT_TRUE(r.join_streaming().ok()) << "cycle " << i;
		// The next cycle has begun once the worker binds its device to the handle.
		const uint32_t cycles = r.cycles();
		r.host().disconnect();
		ASSERT_TRUE(wait_until([&] { return r.cycles() > cycles; }, 5000ms))
			<< "cycle " << i << " was not followed by another";
		r.log().clear();
		if (i == kWarmUp) {
			warm = level(r);
			rss_warm = tavrix_test::resident_kib();
		}
	}
	tavrix_fixed_function(0);
	r.stop_feeding();
	tavrix_wait_complete(r.src(), 1);
	EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0));
	r.running_ = false;
	// Between cycles the worker holds the same things every time.
	if (kCycles > kWarmUp) {
		ASSERT_TRUE(wait_until([&] { return level(r).threads <= warm.threads; }, 2000ms));
		EXPECT_LE(level(r).fds, warm.fds);
		EXPECT_LE(level(r).maps, warm.maps);
	}
	if (kMeasureRss) {
		EXPECT_LT(tavrix_test::resident_kib() - rss_warm, kRssMarginKiB);
	}
	std::printf("%d cycles, RSS %+ld KiB after warm-up\n", kCycles,
		    tavrix_test::resident_kib() - rss_warm);
}

} // namespace
