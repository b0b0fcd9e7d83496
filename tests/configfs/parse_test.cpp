// SPDX-License-Identifier: MIT
// The configfs parser over gadget trees laid out as the kernel lays them out.
#include <array>
#include <android/log.h>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <memory>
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

// Feeds the parser gadget trees of many shapes and compares the record it returns, or the lines it
// logs on refusal, with what the tree was built from. A tree is described, changed with
// attribute() or remove(), and built before parse() runs; table tests build a new tree for each
// row and clear the fixture's log after building, so a row sees only its own lines. parse() wraps
// the raw record in a FunctionPtr, which frees it at scope end or on reassignment, while a path
// from configfs_find_uvc_function is handed to release(). Both matter because TearDown expects no
// live allocation. The last test needs no tree and calls the two comparison functions directly.
FunctionPtr parse(const char *name = nullptr)
{
	return FunctionPtr(configfs_parse_uvc_function(name));
}

// Copying into a vector lets one EXPECT_EQ check length, values and order together, and print both
// lists when they differ.
std::vector<uint32_t> intervals(const uvc_frame_desc &f)
{
	return std::vector<uint32_t>(f.intervals, f.intervals + f.num_intervals);
}

// Returns the first four GUID bytes and, on the way, checks that the other twelve are the common
// suffix. A wrong suffix fails the test but still returns the prefix. The explicit length 4 is
// needed because the GUID is raw bytes with no terminator.
std::string guid_prefix(const uvc_format_desc &f)
{
	static const uint8_t suffix[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
					   0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
	EXPECT_EQ(0, std::memcmp(f.guid + 4, suffix, sizeof(suffix)));
	return std::string(reinterpret_cast<const char *>(f.guid), 4);
}

class ConfigfsParse : public configfs_test::GadgetTreeTest
{
};

TEST_F(ConfigfsParse, ReadsTheWholeFunction)
{
	tree_.function("uvc.0")
		.format(vp::Fmt::YUYV, {{640, 480, {333333, 666666}}, {1280, 720, {333333}}})
		.format(vp::Fmt::MJPG, {{1920, 1080, {333333, 400000, 666666}}})
		.interfaces(2, 3)
		.maxpacket(3072)
		.interval(4)
		.maxburst(2);
	tree_.build();

	FunctionPtr fc = parse();
	ASSERT_TRUE(fc) << log_.dump();
	EXPECT_STREQ("/dev/video0", fc->video);
	EXPECT_STREQ("dummy_udc.0", fc->udc);
	EXPECT_EQ(2u, fc->control.intf);
	EXPECT_EQ(3u, fc->streaming.intf);
	// The tree sets no streaming_bulk, and its absence is no error: the record says 0 and the log
	// explains why at info priority.
	EXPECT_EQ(0u, fc->streaming.bulk);
	EXPECT_EQ(4u, fc->streaming.interval);
	EXPECT_EQ(2u, fc->streaming.maxburst);
	EXPECT_EQ(3072u, fc->streaming.maxpacket);

	// The header links "m" and "u": alphabetical order is m, u, index order u, m.
	ASSERT_EQ(2u, fc->streaming.num_formats);
	// Refers into the record, so it must not be used after fc.reset() at the end of the test.
	const uvc_format_desc &yuyv = fc->streaming.formats[0];
	EXPECT_EQ(1u, yuyv.index);
	EXPECT_EQ("YUY2", guid_prefix(yuyv));
	EXPECT_EQ(uint32_t(V4L2_PIX_FMT_YUYV), yuyv.fcc);
	// Frame directories "1280x720" and "640x480" also sort against their indexes.
	ASSERT_EQ(2u, yuyv.num_frames);
	EXPECT_EQ(1u, yuyv.frames[0].index);
	EXPECT_EQ(640u, yuyv.frames[0].width);
	EXPECT_EQ(480u, yuyv.frames[0].height);
	EXPECT_EQ((std::vector<uint32_t>{333333, 666666}), intervals(yuyv.frames[0]));
	EXPECT_EQ(2u, yuyv.frames[1].index);
	EXPECT_EQ(1280u, yuyv.frames[1].width);
	EXPECT_EQ(720u, yuyv.frames[1].height);
	EXPECT_EQ((std::vector<uint32_t>{333333}), intervals(yuyv.frames[1]));

	const uvc_format_desc &mjpg = fc->streaming.formats[1];
	EXPECT_EQ(2u, mjpg.index);
	EXPECT_EQ("MJPG", guid_prefix(mjpg));
	EXPECT_EQ(uint32_t(V4L2_PIX_FMT_MJPEG), mjpg.fcc);
	ASSERT_EQ(1u, mjpg.num_frames);
	EXPECT_EQ((std::vector<uint32_t>{333333, 400000, 666666}), intervals(mjpg.frames[0]));

	EXPECT_EQ(ANDROID_LOG_INFO, log_.lines().front().priority);
	EXPECT_EQ("configfs parse uvc function.\n", log_.lines().front().text);
	EXPECT_TRUE(log_.contains(ANDROID_LOG_INFO, "No streaming_bulk attribute, the streaming "
						    "endpoint is isochronous\n"));
	EXPECT_TRUE(log_.texts(ANDROID_LOG_ERROR).empty()) << log_.dump();

	// Released by hand rather than at scope end, so that the line logged by the release can still
	// be checked.
	fc.reset();
	EXPECT_TRUE(log_.contains(ANDROID_LOG_INFO, "configfs free uvc function.\n"));
}

TEST_F(ConfigfsParse, VendorBulkAttributeIsRead)
{
	for (uint32_t bulk : {0u, 1u}) {
		vp::GadgetTree tree;
		tree.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}}).bulk(bulk);
		tree.build();
		log_.clear();
		FunctionPtr fc = parse();
		ASSERT_TRUE(fc) << log_.dump();
		EXPECT_EQ(bulk, fc->streaming.bulk);
		// An attribute that is present is read without comment; the info line about the
		// isochronous endpoint belongs only to a tree without one.
		EXPECT_EQ(0u, log_.count_containing("streaming_bulk"));
	}
}

TEST_F(ConfigfsParse, FrameBasedFormatIsH264WhateverItsGuid)
{
	tree_.function("uvc.0")
		.format(vp::Fmt::H264, {{1920, 1080, {333333}}})
		.format(vp::Fmt::NV12, {{640, 480, {333333}}});
	// Gives the frame-based format the GUID of NV12. The record must still say H264, for the GUID
	// as well as the fourcc, because the kind of format decides. The length 16 is needed: the GUID
	// contains zero bytes, and a plain C string would end after "NV12".
	tree_.function("uvc.0").attribute(
		tree_.function("uvc.0").format_path(0) + "/guidFormat",
		std::string("NV12\0\0\x10\0\x80\0\0\xaa\0\x38\x9b\x71", 16));
	tree_.build();

	FunctionPtr fc = parse();
	ASSERT_TRUE(fc) << log_.dump();
	ASSERT_EQ(2u, fc->streaming.num_formats);
	EXPECT_EQ("H264", guid_prefix(fc->streaming.formats[0]));
	EXPECT_EQ(uint32_t(V4L2_PIX_FMT_H264), fc->streaming.formats[0].fcc);
	EXPECT_EQ(uint32_t(V4L2_PIX_FMT_NV12), fc->streaming.formats[1].fcc);
}

TEST_F(ConfigfsParse, UnknownGuidGivesNoFourcc)
{
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	tree_.function("uvc.0").attribute(
		"streaming/uncompressed/u/guidFormat",
		std::string("GREY\0\0\x10\0\x80\0\0\xaa\0\x38\x9b\x71", 16));
	tree_.build();

	FunctionPtr fc = parse();
	ASSERT_TRUE(fc) << log_.dump();
	// A GUID the parser cannot map does not fail the parse: the format stays in the record with
	// fourcc 0, so users of the record have to expect that value.
	EXPECT_EQ(0u, fc->streaming.formats[0].fcc);
}

TEST_F(ConfigfsParse, MountPointFromProcMounts)
{
	struct Case {
		const char *mount;
		// `line` says whether the mount table lists configfs, `found` whether the function can be
		// reached. The second row differs from the fourth only in the mount point: an unlisted
		// /sys/kernel/config still works because it is the default.
		bool line;
		bool found;
	} cases[] = {
		{"/sys/kernel/config", true, true},
		{"/sys/kernel/config", false, true},
		{"/config", true, true},
		// No line and configfs elsewhere: the default holds no gadget, so the node is
		// taken for a g_webcam one.
		{"/config", false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.mount) + (c.line ? " listed" : " not listed"));
		vp::GadgetTree tree;
		tree.mount_point(c.mount);
		if (!c.line)
			tree.no_configfs_mount();
		tree.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
		tree.build();
		log_.clear();
		FunctionPtr fc = parse();
		// Holds for the last row too: that parse succeeds with the g_webcam record.
		ASSERT_TRUE(fc) << log_.dump();
		// A null udc marks the g_webcam record here, since that record names no controller.
		EXPECT_EQ(c.found, fc->udc != nullptr) << log_.dump();
		// Counted before the lookup below, so that the number covers the one parse alone.
		EXPECT_EQ(c.line ? 0u : 1u,
			  log_.count("Failed to locate configfs mount point, using default\n"));
		char *dir = configfs_find_uvc_function(nullptr);
		EXPECT_EQ(c.found ? tree.function_dir("uvc.0") : std::string(),
			  dir ? std::string(dir) : std::string());
		tavrix::configfs::release(dir);
	}
}

TEST_F(ConfigfsParse, FirstGadgetInSortOrderWins)
{
	// g2 is made first, so its function gets video0 and the controller dummy_udc.0.
	tree_.function("uvc.1", "g2").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	tree_.function("uvc.0", "g1").format(vp::Fmt::MJPG, {{1280, 720, {333333}}});
	tree_.build();

	// Without a name g1 wins by sort order although it was made second, hence the higher numbers
	// for both controller and node.
	FunctionPtr fc = parse();
	ASSERT_TRUE(fc) << log_.dump();
	EXPECT_STREQ("dummy_udc.1", fc->udc);
	EXPECT_STREQ("/dev/video1", fc->video);
	EXPECT_EQ(uint32_t(V4L2_PIX_FMT_MJPEG), fc->streaming.formats[0].fcc);

	// A name with '/' names the gadget directory.
	fc = parse("g2/functions/uvc.1");
	ASSERT_TRUE(fc) << log_.dump();
	EXPECT_STREQ("dummy_udc.0", fc->udc);
	EXPECT_STREQ("/dev/video0", fc->video);
	EXPECT_EQ(uint32_t(V4L2_PIX_FMT_YUYV), fc->streaming.formats[0].fcc);
}

TEST_F(ConfigfsParse, TwoFunctionsOfOneGadgetPairWithTheirOwnNodes)
{
	// The other function's node comes first in the node search.
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}}).node(1);
	tree_.function("uvc.1").format(vp::Fmt::MJPG, {{1280, 720, {333333}}}).node(0);
	tree_.build();

	FunctionPtr fc = parse();
	ASSERT_TRUE(fc) << log_.dump();
	EXPECT_STREQ("/dev/video1", fc->video);
	EXPECT_EQ(uint32_t(V4L2_PIX_FMT_YUYV), fc->streaming.formats[0].fcc);

	// Assigning releases the previous record, so no pointer taken from it may be kept across this
	// line.
	fc = parse("uvc.1");
	ASSERT_TRUE(fc) << log_.dump();
	EXPECT_STREQ("/dev/video0", fc->video);
	EXPECT_EQ(uint32_t(V4L2_PIX_FMT_MJPEG), fc->streaming.formats[0].fcc);
}

TEST_F(ConfigfsParse, NodesWithoutFunctionNameAreTakenOnlyWithoutAName)
{
	// Kernels before the node's function_name attribute cannot tell functions apart.
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}}).node(3);
	tree_.build();
	for (const auto &e : fs::recursive_directory_iterator(tree_.real("/sys/devices")))
		if (e.path().filename() == "function_name")
			fs::remove(e.path());

	// With no name asked for, a node that cannot say which function it serves is accepted.
	FunctionPtr fc = parse();
	ASSERT_TRUE(fc) << log_.dump();
	EXPECT_STREQ("/dev/video3", fc->video);

	// With a name, the same node is refused, as nothing shows that it belongs to uvc.0. The
	// function directory was found, so the failure is about the node.
	EXPECT_FALSE(parse("uvc.0"));
	EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, "udc(dummy_udc.0) not find video device!\n"));
}

TEST_F(ConfigfsParse, PatternNameFindsTheDirectoryButNoNode)
{
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	tree_.build();

	// The directory lookup treats the name as a pattern, so "uvc.*" matches uvc.0.
	char *dir = configfs_find_uvc_function("uvc.*");
	ASSERT_NE(nullptr, dir);
	EXPECT_EQ(tree_.function_dir("uvc.0"), dir);
	tavrix::configfs::release(dir);

	// The node search takes the name literally, and no node reports "uvc.*" as its function. A
	// pattern is therefore good for finding a directory but not for a parse.
	EXPECT_FALSE(parse("uvc.*"));
	EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, "udc(dummy_udc.0) not find video device!\n"));
	EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR,
				  "(" + tree_.function_dir("uvc.0") + "): parse uvc failed!\n"));
}

TEST_F(ConfigfsParse, EmptyUdcFindsNoNode)
{
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	tree_.udc_empty("g1");
	// Another controller's node must not be taken for an unbound gadget.
	tree_.legacy(5, "other_udc.0");
	tree_.build();

	// The uvc function exists, so the parse fails outright and does not fall back to the g_webcam
	// record, even though a node is there.
	EXPECT_FALSE(parse());
	EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, "udc() not find video device!\n"));
	EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR,
				  "(" + tree_.function_dir("uvc.0") + "): parse uvc failed!\n"));
}

TEST_F(ConfigfsParse, UnreadableUdcSearchesEveryController)
{
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	tree_.udc_unreadable("g1");
	tree_.build();

	// Unlike an empty UDC, which matches no node, one that cannot be read leaves the controller
	// unknown. The parser logs the error, keeps udc null and accepts a node of any controller.
	FunctionPtr fc = parse();
	ASSERT_TRUE(fc) << log_.dump();
	EXPECT_EQ(nullptr, fc->udc);
	EXPECT_STREQ("/dev/video0", fc->video);
	EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR,
				  "Failed to read attribute ../../UDC: Is a directory\n"));
}

TEST_F(ConfigfsParse, IntervalTexts)
{
	struct Case {
		// A null text means that the attribute file is removed, as opposed to present and empty.
		const char *text;
		std::vector<uint32_t> expected; // empty: the parse fails
		const char *error;
	} cases[] = {
		{"333333\n666666\n", {333333, 666666}, nullptr},
		// Attribute order is kept, not sorted.
		{"666666\n333333\n", {666666, 333333}, nullptr},
		{"333333", {333333}, nullptr},
		{"4294967295\n", {4294967295u}, nullptr},
		{"333333 666666\n", {}, "Invalid frame interval list in "},
		{"333333\n\n666666\n", {}, "Invalid frame interval list in "},
		{"-333333\n", {}, "Invalid frame interval list in "},
		{"4294967296\n", {}, "Invalid frame interval list in "},
		{"x\n", {}, "Invalid frame interval list in "},
		{"", {}, "has no frame interval\n"},
		{"\n", {}, "has no frame interval\n"},
		{nullptr,
		 {},
		 "Failed to open attribute dwFrameInterval: No such file or directory\n"},
	};
	// 4294967295 is the largest value 32 bits hold and is kept; 4294967296 is one more and must be
	// refused, not wrapped to 0.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text ? c.text : "(missing)");
		vp::GadgetTree tree;
		vp::GadgetTree::Function &f =
			tree.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
		std::string attr = f.frame_path(0, 0) + "/dwFrameInterval";
		if (c.text)
			f.attribute(attr, c.text);
		else
			f.remove(attr);
		tree.build();
		log_.clear();
		FunctionPtr fc = parse();
		if (!c.expected.empty()) {
			ASSERT_TRUE(fc) << log_.dump();
			EXPECT_EQ(c.expected, intervals(fc->streaming.formats[0].frames[0]));
			continue;
		}
		EXPECT_FALSE(fc);
		// Exactly one line, so the reason is neither lost nor repeated by the callers further up.
		EXPECT_EQ(1u, log_.count_containing(c.error)) << log_.dump();
		// The line names the frame directory it refuses.
		if (c.text) {
			// The path runs through the links of the high-speed class, the way the parser walks,
			// and not through streaming/uncompressed. A file that cannot be opened is logged by
			// its bare name, so that row is left out.
			EXPECT_EQ(1u, log_.count_containing(tree.function_dir("uvc.0") +
							    "/streaming/class/hs/h/u/640x480"))
				<< log_.dump();
		}
		EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, "(" + tree.function_dir("uvc.0") +
								     "): parse uvc failed!\n"));
	}
}

TEST_F(ConfigfsParse, IntervalListLongerThanTheLimitIsRefused)
{
	std::string text;
	// Each line has 7 characters: 147 lines make 1029, still under 1030, so the loop ends at 148
	// lines and 1036 bytes. Every line is valid by itself, which leaves the length as the only
	// reason to refuse.
	while (text.size() < 1030)
		text += "333333\n";
	vp::GadgetTree::Function &f =
		tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	f.attribute(f.frame_path(0, 0) + "/dwFrameInterval", text);
	tree_.build();

	EXPECT_FALSE(parse());
	EXPECT_EQ(1u, log_.count_containing("is too long")) << log_.dump();
}

TEST_F(ConfigfsParse, NumberTexts)
{
	// Numbers follow the C prefixes: "0x2" is hexadecimal and "010" is octal, giving 8. A trailing
	// newline is optional, but a sign, an empty text or a value above 32 bits is refused.
	struct Case {
		const char *text;
		// 64 bits wide so that -1 cannot be confused with 4294967295, which is a valid result.
		int64_t expected; // -1: the parse fails
	} cases[] = {
		{"0x2\n", 2}, {"2", 2}, {"010\n", 8}, {"4294967295", 4294967295},
		{"\n", -1},   {"", -1}, {"-1\n", -1}, {"4294967296", -1},
		{"x2\n", -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		vp::GadgetTree tree;
		tree.function("uvc.0")
			.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
			.attribute("control/bInterfaceNumber", c.text);
		tree.build();
		log_.clear();
		FunctionPtr fc = parse();
		if (c.expected >= 0) {
			ASSERT_TRUE(fc) << log_.dump();
			EXPECT_EQ(uint32_t(c.expected), fc->control.intf);
			continue;
		}
		EXPECT_FALSE(fc);
		EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, "Invalid number in attribute " +
								     tree.function_dir("uvc.0") +
								     "/control/bInterfaceNumber\n"))
			<< log_.dump();
	}
}

TEST_F(ConfigfsParse, BrokenTreesFail)
{
	struct Case {
		// Relative to the function directory. It may name a file, a link or a whole directory.
		const char *remove;
		const char *error; // a line the failure logs besides the parse failure
	} cases[] = {
		{"streaming_maxpacket",
		 "Failed to open attribute streaming_maxpacket: No such file or directory\n"},
		{"streaming_interval",
		 "Failed to open attribute streaming_interval: No such file or directory\n"},
		{"streaming_maxburst",
		 "Failed to open attribute streaming_maxburst: No such file or directory\n"},
		{"control/bInterfaceNumber",
		 "Failed to open attribute bInterfaceNumber: No such file or directory\n"},
		{"streaming/bInterfaceNumber",
		 "Failed to open attribute bInterfaceNumber: No such file or directory\n"},
		{"streaming/uncompressed/u/guidFormat",
		 "Failed to open attribute guidFormat: No such file or directory\n"},
		{"streaming/uncompressed/u/640x480/wWidth",
		 "Failed to open attribute wWidth: No such file or directory\n"},
		{"streaming/uncompressed/u/640x480", "No frame in format "},
		// A format without bFormatIndex is not offered; here it was the only one.
		{"streaming/uncompressed/u/bFormatIndex", "No format in streaming header "},
		{"streaming/header/h/u", "No format in streaming header "},
		{"streaming/class/hs/h", "No streaming header in "},
		{"streaming/class/hs", "No streaming header in "},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.remove);
		vp::GadgetTree tree;
		tree.function("uvc.0")
			.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
			.remove(c.remove);
		tree.build();
		log_.clear();
		EXPECT_FALSE(parse());
		// One matching line for each broken tree. When a directory or link is gone, the error
		// names the level that came up empty, not the removed entry.
		EXPECT_EQ(1u, log_.count_containing(c.error)) << log_.dump();
		EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, "(" + tree.function_dir("uvc.0") +
								     "): parse uvc failed!\n"));
		// Checked for each row so that a leak is tied to the tree that caused it; TearDown would
		// only see the sum.
		EXPECT_EQ(0, tavrix::configfs::live_allocations());
	}
}

TEST_F(ConfigfsParse, OnlyTheHighSpeedClassIsRead)
{
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	// Only the full-speed and super-speed links go; the high-speed one stays and is enough for a
	// complete record.
	tree_.function("uvc.0").remove("streaming/class/fs/h").remove("streaming/class/ss/h");
	tree_.build();
	EXPECT_TRUE(parse()) << log_.dump();
}

TEST_F(ConfigfsParse, FormatOfAnUnknownKindFails)
{
	tree_.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	tree_.build();
	fs::path streaming = tree_.function_dir("uvc.0") + "/streaming";
	// The directory name above the format tells the parser its kind, so the rename alone turns a
	// valid format into an unknown one.
	fs::rename(streaming / "uncompressed", streaming / "dv");
	// The old link still points into "uncompressed" and would dangle. Its replacement is relative
	// to header/h, so "../../dv/u" leads to streaming/dv/u.
	fs::remove(streaming / "header/h/u");
	fs::create_directory_symlink("../../dv/u", streaming / "header/h/u");

	EXPECT_FALSE(parse());
	EXPECT_EQ(1u, log_.count_containing("Unknown format kind dv of ")) << log_.dump();
}

TEST_F(ConfigfsParse, ControlsAndExtensionUnitsOfTheFunction)
{
	std::array<uint8_t, 16> g1{}, g2{};
	g1.fill(0x11);
	g2.fill(0x22);
	// Units are numbered in the order they are made, not by name: "zz" is 4, "aa" 5.
	tree_.function("uvc.0")
		.kernel(vp::KernelLine::V6_12)
		.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
		.controls(1u << 1 | 1u << 9 | 1u << 17, 1u << 0 | 1u << 10)
		.extension("zz", g1, 2, {0x03})
		.extension("aa", g2, 1, {0x01, 0x00});
	tree_.function("uvc.1", "g2").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	tree_.build();

	FunctionPtr fc = parse("uvc.0");
	ASSERT_TRUE(fc) << log_.dump();
	EXPECT_EQ(fc->controls_known, TAVRIX_CONTROLS_CT | TAVRIX_CONTROLS_PU);
	// The first mask is 0x20202, with a bit in each of three bytes, and the second 0x401, with
	// bits in two. A lost byte would change either, and swapped bytes would turn 0x401 into 0x104.
	EXPECT_EQ(fc->ct_controls, 1u << 1 | 1u << 9 | 1u << 17);
	EXPECT_EQ(fc->pu_controls, 1u << 0 | 1u << 10);
	ASSERT_EQ(fc->num_extensions, 2u);
	// "zz" comes first because its unit is 4; reading the directories in name order would put
	// "aa", unit 5, in this slot.
	EXPECT_EQ(fc->extensions[0].unit_id, 4u);
	EXPECT_EQ(fc->extensions[0].num_controls, 2u);
	EXPECT_EQ(0, std::memcmp(fc->extensions[0].guid, g1.data(), 16));
	EXPECT_EQ(fc->extensions[1].unit_id, 5u);
	EXPECT_EQ(0, std::memcmp(fc->extensions[1].guid, g2.data(), 16));

	// Linux 6.1: no extensions directory; the default bmControls.
	fc = parse("uvc.1");
	ASSERT_TRUE(fc) << log_.dump();
	EXPECT_EQ(fc->num_extensions, 0u);
	EXPECT_EQ(fc->extensions, nullptr);
	EXPECT_EQ(fc->ct_controls, 1u << 1);
	EXPECT_EQ(fc->pu_controls, 1u << 0);
	EXPECT_FALSE(log_.contains(ANDROID_LOG_ERROR,
				   "Failed to open attribute bmControls: No such "
				   "file or directory\n"));
	// The sweep expects zero live allocations after each failed parse, and a record still held
	// here would be counted as a leak.
	fc.reset();

	const int nth = configfs_test::sweep_allocation_failures([] { return parse("uvc.0"); });
	EXPECT_GT(nth, 5);
}

TEST_F(ConfigfsParse, UnreadableBmControlsServeTheWholeUnit)
{
	tree_.function("uvc.0")
		.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
		.attribute("control/processing/default/bmControls", "0x3\n")
		.remove("control/terminal/camera/default/bmControls");
	tree_.build();
	// Neither unit gives a usable mask: one attribute has the wrong text form and the other is
	// gone. The parse still succeeds, as the masks are optional.
	FunctionPtr fc = parse();
	ASSERT_TRUE(fc) << log_.dump();
	// A clear bit means the mask of that unit is unknown, which differs from a known mask of 0.
	EXPECT_EQ(fc->controls_known, 0u);
	// Only the processing unit logs this line. "0x3" is refused although the interface numbers
	// accept that notation, and the absent file is not reported as invalid.
	EXPECT_EQ(log_.count_containing("Invalid bmControls in "), 1u);
}

TEST_F(ConfigfsParse, EveryAllocationFailureReleasesEverything)
{
	tree_.function("uvc.0")
		.format(vp::Fmt::YUYV, {{640, 480, {333333, 666666}}, {1280, 720, {333333}}})
		.format(vp::Fmt::MJPG, {{1920, 1080, {333333, 666666, 1000000}}});
	tree_.build();

	// The record, 2 strings, 1 format array, 2 frame arrays and 3 interval lists make 9
	// allocations. With at least one path there are 10, so the first number not reached is 11 or
	// more.
	const int nth = configfs_test::sweep_allocation_failures([] { return parse(); });
	// The record, its two strings, the format array, two frame arrays, three interval
	// lists and the paths on the way.
	EXPECT_GT(nth, 10);
}

// The last two rows catch the usual shortcuts. As signed numbers 0x80000000 would sort before 1,
// and the unsigned difference 0 - 0xffffffff wraps to 1, which would put 0 after the largest
// index. The results are compared exactly, so the functions have to return -1, 0 or 1 and not just
// a value of the right sign.
TEST(ConfigfsOrder, ComparesIndexesAsUnsigned)
{
	struct Case {
		uint32_t a, b;
		int expected;
	} cases[] = {{1, 2, -1}, {2, 1, 1}, {5, 5, 0}, {0x80000000u, 1, 1}, {0, 0xffffffffu, -1}};
	for (const Case &c : cases) {
		uvc_format_desc fa{}, fb{};
		fa.index = c.a;
		fb.index = c.b;
		EXPECT_EQ(c.expected, format_compare(&fa, &fb)) << c.a << " " << c.b;
		uvc_frame_desc ra{}, rb{};
		ra.index = c.a;
		rb.index = c.b;
		EXPECT_EQ(c.expected, frame_compare(&ra, &rb)) << c.a << " " << c.b;
	}
}

} // namespace
