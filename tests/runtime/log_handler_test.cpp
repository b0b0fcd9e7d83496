// SPDX-License-Identifier: MIT
// The application's log handler takes every line, debug ones included, and a replaced
// handler never sees a line after the replacement returned; the version the library reports.
#include <android/log.h>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "tavrix.h"

namespace
{

struct Recorder {
	std::mutex mutex;
	std::vector<std::pair<int, std::string>> lines;
	std::string tag;
	std::atomic<bool> retired{false};
	std::atomic<int> after_retirement{0};
	std::atomic<int> count{0};
};

void record(int prio, const char *tag, const char *line, void *user)
{
	auto *r = static_cast<Recorder *>(user);
	if (r->retired)
		r->after_retirement++;
	r->count++;
	std::lock_guard<std::mutex> lock(r->mutex);
	r->tag = tag;
	r->lines.emplace_back(prio, line);
}

class LogHandler : public ::testing::Test
{
protected:
	void TearDown() override { EXPECT_EQ(tavrix_set_log_handler(nullptr, nullptr), 0); }
	tavrix_test::LogCapture log;
};

TEST_F(LogHandler, TakesEveryLineInsteadOfTheAndroidLog)
{
	Recorder r;
	ASSERT_EQ(tavrix_set_log_handler(record, &r), 0);
	// An error line and a long one (past any small formatting buffer).
	EXPECT_EQ(uvc_get_stream_on(nullptr), 0);
	std::string long_path(3000, 'p');
	EXPECT_EQ(v4l2_open(("/nonexistent/" + long_path).c_str()), nullptr);
	{
		std::lock_guard<std::mutex> lock(r.mutex);
		ASSERT_GE(r.lines.size(), 2u);
		EXPECT_EQ(r.lines[0],
			  std::make_pair(int(ANDROID_LOG_ERROR),
					 std::string("uvc_get_stream_on: null handle\n")));
		EXPECT_NE(r.lines[1].second.find(long_path), std::string::npos);
		EXPECT_EQ(r.tag, "Tavrix");
	}
	EXPECT_TRUE(log.texts().empty()) << log.dump();

	// Without a handler the lines go back to the Android log.
	ASSERT_EQ(tavrix_set_log_handler(nullptr, nullptr), 0);
	const int seen = r.count;
	EXPECT_EQ(uvc_get_stream_on(nullptr), 0);
	EXPECT_EQ(r.count, seen);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "uvc_get_stream_on: null handle\n"));
}

// Lines come from other threads all the time; each replacement waits for the lines on their
// way to the old handler, so none arrives once tavrix_set_log_handler returned.
TEST_F(LogHandler, AReplacedHandlerGetsNoLineAfterTheReplacement)
{
	constexpr int kSwaps = 200;
	std::vector<Recorder> recorders(kSwaps);
	std::atomic<bool> stop{false};
	std::vector<std::thread> loggers;
	for (int t = 0; t < 3; t++) {
		loggers.emplace_back([&stop] {
			while (!stop)
				uvc_get_stream_on(nullptr);
		});
	}
	for (int i = 0; i < kSwaps; i++) {
		ASSERT_EQ(tavrix_set_log_handler(record, &recorders[i]), 0);
		if (i > 0)
			recorders[i - 1].retired = true;
		// Let the loggers reach this handler before the next swap.
		while (recorders[i].count < 2)
			std::this_thread::yield();
	}
	ASSERT_EQ(tavrix_set_log_handler(nullptr, nullptr), 0);
	recorders.back().retired = true;
	stop = true;
	for (auto &t : loggers)
		t.join();
	for (int i = 0; i < kSwaps; i++)
		EXPECT_EQ(recorders[i].after_retirement, 0) << "handler " << i;
}

void reentrant(int, const char *, const char *, void *user)
{
	*static_cast<int *>(user) = tavrix_set_log_handler(nullptr, nullptr);
}

TEST_F(LogHandler, ASwapFromInsideAHandlerIsRefused)
{
	int result = 1;
	ASSERT_EQ(tavrix_set_log_handler(reentrant, &result), 0);
	uvc_get_stream_on(nullptr);
	EXPECT_EQ(result, -EDEADLK);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR,
				 "tavrix_set_log_handler: called from a log handler\n"));
}

TEST(Version, IsTheProjectsVersionEverywhere)
{
	EXPECT_STREQ(tavrix_version(), TAVRIX_TEST_PROJECT_VERSION);
	// The Android platform build states the same version.
	std::ifstream bp(std::string(TAVRIX_TEST_SOURCE_DIR) + "/Android.bp");
	std::stringstream text;
	text << bp.rdbuf();
	EXPECT_NE(text.str().find(std::string("-DTAVRIX_VERSION_STRING=\\\"") +
				  TAVRIX_TEST_PROJECT_VERSION + "\\\""),
		  std::string::npos);
}

} // namespace
