// SPDX-License-Identifier: MIT
// The fixed g_webcam record and the streaming_bulk switch.
#include <android/log.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "configfs/configfs.h"
#include "configfs_fixture.h"
#include "log_capture.h"
#include "tavrix.h"
#include "vplatform/gadget_tree.h"

namespace fs = std::filesystem;

namespace
{

using configfs_test::FunctionPtr;

// Exercises two fallback areas of the configfs code: the built-in record handed out when the tree
// holds no uvc function, and the write of a number into a function's streaming_bulk attribute. A
// test first describes a gadget tree, then calls build(), and only then the function under test,
// and judges the result by the returned record, the captured log and the bytes read back from the
// tree. Records sit in a FunctionPtr local to the test, so they are gone before the fixture's
// TearDown expects zero live allocations.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

class Legacy : public configfs_test::GadgetTreeTest
{
};

TEST_F(Legacy, FixedRecordWithTheFirstNode)
{
	// Node 3 is added before node 1, so /dev/video1 below shows that the choice does not follow
	// the order of creation.
	tree_.legacy(3).legacy(1);
	tree_.build();

	FunctionPtr fc(configfs_parse_uvc_function(nullptr));
	ASSERT_TRUE(fc) << log_.dump();
	EXPECT_TRUE(log_.contains(ANDROID_LOG_WARN,
				  "configfs not find uvc function, use g_webcam gadget.\n"));
	EXPECT_STREQ("/dev/video1", fc->video);
	EXPECT_EQ(nullptr, fc->udc);
	EXPECT_EQ(0u, fc->control.intf);
	EXPECT_EQ(1u, fc->streaming.intf);
	EXPECT_EQ(0u, fc->streaming.bulk);
	EXPECT_EQ(1u, fc->streaming.interval);
	EXPECT_EQ(0u, fc->streaming.maxburst);
	EXPECT_EQ(1024u, fc->streaming.maxpacket);

	struct Expected {
		uint32_t fcc;
		const char *guid;
		std::vector<std::pair<uint32_t, uint32_t>> sizes;
	} expected[] = {
		{V4L2_PIX_FMT_YUYV, "YUY2", {{640, 480}, {1280, 720}}},
		{V4L2_PIX_FMT_MJPEG, "MJPG", {{640, 480}, {1280, 720}, {1920, 1080}}},
	};
	// Bytes 4 to 15 are the same for both formats; only the first four differ. They are not always
	// the fourcc: V4L2's YUYV goes with "YUY2".
	static const uint8_t suffix[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
					   0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
	ASSERT_EQ(2u, fc->streaming.num_formats);
	for (uint32_t i = 0; i < 2; i++) {
		const uvc_format_desc &f = fc->streaming.formats[i];
		// Indexes count from 1 while the arrays count from 0, so formats[0] carries index 1.
		EXPECT_EQ(i + 1, f.index);
		EXPECT_EQ(expected[i].fcc, f.fcc);
		EXPECT_EQ(0, std::memcmp(f.guid, expected[i].guid, 4));
		EXPECT_EQ(0, std::memcmp(f.guid + 4, suffix, sizeof(suffix)));
		ASSERT_EQ(expected[i].sizes.size(), f.num_frames);
		for (uint32_t j = 0; j < f.num_frames; j++) {
			EXPECT_EQ(j + 1, f.frames[j].index);
			EXPECT_EQ(expected[i].sizes[j].first, f.frames[j].width);
			EXPECT_EQ(expected[i].sizes[j].second, f.frames[j].height);
			EXPECT_EQ((std::vector<uint32_t>{333333, 666666, 10000000, 20000000}),
				  std::vector<uint32_t>(f.frames[j].intervals,
							f.frames[j].intervals +
								f.frames[j].num_intervals));
		}
	}

	// Each record is a copy of its own: changing one leaves the next untouched.
	fc->streaming.formats[0].frames[0].intervals[0] = 1;
	// The changed record is still alive here, so an interval list shared by both would read 1
	// instead of 333333.
	FunctionPtr again(configfs_parse_uvc_function(nullptr));
	ASSERT_TRUE(again);
	EXPECT_EQ(333333u, again->streaming.formats[0].frames[0].intervals[0]);
}

TEST_F(Legacy, NoNodeFails)
{
	tree_.build();
	EXPECT_EQ(nullptr, configfs_parse_uvc_function(nullptr));
	EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, "parse legacy g_webcam failed! \n"));
	// The partial record is released before the failure is reported.
	std::vector<std::string> texts = log_.texts();
	// With fewer than two lines, size() - 2 would wrap round to a huge index, so the test has to
	// stop here.
	ASSERT_GE(texts.size(), 2u);
	EXPECT_EQ("configfs free uvc function.\n", texts[texts.size() - 2]);
}

TEST_F(Legacy, EveryAllocationFailureReleasesThePartialCopy)
{
	tree_.legacy(0);
	tree_.build();
	// That makes 1 + 1 + 5 + 2 = 9 allocations at least, so the first number no parse reaches is
	// 10 or more.
	const int nth = configfs_test::sweep_allocation_failures(
		[] { return FunctionPtr(configfs_parse_uvc_function(nullptr)); });
	// Record, format array, 2 + 3 frames with an interval list each, two frame arrays.
	EXPECT_GT(nth, 9);
}

class BulkMode : public Legacy
{
};

TEST_F(BulkMode, WritesTheDigits)
{
	struct Case {
		unsigned value;
		const char *text;
	} cases[] = {{1, "1"}, {0, "0"}, {4294967295u, "4294967295"}};
	for (const Case &c : cases) {
		vp::GadgetTree tree;
		// An empty file shows exactly what one write() put there.
		tree.function("uvc.0")
			.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
			.bulk(0)
			.attribute("streaming_bulk", "");
		tree.build();
		// The log belongs to the fixture and outlives each round's tree, so it is emptied before
		// the call it has to judge.
		log_.clear();
		EXPECT_EQ(0, configfs_uvc_set_bulk_mode(nullptr, c.value)) << log_.dump();
		EXPECT_EQ(c.text, read_file(tree.function_dir("uvc.0") + "/streaming_bulk"));
		EXPECT_TRUE(log_.texts(ANDROID_LOG_ERROR).empty()) << log_.dump();
	}
}

TEST_F(BulkMode, NamedFunctionOnly)
{
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}}).bulk(0);
	tree_.function("uvc.1")
		.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
		.attribute("streaming_bulk", "");
	tree_.build();
	EXPECT_EQ(0, configfs_uvc_set_bulk_mode("uvc.1", 1));
	// The newline comes from the tree builder; the switch writes bare digits, so "0\n" shows that
	// this file was not rewritten.
	EXPECT_EQ("0\n", read_file(tree_.function_dir("uvc.0") + "/streaming_bulk"));
	EXPECT_EQ("1", read_file(tree_.function_dir("uvc.1") + "/streaming_bulk"));
}

TEST_F(BulkMode, NoFunctionIsENOENTAndWritesNothing)
{
	// A g_webcam node is enough for the parser but not for the switch, which needs a function
	// directory to write into.
	tree_.legacy(0);
	tree_.build();
	EXPECT_EQ(-ENOENT, configfs_uvc_set_bulk_mode(nullptr, 1));
	EXPECT_EQ(0u, log_.count_containing("attribute"));
	for (const auto &e : fs::recursive_directory_iterator(tree_.root()))
		EXPECT_NE("streaming_bulk", e.path().filename());
}

TEST_F(BulkMode, MainlineKernelHasNoAttribute)
{
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	tree_.build();
	std::string path = tree_.function_dir("uvc.0") + "/streaming_bulk";
	EXPECT_EQ(-ENOENT, configfs_uvc_set_bulk_mode(nullptr, 1));
	EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, "Failed to open attribute " + path +
							     ": No such file or directory\n"));
	// Opening the attribute must not create it, or a plain file would be left behind.
	EXPECT_FALSE(fs::exists(path));
}

TEST_F(BulkMode, RefusedWriteIsENODATA)
{
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	tree_.build();
	// Writes to /dev/full fail with ENOSPC, as a busy attribute fails with EBUSY.
	fs::create_symlink("/dev/full", tree_.function_dir("uvc.0") + "/streaming_bulk");
	// The caller gets ENODATA whatever the write failed with; the ENOSPC itself shows only in the
	// log.
	EXPECT_EQ(-ENODATA, configfs_uvc_set_bulk_mode(nullptr, 1));
	EXPECT_TRUE(log_.contains(
		ANDROID_LOG_ERROR,
		"Failed to write attribute streaming_bulk: No space left on device\n"));
}

TEST_F(BulkMode, AllocationFailureIsENOMEM)
{
	tree_.function("uvc.0")
		.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
		.attribute("streaming_bulk", "");
	tree_.build();
	std::string path = tree_.function_dir("uvc.0") + "/streaming_bulk";
	// The shared sweep works on a FunctionPtr and this call returns an int, so the loop is written
	// out here.
	int nth = 1;
	for (;; nth++) {
		tavrix::configfs::fail_allocation(nth);
		int ret = configfs_uvc_set_bulk_mode(nullptr, 1);
		// Has to be asked before the next line resets the injected failure.
		bool reached = !tavrix::configfs::allocation_failure_pending();
		tavrix::configfs::fail_allocation(0);
		if (!reached) {
			EXPECT_EQ(0, ret);
			break;
		}
		EXPECT_EQ(-ENOMEM, ret) << "failing allocation " << nth;
		// Every allocation comes before the write, so a failed call leaves the attribute as it
		// was.
		EXPECT_EQ("", read_file(path));
		EXPECT_EQ(0, tavrix::configfs::live_allocations());
		ASSERT_LT(nth, 100);
	}
	EXPECT_EQ("1", read_file(path));
}

} // namespace
