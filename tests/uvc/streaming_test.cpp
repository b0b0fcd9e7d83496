// SPDX-License-Identifier: MIT
// Probe/commit negotiation through the virtual host.
#include "uvc_fixture.h"

namespace uvc_test
{
namespace
{

// Drives UVC probe and commit requests from the virtual host into a real device and checks both
// the control record the host reads back and the calls that reach the recorded stream engine. A
// probe only negotiates, so it leaves the engine alone. A commit sets the frame rate and format,
// and on a bulk endpoint it also starts the stream, while on isochronous the start waits for the
// stream-on event. The fixtures differ in the configuration they pass to UvcDeviceTest, and two
// groups of plain tests call the interval and record helpers without a host.
class Streaming : public UvcDeviceTest
{
};

// Format and frame indexes are 1-based and clamp to the nearest valid one: 0 becomes 1, and 9 or
// 255 becomes 2. Interval 0 takes the frame's first interval. Other values go up to the next
// listed interval, so 400000 becomes 666666, and a value past the end takes the last, so 30000000
// becomes 20000000.
TEST_F(Streaming, ProbeIsClampedToTheConfiguration)
{
	struct Case {
		uint8_t format, frame;
		uint32_t interval;
		uint8_t want_format, want_frame;
		uint32_t want_interval, want_size;
	} cases[] = {
		{0, 0, 0, 1, 1, 333333, 640 * 360 * 2},
		{9, 1, 0, 2, 1, 333333, 1280 * 720 * 2},
		{255, 255, 0, 2, 2, 666666, 1920 * 1080 * 2},
		{1, 2, 0, 1, 2, 333333, 1280 * 720 * 2},
		{1, 1, 400000, 1, 1, 666666, 640 * 360 * 2},
		{1, 1, 30000000, 1, 1, 20000000, 640 * 360 * 2},
		{1, 1, 10000000, 1, 1, 10000000, 640 * 360 * 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
			     << int(c.format) << "/" << int(c.frame) << "/" << c.interval);
		uvc_streaming_control p = probe(c.format, c.frame, c.interval);
		EXPECT_EQ(p.bFormatIndex, c.want_format);
		EXPECT_EQ(p.bFrameIndex, c.want_frame);
		EXPECT_EQ(uint32_t(p.dwFrameInterval), c.want_interval);
		EXPECT_EQ(uint32_t(p.dwMaxVideoFrameSize), c.want_size);
		// On an isochronous endpoint the payload size is the configured maxpacket, whatever frame
		// was chosen.
		EXPECT_EQ(uint32_t(p.dwMaxPayloadTransferSize), 3072u);
	}
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "setting probe control, length = 34\n"));
	EXPECT_TRUE(
		log.contains(ANDROID_LOG_INFO, "streaming request (req:SET_CUR cs:VS_PROBE)\n"));
	// Probing must not touch the stream engine, since the host may probe many times before it
	// commits.
	EXPECT_TRUE(calls().formats.empty());
}

// The host's size, clock, framing, version, key frame and quality values must be replaced by the
// device's own. 666666 is 0x0a2c2a and is read back as 2a 2c 0a 00; the size is 640 * 360 * 2 =
// 460800, or 0x070800, read back as 00 08 07 00.
TEST_F(Streaming, OnlyFormatFrameAndIntervalOfTheHostSurvive)
{
	uvc_streaming_control c{};
	c.bmHint = 0;
	c.bFormatIndex = 1;
	c.bFrameIndex = 1;
	c.dwFrameInterval = 666666;
	c.wKeyFrameRate = 7;
	c.wCompQuality = 9;
	c.dwMaxVideoFrameSize = 1;
	c.dwClockFrequency = 48000000;
	c.bmFramingInfo = 0;
	c.bMaxVersion = 5;
	ASSERT_TRUE(
		set(kStreamingIntf, 0, UVC_VS_PROBE_CONTROL, vp::encode_streaming_control(c)).ok());
	auto r = get(UVC_GET_CUR, kStreamingIntf, 0, UVC_VS_PROBE_CONTROL, 34);
	ASSERT_TRUE(r.ok());
	// bmHint 1, format 1, frame 1, 666666, zeros, size, payload, clock 0, framing 3,
	// versions 1/0/1; every multi-byte field little-endian.
	std::vector<uint8_t> want = {
		0x01, 0x00, 0x01, 0x01, 0x2a, 0x2c, 0x0a, 0x00, 0,    0, 0, 0, 0, 0, 0, 0, 0,
		0,    0x00, 0x08, 0x07, 0x00, 0x00, 0x0c, 0x00, 0x00, 0, 0, 0, 0, 3, 1, 0, 1};
	EXPECT_EQ(r.data, want);
}

TEST_F(Streaming, AFreshDeviceAnswersTheDefaultRecordAndTheFixedRequests)
{
	auto cur = get(UVC_GET_CUR, kStreamingIntf, 0, UVC_VS_PROBE_CONTROL, 34);
	auto def = get(UVC_GET_DEF, kStreamingIntf, 0, UVC_VS_PROBE_CONTROL, 34);
	// The minimum is read from the commit control and the default from the probe control, so
	// equality also shows that the two selectors share one record here.
	auto min = get(UVC_GET_MIN, kStreamingIntf, 0, UVC_VS_COMMIT_CONTROL, 34);
	ASSERT_TRUE(cur.ok());
	EXPECT_EQ(cur.data, def.data);
	EXPECT_EQ(cur.data, min.data);
	uvc_streaming_control d = vp::decode_streaming_control(def.data);
	EXPECT_EQ(d.bFormatIndex, 1);
	EXPECT_EQ(d.bFrameIndex, 1);
	EXPECT_EQ(uint32_t(d.dwFrameInterval), 333333u);
	EXPECT_EQ(vp::decode_streaming_control(
			  get(UVC_GET_CUR, kStreamingIntf, 0, UVC_VS_COMMIT_CONTROL, 34).data)
			  .dwFrameInterval,
		  333333u);

	// The maximum is the last interval of the last frame of the last format, here 1000000 of MJPEG
	// 1920x1080.
	uvc_streaming_control max = vp::decode_streaming_control(
		get(UVC_GET_MAX, kStreamingIntf, 0, UVC_VS_PROBE_CONTROL, 34).data);
	EXPECT_EQ(max.bFormatIndex, 2);
	EXPECT_EQ(max.bFrameIndex, 2);
	EXPECT_EQ(uint32_t(max.dwFrameInterval), 1000000u);

	// GET_LEN answers 34 as a little-endian 16-bit value, hence 0x22 0x00. GET_INFO sets bit 0 for
	// GET and bit 1 for SET, hence 3.
	struct Case {
		uint8_t request;
		uint16_t length;
		std::vector<uint8_t> want;
	} cases[] = {
		{UVC_GET_RES, 34, std::vector<uint8_t>(34, 0)},
		{UVC_GET_LEN, 2, {0x22, 0x00}},
		{UVC_GET_INFO, 1, {0x03}},
	};
	for (const Case &c : cases) {
		for (uint8_t cs : {UVC_VS_PROBE_CONTROL, UVC_VS_COMMIT_CONTROL}) {
			SCOPED_TRACE(testing::Message()
				     << "req " << int(c.request) << " cs " << int(cs));
			auto r = get(c.request, kStreamingIntf, 0, cs, c.length);
			ASSERT_TRUE(r.ok());
			EXPECT_EQ(r.data, c.want);
		}
	}
	// Codes the class does not define are stalled (USB 2.0 9.2.7), whatever wLength.
	for (uint8_t code : {0x00, 0x55, 0x88, 0x91})
		for (uint8_t cs : {UVC_VS_PROBE_CONTROL, UVC_VS_COMMIT_CONTROL})
			for (uint16_t len : {8, 34})
				EXPECT_TRUE(get(code, kStreamingIntf, 0, cs, len).stalled())
					<< int(code) << " cs " << int(cs) << " len " << len;
	// Valid request codes are also stalled when the selector is neither probe nor commit: 3 is the
	// still probe, which still gets its name in the log, and 0 is undefined.
	EXPECT_TRUE(get(UVC_GET_CUR, kStreamingIntf, 0, 3, 34).stalled());
	EXPECT_TRUE(get(UVC_GET_CUR, kStreamingIntf, 0, 0, 34).stalled());
	EXPECT_TRUE(
		log.contains(ANDROID_LOG_INFO, "streaming request (req:GET_LEN cs:VS_COMMIT)\n"));
	EXPECT_TRUE(
		log.contains(ANDROID_LOG_INFO, "streaming request (req:UNKNOWN cs:VS_PROBE)\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO,
				 "streaming request (req:GET_CUR cs:VS_STILL_PROBE)\n"));
}

// Intervals that give the interesting frame rates exactly.
class StreamingRates : public UvcDeviceTest
{
protected:
	// The first frame's list mixes intervals on both sides of a whole rate with ones beyond the 1
	// to 60 range. The second frame has only 333333, which tells the two apart in the recorded
	// rates.
	StreamingRates()
	    : UvcDeviceTest({{V4L2_PIX_FMT_YUYV,
			      {frame(640, 480), frame(320, 240)},
			      {{100000, 333333, 333334, 20000000}, {333333}}}})
	{
	}
};

// The rate is 10000000 / interval rounded down, then held between 1 and 60. So 333333 gives 30,
// 333334 gives 29, 100000 gives 100 and is cut to 60, and 20000000 gives 0 and is raised to 1.
TEST_F(StreamingRates, CommitSetsFormatAndRateButStartsNothingOnIsochronous)
{
	struct Case {
		uint32_t interval, fps;
	} cases[] = {{333333, 30}, {333334, 29}, {100000, 60}, {20000000, 1}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.interval);
		// The recorder accumulates, so it is emptied per case for the size checks below to count
		// this commit alone.
		calls() = StreamCalls{};
		ASSERT_TRUE(commit(1, 1, c.interval).ok());
		ASSERT_EQ(calls().rates.size(), 1u);
		EXPECT_EQ(calls().rates[0], c.fps);
		ASSERT_EQ(calls().formats.size(), 1u);
		const v4l2_pix_format &f = calls().formats[0].fmt;
		EXPECT_EQ(f.width, 640u);
		EXPECT_EQ(f.height, 480u);
		EXPECT_EQ(f.pixelformat, V4L2_PIX_FMT_YUYV);
		EXPECT_EQ(f.field, V4L2_FIELD_NONE);
		EXPECT_EQ(f.sizeimage, 640u * 480 * 2);
		// The largest-frame record is all zero on isochronous; only the bulk path fills it.
		v4l2_pix_format zero{};
		EXPECT_EQ(std::memcmp(&calls().formats[0].max, &zero, sizeof(zero)), 0);
		EXPECT_TRUE(calls().enables.empty());
	}
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "setting commit control, length = 34\n"));
	uvc_streaming_control c = vp::decode_streaming_control(
		get(UVC_GET_CUR, kStreamingIntf, 0, UVC_VS_COMMIT_CONTROL, 34).data);
	EXPECT_EQ(uint32_t(c.dwFrameInterval), 20000000u);
}

// A host that selects the streaming setting after a probe but without a commit streams what
// the commit control holds (the default record), not a zeroed format; after a commit the
// start takes the committed format as it is.
TEST_F(StreamingRates, StreamOnWithoutACommitStreamsTheCommitControlsValue)
{
	// The probe asks for frame 2 (320x240), but the commit control still holds frame 1, so the two
	// candidates differ in width.
	probe(1, 2, 333333);
	// Selecting alternate setting 1 of the streaming interface is how an isochronous host asks for
	// data. The transfer is submitted without waiting, and the pump lets the device handle the
	// resulting event.
	auto alt = host->submit(vp::make_setup(0x01, USB_REQ_SET_INTERFACE, 1, kStreamingIntf, 0));
	pump();
	EXPECT_TRUE(log.contains(ANDROID_LOG_WARN,
				 "UVC stream on without a commit: streaming format 1 frame 1\n"));
	ASSERT_EQ(calls().formats.size(), 1u);
	EXPECT_EQ(calls().formats[0].fmt.width, 640u);
	EXPECT_EQ(calls().formats[0].fmt.pixelformat, V4L2_PIX_FMT_YUYV);
	EXPECT_EQ(calls().formats[0].fmt.sizeimage, 640u * 480 * 2);
	EXPECT_EQ(calls().rates, std::vector<uint32_t>{60}); // its first interval, 100000
	EXPECT_EQ(calls().enables, std::vector<int>{1});

	calls() = StreamCalls{};
	log.clear();
	ASSERT_TRUE(commit(1, 2, 333333).ok());
	uvc_event ev{};
	// The alternate setting is already 1, so the event is injected directly instead of being
	// caused by another host request.
	gadget->inject_event(UVC_EVENT_STREAMON, ev);
	pump();
	ASSERT_EQ(calls().formats.size(), 1u) << "the commit's only";
	EXPECT_EQ(calls().formats[0].fmt.width, 320u);
	EXPECT_EQ(calls().enables, std::vector<int>{1});
	EXPECT_EQ(log.count_containing("without a commit"), 0u);
}

// The edges of the clamp: 166666 still gives 60 and 166667 drops to 59, while 10000001 would round
// down to 0 and stays at 1. Interval 0 must give 60 without a division by zero.
TEST(StreamingFps, IntervalsBecomeWholeFramesPerSecondBetweenOneAndSixty)
{
	struct Case {
		uint32_t interval, fps;
	} cases[] = {{0, 60},	   {1, 60},	  {166666, 60},	 {166667, 59},	{333333, 30},
		     {333334, 29}, {10000000, 1}, {10000001, 1}, {20000000, 1}, {UINT32_MAX, 1}};
	for (const Case &c : cases)
		EXPECT_EQ(tavrix::uvc::interval_to_fps(c.interval), c.fps) << c.interval;
}

class BulkStreaming : public UvcDeviceTest
{
protected:
	// Frames 2 and 3 have the same area with width and height swapped, and the largest is neither
	// first nor last, so the search for it has to look through the whole list.
	BulkStreaming()
	    : UvcDeviceTest(
		      {{V4L2_PIX_FMT_NV12,
			{frame(640, 480), frame(1920, 1080), frame(1080, 1920), frame(320, 240)},
			{{333333}, {333333}, {333333}, {333333}}}},
		      true, 1024)
	{
	}
};

TEST_F(BulkStreaming, CommitStartsTheStreamWithBuffersForTheLargestFrame)
{
	uvc_streaming_control p = probe(1, 4, 0);
	// The bulk payload size is a fixed 204800 and does not follow the maxpacket of 1024 given to
	// the fixture.
	EXPECT_EQ(uint32_t(p.dwMaxPayloadTransferSize), 204800u);
	EXPECT_EQ(uint32_t(p.dwMaxVideoFrameSize), 320u * 240 * 3 / 2);

	ASSERT_TRUE(commit(1, 4, 333333).ok());
	ASSERT_EQ(calls().formats.size(), 1u);
	const auto &sf = calls().formats[0];
	EXPECT_EQ(sf.fmt.width, 320u);
	EXPECT_EQ(sf.fmt.pixelformat, V4L2_PIX_FMT_NV12);
	EXPECT_EQ(sf.fmt.sizeimage, 320u * 240 * 3 / 2);
	// Equal areas: the later frame wins.
	EXPECT_EQ(sf.max.width, 1080u);
	EXPECT_EQ(sf.max.height, 1920u);
	EXPECT_EQ(sf.max.sizeimage, 1920u * 1080 * 3 / 2);
	// Only the dimensions and the image size of the largest frame are passed; the pixel format
	// comes with the committed format.
	EXPECT_EQ(sf.max.pixelformat, 0u);
	EXPECT_EQ(calls().rates, std::vector<uint32_t>{30});
	EXPECT_EQ(calls().enables, std::vector<int>{1});

	// The link events change nothing on bulk: the commit is the start signal.
	uvc_event ev{};
	gadget->inject_event(UVC_EVENT_STREAMON, ev);
	gadget->inject_event(UVC_EVENT_STREAMOFF, ev);
	pump();
	EXPECT_EQ(calls().enables, std::vector<int>{1});
}

// The size depends on the fourcc: MJPEG and YUYV count two bytes per pixel, NV12 one and a half,
// H264 one, and an unhandled fourcc such as GREY gives 0.
TEST(StreamingFill, RecordsFollowTheFourccAndTheEndpoint)
{
	struct Case {
		uint32_t fcc, w, h, size;
	} cases[] = {
		{V4L2_PIX_FMT_MJPEG, 1280, 720, 1843200}, {V4L2_PIX_FMT_NV12, 1920, 1080, 3110400},
		{V4L2_PIX_FMT_H264, 1920, 1080, 2073600}, {V4L2_PIX_FMT_YUYV, 640, 360, 460800},
		{V4L2_PIX_FMT_GREY, 640, 480, 0},
	};
	for (const Case &c : cases) {
		for (bool bulk : {false, true}) {
			Config cfg({{c.fcc, {frame(c.w, c.h)}, {{333333}}}}, bulk, 3072);
			uvc_device dev{};
			dev.fc = &cfg.fc;
			uvc_streaming_control ctrl;
			// Filling the record with 0xff first shows that the zero fields are written by the
			// call and not left over from the caller.
			std::memset(&ctrl, 0xff, sizeof(ctrl));
			uvc_fill_streaming_control(&dev, &ctrl, 1, 1, 0);
			EXPECT_EQ(uint32_t(ctrl.dwMaxVideoFrameSize), c.size) << c.fcc;
			EXPECT_EQ(uint32_t(ctrl.dwMaxPayloadTransferSize), bulk ? 204800u : 3072u);
			EXPECT_EQ(uint16_t(ctrl.wKeyFrameRate), 0);
			EXPECT_EQ(uint32_t(ctrl.dwClockFrequency), 0u);
		}
	}
}

// With no list to match against, a nonzero request is kept as it is, and 0 falls back to 333333.
TEST(StreamingFill, AFrameWithoutIntervalsKeepsTheRequestedOne)
{
	Config cfg({{V4L2_PIX_FMT_YUYV, {frame(640, 480)}, {{}}}});
	uvc_device dev{};
	dev.fc = &cfg.fc;
	uvc_streaming_control ctrl;
	uvc_fill_streaming_control(&dev, &ctrl, 1, 1, 400000);
	EXPECT_EQ(uint32_t(ctrl.dwFrameInterval), 400000u);
	uvc_fill_streaming_control(&dev, &ctrl, 1, 1, 0);
	EXPECT_EQ(uint32_t(ctrl.dwFrameInterval), 333333u);
	EXPECT_EQ(ctrl.bFrameIndex, 1);
}

} // namespace
} // namespace uvc_test
