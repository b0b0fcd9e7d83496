// SPDX-License-Identifier: MIT
// The handle and the worker: creation choices, a first cycle that cannot set up, forced stops
// and joins.
#include <android/log.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "log_capture.h"
#include "tavrix.h"
#include "vplatform/platform.h"

namespace
{

// No gadget anywhere: the system trees the library reads are empty directories.
class Lifecycle : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/tavrix-lifecycle-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root = tmpl;
		vp->map_path("/proc", root);
		vp->map_path("/sys", root);
	}
	void TearDown() override
	{
		if (handle) {
			tavrix_wait_complete(handle, 0);
			uvc_source_destroy(handle);
		}
		rmdir(root.c_str());
	}

	vp::ScopedPlatform vp;
	tavrix_test::LogCapture log;
	std::string root;
	uvc_source *handle = nullptr;
};

TEST_F(Lifecycle, CreationChoosesTheSources)
{
	handle = uvc_source_create(TAVRIX_ARG_PRE_SOURCE, "/dev/video7");
	ASSERT_NE(handle, nullptr);
	ASSERT_NE(handle->source, nullptr);
	EXPECT_EQ(handle->source->pre_source, nullptr); // 0x20 counts only with 0x2
	EXPECT_NE(handle->source->ops->buffer_export, nullptr);
	EXPECT_STREQ(uvc_get_device(handle), "/dev/video7");
	EXPECT_EQ(handle->args, TAVRIX_ARG_PRE_SOURCE);
	EXPECT_EQ(handle->state, 0);
	EXPECT_EQ(handle->funcs, nullptr);
	EXPECT_EQ(handle->encoder_funcs, nullptr);
	EXPECT_EQ(uvc_get_stream_on(handle), 0);
	EXPECT_TRUE(log.texts().empty()) << log.dump();
	uvc_source_destroy(nullptr);
}

TEST_F(Lifecycle, BulkModeFailureIsLoggedAndTheHandleReturned)
{
	handle = uvc_source_create(TAVRIX_ARG_SET_BULK_MODE | TAVRIX_ARG_BULK, nullptr);
	ASSERT_NE(handle, nullptr);
	EXPECT_EQ(log.count_containing("Set uvc bulk mode failed, ret:"), 1u) << log.dump();
	auto errors = log.texts(ANDROID_LOG_ERROR);
	ASSERT_FALSE(errors.empty());
	EXPECT_EQ(errors.back().substr(errors.back().size() - 2), ".\n");
}

TEST_F(Lifecycle, FirstCycleWithoutConfigurationFailsTheStart)
{
	handle = uvc_source_create(0x4, nullptr);
	ASSERT_NE(handle, nullptr);
	EXPECT_EQ(tavrix_create(handle), -1);
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO,
				 "Quenda libtavrix(Without OSTRA) versions: V1.0 2023-05-29\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "tavrix Source Args: 0x4\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "Failed to identify function configuration\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "tavrix_create: uvc pthread failed!\n"));

	// The worker ends by itself but still has to be joined; a second start is refused.
	EXPECT_EQ(tavrix_create(handle), -1);
	EXPECT_EQ(log.count_containing("the previous worker has not been joined"), 1u);

	EXPECT_EQ(tavrix_wait_complete(handle, 0), 0);
	EXPECT_EQ(handle->state, TAVRIX_STATE_FAILED);
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "tavrix pthread exit\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "tavrix successful exit\n"));

	// Nothing left to join: the answer comes from the state.
	EXPECT_EQ(tavrix_wait_complete(handle, 0), 0);
	EXPECT_EQ(log.count("tavrix successful exit\n"), 2u);
	EXPECT_EQ(log.count("tavrix waiting for exit\n"), 2u);

	// After the join the worker can be started again.
	log.clear();
	struct uvc_encoder_funcs encoder {
	};
	uvc_set_encoder_funcs(handle, &encoder);
	EXPECT_EQ(handle->encoder_funcs, &encoder);
	EXPECT_EQ(tavrix_create(handle), -1);
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO,
				 "Quenda libtavrix(With OSTRA) versions: V1.0 2023-05-29\n"));
	EXPECT_EQ(tavrix_wait_complete(handle, 0), 0);
}

TEST_F(Lifecycle, ForcedStopWithoutALoopOnlyWakesTheQueues)
{
	handle = uvc_source_create(0, nullptr);
	ASSERT_NE(handle, nullptr);
	EXPECT_EQ(tavrix_wait_complete(handle, 1), 0);
	EXPECT_EQ(log.texts(),
		  (std::vector<std::string>{"tavrix waiting for exit\n", "tavrix force exit\n"}));
	EXPECT_EQ(handle->state, 0);

	// A forced stop before the start does not carry over into it.
	EXPECT_EQ(tavrix_create(handle), -1);
	EXPECT_TRUE(log.contains("Failed to identify function configuration\n"));
	EXPECT_EQ(tavrix_wait_complete(handle, 1), 0); // after the worker ended
	EXPECT_EQ(tavrix_wait_complete(handle, 0), 0);
	EXPECT_EQ(handle->state, TAVRIX_STATE_FAILED);

	log.clear();
	EXPECT_EQ(tavrix_wait_complete(nullptr, 1), 0);
	EXPECT_EQ(log.texts(),
		  (std::vector<std::string>{"tavrix waiting for exit\n",
					    "tavrix wait complete failed, src is null.\n"}));
}

} // namespace
