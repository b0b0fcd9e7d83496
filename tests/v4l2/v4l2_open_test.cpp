// SPDX-License-Identifier: MIT
// Opening a node: the capability probe, the choice of buffer type and the enumeration of
// formats, frame sizes and intervals; closing.
#include <cerrno>
#include <fcntl.h>

#include "v4l2_fixture.h"

namespace
{

using namespace v4l2_test;

constexpr int E = ANDROID_LOG_ERROR, W = ANDROID_LOG_WARN, I = ANDROID_LOG_INFO;

// The six numbers are minimum, maximum and step, each as numerator and denominator. A discrete
// interval is expected as its own minimum and maximum with a step of 1/1, so 1/30 becomes 1,30,
// 1,30, 1,1.
const Ival k30 = {1, 30, 1, 30, 1, 1}, k15 = {1, 15, 1, 15, 1, 1};

// The YUYV and NV12 sizes of the default camera are built without naming intervals, yet 1/30 and
// 1/15 are expected for them. A change to that default in FrameSize::discrete therefore shows up
// here.
TEST_F(V4l2Test, OpensTheCameraWithEveryFormatSizeAndIntervalInDriverOrder)
{
	add_camera();
	v4l2_dev *dev = v4l2_open(kNode);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->type, V4L2_BUF_TYPE_VIDEO_CAPTURE);
	EXPECT_STREQ(dev->name, kNode);
	EXPECT_GE(dev->fd, 0);
	EXPECT_EQ(dev->memtype, 0u);
	EXPECT_EQ(dev->format.sizeimage, 0u) << "opening does not read the format";
	// The comparison covers order as well as content, so sorting or merging entries while
	// enumerating would fail it. A discrete size is recorded as equal minimum and maximum with a
	// step of 1 by 1.
	const std::vector<Fmt> expected = {
		{V4L2_PIX_FMT_YUYV,
		 {{640, 480, 640, 480, 1, 1, {k30, k15}},
		  {1280, 720, 1280, 720, 1, 1, {k30, k15}}}},
		{V4L2_PIX_FMT_NV12,
		 {{640, 480, 640, 480, 1, 1, {k30, k15}},
		  {1280, 720, 1280, 720, 1, 1, {k30, k15}}}},
		{V4L2_PIX_FMT_MJPEG,
		 {{1280, 720, 1280, 720, 1, 1, {k30}}, {1920, 1080, 1920, 1080, 1, 1, {k30}}}},
	};
	EXPECT_EQ(formats_of(dev), expected);
	EXPECT_TRUE(logged(I, "Device /dev/video0 opened: Virtual Camera (platform:vp-camera).\n"));
	EXPECT_EQ(log_.texts(W).size(), 0u);
	// The flags come from the platform's own record of the descriptor, not from anything v4l2_dev
	// stores. This has to run before the close, while dev->fd still names an open file. O_ACCMODE
	// is a mask, so the check tells read-write from read-only as well as finding O_NONBLOCK.
	EXPECT_EQ(vp_->file(dev->fd)->status_flags() & (O_ACCMODE | O_NONBLOCK),
		  O_RDWR | O_NONBLOCK);

	v4l2_close(dev);
	EXPECT_TRUE(logged(I, "Device /dev/video0 close. \n"));
	EXPECT_EQ(camera_->open_count(), 0u);
	// Closing null has to be harmless; the test passes by not crashing.
	v4l2_close(nullptr);
}

// One row of the capability table. The field caps is what the node reports, while multiplanar
// picks the default configuration it is built from, so the two are set separately and have to
// agree for a working multi-planar node.
struct CapsCase {
	const char *what;
	uint32_t caps;
	bool device_caps_zero;
	bool multiplanar;
	int type; // -1: refused
};

class CapsTest : public V4l2Test, public ::testing::WithParamInterface<CapsCase>
{
};

TEST_P(CapsTest, ChoosesTheBufferTypeFromTheCapabilities)
{
	const CapsCase &c = GetParam();
	vp::NodeConfig cfg = vp::CameraDevice::default_config(c.multiplanar);
	cfg.knobs.capabilities = c.caps;
	cfg.knobs.device_caps_zero = c.device_caps_zero;
	add_camera(cfg);
	v4l2_dev *dev = v4l2_open(kNode);
	// A refused node still has to produce the close line, which shows that the failure path
	// releases the descriptor it had already opened.
	if (c.type < 0) {
		EXPECT_EQ(dev, nullptr);
		EXPECT_TRUE(logged(E, "Error opening device /dev/video0: neither video capture nor "
				      "video output supported.\n"));
		EXPECT_TRUE(logged(I, "Device /dev/video0 close. \n"));
		return;
	}
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->type, static_cast<uint32_t>(c.type));
	v4l2_close(dev);
}

constexpr uint32_t S = V4L2_CAP_STREAMING;
// Two rows fix less obvious choices. A node that can both capture and output is treated as
// capture, and a node with multi-planar output alone is refused even though single-planar output
// is accepted.
INSTANTIATE_TEST_SUITE_P(
	V4l2, CapsTest,
	::testing::Values(
		CapsCase{"capture", V4L2_CAP_VIDEO_CAPTURE | S, false, false,
			 V4L2_BUF_TYPE_VIDEO_CAPTURE},
		CapsCase{"mplane", V4L2_CAP_VIDEO_CAPTURE_MPLANE | S, false, true,
			 V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE},
		CapsCase{"output", V4L2_CAP_VIDEO_OUTPUT | S, false, false,
			 V4L2_BUF_TYPE_VIDEO_OUTPUT},
		CapsCase{"capture_and_output", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT | S,
			 false, false, V4L2_BUF_TYPE_VIDEO_CAPTURE},
		CapsCase{"device_caps_zero", V4L2_CAP_VIDEO_CAPTURE | S, true, false,
			 V4L2_BUF_TYPE_VIDEO_CAPTURE},
		CapsCase{"mplane_output_only", V4L2_CAP_VIDEO_OUTPUT_MPLANE | S, false, false, -1},
		CapsCase{"no_video", V4L2_CAP_STREAMING, false, false, -1}),
	[](const auto &param_info) { return std::string(param_info.param.what); });

TEST_F(V4l2Test, OpenAndQueryFailuresGiveNullWithTheirMessages)
{
	// No device has been added yet, so the path does not exist and the open fails with ENOENT.
	EXPECT_EQ(v4l2_open("/dev/video7"), nullptr);
	EXPECT_TRUE(logged(E, line("Error opening device /dev/video7: %d.\n", ENOENT)));
	EXPECT_TRUE(logged(I, "Device /dev/video7 close. \n"));

	add_camera();
	// This injected error has to be used up by the one open below. The next step needs the open
	// itself to succeed, or it would never reach the capability query.
	vp_->fail(vp::Op::Open, EACCES, 1, 0, kNode);
	EXPECT_EQ(v4l2_open(kNode), nullptr);
	EXPECT_TRUE(logged(E, line("Error opening device /dev/video0: %d.\n", EACCES)));

	vp_->fail(vp::Op::Ioctl, EIO, 1, VIDIOC_QUERYCAP);
	EXPECT_EQ(v4l2_open(kNode), nullptr);
	EXPECT_TRUE(logged(E, "Error opening device /dev/video0: unable to query device.\n"));
	EXPECT_EQ(camera_->open_count(), 0u) << "the node is closed again";
}

// A driver that refuses the very first format index has an empty list, which counts as the normal
// end of enumeration and not as a failed open.
TEST_F(V4l2Test, ADriverWithoutFormatsOpensWithAnEmptyList)
{
	vp::NodeConfig cfg = vp::CameraDevice::default_config();
	cfg.formats.clear();
	add_camera(cfg);
	v4l2_dev *dev = v4l2_open(kNode);
	ASSERT_NE(dev, nullptr);
	EXPECT_TRUE(formats_of(dev).empty());
	v4l2_close(dev);
}

TEST_F(V4l2Test, ContinuousSizesStepByOneStepwiseByTheDriverIntervalsAtTheMinimum)
{
	vp::NodeConfig cfg = vp::CameraDevice::default_config();
	// The two formats cross the kinds: stepwise size with stepwise intervals, and continuous size
	// with continuous intervals. The continuous ones carry no step of their own, and 1 by 1 and
	// 1/1 are expected in its place.
	cfg.formats = {
		{V4L2_PIX_FMT_YUYV,
		 {vp::FrameSize::stepwise(
			 160, 120, 1920, 1080, 16, 8,
			 {vp::FrameInterval::stepwise({1, 60}, {1, 5}, {1, 120})})}},
		{V4L2_PIX_FMT_NV12,
		 {vp::FrameSize::continuous(64, 48, 4096, 2160,
					    {vp::FrameInterval::continuous({1, 30}, {1, 1})})}},
	};
	add_camera(cfg);
	v4l2_dev *dev = v4l2_open(kNode);
	ASSERT_NE(dev, nullptr);
	const std::vector<Fmt> expected = {
		{V4L2_PIX_FMT_YUYV, {{160, 120, 1920, 1080, 16, 8, {{1, 60, 1, 5, 1, 120}}}}},
		{V4L2_PIX_FMT_NV12, {{64, 48, 4096, 2160, 1, 1, {{1, 30, 1, 1, 1, 1}}}}},
	};
	EXPECT_EQ(formats_of(dev), expected);
	// Each list ends at the driver's first failure; every question is at the minimum.
	for (const auto &q : camera_->interval_queries())
		EXPECT_TRUE(q == std::make_pair(160u, 120u) || q == std::make_pair(64u, 48u))
			<< q.first << "x" << q.second;
	// Each of the two formats has one size range, and each range costs two questions: index 0,
	// which is answered, and index 1, which fails and ends the list. That makes 2 x 2 = 4.
	EXPECT_EQ(camera_->interval_queries().size(), 4u);
	v4l2_close(dev);
}

// The knob is a plain function pointer, so the lambdas in the table must not capture anything.
struct WrongAnswerCase {
	const char *what;
	void (*knob)(vp::NodeKnobs &);
	const char *warning;
};

class WrongAnswerTest : public V4l2Test, public ::testing::WithParamInterface<WrongAnswerCase>
{
};

// The faulty fields are ones the driver should merely echo back: index, type, pixel format, width
// and height. The expected list is the same for every row, so a wrong echo may cause a warning but
// must not change what is recorded.
TEST_P(WrongAnswerTest, WarnsAndStillRecordsTheAnswer)
{
	vp::NodeConfig cfg = vp::CameraDevice::default_config();
	cfg.formats = {{V4L2_PIX_FMT_YUYV, {vp::FrameSize::discrete(640, 480)}}};
	GetParam().knob(cfg.knobs);
	add_camera(cfg);
	v4l2_dev *dev = v4l2_open(kNode);
	ASSERT_NE(dev, nullptr);
	EXPECT_TRUE(logged(W, GetParam().warning)) << log_.dump();
	const std::vector<Fmt> expected = {
		{V4L2_PIX_FMT_YUYV, {{640, 480, 640, 480, 1, 1, {k30, k15}}}}};
	EXPECT_EQ(formats_of(dev), expected);
	v4l2_close(dev);
}

// The wrong values sit next to the right ones: index 1 for a question about index 0, width 641 for
// 640, height 481 for 480. The pixel format is YUYV, 56595559 in hex, with its lowest bit flipped,
// giving 56595558.
INSTANTIATE_TEST_SUITE_P(
	V4l2, WrongAnswerTest,
	::testing::Values(
		WrongAnswerCase{"format_index",
				[](vp::NodeKnobs &k) { k.wrong_format_index = true; },
				"Warning: driver returned wrong format index 1.\n"},
		WrongAnswerCase{"format_type", [](vp::NodeKnobs &k) { k.wrong_format_type = true; },
				"Warning: driver returned wrong format type 2.\n"},
		WrongAnswerCase{"frame_index", [](vp::NodeKnobs &k) { k.wrong_size_index = true; },
				"Warning: driver returned wrong frame index 1.\n"},
		WrongAnswerCase{"frame_pixel_format",
				[](vp::NodeKnobs &k) { k.wrong_size_pixel_format = true; },
				"Warning: driver returned wrong frame pixel format 56595558.\n"},
		WrongAnswerCase{"ival_index", [](vp::NodeKnobs &k) { k.wrong_ival_index = true; },
				"Warning: driver returned wrong ival index 1.\n"},
		WrongAnswerCase{"ival_pixel_format",
				[](vp::NodeKnobs &k) { k.wrong_ival_pixel_format = true; },
				"Warning: driver returned wrong ival pixel format 56595558.\n"},
		WrongAnswerCase{"ival_width", [](vp::NodeKnobs &k) { k.wrong_ival_width = true; },
				"Warning: driver returned wrong ival width 641.\n"},
		WrongAnswerCase{"ival_height", [](vp::NodeKnobs &k) { k.wrong_ival_height = true; },
				"Warning: driver returned wrong ival height 481.\n"}),
	[](const auto &param_info) { return std::string(param_info.param.what); });

TEST_F(V4l2Test, AFormatAnswerWithAnotherPixelFormatIsRecordedAsReturned)
{
	// A driver whose frame answers name another fourcc: the warning, and the format entry
	// keeps what ENUM_FMT returned while its sizes are recorded as answered.
	vp::NodeConfig cfg = vp::CameraDevice::default_config();
	cfg.formats = {{V4L2_PIX_FMT_NV12, {vp::FrameSize::discrete(320, 240)}}};
	cfg.knobs.wrong_size_pixel_format = true;
	add_camera(cfg);
	v4l2_dev *dev = v4l2_open(kNode);
	ASSERT_NE(dev, nullptr);
	EXPECT_TRUE(logged(W, line("Warning: driver returned wrong frame pixel format %08x.\n",
				   V4L2_PIX_FMT_NV12 ^ 1)));
	// This must be an ASSERT, because the lines below index element 0 and would read past the end
	// of an empty list.
	ASSERT_EQ(formats_of(dev).size(), 1u);
	EXPECT_EQ(formats_of(dev)[0].fourcc, V4L2_PIX_FMT_NV12);
	EXPECT_EQ(formats_of(dev)[0].sizes.size(), 1u);
	v4l2_close(dev);
}

// The flag size selects which enumeration gets the bad type: true for frame sizes, false for frame
// intervals.
struct InvalidTypeCase {
	const char *what;
	bool size;
	const char *error;
};

class InvalidTypeTest : public V4l2Test, public ::testing::WithParamInterface<InvalidTypeCase>
{
};

// A wrong echo gives a warning, but an unknown type leaves no way to tell which part of the answer
// is filled in, so the whole open fails. V4L2 numbers the valid types 1 to 3, which makes 7 and 9
// invalid.
TEST_P(InvalidTypeTest, FailsTheOpenWithBothMessagesAndTheCloseLine)
{
	vp::NodeConfig cfg = vp::CameraDevice::default_config();
	if (GetParam().size)
		cfg.knobs.size_type = 7;
	else
		cfg.knobs.ival_type = 9;
	add_camera(cfg);
	EXPECT_EQ(v4l2_open(kNode), nullptr);
	// Comparing the full list of errors fixes their order and their number: first the cause found
	// while enumerating, then the message of the open that gave up.
	const std::vector<std::string> errors = log_.texts(E);
	const std::vector<std::string> expected = {
		GetParam().error,
		"Error opening device /dev/video0: unable to enumerate formats.\n"};
	EXPECT_EQ(errors, expected);
	EXPECT_TRUE(logged(I, "Device /dev/video0 close. \n"));
	EXPECT_EQ(camera_->open_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	V4l2, InvalidTypeTest,
	::testing::Values(InvalidTypeCase{"size", true,
					  "Error: driver returned invalid frame size type 7\n"},
			  InvalidTypeCase{"ival", false,
					  "Error: driver returned invalid frame ival type 9\n"}),
	[](const auto &param_info) { return std::string(param_info.param.what); });

// Each row breaks one of the three nested enumerations and gives the expected length of all three
// lists, so a cap applied at the wrong level is noticed.
struct EndlessCase {
	const char *what;
	void (*knob)(vp::NodeKnobs &);
	const char *warning;
	size_t formats, sizes, ivals; // entries of the first format / first size
};

class EndlessTest : public V4l2Test, public ::testing::WithParamInterface<EndlessCase>
{
};

TEST_P(EndlessTest, AnEnumerationThatIgnoresTheIndexStopsAtTheCap)
{
	vp::NodeConfig cfg = vp::CameraDevice::default_config();
	// With one format and one size, the broken list is filled a single time, which is why exactly
	// one warning can be expected below.
	cfg.formats = {{V4L2_PIX_FMT_YUYV, {vp::FrameSize::discrete(640, 480)}}};
	GetParam().knob(cfg.knobs);
	add_camera(cfg);
	v4l2_dev *dev = v4l2_open(kNode);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(log_.count(GetParam().warning), 1u) << log_.dump();
	std::vector<Fmt> f = formats_of(dev);
	EXPECT_EQ(f.size(), GetParam().formats);
	EXPECT_EQ(f[0].sizes.size(), GetParam().sizes);
	EXPECT_EQ(f[0].sizes[0].ivals.size(), GetParam().ivals);
	v4l2_close(dev);
}

// Only the broken level grows to 1024. When formats repeat, the first one still has its 1 size and
// 2 intervals; when intervals repeat, there is still 1 format with 1 size.
INSTANTIATE_TEST_SUITE_P(
	V4l2, EndlessTest,
	::testing::Values(
		EndlessCase{"formats", [](vp::NodeKnobs &k) { k.format_ignores_index = true; },
			    "/dev/video0: driver keeps answering format enumeration, stopped after "
			    "1024 entries.\n",
			    1024, 1, 2},
		EndlessCase{"sizes", [](vp::NodeKnobs &k) { k.size_ignores_index = true; },
			    "/dev/video0: driver keeps answering frame size enumeration, stopped "
			    "after 1024 entries.\n",
			    1, 1024, 2},
		EndlessCase{"ivals", [](vp::NodeKnobs &k) { k.ival_ignores_index = true; },
			    "/dev/video0: driver keeps answering frame interval enumeration, "
			    "stopped after 1024 entries.\n",
			    1, 1, 1024}),
	[](const auto &param_info) { return std::string(param_info.param.what); });

} // namespace
