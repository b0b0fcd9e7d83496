// SPDX-License-Identifier: MIT
// The worker's select() loop: watch bookkeeping, the order of the two passes, where a stop
// takes effect, the timeout handler, and select() failures.
#include <android/log.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events/list.h"
#include "log_capture.h"
#include "tavrix.h"
#include "vplatform/platform.h"

namespace
{

using namespace std::chrono_literals;

class FlagFile : public vp::File
{
public:
	explicit FlagFile(unsigned m) : mask(m) {}
	std::atomic<unsigned> mask;
	unsigned poll() override { return mask; }
};

// One watch: records its name when a handler runs and may act on the loop.
struct Probe {
	std::vector<std::string> *calls;
	std::string name;
	std::function<void()> action;
	std::function<int()> on_timeout;
};

void probe_handler(void *priv)
{
	auto *p = static_cast<Probe *>(priv);
	p->calls->push_back(p->name);
	if (p->action)
		p->action();
}

int probe_timeout(void *priv)
{
	auto *p = static_cast<Probe *>(priv);
	p->calls->push_back(p->name + ".timeout");
	return p->on_timeout ? p->on_timeout() : 0;
}

event_fd *entry(list_entry *l)
{
	return TVX_LIST_OWNER(l, event_fd, list);
}

class EventLoop : public ::testing::Test
{
protected:
	void SetUp() override
	{
		loop = events_init();
		ASSERT_NE(loop, nullptr);
	}
	void TearDown() override { events_cleanup(loop); }

	int file(unsigned mask)
	{
		auto f = std::make_shared<FlagFile>(mask);
		files.push_back(f);
		return vp->add_file(f);
	}
	Probe *probe(const std::string &name)
	{
		probes.push_back(std::make_unique<Probe>(Probe{&calls, name, nullptr, nullptr}));
		return probes.back().get();
	}
	void watch(int fd, int type, Probe *p)
	{
		events_watch_fd(loop, fd, type, probe_handler, probe_timeout, p);
	}

	vp::ScopedPlatform vp;
	tavrix_test::LogCapture log;
	events *loop = nullptr;
	std::vector<std::string> calls;
	std::vector<std::unique_ptr<Probe>> probes;
	std::vector<std::shared_ptr<FlagFile>> files;
};

TEST_F(EventLoop, WatchAndUnwatchKeepSetsAndMaxfd)
{
	EXPECT_EQ(loop->maxfd, 0);
	EXPECT_EQ(loop->stop_type, 0);
	EXPECT_FALSE(loop->done);

	Probe *a = probe("a");
	Probe *b = probe("b");
	watch(7, EVENTS_EXCEPT, a);
	watch(7, EVENTS_WRITE, a);
	watch(3, EVENTS_READ, a);
	watch(9, 8, a); // no set, but counts for maxfd
	EXPECT_TRUE(FD_ISSET(7, &loop->efds));
	EXPECT_TRUE(FD_ISSET(7, &loop->wfds));
	EXPECT_TRUE(FD_ISSET(3, &loop->rfds));
	EXPECT_FALSE(FD_ISSET(9, &loop->rfds) || FD_ISSET(9, &loop->wfds) ||
		     FD_ISSET(9, &loop->efds));
	EXPECT_EQ(loop->maxfd, 9);

	events_unwatch_fd(loop, 7, EVENTS_WRITE);
	EXPECT_FALSE(FD_ISSET(7, &loop->wfds));
	EXPECT_TRUE(FD_ISSET(7, &loop->efds));
	events_unwatch_fd(loop, 9, 8);
	EXPECT_EQ(loop->maxfd, 7);
	events_unwatch_fd(loop, 9, 8); // not watched: nothing happens
	events_unwatch_fd(loop, 3, EVENTS_WRITE);
	EXPECT_TRUE(FD_ISSET(3, &loop->rfds));
	EXPECT_EQ(loop->maxfd, 7);

	// Of two identical watches the newer goes, and the descriptor stays in its set.
	watch(3, EVENTS_READ, b);
	events_unwatch_fd(loop, 3, EVENTS_READ);
	EXPECT_TRUE(FD_ISSET(3, &loop->rfds));
	int read_entries = 0;
	for (list_entry *l = loop->list.next; l != &loop->list; l = l->next) {
		if (entry(l)->type == EVENTS_READ) {
			read_entries++;
			EXPECT_EQ(entry(l)->priv, a);
		}
	}
	EXPECT_EQ(read_entries, 1);

	events_unwatch_fd(loop, 3, EVENTS_READ);
	events_unwatch_fd(loop, 7, EVENTS_EXCEPT);
	EXPECT_TRUE(tavrix::list_empty(&loop->list));
	EXPECT_EQ(loop->maxfd, 0);
	EXPECT_FALSE(FD_ISSET(3, &loop->rfds));
	EXPECT_FALSE(FD_ISSET(7, &loop->efds));
}

TEST_F(EventLoop, DescriptorsOutsideTheSetsAreRefused)
{
	Probe *a = probe("a");
	watch(FD_SETSIZE, EVENTS_READ, a);
	watch(-1, EVENTS_READ, a);
	EXPECT_TRUE(tavrix::list_empty(&loop->list));
	EXPECT_EQ(loop->maxfd, 0);
	EXPECT_EQ(log.count_containing("descriptor 1024 cannot be watched"), 1u) << log.dump();
	EXPECT_EQ(log.count_containing("descriptor -1 cannot be watched"), 1u);
	EXPECT_EQ(log.texts(ANDROID_LOG_ERROR).size(), 2u);
}

TEST_F(EventLoop, ExceptionPassRunsOneHandlerThenReadWriteInOrder)
{
	int events_fd = file(vp::kException | vp::kWritable);
	int readable = file(vp::kReadable);
	int writable = file(vp::kWritable);
	int idle = file(0);
	Probe *exc1 = probe("exc1");
	Probe *exc2 = probe("exc2");
	Probe *rd = probe("read");
	Probe *wr = probe("write");
	Probe *quiet = probe("idle");
	Probe *last = probe("last");
	// The read handler removes its own watch; the last one ends the loop.
	rd->action = [&] { events_unwatch_fd(loop, readable, EVENTS_READ); };
	last->action = [&] { events_stop(loop, 2); };

	watch(idle, EVENTS_READ, quiet);
	watch(writable, EVENTS_EXCEPT, exc2); // not in an exception state
	watch(events_fd, EVENTS_EXCEPT, exc1);
	watch(events_fd, EVENTS_EXCEPT, exc2);
	watch(readable, EVENTS_READ, rd);
	watch(writable, EVENTS_WRITE, wr);
	watch(events_fd, EVENTS_WRITE, last);

	EXPECT_EQ(events_loop(loop), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"exc1", "read", "write", "last"}));
	EXPECT_EQ(events_stop_type(loop), 2);
}

TEST_F(EventLoop, WhereAStopTakesEffect)
{
	struct Case {
		const char *what;
		int stopper; // 0: the exception handler, 1: the first read/write handler
		std::vector<std::string> expected;
	} cases[] = {
		// The stop is not tested between the passes: the first read/write entry still runs.
		{"stop in the exception handler", 0, {"exc", "rw1"}},
		{"stop in a read handler", 1, {"exc", "rw1"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		events_cleanup(loop);
		loop = events_init();
		calls.clear();
		int fd = file(vp::kException | vp::kReadable | vp::kWritable);
		Probe *exc = probe("exc");
		Probe *rw1 = probe("rw1");
		Probe *rw2 = probe("rw2");
		(c.stopper == 0 ? exc : rw1)->action = [&] { events_stop(loop, 1); };
		watch(fd, EVENTS_READ, rw1); // the oldest entry: the first the second pass visits
		watch(fd, EVENTS_EXCEPT, exc);
		watch(fd, EVENTS_WRITE, rw2);
		EXPECT_EQ(events_loop(loop), 0);
		EXPECT_EQ(calls, c.expected);
		EXPECT_EQ(events_stop_type(loop), 1);
	}
}

TEST_F(EventLoop, FirstStopWinsAndAnEarlyStopEndsTheFirstPass)
{
	events_stop(nullptr, 1); // nothing to stop
	events_stop(loop, 1);
	events_stop(loop, 2);
	EXPECT_EQ(events_stop_type(loop), 1);
	watch(file(vp::kReadable), EVENTS_READ, probe("read"));
	watch(file(vp::kReadable), EVENTS_READ, probe("read2"));
	EXPECT_EQ(events_loop(loop), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"read"}));
	EXPECT_EQ(events_stop_type(loop), 1);
}

// A stop from another thread ends an idle loop's select() in progress at once: no timeout
// passed, so no timeout handler runs.
TEST_F(EventLoop, StopFromAnotherThreadEndsTheSelectAtOnce)
{
	watch(file(0), EVENTS_WRITE, probe("idle"));
	const uint64_t selects = vp->calls(vp::Op::Select);
	const uint64_t timeouts = vp->select_timeouts();
	std::thread stopper([&] {
		while (vp->calls(vp::Op::Select) == selects)
			std::this_thread::sleep_for(1ms);
		events_stop(loop, 1);
	});
	EXPECT_EQ(events_loop(loop), 0);
	stopper.join();
	EXPECT_EQ(vp->select_timeouts(), timeouts);
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(events_stop_type(loop), 1);
}

TEST_F(EventLoop, OnlyTheOldestWriterHandlesATimeout)
{
	int idle = file(0);
	Probe *older = probe("older");
	Probe *newer = probe("newer");
	int timeouts = 0;
	older->on_timeout = [&] { return ++timeouts == 2 ? -1 : 0; };
	watch(idle, EVENTS_EXCEPT, probe("exc"));
	watch(idle, EVENTS_WRITE, older);
	watch(idle, EVENTS_WRITE, newer);

	// A non-zero answer without a stop request ends the loop as a failure.
	EXPECT_EQ(events_loop(loop), 1);
	EXPECT_EQ(calls, (std::vector<std::string>{"older.timeout", "older.timeout"}));
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "error: select timeout and reset tavrix\n"));
	EXPECT_EQ(events_stop_type(loop), 0);
}

TEST_F(EventLoop, SelectFailures)
{
	Probe *rd = probe("read");
	rd->action = [&] { events_stop(loop, 2); };
	watch(file(vp::kReadable), EVENTS_READ, rd);

	// An interrupted select() is repeated.
	vp->fail(vp::Op::Select, EINTR);
	EXPECT_EQ(events_loop(loop), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"read"}));

	// Any other failure ends the loop without a stop request.
	events_cleanup(loop);
	loop = events_init();
	calls.clear();
	watch(file(vp::kReadable), EVENTS_READ, probe("read"));
	vp->fail(vp::Op::Select, EBADF);
	EXPECT_EQ(events_loop(loop), 1);
	EXPECT_TRUE(calls.empty());
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "error: select failed with 9\n"));
	EXPECT_EQ(events_stop_type(loop), 0);
}

} // namespace
