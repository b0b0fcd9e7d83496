// SPDX-License-Identifier: MIT
// What a commit asks of each source: conversion type, fourcc and size, and the centre crop.
#include <android/log.h>
#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"
#include "stream/stream_internal.h"

using namespace tavrix;

namespace
{

constexpr uint32_t kMjpg = V4L2_PIX_FMT_MJPEG;
constexpr uint32_t kH264 = V4L2_PIX_FMT_H264;
constexpr uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
constexpr uint32_t kNv12 = V4L2_PIX_FMT_NV12;
constexpr uint32_t kGrey = V4L2_PIX_FMT_GREY;

// A source that records the formats and crops it is given.
struct RecordingSource {
	video_source vs{};
	std::vector<v4l2_pix_format> formats;
	std::vector<v4l2_rect> crops;
	int set_format_ret = 0;
};

RecordingSource *rec(video_source *s)
{
	return reinterpret_cast<RecordingSource *>(s);
}

int r_set_format(video_source *s, v4l2_pix_format *f)
{
	rec(s)->formats.push_back(*f);
	return rec(s)->set_format_ret;
}

int r_set_crop(video_source *s, v4l2_rect *r)
{
	rec(s)->crops.push_back(*r);
	return 0;
}

const video_source_ops kOps = [] {
	video_source_ops ops{};
	ops.set_format = r_set_format;
	ops.set_crop = r_set_crop;
	return ops;
}();

struct Fixture {
	explicit Fixture(uint32_t args)
	{
		src.args = args;
		src.source = &source.vs;
		source.vs.ops = &kOps;
		stream.source = &src;
	}
	v4l2_pix_format ask(uint32_t fourcc, uint32_t w, uint32_t h, v4l2_pix_format max = {})
	{
		v4l2_pix_format fmt{};
		fmt.width = w;
		fmt.height = h;
		fmt.pixelformat = fourcc;
		fmt.field = V4L2_FIELD_NONE;
		fmt.sizeimage = w * h * 2;
		EXPECT_EQ(0, uvc_source_set_format(&source.vs, &stream, &fmt, &max,
						   stream_conv_type(fourcc, src.args)));
		return source.formats.back();
	}
	uvc_source src{};
	RecordingSource source;
	uvc_stream stream{};
};

} // namespace

TEST(StreamFormat, ConversionTypeAndSourceFormat)
{
	struct Case {
		uint32_t host, args, w, h;
		uint32_t conv, src_fourcc, sizeimage;
	};
	const Case cases[] = {
		{kYuyv, 0, 640, 480, 1, kNv12, 460800},
		{kYuyv, 0x8, 640, 480, 0, kYuyv, 614400},
		{kNv12, 0x8, 640, 480, 4, kYuyv, 614400},
		{kNv12, 0, 1920, 1080, 0, kNv12, 3133440}, // 1080 rounds up to 1088
		{kMjpg, 0, 1280, 720, 0, kMjpg, 1843200},
		{kMjpg, 0x10, 1280, 720, 2, kNv12, 1382400},
		{kMjpg, 0x18, 1280, 720, 5, kYuyv, 1843200},
		{kH264, 0x10, 1280, 720, 3, kNv12, 1382400},
		{kH264, 0x18, 1280, 720, 6, kYuyv, 1843200},
		{kH264, 0, 1920, 1080, 0, kH264, 1920 * 1088},
		{kGrey, 0x18, 640, 480, 0, kGrey, 0},
		{kYuyv, 0, 17, 9, 1, kNv12, 32 * 16 * 3 / 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.host << " args 0x" << c.args);
		EXPECT_EQ(c.conv, stream_conv_type(c.host, c.args));
		Fixture f(c.args);
		v4l2_pix_format got = f.ask(c.host, c.w, c.h);
		EXPECT_EQ(c.src_fourcc, got.pixelformat);
		EXPECT_EQ(c.sizeimage, got.sizeimage);
		EXPECT_EQ(c.w, got.width);
		EXPECT_EQ(c.h, got.height);
		EXPECT_EQ(uint32_t(V4L2_FIELD_NONE), got.field);
		EXPECT_EQ(0u, got.bytesperline);
	}
}

TEST(StreamFormat, SourceSizeAndBulkMaximum)
{
	// Half a size counts as unset: the host's size is used.
	Fixture f(0);
	f.source.vs.width = 1280;
	EXPECT_EQ(640u, f.ask(kYuyv, 640, 480).width);
	// A full size is what the source is asked for.
	f.source.vs.height = 720;
	v4l2_pix_format got = f.ask(kYuyv, 1920, 1080);
	EXPECT_EQ(1280u, got.width);
	EXPECT_EQ(720u, got.height);
	EXPECT_EQ(1280u * 720 * 3 / 2, got.sizeimage);

	// With the keep-alive the buffers must fit the largest frame of the format.
	Fixture bulk(0x8);
	bulk.stream.bulk_keepalive = true;
	v4l2_pix_format max{};
	max.width = 1920;
	max.height = 1080;
	max.sizeimage = 1920 * 1080 * 2;
	got = bulk.ask(kYuyv, 640, 480, max);
	EXPECT_EQ(640u, got.width);
	EXPECT_EQ(1920u * 1088 * 2, got.sizeimage);
	// A smaller maximum does not shrink it.
	max.width = 320;
	max.height = 240;
	EXPECT_EQ(640u * 480 * 2, bulk.ask(kYuyv, 640, 480, max).sizeimage);
}

TEST(StreamFormat, RejectedFormatIsReturned)
{
	Fixture f(0);
	f.source.set_format_ret = -EINVAL;
	v4l2_pix_format fmt{}, max{};
	fmt.width = 640;
	fmt.height = 480;
	fmt.pixelformat = kYuyv;
	EXPECT_EQ(-EINVAL, uvc_source_set_format(&f.source.vs, &f.stream, &fmt, &max, 1));
	f.source.set_format_ret = 5; // a positive answer is success
	EXPECT_EQ(0, uvc_source_set_format(&f.source.vs, &f.stream, &fmt, &max, 1));
}

TEST(StreamFormat, CentreCropArithmetic)
{
	v4l2_rect r{};
	// 1280x720 out of 1920x1440: a 16:9 band across the full width.
	ASSERT_TRUE(stream_centre_crop(1280, 720, 1920, 1440, &r));
	EXPECT_EQ(0, r.left);
	EXPECT_EQ(180, r.top);
	EXPECT_EQ(1920u, r.width);
	EXPECT_EQ(1080u, r.height);
	// 4:3 out of 16:9: a pillar box, width rounded down to 16, offsets from the raw size.
	ASSERT_TRUE(stream_centre_crop(640, 480, 1920, 1080, &r));
	EXPECT_EQ(240, r.left);
	EXPECT_EQ(0, r.top);
	EXPECT_EQ(1440u, r.width);
	EXPECT_EQ(1080u, r.height);
	// Same aspect ratio: no crop.
	EXPECT_FALSE(stream_centre_crop(1280, 720, 1920, 1080, &r));
	// A zero size divides by nothing: a = b = 0, so any reference needs a crop to 0x0.
	ASSERT_TRUE(stream_centre_crop(0, 0, 1920, 1080, &r));
	EXPECT_EQ(0u, r.width);
	EXPECT_EQ(960, r.left);
	// A zero reference needs nothing.
	EXPECT_FALSE(stream_centre_crop(1280, 720, 0, 0, &r));
}

TEST(StreamFormat, CropIsSetOnEachCommitAndRestoredOnce)
{
	tavrix_test::LogCapture log;
	Fixture f(TAVRIX_ARG_CROP);
	f.source.vs.crop_width = 1920;
	f.source.vs.crop_height = 1440;

	f.ask(kYuyv, 1280, 720);
	f.ask(kYuyv, 1280, 720);
	ASSERT_EQ(2u, f.source.crops.size());
	EXPECT_TRUE(f.source.vs.cropped);
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "uvc input crop left:0, top:180, 1920x1080\n"));

	// 4:3 matches the reference: the full rectangle comes back once.
	f.ask(kYuyv, 640, 480);
	ASSERT_EQ(3u, f.source.crops.size());
	const v4l2_rect full = f.source.crops.back();
	EXPECT_EQ(0, full.left);
	EXPECT_EQ(0, full.top);
	EXPECT_EQ(1920u, full.width);
	EXPECT_EQ(1440u, full.height);
	EXPECT_FALSE(f.source.vs.cropped);
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO,
				 "uvc input crop restore left:0, top:0, 1920x1440\n"));
	f.ask(kYuyv, 640, 480);
	EXPECT_EQ(3u, f.source.crops.size());

	// Without the crop bit nothing is cut.
	Fixture plain(0);
	plain.source.vs.crop_width = 1920;
	plain.source.vs.crop_height = 1440;
	plain.ask(kYuyv, 1280, 720);
	EXPECT_TRUE(plain.source.crops.empty());
}

TEST(StreamFormat, CommitLogLine)
{
	tavrix_test::LogCapture log;
	Fixture f(0);
	f.ask(kYuyv, 640, 480);
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "640x480 NV12(size:460800) -> 640x480 "
						   "YUYV(size:614400)\n"));
}
