// SPDX-License-Identifier: MIT
// Format, frame rate, controls, selection and crop of an opened node.
#include <cerrno>

#include "v4l2_fixture.h"

namespace
{

using namespace v4l2_test;

// Checks how an opened node passes settings to the driver and which values it keeps: the driver's
// adjusted ones, the ones the caller sent, or the old ones after a failure. The fixture opens a
// virtual camera, single- or multi-planar, and the tests compare three places: the caller's
// record, the fields of `dev_`, and the camera's own state. Marker values put in beforehand show
// whether a failed call wrote anything.
constexpr int E = ANDROID_LOG_ERROR;

class FormatTest : public V4l2Test
{
protected:
	void SetUp() override
	{
		// The base records the descriptor count first, before the open below adds one.
		V4l2Test::SetUp();
		add_camera(vp::CameraDevice::default_config(multiplanar_));
		dev_ = v4l2_open(kNode);
		ASSERT_NE(dev_, nullptr);
		log_.clear();
	}
	void TearDown() override
	{
		v4l2_close(dev_);
		V4l2Test::TearDown();
	}
	// Read once, in SetUp, so a derived fixture has to set it before calling that.
	bool multiplanar_ = false;
	v4l2_dev *dev_ = nullptr;
};

v4l2_pix_format pix(uint32_t fourcc, uint32_t w, uint32_t h, uint32_t sizeimage)
{
	v4l2_pix_format f{};
	f.pixelformat = fourcc;
	f.width = w;
	f.height = h;
	f.sizeimage = sizeimage;
	return f;
}

TEST_F(FormatTest, SetFormatHandsBackTheDriversChoiceAndGetFormatReadsIt)
{
	// 1000x700 is not a size the camera offers; it picks 1280x720, and the caller's record is
	// rewritten to match. NV12 takes 3/2 bytes per pixel, so the image size becomes 1382400.
	v4l2_pix_format f = pix(V4L2_PIX_FMT_NV12, 1000, 700, 0);
	ASSERT_EQ(v4l2_set_format(dev_, &f), 0);
	EXPECT_EQ(f.width, 1280u);
	EXPECT_EQ(f.height, 720u);
	EXPECT_EQ(f.pixelformat, V4L2_PIX_FMT_NV12);
	EXPECT_EQ(f.sizeimage, 1280u * 720 * 3 / 2);
	EXPECT_EQ(f.bytesperline, 1280u);
	EXPECT_EQ(dev_->format.sizeimage, f.sizeimage);

	v4l2_pix_format got{};
	ASSERT_EQ(v4l2_get_format(dev_, &got), 0);
	EXPECT_EQ(got.width, 1280u);
	EXPECT_EQ(got.sizeimage, f.sizeimage);
}

struct BufferSizeCase {
	uint32_t asked;
	bool fails;
	uint32_t expected;
};

TEST_F(FormatTest, BufferSizeIsTheLargerOfTheAskedAndTheDriversSize)
{
	// 614400 bytes, the size the driver reports for YUYV at 640x480. The cases lie above, below
	// and exactly on it.
	const uint32_t driver = 640 * 480 * 2;
	const BufferSizeCase cases[] = {
		{driver + 1000, false, driver + 1000},
		{1000, false, driver},
		{driver, false, driver},
		{5000, true, 5000}, // a refused request still keeps what was asked
	};
	for (const BufferSizeCase &c : cases) {
		SCOPED_TRACE(c.asked);
		// Reset so that a case cannot pass on the larger size left by the one before.
		dev_->buffer_size = 0;
		if (c.fails)
			vp_->fail(vp::Op::Ioctl, EINVAL, 1, VIDIOC_S_FMT);
		v4l2_pix_format before = dev_->format;
		v4l2_pix_format f = pix(V4L2_PIX_FMT_YUYV, 640, 480, c.asked);
		EXPECT_EQ(v4l2_set_format(dev_, &f), c.fails ? -EINVAL : 0);
		EXPECT_EQ(dev_->buffer_size, c.expected);
		if (c.fails) {
			EXPECT_EQ(f.sizeimage, c.asked) << "the caller's record is left alone";
			EXPECT_EQ(dev_->format.sizeimage, before.sizeimage);
		}
	}
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to set format (%d).\n", EINVAL)));
}

TEST_F(FormatTest, GetFormatFailureLeavesEverythingAsItWas)
{
	v4l2_pix_format f = pix(V4L2_PIX_FMT_YUYV, 640, 480, 0);
	ASSERT_EQ(v4l2_set_format(dev_, &f), 0);
	vp_->fail(vp::Op::Ioctl, EIO, 1, VIDIOC_G_FMT);
	// Markers that match no real format, so a partial write to the caller's record would show.
	v4l2_pix_format out = pix(1, 2, 3, 4);
	EXPECT_EQ(v4l2_get_format(dev_, &out), -EIO);
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to get format (%d).\n", EIO)));
	EXPECT_EQ(out.pixelformat, 1u);
	EXPECT_EQ(dev_->format.width, 640u);
}

class MplaneFormatTest : public FormatTest
{
protected:
	void SetUp() override
	{
		// Must come before the base SetUp, which builds the camera from this flag.
		multiplanar_ = true;
		FormatTest::SetUp();
	}
};

TEST_F(MplaneFormatTest, CarriesPlaneZerosSizeAndKeepsBytesPerLine)
{
	ASSERT_EQ(dev_->type, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
	// A marker: the multi-planar path takes the image size from plane 0 but hands back the node's
	// own line length, so 77 returns instead of a value computed for the width.
	dev_->format.bytesperline = 77;
	v4l2_pix_format f = pix(V4L2_PIX_FMT_NV12, 1280, 720, 0);
	ASSERT_EQ(v4l2_set_format(dev_, &f), 0);
	EXPECT_EQ(f.sizeimage, 1280u * 720 * 3 / 2);
	EXPECT_EQ(f.bytesperline, 77u);
	EXPECT_EQ(f.field, static_cast<uint32_t>(V4L2_FIELD_NONE));
	EXPECT_EQ(camera_->format().pixelformat, V4L2_PIX_FMT_NV12);
}

TEST_F(FormatTest, FrameRateIsStoredAsAskedAndKeptOnFailure)
{
	ASSERT_EQ(v4l2_set_frame_rate(dev_, 15), 0);
	EXPECT_EQ(dev_->fps, 15u);
	EXPECT_EQ(camera_->interval().denominator, 15u);
	// The camera settles on 30 for a request of 29. The node still remembers 29, so `fps` can
	// differ from the rate in use.
	ASSERT_EQ(v4l2_set_frame_rate(dev_, 29), 0) << "the driver's adjustment is not kept";
	EXPECT_EQ(dev_->fps, 29u);
	EXPECT_EQ(camera_->interval().denominator, 30u);

	vp_->fail(vp::Op::Ioctl, EINVAL, 1, VIDIOC_S_PARM);
	EXPECT_EQ(v4l2_set_frame_rate(dev_, 60), -EINVAL);
	EXPECT_EQ(dev_->fps, 29u);
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to set frame rate (%d).\n", EINVAL)));
}

TEST_F(FormatTest, SingleControlsReportTheDriversValueAndTheNegatedErrno)
{
	int32_t v = -1;
	ASSERT_EQ(v4l2_get_control(dev_, V4L2_CID_BRIGHTNESS, &v), 0);
	EXPECT_EQ(v, 128);
	v = 31;
	ASSERT_EQ(v4l2_set_control(dev_, V4L2_CID_HUE, &v), 0);
	EXPECT_EQ(v, 32) << "rounded to the step";
	// Above the camera's limit of 100. The caller's variable is overwritten with the value that
	// took effect.
	v = 1000;
	ASSERT_EQ(v4l2_set_control(dev_, V4L2_CID_GAIN, &v), 0);
	EXPECT_EQ(v, 100) << "clamped";
	EXPECT_EQ(camera_->control(V4L2_CID_GAIN), 100);

	// The camera lacks this control; 7 must survive both failed calls.
	v = 7;
	EXPECT_EQ(v4l2_get_control(dev_, V4L2_CID_ZOOM_ABSOLUTE, &v), -EINVAL);
	EXPECT_EQ(v4l2_set_control(dev_, V4L2_CID_ZOOM_ABSOLUTE, &v), -EINVAL);
	EXPECT_EQ(v, 7);
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to get control (%d).\n", EINVAL)));
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to set control (%d).\n", EINVAL)));
}

TEST_F(FormatTest, ExtendedControlsFillTheArrayAndFailWithMinusOne)
{
	v4l2_ext_control c[2] = {};
	c[0].id = V4L2_CID_CONTRAST;
	// 300 is clamped to 255, and -7 is rounded to -6. The array gets the adjusted values back.
	c[0].value = 300;
	c[1].id = V4L2_CID_HUE;
	c[1].value = -7;
	ASSERT_EQ(v4l2_set_controls(dev_, 2, c), 0);
	EXPECT_EQ(c[0].value, 255);
	EXPECT_EQ(camera_->control(V4L2_CID_HUE), -6);
	// Cleared, so the values below must come from the driver.
	c[0].value = c[1].value = 0;
	ASSERT_EQ(v4l2_get_controls(dev_, 2, c), 0);
	EXPECT_EQ(c[0].value, 255);
	EXPECT_EQ(c[1].value, -6);

	// One unknown control fails the whole call. Unlike the single-control functions these return
	// -1, and the errno appears just in the log.
	c[1].id = V4L2_CID_ZOOM_ABSOLUTE;
	EXPECT_EQ(v4l2_get_controls(dev_, 2, c), -1);
	// A valid change next to the bad one: contrast staying at 255 shows that it was not applied.
	c[0].value = 1;
	EXPECT_EQ(v4l2_set_controls(dev_, 2, c), -1);
	EXPECT_EQ(camera_->control(V4L2_CID_CONTRAST), 255) << "all or nothing";
	EXPECT_TRUE(
		logged(E, line("/dev/video0: unable to get multiple controls (%d).\n", EINVAL)));
	EXPECT_TRUE(
		logged(E, line("/dev/video0: unable to set multiple controls (%d).\n", EINVAL)));
}

TEST_F(FormatTest, SelectionHandsBackTheRoundedRectangleCropTheOneSent)
{
	v4l2_rect r = {3, 5, 101, 99};
	ASSERT_EQ(v4l2_set_select(dev_, &r), 0);
	const v4l2_rect rounded = {2, 4, 96, 96};
	EXPECT_EQ(std::vector<int64_t>({r.left, r.top, r.width, r.height}),
		  std::vector<int64_t>({rounded.left, rounded.top, rounded.width, rounded.height}));
	EXPECT_EQ(dev_->selection.width, 96u);
	v4l2_rect got{};
	ASSERT_EQ(v4l2_get_select(dev_, &got), 0);
	EXPECT_EQ(got.left, 2);
	EXPECT_EQ(got.height, 96u);

	// Odd values the camera has to round. Setting the crop leaves the caller's and the node's copy
	// at 13 and 201; reading it back gives 12 and 200 and updates the node's copy.
	v4l2_rect c = {13, 15, 201, 199};
	ASSERT_EQ(v4l2_set_crop(dev_, &c), 0);
	EXPECT_EQ(c.left, 13);
	EXPECT_EQ(c.width, 201u);
	EXPECT_EQ(dev_->crop.width, 201u) << "kept as sent";
	ASSERT_EQ(v4l2_get_crop(dev_, &got), 0);
	EXPECT_EQ(got.left, 12);
	EXPECT_EQ(got.width, 200u);
	EXPECT_EQ(dev_->crop.width, 200u);
}

TEST_F(FormatTest, RectangleFailuresStoreNothing)
{
	struct Case {
		unsigned long request;
		// The four functions share this signature, which lets one loop run them all.
		int (*call)(v4l2_dev *, v4l2_rect *);
		const char *message;
	};
	const Case cases[] = {
		{VIDIOC_G_SELECTION, v4l2_get_select,
		 "/dev/video0: unable to get select rectangle (5).\n"},
		{VIDIOC_S_SELECTION, v4l2_set_select,
		 "/dev/video0: unable to set select rectangle (5).\n"},
		{VIDIOC_G_CROP, v4l2_get_crop, "/dev/video0: unable to get crop rectangle (5).\n"},
		{VIDIOC_S_CROP, v4l2_set_crop, "/dev/video0: unable to set crop rectangle (5).\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		// Both rectangles get a marker, so a failing call that stored into the wrong one would be
		// noticed too.
		dev_->crop = dev_->selection = {1, 1, 1, 1};
		// Fails the one request this case's function issues. EIO is 5, the number written out in
		// the expected messages.
		vp_->fail(vp::Op::Ioctl, EIO, 1, c.request);
		v4l2_rect r = {8, 8, 64, 64};
		EXPECT_EQ(c.call(dev_, &r), -EIO);
		EXPECT_TRUE(logged(E, c.message));
		EXPECT_EQ(r.left, 8);
		EXPECT_EQ(dev_->crop.width, 1u);
		EXPECT_EQ(dev_->selection.width, 1u);
	}
}

} // namespace
