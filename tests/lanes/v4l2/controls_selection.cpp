// SPDX-License-Identifier: MIT
// Controls, selection and crop of the V4L2 device layer on vivid. Crop and compose are
// switched on for vivid's TV input (ccs_cap_mode); its webcam input has neither.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lane.h"
#include "log_capture.h"
#include "tavrix.h"

// Found by argument-dependent lookup for the kernel's (global) struct.
static bool operator==(const v4l2_rect &a, const v4l2_rect &b)
{
	return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

// gtest prints the operands of a failed EXPECT_EQ through this operator; without it they would
// show as raw bytes. A rectangle at 11,9 of 333 by 201 pixels prints as "11,9 333x201".
static std::ostream &operator<<(std::ostream &o, const v4l2_rect &r)
{
	return o << r.left << "," << r.top << " " << r.width << "x" << r.height;
}

namespace
{

// Each test opens the node afresh, but controls and the selected input live in the driver and
// outlast the descriptor. A test that changes a control therefore writes 128 back itself, and
// TearDown puts the input back.
class V4l2Controls : public ::testing::Test
{
protected:
	void SetUp() override
	{
		path = lane::video_node(lane::kVividCapture);
		dev = v4l2_open(path.c_str());
		ASSERT_NE(dev, nullptr) << log.dump();
	}
	void TearDown() override
	{
		if (dev) {
			// WebcamInputRefusesSelection selects no input of its own and relies on finding input
			// 0 here, whichever test ran before it.
			int input = 0;
			ioctl(dev->fd, VIDIOC_S_INPUT, &input);
			v4l2_close(dev);
		}
	}

	// What the driver holds, asked on a descriptor of its own.
	int32_t driver_value(uint32_t id)
	{
		int fd = open(path.c_str(), O_RDWR);
		v4l2_control c{};
		c.id = id;
		// EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
		// void. If the ioctl fails, the caller compares against the zero from the initializer.
		EXPECT_EQ(ioctl(fd, VIDIOC_G_CTRL, &c), 0);
		close(fd);
		return c.value;
	}

	// Asks the driver with a plain ioctl, so the answer owes nothing to the rectangles kept in
	// dev->selection and dev->crop.
	v4l2_rect driver_crop()
	{
		int fd = open(path.c_str(), O_RDWR);
		v4l2_selection sel{};
		sel.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		sel.target = V4L2_SEL_TGT_CROP;
		EXPECT_EQ(ioctl(fd, VIDIOC_G_SELECTION, &sel), 0);
		close(fd);
		return sel.r;
	}

	void select_tv_input()
	{
		// The input belongs to the device, not to the descriptor, so driver_crop() sees the switch
		// too. It has to come before the first selection or crop call, which the webcam input
		// refuses.
		int input = 1;
		ASSERT_EQ(ioctl(dev->fd, VIDIOC_S_INPUT, &input), 0);
	}

	std::string path;
	v4l2_dev *dev = nullptr;
	tavrix_test::LogCapture log;
};

TEST_F(V4l2Controls, SingleControlsReadAndWriteTheDriver)
{
	int32_t v = -1;
	ASSERT_EQ(v4l2_get_control(dev, V4L2_CID_BRIGHTNESS, &v), 0) << log.dump();
	EXPECT_EQ(v, driver_value(V4L2_CID_BRIGHTNESS));

	// Neighbouring values differ, so a write that never reached the driver would leave the
	// previous one behind and be noticed.
	for (int32_t want : {17, 200, 128}) {
		v = want;
		ASSERT_EQ(v4l2_set_control(dev, V4L2_CID_BRIGHTNESS, &v), 0) << log.dump();
		EXPECT_EQ(v, want);
		EXPECT_EQ(driver_value(V4L2_CID_BRIGHTNESS), want);
	}
	// whatever the driver makes of a value out of range is what the caller is told
	v = 1000;
	int ret = v4l2_set_control(dev, V4L2_CID_BRIGHTNESS, &v);
	if (ret == 0)
		EXPECT_EQ(v, driver_value(V4L2_CID_BRIGHTNESS));
	else
		EXPECT_EQ(v, 1000) << "a refused value is left alone";
	v = 128;
	v4l2_set_control(dev, V4L2_CID_BRIGHTNESS, &v);

	// an unknown control: the negated errno, the value untouched
	log.clear();
	v = 55;
	EXPECT_EQ(v4l2_get_control(dev, V4L2_CID_PRIVATE_BASE + 999, &v), -EINVAL);
	EXPECT_EQ(v, 55);
	EXPECT_TRUE(log.contains(6, path + ": unable to get control (" + std::to_string(EINVAL) +
					    ").\n"))
		<< log.dump();
	EXPECT_EQ(v4l2_set_control(dev, V4L2_CID_PRIVATE_BASE + 999, &v), -EINVAL);
	EXPECT_TRUE(log.contains(6, path + ": unable to set control (" + std::to_string(EINVAL) +
					    ").\n"));
}

TEST_F(V4l2Controls, ExtendedControlsMoveSeveralValues)
{
	v4l2_ext_control set[2] = {};
	set[0].id = V4L2_CID_BRIGHTNESS;
	set[0].value = 40;
	set[1].id = V4L2_CID_CONTRAST;
	set[1].value = 90;
	ASSERT_EQ(v4l2_set_controls(dev, 2, set), 0) << log.dump();
	EXPECT_EQ(driver_value(V4L2_CID_BRIGHTNESS), 40);
	EXPECT_EQ(driver_value(V4L2_CID_CONTRAST), 90);

	// The ids are asked for in the opposite order to the write, so 90 then 40 shows that values
	// follow their id and not their place in the array.
	v4l2_ext_control get[2] = {};
	get[0].id = V4L2_CID_CONTRAST;
	get[1].id = V4L2_CID_BRIGHTNESS;
	ASSERT_EQ(v4l2_get_controls(dev, 2, get), 0) << log.dump();
	EXPECT_EQ(get[0].value, 90);
	EXPECT_EQ(get[1].value, 40);

	// a failing batch returns the ioctl's own -1
	get[1].id = V4L2_CID_PRIVATE_BASE + 999;
	EXPECT_EQ(v4l2_get_controls(dev, 2, get), -1);
	EXPECT_EQ(log.count_containing(": unable to get multiple controls ("), 1u) << log.dump();
	// The batch now mixes a valid control with an unknown one, and the single unknown id fails the
	// whole call.
	set[1].id = V4L2_CID_PRIVATE_BASE + 999;
	EXPECT_EQ(v4l2_set_controls(dev, 2, set), -1);
	EXPECT_EQ(log.count_containing(": unable to set multiple controls ("), 1u);

	// Puts both controls back to 128. The second id has to be set again, since the failing batch
	// above replaced it with the unknown one.
	set[0].value = 128;
	set[1].id = V4L2_CID_CONTRAST;
	set[1].value = 128;
	v4l2_set_controls(dev, 2, set);
}

TEST_F(V4l2Controls, SelectionIsRoundedByTheDriver)
{
	select_tv_input();
	v4l2_rect r{};
	ASSERT_EQ(v4l2_get_select(dev, &r), 0) << log.dump();
	EXPECT_EQ(r, driver_crop());
	EXPECT_GT(r.width, 0u);
	EXPECT_EQ(dev->selection, r);

	// Left, top, width and height are all odd, so a driver that aligns rectangles cannot return
	// this one unchanged.
	v4l2_rect want{11, 9, 333, 201};
	r = want;
	ASSERT_EQ(v4l2_set_select(dev, &r), 0) << log.dump();
	EXPECT_FALSE(r == want) << "vivid aligns crop rectangles";
	EXPECT_EQ(r, driver_crop()) << "the caller gets the driver's rectangle";
	EXPECT_EQ(dev->selection, r);
	EXPECT_LE(std::abs(r.left - want.left), 2);
	// The widths are unsigned: 332 - 333 would wrap to a huge number, so both are cast before
	// subtracting.
	EXPECT_LE(std::abs(static_cast<int>(r.width) - static_cast<int>(want.width)), 2);
}

TEST_F(V4l2Controls, LegacyCropHandsBackTheRectangleAsSent)
{
	select_tv_input();
	v4l2_rect want{11, 9, 333, 201};
	v4l2_rect r = want;
	ASSERT_EQ(v4l2_set_crop(dev, &r), 0) << log.dump();
	EXPECT_EQ(r, want);
	EXPECT_EQ(dev->crop, want);
	v4l2_rect driver = driver_crop();
	EXPECT_FALSE(driver == want) << "the driver aligned it nonetheless";

	// Only this read brings the aligned rectangle into dev->crop. Between a set and the next get,
	// the field holds what was asked for, not what the driver uses.
	v4l2_rect got{};
	ASSERT_EQ(v4l2_get_crop(dev, &got), 0) << log.dump();
	EXPECT_EQ(got, driver);
	EXPECT_EQ(dev->crop, driver);
}

// The webcam input has no crop: the driver's error comes back and nothing is stored.
TEST_F(V4l2Controls, WebcamInputRefusesSelection)
{
	// Four distinct nonzero values, so that a failed call writing anything into the caller's
	// rectangle would show.
	v4l2_rect r{1, 2, 3, 4};
	// The test fixes only the sign of the error, not which errno it is. The log line carries the
	// same number made positive.
	int ret = v4l2_get_select(dev, &r);
	EXPECT_LT(ret, 0);
	EXPECT_EQ(r, (v4l2_rect{1, 2, 3, 4}));
	EXPECT_EQ(dev->selection, (v4l2_rect{0, 0, 0, 0}));
	EXPECT_TRUE(log.contains(6, path + ": unable to get select rectangle (" +
					    std::to_string(-ret) + ").\n"))
		<< log.dump();
	EXPECT_LT(v4l2_set_select(dev, &r), 0);
	EXPECT_EQ(r, (v4l2_rect{1, 2, 3, 4}));
	EXPECT_LT(v4l2_get_crop(dev, &r), 0);
	EXPECT_EQ(dev->crop, (v4l2_rect{0, 0, 0, 0}));
}

} // namespace
