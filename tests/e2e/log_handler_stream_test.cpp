// SPDX-License-Identifier: MIT
// A stream traced per buffer: the application's log handler receives the debug lines, which
// Debian's liblog would drop.
#include <gtest/gtest.h>

#include "rig.h"

using namespace rig;

namespace
{

struct Seen {
	std::atomic<int> debug{0};
	std::atomic<int> info{0};
	std::atomic<bool> other_tag{false};
};

void count_lines(int prio, const char *tag, const char *, void *user)
{
	auto *seen = static_cast<Seen *>(user);
	if (std::string(tag) != "Tavrix")
		seen->other_tag = true;
	if (prio == ANDROID_LOG_DEBUG)
		seen->debug++;
	else if (prio == ANDROID_LOG_INFO)
		seen->info++;
}

} // namespace

TEST(LogHandlerStream, DebugLinesOfAStreamReachTheHandler)
{
	Seen seen;
	ASSERT_EQ(tavrix_set_log_handler(count_lines, &seen), 0);
	{
		Rig r({});
		uvc_set_source_log_level(r.src(), TAVRIX_LOG_BUFFERS);
		r.start();
		ASSERT_TRUE(r.commit(1, 1));
		r.select_streaming_async();
		r.start_feeding(frame_bytes(vp::Fmt::NV12, 640, 480));
		EXPECT_GE(r.read_frames(3).size(), 3u); // the host may have read one more meanwhile
		EXPECT_TRUE(r.log().texts().empty());	// nothing went to the Android log
	}
	ASSERT_EQ(tavrix_set_log_handler(nullptr, nullptr), 0);
	EXPECT_GT(seen.debug, 3);
	EXPECT_GT(seen.info, 0);
	EXPECT_FALSE(seen.other_tag);
}
