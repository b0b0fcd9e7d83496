// SPDX-License-Identifier: MIT
// Pacing timers: time conversion, real expiries, missed periods, the delete barrier, a timer
// deleted from its own callback, and the timer queue.
#include <android/log.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "events/list.h"
#include "log_capture.h"
#include "wait.h"
#include "tavrix.h"

namespace
{

using namespace std::chrono_literals;

using tavrix_test::wait_until;

// How long a timer test waits for expiries before it fails.
constexpr auto kLimit = 3000ms;

struct Ticks {
	std::atomic<int> count{0};
	std::atomic<list_entry *> queue{nullptr};
};

void count_tick(void *arg, list_entry *queue)
{
	auto *t = static_cast<Ticks *>(arg);
	t->queue = queue;
	t->count++;
}

TEST(Timer, StartConvertsMicrosecondsWithoutRounding)
{
	struct Case {
		unsigned long first, period;
		timespec value, interval;
	} cases[] = {
		{33333, 133332, {0, 33333000}, {0, 133332000}},
		{1500000, 0, {1, 500000000}, {0, 0}},
		{0, 133332, {0, 0}, {0, 133332000}},
		{2999999, 1000001, {2, 999999000}, {1, 1000}},
	};
	tavrix_test::LogCapture log;
	list_entry queue;
	tavrix::list_init(&queue);
	Ticks ticks;
	uvc_timer timer;
	ASSERT_EQ(uvc_init_timer(&timer, 3, count_tick, &ticks, &queue), 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.first);
		EXPECT_EQ(uvc_start_timer(&timer, c.first, c.period), 0);
		EXPECT_EQ(timer.spec.it_value.tv_sec, c.value.tv_sec);
		EXPECT_EQ(timer.spec.it_value.tv_nsec, c.value.tv_nsec);
		EXPECT_EQ(timer.spec.it_interval.tv_sec, c.interval.tv_sec);
		EXPECT_EQ(timer.spec.it_interval.tv_nsec, c.interval.tv_nsec);
	}
	EXPECT_EQ(uvc_stop_timer(&timer), 0);
	EXPECT_EQ(timer.spec.it_interval.tv_nsec, 0);
	EXPECT_EQ(uvc_deinit_timer(&timer), 0);
	EXPECT_EQ(ticks.count, 0);
	EXPECT_TRUE(log.texts(ANDROID_LOG_ERROR).empty()) << log.dump();
}

TEST(Timer, InitFillsTheNotificationAndLeavesTheTimerDisarmed)
{
	list_entry queue;
	tavrix::list_init(&queue);
	Ticks ticks;
	uvc_timer timer;
	std::memset(&timer, 0xa5, sizeof(timer));
	ASSERT_EQ(uvc_init_timer(&timer, 7, count_tick, &ticks, &queue), 0);
	EXPECT_EQ(timer.index, 7u);
	EXPECT_EQ(timer.sev.sigev_notify, SIGEV_THREAD);
	EXPECT_EQ(timer.sev.sigev_value.sival_ptr, &timer);
	EXPECT_EQ(timer.sev.sigev_signo, 0);
	EXPECT_EQ(timer.arg, &ticks);
	EXPECT_EQ(timer.queue, &queue);
	EXPECT_EQ(timer.spec.it_value.tv_sec, 0);
	EXPECT_EQ(timer.spec.it_value.tv_nsec, 0);
	EXPECT_EQ(uvc_deinit_timer(&timer), 0);
}

TEST(Timer, ExpiriesCallTheCallbackWithArgumentAndQueue)
{
	list_entry queue;
	tavrix::list_init(&queue);
	Ticks periodic, once;
	uvc_timer a, b;
	ASSERT_EQ(uvc_init_timer(&a, 0, count_tick, &periodic, &queue), 0);
	ASSERT_EQ(uvc_init_timer(&b, 1, count_tick, &once, &queue), 0);
	ASSERT_EQ(uvc_start_timer(&a, 1000, 2000), 0);
	ASSERT_EQ(uvc_start_timer(&b, 2000, 0), 0);
	EXPECT_TRUE(wait_until([&] { return periodic.count >= 5 && once.count >= 1; }, kLimit));
	EXPECT_EQ(periodic.queue.load(), &queue);

	// A first expiry of 0 disarms, whatever the period.
	ASSERT_EQ(uvc_start_timer(&a, 0, 2000), 0);
	std::this_thread::sleep_for(20ms); // a notification already on its way may still land
	int seen = periodic.count;
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(periodic.count, seen);
	EXPECT_EQ(once.count, 1);

	EXPECT_EQ(uvc_deinit_timer(&a), 0);
	EXPECT_EQ(uvc_deinit_timer(&b), 0);
}

struct Blocking {
	std::atomic<bool> entered{false};
	std::atomic<bool> go{false};
	std::atomic<int> seq{0};
	std::atomic<int> exited_at{-1};
};

void blocking_tick(void *arg, list_entry *)
{
	auto *b = static_cast<Blocking *>(arg);
	if (b->entered.exchange(true))
		return;
	while (!b->go)
		std::this_thread::sleep_for(1ms);
	b->exited_at = b->seq++;
}

TEST(Timer, DeinitReturnsOnlyAfterARunningCallbackHasReturned)
{
	list_entry queue;
	tavrix::list_init(&queue);
	Blocking b;
	uvc_timer timer;
	ASSERT_EQ(uvc_init_timer(&timer, 0, blocking_tick, &b, &queue), 0);
	ASSERT_EQ(uvc_start_timer(&timer, 1000, 0), 0);
	ASSERT_TRUE(wait_until([&] { return b.entered.load(); }, kLimit));

	std::atomic<int> returned_at{-1};
	std::thread deleter([&] {
		EXPECT_EQ(uvc_deinit_timer(&timer), 0);
		returned_at = b.seq++;
	});
	// The delete must still be waiting while the callback runs.
	EXPECT_FALSE(wait_until([&] { return returned_at >= 0; }, 200ms));
	b.go = true;
	deleter.join();
	EXPECT_GE(b.exited_at, 0);
	EXPECT_LT(b.exited_at, returned_at);
}

struct Slow {
	using clock = std::chrono::steady_clock;
	std::mutex lock;
	std::vector<clock::time_point> starts;
	clock::time_point first_returned;
	std::atomic<int> calls{0};
	std::atomic<int> running{0};
	std::atomic<int> overlaps{0};
};

void slow_first_tick(void *arg, list_entry *)
{
	auto *s = static_cast<Slow *>(arg);
	if (s->running++ > 0)
		s->overlaps++;
	{
		std::lock_guard<std::mutex> g(s->lock);
		s->starts.push_back(Slow::clock::now());
	}
	if (s->calls++ == 0) {
		std::this_thread::sleep_for(200ms); // ten periods
		std::lock_guard<std::mutex> g(s->lock);
		s->first_returned = Slow::clock::now();
	}
	s->running--;
}

TEST(Timer, PeriodsMissedWhileTheCallbackRanAreSkippedNotBurstNorOverlapped)
{
	list_entry queue;
	tavrix::list_init(&queue);
	Slow slow;
	uvc_timer timer;
	ASSERT_EQ(uvc_init_timer(&timer, 0, slow_first_tick, &slow, &queue), 0);
	ASSERT_EQ(uvc_start_timer(&timer, 1000, 20000), 0);
	ASSERT_TRUE(wait_until([&] { return slow.calls >= 4; }, kLimit));
	ASSERT_EQ(uvc_deinit_timer(&timer), 0);
	// One timer's expiries never run at the same time.
	EXPECT_EQ(slow.overlaps, 0);

	// The next expiries stay on the period's grid, at least a period apart, so a window
	// shorter than one period after the slow call holds at most two starts; delivering
	// the ten missed expiries would put them all there.
	std::lock_guard<std::mutex> g(slow.lock);
	int in_window = 0;
	for (const auto &t : slow.starts)
		in_window += t >= slow.first_returned && t < slow.first_returned + 15ms;
	EXPECT_LE(in_window, 2);
}

struct SelfDeleting {
	uvc_timer timer;
	std::atomic<int> calls{0};
	std::atomic<int> running{0};
	std::atomic<int> result{1};
	std::atomic<int> calls_when_deleted{0};
	std::atomic<int> running_when_deleted{0};
};

void delete_own_timer(void *arg, list_entry *)
{
	auto *s = static_cast<SelfDeleting *>(arg);
	s->running++;
	if (s->calls++ == 0) {
		// Where one timer's expiries may overlap (a notification thread per expiry), let
		// the next one start meanwhile, as on a slow board; a timer with one thread of its
		// own has none to wait for.
		wait_until([&] { return s->calls >= 2; }, 50ms);
		int result = uvc_deinit_timer(&s->timer);
		s->calls_when_deleted = s->calls.load();
		s->running_when_deleted = s->running.load();
		s->result = result;
	}
	s->running--;
}

TEST(Timer, ACallbackMayDeleteItsOwnTimer)
{
	list_entry queue;
	tavrix::list_init(&queue);
	auto s = std::make_unique<SelfDeleting>();
	ASSERT_EQ(uvc_init_timer(&s->timer, 0, delete_own_timer, s.get(), &queue), 0);
	ASSERT_EQ(uvc_start_timer(&s->timer, 1000, 1000), 0);
	ASSERT_TRUE(wait_until([&] { return s->result != 1; }, kLimit));
	EXPECT_EQ(s->result, 0);
	// The delete waited for every other expiry already inside the callback...
	EXPECT_EQ(s->running_when_deleted, 1);
	// ...and no expiry calls it afterwards, although the timer was periodic.
	const int calls = s->calls_when_deleted;
	EXPECT_GE(calls, 1);
	EXPECT_FALSE(wait_until([&] { return s->calls > calls; }, 20ms)) << s->calls;
	// The deleting callback itself has returned; the record may go.
	ASSERT_TRUE(wait_until([&] { return s->running == 0; }, kLimit));
}

TEST(TimerQueue, FifoHeadPopAndClear)
{
	list_entry queue;
	tavrix::list_init(&queue);
	uvc_timer a{}, b{};
	a.index = 4;
	a.queue = &queue;
	b.index = 9;
	b.queue = &queue;

	uvc_timer *head = &a;
	EXPECT_EQ(uvc_head_timer(&queue, &head), UINT32_MAX);
	EXPECT_EQ(head, nullptr);
	uvc_clear_timer(&queue); // nothing to do on an empty queue
	EXPECT_TRUE(tavrix::list_empty(&queue));

	uvc_push_timer(&a);
	uvc_push_timer(&b);
	EXPECT_EQ(uvc_head_timer(&queue, &head), 4u);
	EXPECT_EQ(head, &a);
	uvc_pop_timer(&a);
	EXPECT_EQ(uvc_head_timer(&queue, &head), 9u);
	EXPECT_EQ(head, &b);
	uvc_push_timer(&a);
	EXPECT_EQ(uvc_head_timer(&queue, &head), 9u);
	uvc_clear_timer(&queue);
	EXPECT_TRUE(tavrix::list_empty(&queue));
	EXPECT_EQ(uvc_head_timer(&queue, &head), UINT32_MAX);
}

} // namespace
