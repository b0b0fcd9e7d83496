// SPDX-License-Identifier: MIT
// Calls made out of order: a handle destroyed while its worker runs, from the worker itself,
// and a wait on a handle that never started one.
#include <gtest/gtest.h>

#include "rig.h"

using namespace rig;

namespace
{

// Index of the first line equal to `text`, or -1.
long line_index(const std::vector<std::string> &lines, const std::string &text)
{
	for (size_t i = 0; i < lines.size(); i++) {
		if (lines[i] == text)
			return long(i);
	}
	return -1;
}

const char kJoinFirst[] = "uvc_source_destroy: the handle's worker has not been joined; "
			  "stopping and joining it first\n";

} // namespace

// The handle is freed only after its worker, stopped in the middle of a stream, has ended.
TEST(Misuse, DestroyWhileStreamingStopsAndJoinsTheWorkerFirst)
{
	Rig r({});
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	r.start_feeding(frame_bytes(vp::Fmt::NV12, 640, 480));
	ASSERT_GE(r.read_frames(2).size(), 2u);
	r.stop_feeding(); // the application's own thread is done with the handle

	r.destroy_source();
	r.running_ = false;
	const auto lines = r.log().texts();
	const long warned = line_index(lines, kJoinFirst);
	const long forced = line_index(lines, "tavrix force exit\n");
	const long ended = line_index(lines, "tavrix pthread exit\n");
	const long joined = line_index(lines, "tavrix successful exit\n");
	ASSERT_GE(warned, 0) << r.log().dump();
	EXPECT_TRUE(r.log().contains(ANDROID_LOG_WARN, kJoinFirst));
	// The worker may end before the forced stop logs its line; both come after the warning,
	// and the join after the worker's end.
	EXPECT_LT(warned, forced);
	EXPECT_LT(warned, ended);
	EXPECT_LT(ended, joined);
}

// A worker that ended by itself (the host left) but was never joined is joined too, and
// a second handle can then start its worker.
TEST(Misuse, DestroyJoinsAWorkerThatEndedUnjoined)
{
	Rig r({});
	r.start();
	r.host().disconnect();
	ASSERT_TRUE(wait_until([&] { return r.log().contains("tavrix pthread exit\n"); }));
	r.destroy_source();
	r.running_ = false;
	EXPECT_EQ(r.log().count(kJoinFirst), 1u);
	EXPECT_EQ(r.log().count("tavrix successful exit\n"), 1u);

	uvc_source *next = uvc_source_create(0, nullptr);
	ASSERT_NE(next, nullptr);
	EXPECT_EQ(tavrix_create(next), 0) << r.log().dump(); // the worker slot is free again
	EXPECT_EQ(tavrix_wait_complete(next, 1), 0);
	EXPECT_EQ(tavrix_wait_complete(next, 0), 0);
	uvc_source_destroy(next);
	EXPECT_FALSE(r.log().contains("tavrix_create: the previous worker has not been joined\n"));
}

namespace
{
std::atomic<int> g_refusals{0};
void destroying_callback(uvc_source *src, uvc_control_request *req, void *block)
{
	// On the worker's own thread neither a join nor a destroy can be done.
	if (req->direction == 0) {
		EXPECT_EQ(tavrix_wait_complete(src, 0), 0);
		uvc_source_destroy(src);
		static_cast<uvc_pu_controls *>(block)->brightness.cur = 91;
		g_refusals++;
	}
}
} // namespace

TEST(Misuse, DestroyAndJoinFromTheWorkerAreRefused)
{
	Rig r({});
	r.start();
	ASSERT_EQ(0, uvc_control_func_register(r.src(), UVC_ENTITY_PU, destroying_callback));
	auto brightness = r.host().class_get(UVC_GET_CUR, 0, UVC_ENTITY_PU, 0x02, 2);
	ASSERT_TRUE(brightness.ok()) << r.log().dump();
	EXPECT_EQ((std::vector<uint8_t>{91, 0}), brightness.data);
	EXPECT_EQ(g_refusals.load(), 1);
	EXPECT_TRUE(r.log().contains(ANDROID_LOG_ERROR,
				     "tavrix_wait_complete: called on the worker's own thread; not "
				     "joined\n"));
	EXPECT_TRUE(r.log().contains(
		ANDROID_LOG_ERROR, "uvc_source_destroy: called on the handle's own worker thread; "
				   "the handle is not destroyed\n"));
	// The handle and its worker are whole: the stop and join of the application work.
	EXPECT_EQ(r.state(), TAVRIX_STATE_RUNNING);
	EXPECT_EQ(tavrix_wait_complete(r.src(), 1), 0);
	EXPECT_EQ(tavrix_wait_complete(r.src(), 0), 0);
	r.running_ = false;
	EXPECT_EQ(r.log().count("tavrix successful exit\n"), 1u);
}

// A wait on a handle without a worker says so, and never joins another handle's worker.
TEST(Misuse, WaitWithoutCreateSaysSoAndLeavesOtherWorkersAlone)
{
	Rig r({});
	r.start();
	uvc_source *idle = uvc_source_create(0, nullptr);
	ASSERT_NE(idle, nullptr);
	r.log().clear();
	EXPECT_EQ(tavrix_wait_complete(idle, 0), 0);
	EXPECT_EQ(r.log().texts(),
		  (std::vector<std::string>{"tavrix waiting for exit\n",
					    "tavrix_wait_complete: no worker was started for this "
					    "handle (tavrix_create)\n"}));
	uvc_source_destroy(idle);
	EXPECT_EQ(r.state(), TAVRIX_STATE_RUNNING);
	EXPECT_TRUE(r.host().probe_get().ok()); // the worker still answers
}
