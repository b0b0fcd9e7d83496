// SPDX-License-Identifier: MIT
// The worker's configuration step over gadget trees.
#include <android/log.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "tavrix.h"
#include "vplatform/gadget_tree.h"

namespace
{

// Runs configuration against a gadget tree that each test describes and builds, then judges the
// outcome by return codes, captured log lines and files in the tree. The source goes into handle_
// as soon as it exists, because a failed ASSERT leaves the test early and TearDown must still find
// the source to destroy it. The tree has to be built before the source is created.
class WorkerConfiguration : public ::testing::Test
{
protected:
	void TearDown() override
	{
		if (handle_) {
			tavrix_wait_complete(handle_, 0);
			uvc_source_destroy(handle_);
		}
	}

	// TearDown runs before these members are destroyed, so the source is gone before the tree, the
	// log and finally the platform go, in reverse order of declaration.
	vp::ScopedPlatform platform_;
	tavrix_test::LogCapture log_;
	vp::GadgetTree tree_;
	uvc_source *handle_ = nullptr;
};

TEST_F(WorkerConfiguration, ConfiguredFunctionGetsPastConfiguration)
{
	// No device behind /dev/video0: the cycle stops at the gadget's node.
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333, 666666}}});
	tree_.build();

	handle_ = uvc_source_create(0, nullptr);
	ASSERT_NE(nullptr, handle_);
	EXPECT_EQ(-1, tavrix_create(handle_));
	EXPECT_EQ(TAVRIX_STATE_FAILED, __atomic_load_n(&handle_->state, __ATOMIC_ACQUIRE));
	tavrix_wait_complete(handle_, 0);

	EXPECT_TRUE(log_.contains(ANDROID_LOG_INFO, "configfs parse uvc function.\n"));
	EXPECT_FALSE(log_.contains("Failed to identify function configuration\n")) << log_.dump();
	EXPECT_EQ(0u, log_.count_containing("parse uvc failed")) << log_.dump();
	// The parsed record is released with the failed cycle.
	EXPECT_TRUE(log_.contains(ANDROID_LOG_INFO, "configfs free uvc function.\n"))
		<< log_.dump();
}

TEST_F(WorkerConfiguration, NoFunctionAndNoLegacyNodeFailsTheStart)
{
	tree_.build();

	handle_ = uvc_source_create(0, nullptr);
	ASSERT_NE(nullptr, handle_);
	EXPECT_EQ(-1, tavrix_create(handle_));
	EXPECT_TRUE(log_.contains(ANDROID_LOG_WARN,
				  "configfs not find uvc function, use g_webcam gadget.\n"));
	EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, "parse legacy g_webcam failed! \n"));
	EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, "Failed to identify function configuration\n"))
		<< log_.dump();
}

TEST_F(WorkerConfiguration, CreationSwitchesAVendorFunctionToBulk)
{
	tree_.function("uvc.0")
		.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
		.attribute("streaming_bulk", "");
	tree_.build();

	// tavrix_create() is not called here, so the attribute must already be written when
	// uvc_source_create() returns.
	handle_ = uvc_source_create(TAVRIX_ARG_SET_BULK_MODE | TAVRIX_ARG_BULK, nullptr);
	ASSERT_NE(nullptr, handle_);
	std::ifstream in(tree_.function_dir("uvc.0") + "/streaming_bulk");
	std::stringstream text;
	text << in.rdbuf();
	// The whole file is compared, so even a trailing newline after the 1 would fail.
	EXPECT_EQ("1", text.str());
	EXPECT_EQ(0u, log_.count_containing("Set uvc bulk mode failed")) << log_.dump();
}

} // namespace
