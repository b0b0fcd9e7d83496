// SPDX-License-Identifier: MIT
// The library on the gadget node of each kernel line: what it must do differently, and
// what must not differ for the host.
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "rig.h"

using namespace rig;

namespace
{

v4l2_fract node_interval(Rig &r)
{
	return r.gadget().frame_interval();
}

// The commit's data stage reaches the library after the host has seen it succeed.
bool node_interval_becomes(Rig &r, uint32_t interval)
{
	return wait_until([&] {
		v4l2_fract f = node_interval(r);
		return f.numerator == interval && f.denominator == 10000000u;
	});
}

// Linux 7 paces the isochronous stream by the node's frame interval (1/15 s unless told):
// the library gives it the committed interval at the commit and again at the start, which
// may follow another application's (or an earlier cycle's) setting.
TEST(KernelLines, TheNodeGetsTheCommittedIntervalAtCommitAndStart)
{
	Options o;
	o.formats = {{vp::Fmt::YUYV, {{640, 480}}, {333333, 666666}}};
	o.kernel = vp::KernelLine::V7;
	Rig r(o);
	EXPECT_EQ(node_interval(r).denominator, 15u) << "the node's default";
	r.start();
	ASSERT_TRUE(r.commit(1, 1, 333333));
	EXPECT_TRUE(node_interval_becomes(r, 333333));
	ASSERT_TRUE(r.commit(1, 1, 666666));
	EXPECT_TRUE(node_interval_becomes(r, 666666)) << "every commit";

	// Someone resets the node between the commit and the start.
	const int fd = tavrix::sys::open(r.node_path().c_str(), O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	v4l2_streamparm parm{};
	parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	parm.parm.output.timeperframe = {1, 15};
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_S_PARM, &parm), 0);
	tavrix::sys::close(fd);

	r.select_streaming_async();
	r.start_feeding(640 * 480 * 3 / 2);
	EXPECT_GE(r.read_frames(2).size(), 2u);
	EXPECT_TRUE(r.join_streaming().ok());
	EXPECT_EQ(node_interval(r).numerator, 666666u) << "the start sets it again";
	EXPECT_EQ(node_interval(r).denominator, 10000000u);
	EXPECT_EQ(r.log().count("gadget node takes no frame interval\n"), 0u);
}

// Nodes before Linux 7 have no frame interval: the refusal is no error, nor a warning.
TEST(KernelLines, ANodeWithoutFrameIntervalIsToldNothingAboveDebug)
{
	for (vp::KernelLine line :
	     {vp::KernelLine::V5_10, vp::KernelLine::V6_1, vp::KernelLine::V6_12}) {
		SCOPED_TRACE(vp::to_string(line));
		Options o;
		o.kernel = line;
		Rig r(o);
		r.start();
		ASSERT_TRUE(r.commit(1, 1, 333333));
		r.select_streaming_async();
		r.start_feeding(640 * 480 * 3 / 2);
		EXPECT_GE(r.read_frames(2).size(), 2u);
		EXPECT_TRUE(r.join_streaming().ok());
		r.stop_feeding();
		EXPECT_GE(r.log().count("gadget node takes no frame interval\n"), 2u);
		for (int prio : {ANDROID_LOG_WARN, ANDROID_LOG_ERROR})
			for (const std::string &line_text : r.log().texts(prio))
				EXPECT_EQ(line_text.find("interval"), std::string::npos)
					<< line_text;
	}
}

} // namespace

namespace
{

struct FailedStart {
	const char *name;
	vp::KernelLine kernel;
	uint8_t format;	   // committed: 1 YUYV, 2 NV12
	int reqbufs_errno; // injected into the node's first VIDIOC_REQBUFS, or 0
	const char *cause; // the line that names the failure
};

// A start that fails before the node's stream-on stalls the host's SET_INTERFACE at once
// (instead of leaving it to time out) and leaves nothing behind that keeps later streams
// waiting (the kernel's delayed-status count): the function reconnects, and the host's next
// enumeration streams.
TEST(KernelLines, AFailedStartStallsTheHostAndTheNextStreamWorks)
{
	const FailedStart cases[] = {
		{"nv12 on 5.10", vp::KernelLine::V5_10, 2, 0,
		 "the gadget node refuses NV12 640x480: commit not applied\n"},
		{"buffers refused", vp::KernelLine::V6_1, 1, ENOMEM,
		 "Failed to allocate sink buffers: Cannot allocate memory (12)\n"},
		{"buffers refused on 6.12", vp::KernelLine::V6_12, 1, EIO,
		 "Failed to allocate sink buffers: Input/output error (5)\n"},
	};
	for (const FailedStart &c : cases) {
		SCOPED_TRACE(c.name);
		Options o;
		o.formats = {{vp::Fmt::YUYV, {{640, 480}}}, {vp::Fmt::NV12, {{640, 480}}}};
		o.kernel = c.kernel;
		Rig r(o);
		if (c.reqbufs_errno)
			r.platform().fail(vp::Op::Ioctl, c.reqbufs_errno, 1, VIDIOC_REQBUFS);
		r.start();
		ASSERT_TRUE(r.commit(c.format, 1));
		const auto before = std::chrono::steady_clock::now();
		EXPECT_TRUE(r.host().select_streaming(true).stalled());
		EXPECT_LT(std::chrono::steady_clock::now() - before, r.host().timeout())
			<< "answered, not timed out";
		const std::string refused = "UVC stream start failed: the host's SET_INTERFACE "
					    "was stalled and the function reconnected\n";
		ASSERT_TRUE(wait_until([&] { return r.log().count(refused) == 1; }));
		if (!c.reqbufs_errno) {
			EXPECT_EQ(r.log().count_containing("buffer"), 0u)
				<< "no buffer set-up for a format the node refused";
		}
		EXPECT_EQ(r.log().count(c.cause), 1u);
		EXPECT_EQ(r.gadget().buffer_count(), 0u);

		// The same connection of the library, a new enumeration of the host.
		ASSERT_TRUE(r.host().connect());
		ASSERT_TRUE(r.commit(1, 1));
		r.select_streaming_async();
		r.start_feeding(640 * 480 * 3 / 2);
		EXPECT_GE(r.read_frames(3).size(), 3u);
		EXPECT_TRUE(r.join_streaming().ok());
		r.stop_feeding();
		EXPECT_EQ(r.state(), TAVRIX_STATE_RUNNING) << "the cycle went on";
	}
}

} // namespace

namespace
{

// The host stops and starts again on every line: from 6.12 on its SET_INTERFACE(0) is
// answered only by the library's VIDIOC_STREAMOFF; on 7.x every stream is paced by the
// interval the library gave the node.
TEST(KernelLines, TheHostStopsAndStreamsAgainOnEveryLine)
{
	for (vp::KernelLine line : {vp::KernelLine::V5_10, vp::KernelLine::V6_1,
				    vp::KernelLine::V6_12, vp::KernelLine::V7}) {
		SCOPED_TRACE(vp::to_string(line));
		Options o;
		o.kernel = line;
		Rig r(o);
		r.start();
		r.start_feeding(640 * 480 * 3 / 2);
		for (int round = 0; round < 2; round++) {
			SCOPED_TRACE(round);
			ASSERT_TRUE(r.commit(1, 1));
			r.select_streaming_async();
			const size_t before = r.host().frame_count();
			r.host().start_reading();
			EXPECT_TRUE(r.host().wait_frames(before + 3, 5000ms));
			r.host().stop_reading();
			EXPECT_TRUE(r.join_streaming().ok());
			EXPECT_TRUE(r.host().select_streaming(false).ok())
				<< "answered, not timed out";
		}
		r.stop_feeding();
		EXPECT_TRUE(wait_until([&] { return r.gadget().buffer_count() == 0; }))
			<< "the library's stop freed the node's buffers";
	}
}

} // namespace
