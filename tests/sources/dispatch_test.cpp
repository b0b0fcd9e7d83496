// SPDX-License-Identifier: MIT
// The dispatcher's order and result rules over a primary source and a pre-source, empty
// operation slots, and the hook table.
#include <android/log.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tavrix.h"

namespace
{

// A source that records every operation called on it and answers with configured results.
struct FakeSource {
	// Zero-initialised, so pre_source and events start as null and ops must be set before the
	// source is used; the fixture's SetUp does that.
	video_source vs{}; // first: the operations receive &vs
	std::string name;
	// Not owned. Both fakes of a test point at the same vector, so calls on either side land in
	// one ordered list.
	std::vector<std::string> *calls;
	int open_ret = 0, alloc_ret = 0, import_ret = 0, free_ret = 0, on_ret = 0, off_ret = 0;
	// Starts as a non-null marker, so a test can tell an import that passed null from no import at
	// all.
	video_buffer_set *import_set = reinterpret_cast<video_buffer_set *>(1);
	uint32_t level = 0;
	bool keep = false;
};

// Turns the pointer an operation receives back into its fake. This holds only while vs stays at
// offset zero and the source really is embedded in a FakeSource.
FakeSource *fake(video_source *s)
{
	return reinterpret_cast<FakeSource *>(s);
}

// Appends source name and operation as one string: the open of the source named "P" becomes
// "P.open". The tests compare whole lists of these strings, so a missing, extra or reordered call
// shows up as a mismatch.
void note(video_source *s, const char *op)
{
	fake(s)->calls->push_back(fake(s)->name + "." + op);
}

int f_open(video_source *s)
{
	note(s, "open");
	return fake(s)->open_ret;
}
void f_release(video_source *s)
{
	note(s, "release");
}
void f_init(video_source *s, events *e)
{
	note(s, "init");
	// Keeps the loop pointer so that a test can check it arrived unchanged.
	s->events = e;
}
int f_alloc(video_source *s, uint32_t, uint32_t)
{
	note(s, "alloc");
	return fake(s)->alloc_ret;
}
// Leaves the out-pointer untouched, so only the recorded call and the result 0 can be observed.
int f_export(video_source *s, video_buffer_set **)
{
	note(s, "export");
	return 0;
}
int f_import(video_source *s, video_buffer_set *set)
{
	note(s, "import");
	fake(s)->import_set = set;
	return fake(s)->import_ret;
}
int f_free(video_source *s)
{
	note(s, "free");
	return fake(s)->free_ret;
}
int f_on(video_source *s, bool keep)
{
	note(s, "stream_on");
	fake(s)->keep = keep;
	return fake(s)->on_ret;
}
int f_off(video_source *s, bool keep)
{
	note(s, "stream_off");
	fake(s)->keep = keep;
	return fake(s)->off_ret;
}
void f_level(video_source *s, uint32_t level)
{
	note(s, "set_log_level");
	fake(s)->level = level;
}
void f_exit(video_source *s)
{
	note(s, "exit_queue");
}

video_source_ops make_fake_ops()
{
	// Value initialisation leaves every slot that is not assigned below as null.
	// EmptySlotsAreNeverCalledThrough relies on those gaps, so filling in one of its seven slots
	// here would break that test.
	video_source_ops ops{};
	ops.open = f_open;
	ops.release = f_release;
	ops.init = f_init;
	ops.alloc_buffers = f_alloc;
	ops.export_buffers = f_export;
	ops.import_buffers = f_import;
	ops.free_buffers = f_free;
	ops.stream_on = f_on;
	ops.stream_off = f_off;
	ops.set_log_level = f_level;
	ops.exit_queue = f_exit;
	return ops;
}

const video_source_ops fake_ops = make_fake_ops();

// Hooks are plain function pointers without access to the fixture, so they reach the current
// test's list through this global. SetUp points it at the fixture's vector, which puts hook calls
// and source calls in the same sequence.
std::vector<std::string> *hook_calls;
int hook_on_ret;
int hook_on(uvc_source *, void *arg)
{
	// The text differs for a non-null argument, so the expected "hook.on" in the tests also
	// asserts that the hook was given null.
	hook_calls->push_back(arg ? "hook.on(arg)" : "hook.on");
	return hook_on_ret;
}
int hook_off(uvc_source *, void *)
{
	hook_calls->push_back("hook.off");
	// Non-zero and unlike the results set for the sources, so the caller's return value shows that
	// it came from this hook.
	return 5;
}
int hook_ctrl(uvc_source *, void *)
{
	hook_calls->push_back("hook.ctrl");
	return 7;
}
// Records nothing and returns 0, which makes it distinguishable from hook_ctrl, with its result of
// 7, when one registration replaces another.
int hook_other(uvc_source *, void *)
{
	return 0;
}

// Builds a handle whose primary source is P. S is prepared too but stays unlinked until
// with_pre_source() is called, so a test chooses between a single source and a chain.
class Dispatch : public ::testing::Test
{
protected:
	void SetUp() override
	{
		hook_calls = &calls;
		hook_on_ret = 0;
		p.vs.ops = &fake_ops;
		p.name = "P";
		p.calls = &calls;
		s.vs.ops = &fake_ops;
		s.name = "S";
		s.calls = &calls;
		handle.source = &p.vs;
	}
	// Drops the hook table after each test. This also runs when no hook was registered or the test
	// has already unregistered, when funcs is null.
	void TearDown() override { uvc_source_func_unregister(&handle); }
	// The link is made on the primary; the handle goes on pointing at P, and the dispatcher finds
	// S through it.
	void with_pre_source() { p.vs.pre_source = &s.vs; }
	using Calls = std::vector<std::string>;

	tavrix_test::LogCapture log;
	Calls calls;
	FakeSource p, s;
	uvc_source handle{};
};

TEST_F(Dispatch, WithoutPreSourceEveryCallReachesThePrimaryOnly)
{
	// An unusual value, to show that the primary's own result is passed through and not replaced
	// by 0.
	p.free_ret = -5;
	// Only a recognisable address: the fake stores it and the test compares it.
	events *loop = reinterpret_cast<events *>(0x10);
	EXPECT_EQ(video_source_open(&handle), 0);
	video_source_init(&handle, loop);
	EXPECT_EQ(video_source_alloc_buffers(&handle, V4L2_MEMORY_DMABUF, 4), 0);
	EXPECT_EQ(video_source_import_buffers(&handle, nullptr), 0);
	video_buffer_set *set = nullptr;
	EXPECT_EQ(video_source_export_buffers(&handle, &set), 0);
	EXPECT_EQ(video_source_free_buffers(&handle), -5);
	video_source_release(&handle);
	EXPECT_EQ(calls, (Calls{"P.open", "P.init", "P.alloc", "P.import", "P.export", "P.free",
				"P.release"}));
	EXPECT_EQ(p.vs.events, loop);
}

TEST_F(Dispatch, ChainOrderAndResults)
{
	with_pre_source();
	// The two results differ so that their sum identifies them: freeing gives 1 + 2 = 3, which
	// neither side alone would return.
	p.free_ret = 1;
	s.free_ret = 2;
	video_buffer_set set{};
	EXPECT_EQ(video_source_open(&handle), 0);
	video_source_init(&handle, nullptr);
	EXPECT_EQ(video_source_alloc_buffers(&handle, V4L2_MEMORY_DMABUF, 4), 0);
	EXPECT_EQ(video_source_import_buffers(&handle, &set), 0);
	video_buffer_set *out = nullptr;
	EXPECT_EQ(video_source_export_buffers(&handle, &out), 0);
	EXPECT_EQ(video_source_free_buffers(&handle), 3);
	video_source_release(&handle);
	// Open, init, alloc and import go to the primary first. Free and release run the other way
	// round, pre-source first. Export is asked of the pre-source alone, so no "P.export" appears.
	EXPECT_EQ(calls,
		  (Calls{"P.open", "S.open", "P.init", "S.init", "P.alloc", "S.alloc", "P.import",
			 "S.import", "S.export", "S.free", "P.free", "S.release", "P.release"}));
	// The primary imports the given set, the pre-source allocates memory of its own.
	EXPECT_EQ(p.import_set, &set);
	EXPECT_EQ(s.import_set, nullptr);
}

TEST_F(Dispatch, FailuresOfOneSideStopOrUndoTheOther)
{
	with_pre_source();
	// One row gives the result of each side, the single call to make, the exact calls it may cause
	// and the result the caller must see. The lambdas capture nothing, so they convert to the
	// plain function pointer and take the handle as an argument.
	struct Case {
		const char *what;
		int p_ret, s_ret;
		int (*call)(uvc_source *);
		Calls expected;
		int result;
	} cases[] = {
		{"pre-source open fails: the primary is released again",
		 0,
		 -19,
		 [](uvc_source *h) { return video_source_open(h); },
		 {"P.open", "S.open", "P.release"},
		 -19},
		{"primary open fails: the pre-source is not asked",
		 -2,
		 0,
		 [](uvc_source *h) { return video_source_open(h); },
		 {"P.open"},
		 -2},
		{"pre-source alloc fails: the primary's buffers are freed",
		 0,
		 -12,
		 [](uvc_source *h) { return video_source_alloc_buffers(h, 4, 4); },
		 {"P.alloc", "S.alloc", "P.free"},
		 -12},
		{"primary alloc fails: the pre-source is not asked",
		 -16,
		 0,
		 [](uvc_source *h) { return video_source_alloc_buffers(h, 4, 4); },
		 {"P.alloc"},
		 -16},
		{"primary import fails: the pre-source is not asked",
		 -22,
		 0,
		 [](uvc_source *h) { return video_source_import_buffers(h, nullptr); },
		 {"P.import"},
		 -22},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		calls.clear();
		// All three results are set on each side, although a row makes only one call. This also
		// overwrites what the previous row left, for example the -19 of the first row.
		p.open_ret = p.alloc_ret = p.import_ret = c.p_ret;
		s.open_ret = s.alloc_ret = s.import_ret = c.s_ret;
		EXPECT_EQ(c.call(&handle), c.result);
		EXPECT_EQ(calls, c.expected);
	}
}

TEST_F(Dispatch, StreamOnAndOffFollowTheFlagAndTheHooks)
{
	with_pre_source();
	handle.log_level = 0x4;
	ASSERT_EQ(uvc_source_func_register(&handle, UVC_SOURCE_FUNC_STREAM_ON, hook_on), 0);
	ASSERT_EQ(uvc_source_func_register(&handle, UVC_SOURCE_FUNC_STREAM_OFF, hook_off), 0);
	// Positive results do not count as failure: both sides are started and the results add up to 1
	// + 2 = 3.
	p.on_ret = 1;
	s.on_ret = 2;
	EXPECT_EQ(video_source_stream_on(&handle, true), 3);
	EXPECT_TRUE(handle.stream_on);
	EXPECT_TRUE(p.keep);
	EXPECT_EQ(p.level, 0x4u);
	EXPECT_EQ(s.level, 0x4u);
	// The hook runs before either source is touched, then the log level reaches both sources, and
	// only then does streaming start, pre-source first.
	EXPECT_EQ(calls, (Calls{"hook.on", "S.set_log_level", "P.set_log_level", "S.stream_on",
				"P.stream_on"}));

	calls.clear();
	EXPECT_EQ(video_source_stream_on(&handle, false), 0); // already on: nothing happens
	EXPECT_TRUE(calls.empty());

	// Both fakes return 0 here, so the 5 can only be the hook's.
	EXPECT_EQ(video_source_stream_off(&handle, false), 5); // the stream_off hook's result
	EXPECT_FALSE(handle.stream_on);
	EXPECT_FALSE(p.keep);
	// The sources stop in the order S, P, but their waiters are woken in the order P, S. The hook
	// comes last, after everything has stopped.
	EXPECT_EQ(calls, (Calls{"S.stream_off", "P.stream_off", "P.exit_queue", "S.exit_queue",
				"hook.off"}));

	calls.clear();
	EXPECT_EQ(video_source_stream_off(&handle, false), 0); // not on: nothing happens
	EXPECT_TRUE(calls.empty());
}

TEST_F(Dispatch, StreamOnHookFailureLeavesTheFlagSetAndStartsNothing)
{
	ASSERT_EQ(uvc_source_func_register(&handle, UVC_SOURCE_FUNC_STREAM_ON, hook_on), 0);
	ASSERT_EQ(uvc_source_func_register(&handle, UVC_SOURCE_FUNC_STREAM_OFF, hook_off), 0);
	hook_on_ret = -1;
	EXPECT_EQ(video_source_stream_on(&handle, false), -1);
	EXPECT_EQ(calls, (Calls{"hook.on"}));
	EXPECT_TRUE(handle.stream_on);

	calls.clear();
	// Because the failed start left the flag set, this is not the "not on" case that returns 0
	// without calls: the primary is stopped although it was never started, and the hook runs.
	EXPECT_EQ(video_source_stream_off(&handle, false), 5);
	EXPECT_FALSE(handle.stream_on);
	EXPECT_EQ(calls, (Calls{"P.stream_off", "P.exit_queue", "hook.off"}));
}

TEST_F(Dispatch, FailedSourceStopWakesNobodyAndSkipsTheHook)
{
	with_pre_source();
	ASSERT_EQ(uvc_source_func_register(&handle, UVC_SOURCE_FUNC_STREAM_OFF, hook_off), 0);
	// Sets the flag directly, since stream_off does nothing while it is clear; this avoids a start
	// and its recorded calls.
	handle.stream_on = true;
	s.off_ret = -1;
	EXPECT_EQ(video_source_stream_off(&handle, false), -1);
	EXPECT_FALSE(handle.stream_on);
	// The primary is still stopped after the pre-source fails, but neither exit_queue nor the hook
	// follows. The flag is cleared all the same.
	EXPECT_EQ(calls, (Calls{"S.stream_off", "P.stream_off"}));
}

TEST_F(Dispatch, EmptySlotsAreNeverCalledThrough)
{
	v4l2_rect rect{};
	video_buffer *buf = nullptr;
	v4l2_pix_format fmt{};
	EXPECT_EQ(uvc_get_crop(&p.vs, &rect), -ENOTSUP);
	EXPECT_EQ(uvc_set_crop(&p.vs, &rect), -ENOTSUP);
	EXPECT_EQ(video_source_get_buffer(&p.vs, 0, &buf), -ENOTSUP);
	EXPECT_EQ(video_source_queue_buffer(&p.vs, buf), -ENOTSUP);
	EXPECT_EQ(video_source_set_format(&p.vs, &fmt), -ENOTSUP);
	EXPECT_EQ(video_source_set_frame_rate(&p.vs, 30), -ENOTSUP);
	// This operation returns nothing, so the logged error is the only sign that the empty slot was
	// noticed.
	video_source_set_buffer_handler(&p.vs, nullptr, nullptr);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "video source has no get_crop operation\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "video source has no set_crop operation\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR,
				 "video source has no set_buffer_handler operation\n"));
	// Seven calls above, seven messages: each empty slot is reported exactly once, including those
	// whose text is not checked individually.
	EXPECT_EQ(log.count_containing("video source has no"), 7u);
}

TEST_F(Dispatch, HookRegistration)
{
	// Out-of-range types store nothing but still create the table.
	EXPECT_EQ(uvc_source_func_register(&handle, 8, hook_other), 0);
	EXPECT_EQ(uvc_source_func_register(&handle, -1, hook_other), 0);
	ASSERT_NE(handle.funcs, nullptr);
	uvc_source_funcs empty{};
	// Every slot must still be null, which shows that 8 and -1 did not write into the table.
	EXPECT_EQ(std::memcmp(handle.funcs, &empty, sizeof(empty)), 0);

	EXPECT_EQ(video_source_start_ctrl(&handle), 0); // no hook
	EXPECT_EQ(uvc_source_func_register(&handle, UVC_SOURCE_FUNC_START_CTRL, hook_other), 0);
	EXPECT_EQ(uvc_source_func_register(&handle, UVC_SOURCE_FUNC_START_CTRL, hook_ctrl), 0);
	EXPECT_EQ(video_source_start_ctrl(&handle), 7); // the second registration is kept
	EXPECT_EQ(calls, (Calls{"hook.ctrl"}));

	// Registering null clears the slot, so the next call gives 0 again as if no hook had ever been
	// set.
	EXPECT_EQ(uvc_source_func_register(&handle, UVC_SOURCE_FUNC_START_CTRL, nullptr), 0);
	EXPECT_EQ(video_source_start_ctrl(&handle), 0);
	// 0 and 7 are the two ends of the accepted range, next to the rejected -1 and 8. Both are
	// stored.
	EXPECT_EQ(uvc_source_func_register(&handle, 0, hook_other), 0);
	EXPECT_EQ(handle.funcs->reserved0, hook_other);
	EXPECT_EQ(uvc_source_func_register(&handle, 7, hook_other), 0);
	EXPECT_EQ(handle.funcs->torv_process, hook_other);

	// The handle's pointer must be reset as well, because TearDown unregisters once more.
	uvc_source_func_unregister(&handle);
	EXPECT_EQ(handle.funcs, nullptr);
}

} // namespace
