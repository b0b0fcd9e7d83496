// SPDX-License-Identifier: MIT
// A camera as the frame source: straight to the host, through an application pre-source,
// and through the 2D conversion hooks.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "rig.h"

using namespace rig;

namespace
{

std::shared_ptr<vp::CameraDevice> camera(int grant_delta = 0)
{
	auto cam = vp::CameraDevice::create();
	vp::NodeKnobs k = cam->knobs();
	k.grant_delta = grant_delta;
	cam->set_knobs(k);
	return cam;
}

// The camera's pattern frame that `bytes` is, or -1.
int64_t camera_frame(const std::vector<uint8_t> &bytes, uint64_t up_to)
{
	v4l2_pix_format fmt{};
	fmt.width = 640;
	fmt.height = 480;
	fmt.pixelformat = V4L2_PIX_FMT_YUYV;
	fmt.sizeimage = 614400;
	fmt.bytesperline = 1280;
	std::vector<uint8_t> want(614400);
	for (uint64_t n = 0; n <= up_to; n++) {
		vp::CameraDevice::fill_pattern(fmt, n, want.data(), want.size());
		if (want == bytes)
			return static_cast<int64_t>(n);
	}
	return -1;
}

// The host commits the first format and frame and streams: `frames` more frames of the
// camera, capturing at 30 fps, reach it.
void stream_from_camera(Rig &r, vp::CameraDevice &cam, size_t frames)
{
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	ASSERT_TRUE(wait_until([&] { return r.gadget().buffer_count() > 0; }));
	const size_t before = r.host().frame_count();
	cam.start_capturing(30);
	r.read_frames(before + frames);
	EXPECT_TRUE(r.join_streaming().ok());
	cam.stop_capturing();
}

} // namespace

TEST(CaptureStream, CameraFramesReachTheHostUncopied)
{
	for (int delta : {0, -2}) {
		SCOPED_TRACE(delta);
		Options o;
		o.args = TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_SOURCE_YUYV;
		o.camera = camera(delta); // -2: the camera grants two buffers only
		Rig r(o);
		r.start();
		ASSERT_TRUE(r.commit(1, 1));
		r.select_streaming_async();
		ASSERT_TRUE(wait_until([&] { return r.gadget().buffer_count() > 0; }));
		o.camera->start_capturing(30);
		auto frames = r.read_frames(6);
		EXPECT_TRUE(r.join_streaming().ok());
		o.camera->stop_capturing();
		EXPECT_EQ(delta ? 2u : 4u, r.gadget().buffer_count());
		std::set<uint64_t> memories;
		for (const auto &f : frames) {
			ASSERT_EQ(614400u, f.bytesused);
			EXPECT_GE(camera_frame(f.bytes, o.camera->frames()), 0);
			memories.insert(f.memory_id);
		}
		// The sink sends the camera's buffers: as many distinct memories as slots.
		EXPECT_LE(memories.size(), delta ? 2u : 4u);
	}
}

// A camera that delivers frames it flagged corrupt, or empty ones: none reaches the host,
// each buffer goes back to the camera (its four buffers keep cycling: a lost one would stop
// the camera at the fifth bad frame), one line says so, and the good frames come through.
TEST(CaptureStream, CorruptAndEmptyCameraFramesNeverReachTheHost)
{
	struct Case {
		const char *name;
		bool error;
		const char *line;
	};
	const Case cases[] = {
		{"flagged corrupt", true, " dropped: the camera flagged it corrupt\n"},
		{"empty", false, " dropped: the camera delivered it empty\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Options o;
		o.args = TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_SOURCE_YUYV;
		o.camera = camera();
		Rig r(o);
		r.start();
		ASSERT_TRUE(r.commit(1, 1));
		r.select_streaming_async();
		ASSERT_TRUE(wait_until([&] { return r.gadget().buffer_count() > 0; }));
		vp::CameraDevice &cam = *o.camera;
		constexpr int kBad = 8;
		for (int i = 0; i < kBad; i++) {
			if (c.error)
				ASSERT_TRUE(wait_until([&] { return cam.capture(true); })) << i;
			else
				ASSERT_TRUE(wait_until([&] {
					return cam.queue().fill_next(nullptr, false);
				})) << i;
		}
		const uint64_t first_good = cam.frames();
		cam.start_capturing(30);
		auto frames = r.read_frames(4);
		EXPECT_TRUE(r.join_streaming().ok());
		cam.stop_capturing();
		ASSERT_GE(frames.size(), 4u);
		for (const auto &f : frames) {
			ASSERT_EQ(614400u, f.bytesused);
			EXPECT_GE(camera_frame(f.bytes, cam.frames()),
				  static_cast<int64_t>(first_good));
		}
		EXPECT_EQ(1u, r.log().count_containing(c.line));
	}
}

TEST(CaptureStream, PreSourceGetsEveryCameraSlotAndFeedsTheHost)
{
	Options o;
	o.args = TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_PRE_SOURCE | TAVRIX_ARG_SOURCE_YUYV;
	o.camera = camera();
	Rig r(o);
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	ASSERT_TRUE(wait_until([&] { return r.gadget().buffer_count() > 0; }));
	r.start_feeding(614400);
	o.camera->start_capturing(30);
	auto frames = r.read_frames(6);
	EXPECT_TRUE(r.join_streaming().ok());
	o.camera->stop_capturing();
	for (const auto &f : frames) {
		// What the application wrote, in the pre-source's memory the sink shares.
		const uint32_t k = frame_number(f.bytes, false);
		std::vector<uint8_t> want(614400);
		fill_frame(want.data(), want.size(), k);
		ASSERT_EQ(want, f.bytes) << k;
		EXPECT_EQ(r.memory_of_frame(k), f.memory_id) << k;
	}
}

namespace
{

std::mutex g_hook_mutex;
std::vector<std::string> g_hooks;

void hook_note(const std::string &s)
{
	std::lock_guard<std::mutex> g(g_hook_mutex);
	g_hooks.push_back(s);
}

int h_init(uvc_source *, void *arg)
{
	auto *b = static_cast<video_buffer *>(arg);
	hook_note("init " + std::to_string(b->index) + (b->backing ? " dest" : ""));
	return 0;
}
int h_deinit(uvc_source *, void *arg)
{
	auto *b = static_cast<video_buffer *>(arg);
	// The destination carries the index of the last frame converted into it.
	hook_note(b->backing ? "deinit dest" : "deinit " + std::to_string(b->index));
	return 0;
}
// Writes a marker frame of the source's index into the destination.
int h_process(uvc_source *, void *arg)
{
	auto **pair = static_cast<video_buffer **>(arg);
	auto *d = static_cast<uint8_t *>(pair[1]->mem);
	memset(d, 0x40 + static_cast<int>(pair[0]->index), 614400);
	pair[1]->bytesused = 614400;
	hook_note("process");
	return 0;
}

} // namespace

TEST(CaptureStream, TwoDimensionalHooksInOrderAndTheirOutputReachesTheHost)
{
	g_hooks.clear();
	Options o;
	o.args = TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_SOURCE_YUYV | TAVRIX_ARG_FORCE_TORV;
	o.camera = camera();
	Rig r(o);
	uvc_source_func_register(r.src(), UVC_SOURCE_FUNC_TORV_BUFFER_INIT, h_init);
	uvc_source_func_register(r.src(), UVC_SOURCE_FUNC_TORV_BUFFER_DEINIT, h_deinit);
	uvc_source_func_register(r.src(), UVC_SOURCE_FUNC_TORV_PROCESS, h_process);
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	ASSERT_TRUE(wait_until([&] { return r.gadget().buffer_count() > 0; }));
	o.camera->start_capturing(30);
	auto frames = r.read_frames(5);
	EXPECT_TRUE(r.join_streaming().ok());
	o.camera->stop_capturing();
	for (const auto &f : frames) {
		ASSERT_EQ(614400u, f.bytesused);
		// The hook's output, copied into the sink's buffer of the frame's index.
		EXPECT_EQ(0x40 + f.index, f.bytes[0]);
		EXPECT_EQ(0x40 + f.index, f.bytes[614399]);
	}
	ASSERT_TRUE(r.host().select_streaming(false).ok());
	ASSERT_TRUE(wait_until([&] { return r.gadget().buffer_count() == 0; }));
	std::lock_guard<std::mutex> g(g_hook_mutex);
	ASSERT_GE(g_hooks.size(), 15u);
	const std::vector<std::string> start = {"init 0", "init 1", "init 2", "init 3",
						"init 0 dest"};
	EXPECT_EQ(start, std::vector<std::string>(g_hooks.begin(), g_hooks.begin() + 5));
	const std::vector<std::string> stop = {"deinit 0", "deinit 1", "deinit 2", "deinit 3",
					       "deinit dest"};
	EXPECT_EQ(stop, std::vector<std::string>(g_hooks.end() - 5, g_hooks.end()));
	for (size_t i = 5; i + 5 < g_hooks.size(); i++)
		EXPECT_EQ("process", g_hooks[i]);
}

// A camera whose dequeue keeps failing (a sensor whose driver flags its queue broken: EIO;
// a camera unplugged: ENODEV) ends the stream as a stall does, with one line that names the
// node and the error, instead of the worker spinning on the node. The next cycle opens the
// camera again: a camera that works again streams; one that is gone is said so once per
// retry, a second apart, until it is back.
TEST(CaptureStream, CameraThatDiesEndsTheStreamAndTheCycleRecovers)
{
	struct Case {
		const char *name;
		bool unplug;
		const char *line;
	};
	const Case cases[] = {
		{"failing sensor", false,
		 "/dev/video7: the camera stopped delivering frames: Input/output error (5), the "
		 "stream ends\n"},
		{"unplugged", true,
		 "/dev/video7: the camera stopped delivering frames: No such device (19), the "
		 "stream ends\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		tavrix_fixed_function(1);
		Options o;
		o.args = TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_SOURCE_YUYV;
		o.camera = camera();
		Rig r(o);
		r.start();
		ASSERT_NO_FATAL_FAILURE(stream_from_camera(r, *o.camera, 3));
		if (c.unplug)
			o.camera->unplug();
		else
			o.camera->queue().set_error(true);
		ASSERT_TRUE(wait_until([&] { return r.log().count(c.line) == 1; }));
		ASSERT_TRUE(
			wait_until([&] { return r.log().count("tavrix main loop exit\n") == 1; }));
		// Each failure came back at once from select(): a few dequeues, then the end.
		EXPECT_LE(r.log().count_containing("/dev/video7: unable to dequeue"), 4u);
		EXPECT_FALSE(r.log().contains(ANDROID_LOG_ERROR, "unable to dequeue"));
		std::shared_ptr<vp::CameraDevice> cam = o.camera;
		if (c.unplug) {
			// Gone: each retry fails its set-up once, and the retries are a second
			// apart.
			ASSERT_TRUE(wait_until([&] {
				return r.log().count("uvc video source device open failed\n") >= 2;
			}));
			EXPECT_LE(r.log().count("uvc video source device open failed\n"), 3u);
			cam = camera();
			r.platform().add_device(kCameraPath, cam);
		}
		// Back (or working again): the next cycle serves a host that streams again.
		ASSERT_TRUE(
			wait_until([&] { return r.cycles() >= 2 && r.gadget().pullup(); }, 5000ms));
		ASSERT_TRUE(r.host().connect());
		ASSERT_NO_FATAL_FAILURE(stream_from_camera(r, *cam, 3));
		EXPECT_EQ(1u, r.log().count(c.line));
		tavrix_fixed_function(0);
		EXPECT_EQ(0, tavrix_wait_complete(r.src(), 1));
		EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0));
		r.running_ = false;
	}
}

// The camera has no frame before the host's SET_INTERFACE(streaming, 1) times out, and the
// host goes on with its next request. That request ends the wait: the stream stops without
// its node ever streaming on (a late frame must not complete a transfer that came since),
// and the device leaves the host and comes back, as for any failed start. The host then
// streams from it.
TEST(CaptureStream, HostThatGaveUpWaitingIsNeverStreamedOn)
{
	Options o;
	o.args = TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_SOURCE_YUYV;
	o.camera = camera();
	Rig r(o);
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.host().set_timeout(300ms);
	EXPECT_FALSE(r.host().select_streaming(true).ok());
	r.host().probe_get(); // the host's next request
	ASSERT_TRUE(wait_until([&] {
		return r.log().count("uvc host gave up waiting for the first frame: stream "
				     "stopped\n") == 1;
	}));
	o.camera->capture(); // late: the camera was stopped with the stream
	EXPECT_EQ(0u, r.log().count("Device /dev/video0 stream on. \n"));
	ASSERT_TRUE(
		wait_until([&] { return r.gadget().pullup_drops() == 1 && r.gadget().pullup(); }));
	r.host().set_timeout(3000ms);
	ASSERT_TRUE(r.host().connect());
	ASSERT_NO_FATAL_FAILURE(stream_from_camera(r, *o.camera, 3));
	EXPECT_EQ(0u, r.log().count("tavrix main loop exit\n"));
}
