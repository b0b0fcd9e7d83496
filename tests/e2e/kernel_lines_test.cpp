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
