// SPDX-License-Identifier: MIT
// The library's webcam seen by Linux's own USB host stack: the gadget on the virtual
// platform, exported over USB/IP on 127.0.0.1 inside the VM, attached with the usbip tool to
// vhci_hcd, driven by uvcvideo and by real V4L2 applications (v4l2-ctl, v4l2-compliance).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <linux/videodev2.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <turbojpeg.h>
#include <set>
#include <unistd.h>

#include "h264.h"
#include "h264_capture.h"
#include "jpeg.h"
#include "lane.h"
#include "log_capture.h"
#include "tavrix.h"
#include "wait.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/usbip.h"

namespace
{

using namespace std::chrono_literals;

constexpr uint32_t kW = 640, kH = 480;
// YUYV takes two bytes a pixel: 640 * 480 * 2 = 614400.
constexpr uint32_t kYuyvBytes = kW * kH * 2;
constexpr uint16_t kPort = 3240;

using lane::fill_pattern;
using lane::matches_pattern;
using lane::pattern_number;
using lane::run;
using lane::uvcvideo_node;

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
	return tavrix_test::wait_until(pred, timeout);
}

// ---- the application: controls, an MJPEG and an H.264 encoder ------------------------

struct AppState {
	std::mutex mutex;
	std::vector<uint16_t> brightness_sets;
	uint64_t encoded = 0;
	uint32_t width = 0, height = 0;
	uint32_t fourcc = 0;
	tjhandle jpeg = nullptr;
	std::vector<uint8_t> planes;
	demo::H264Encoder h264;
} app;

void pu_callback(uvc_source *, uvc_control_request *req, void *block)
{
	auto *pu = static_cast<uvc_pu_controls *>(block);
	std::lock_guard<std::mutex> g(app.mutex);
	// Direction 0 fills in what the host may ask for; direction 1 delivers a value the host has
	// written.
	if (req->direction == 0) {
		pu->brightness.min = 0;
		pu->brightness.max = 255;
		pu->brightness.def = 128;
		pu->brightness.res = 1;
		// The default is put in place only until the first write. After that cur is left alone, so
		// that a read by the host returns what it set and not 128.
		if (app.brightness_sets.empty())
			pu->brightness.cur = 128;
	} else if (req->direction == 1 && req->selector == 0x02) {
		app.brightness_sets.push_back(pu->brightness.cur);
	}
}

void ct_callback(uvc_source *, uvc_control_request *req, void *block)
{
	auto *ct = static_cast<uvc_ct_controls *>(block);
	// Only a block whose res is still 0 is filled, so a mode set later is not overwritten. 0x09 is
	// 1 | 8, one bit for each mode offered.
	if (req->direction == 0 && ct->ae_mode.res == 0) {
		// auto-exposure modes offered: manual (1) and aperture priority (8)
		ct->ae_mode = {8, 0, 0, 8, 0x09};
	}
}

int encoder_init(uvc_source *src, v4l2_pix_format *fmt)
{
	std::lock_guard<std::mutex> g(app.mutex);
	app.width = fmt->width;
	app.height = fmt->height;
	app.fourcc = fmt->pixelformat;
	if (fmt->pixelformat == V4L2_PIX_FMT_H264) {
		std::string error;
		if (!app.h264.init(demo::Layout::Yuyv, fmt->width, fmt->height,
				   uvc_get_frame_rate(src), &error)) {
			fprintf(stderr, "H.264 encoder: %s\n", error.c_str());
			return -EINVAL;
		}
		return 0;
	}
	if (fmt->pixelformat != V4L2_PIX_FMT_MJPEG)
		return -EINVAL;
	app.jpeg = tjInitCompress();
	return app.jpeg ? 0 : -ENOMEM;
}

int encoder_deinit(uvc_source *)
{
	std::lock_guard<std::mutex> g(app.mutex);
	if (app.jpeg)
		tjDestroy(app.jpeg);
	app.jpeg = nullptr;
	app.h264.deinit();
	return 0;
}

// YUYV in, baseline 4:2:2 JPEG or an H.264 access unit out.
int encoder_process(uvc_source *, video_buffer *in, video_buffer *out)
{
	std::lock_guard<std::mutex> g(app.mutex);
	const uint32_t w = app.width, h = app.height;
	if (!in || !out || !in->mem || !out->mem || in->size < w * h * 2)
		return -EINVAL;
	if (app.fourcc == V4L2_PIX_FMT_H264) {
		std::string error;
		const size_t n =
			app.h264.encode(static_cast<const uint8_t *>(in->mem), w * h * 2,
					static_cast<uint8_t *>(out->mem), out->size, &error);
		if (!n)
			return -ENOSPC;
		out->bytesused = static_cast<uint32_t>(n);
		app.encoded++;
		return 0;
	}
	if (!app.jpeg)
		return -EINVAL;
	unsigned long size = out->size;
	if (!lane::yuyv_to_jpeg(app.jpeg, static_cast<const uint8_t *>(in->mem), w, h,
				static_cast<uint8_t *>(out->mem), &size, app.planes))
		return -ENOSPC;
	out->bytesused = static_cast<uint32_t>(size);
	app.encoded++;
	return 0;
}

uvc_encoder_funcs encoder = {encoder_init, encoder_deinit, encoder_process};

// ---- the device side, shared by every test --------------------------------------------

struct Gadget {
	// Members are destroyed in reverse order, so the log, declared first, outlives the platform,
	// the gadget and the server.
	tavrix_test::LogCapture log;
	vp::ScopedPlatform vp;
	vp::GadgetTree tree;
	vp::UvcFunctionInfo fn;
	std::shared_ptr<vp::UvcGadget> gadget;
	std::unique_ptr<vp::usbip::Server> server;
	uvc_source *src = nullptr;
	// True while the library's worker still has to be waited for. The detach test clears it after
	// doing that wait itself.
	bool running = false;
	std::atomic<bool> feeding{false};
	std::atomic<uint32_t> submitted{0};
	std::thread feeder;
	std::string node;

	~Gadget()
	{
		// The feeder goes first because it uses src and the platform's buffers; it has to be
		// joined before either is taken down. The server follows, and the source is destroyed
		// last, once the worker has been waited for.
		feeding = false;
		if (feeder.joinable())
			feeder.join();
		server.reset();
		if (running) {
			tavrix_wait_complete(src, 1);
			tavrix_wait_complete(src, 0);
		}
		if (src) {
			uvc_source_func_unregister(src);
			uvc_source_destroy(src);
		}
	}
};

// One gadget serves the whole suite, so state such as the selected format and the node carries
// over from test to test.
Gadget *g = nullptr;

class UsbipLane : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		g = new Gadget;
		g->tree.function("uvc.0")
			.format(vp::Fmt::YUYV, {{640, 480, {333333, 666666}}, {320, 240, {333333}}})
			.format(vp::Fmt::NV12, {{640, 480, {333333}}})
			.format(vp::Fmt::MJPG, {{640, 480, {333333}}, {1280, 720, {333333}}})
			.format(vp::Fmt::H264, {{640, 480, {333333}}, {1280, 720, {333333}}})
			.maxpacket(3072)
			.node(40); // far from the VM's own /dev/video nodes
		g->tree.build();
		std::string error;
		ASSERT_TRUE(vp::read_uvc_function(g->tree.function_dir("uvc.0"), &g->fn, &error))
			<< error;
		g->gadget = std::make_shared<vp::UvcGadget>(vp::gadget_config(g->fn));
		g->vp->add_device(g->tree.video_path("uvc.0"), g->gadget);
		g->vp->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
		g->vp->add_device(vp::kDmaHeapPath, std::make_shared<vp::DmaHeap>());
		g->src = uvc_source_create(TAVRIX_ARG_SOURCE_YUYV | TAVRIX_ARG_ENCODER, nullptr);
		ASSERT_NE(g->src, nullptr);
		uvc_set_encoder_funcs(g->src, &encoder);
		ASSERT_EQ(tavrix_create(g->src), 0);
		g->running = true;
		ASSERT_EQ(uvc_control_func_register(g->src, UVC_ENTITY_PU, pu_callback), 0);
		ASSERT_EQ(uvc_control_func_register(g->src, UVC_ENTITY_CT, ct_callback), 0);
		g->feeding = true;
		g->feeder = std::thread([] {
			uint32_t k = 1;
			while (g->feeding) {
				const v4l2_pix_format *f = uvc_get_format(g->src);
				video_buffer *b = nullptr;
				if (uvc_get_stream_on(g->src) && f && f->width)
					uvc_buffer_export(g->src, f->width * f->height * 2,
							  O_NONBLOCK, &b);
				if (!b) {
					std::this_thread::sleep_for(2ms);
					continue;
				}
				fill_pattern(static_cast<uint8_t *>(b->mem), b->size, k++);
				if (uvc_buffer_submit(g->src, b) == 0)
					g->submitted = k - 1;
			}
		});

		vp::usbip::Server::Options o;
		o.port = kPort;
		g->server = std::make_unique<vp::usbip::Server>(g->gadget, g->fn, o);
		ASSERT_EQ(g->server->start(), 0);

		run("ip link set lo up || ifconfig lo 127.0.0.1 up");
		// usbip records the attached port below /var/run
		mkdir("/var", 0755);
		mkdir("/var/run", 0755);
		mkdir("/var/run/vhci_hcd", 0755);
		int status = -1;
		std::string out = run("usbip --tcp-port " + std::to_string(kPort) +
					      " attach -r 127.0.0.1 -b 1-1",
				      &status);
		fprintf(stderr, "usbip attach: status %d: %s\n", status, out.c_str());
		ASSERT_EQ(status, 0) << out;
		ASSERT_TRUE(g->server->wait_attached(true, 10000ms));
		ASSERT_TRUE(wait_until([] { return !uvcvideo_node().empty(); }, 60000ms))
			<< run("dmesg | tail -n 30");
		g->node = uvcvideo_node();
		fprintf(stderr, "uvcvideo node: %s\n", g->node.c_str());
	}

	static void TearDownTestSuite()
	{
		// Prints only the last 6000 characters of the library's log, and only when a test has
		// failed.
		if (::testing::UnitTest::GetInstance()->failed_test_count())
			fprintf(stderr, "--- library log (tail):\n%s\n",
				g->log.dump()
					.substr(g->log.dump().size() > 6000
							? g->log.dump().size() - 6000
							: 0)
					.c_str());
		delete g;
		g = nullptr;
	}

	void SetUp() override
	{
		// Assertions in the suite's set-up return early and can leave g without a node; each test
		// stops here in that case.
		ASSERT_NE(g, nullptr);
		ASSERT_FALSE(g->node.empty());
	}
};

TEST_F(UsbipLane, FormatListMatchesTheTree)
{
	int status = -1;
	std::string out = run("v4l2-ctl -d " + g->node + " --list-formats-ext", &status);
	fprintf(stderr, "%s\n", out.c_str());
	ASSERT_EQ(status, 0);
	// Every format of the tree, in its order, with its sizes and rates.
	size_t yuyv = out.find("'YUYV'"), nv12 = out.find("'NV12'"), mjpg = out.find("'MJPG'"),
	       h264 = out.find("'H264'");
	ASSERT_NE(yuyv, std::string::npos);
	ASSERT_NE(nv12, std::string::npos);
	ASSERT_NE(mjpg, std::string::npos);
	ASSERT_NE(h264, std::string::npos);
	EXPECT_LT(yuyv, nv12);
	EXPECT_LT(nv12, mjpg);
	EXPECT_LT(mjpg, h264);
	// Cuts the listing from one format to the next, so that a size listed under another format
	// cannot satisfy these checks.
	const std::string yuyv_part = out.substr(yuyv, nv12 - yuyv);
	EXPECT_NE(yuyv_part.find("Size: Discrete 640x480"), std::string::npos);
	EXPECT_NE(yuyv_part.find("Size: Discrete 320x240"), std::string::npos);
	EXPECT_NE(yuyv_part.find("(30.000 fps)"), std::string::npos);
	EXPECT_NE(yuyv_part.find("(15.000 fps)"), std::string::npos);
	const std::string mjpg_part = out.substr(mjpg, h264 - mjpg);
	EXPECT_NE(mjpg_part.find("Size: Discrete 1280x720"), std::string::npos);
	EXPECT_NE(out.substr(h264).find("Size: Discrete 1280x720"), std::string::npos);
}

TEST_F(UsbipLane, YuyvFramesMatchTheSourcePattern)
{
	const int n = 20;
	const std::string file = "/tmp/yuyv.raw";
	int status = -1;
	std::string out = run("v4l2-ctl -d " + g->node +
				      " --set-fmt-video=width=640,height=480,pixelformat=YUYV"
				      " --set-parm=30 --stream-mmap --stream-count=" +
				      std::to_string(n) + " --stream-to=" + file,
			      &status);
	ASSERT_EQ(status, 0) << out;
	std::string data = lane::read_file(file);
	// Twenty frames of 614400 bytes make 12288000; an exact size shows that no frame was cut
	// short, which the fixed offsets below depend on.
	ASSERT_EQ(data.size(), size_t(n) * kYuyvBytes) << out;
	// Every frame is a whole source frame and none comes twice. The order is the host
	// driver's: uvcvideo copies payloads on an unbound workqueue and, on a slow VM, has been
	// seen to complete the first frame after the next three.
	std::set<uint32_t> seen;
	for (int i = 0; i < n; i++) {
		const auto *f = reinterpret_cast<const uint8_t *>(data.data()) + i * kYuyvBytes;
		const uint32_t k = pattern_number(f);
		// insert() reports false for a number already in the set, which is how a repeated frame is
		// found whatever the order.
		EXPECT_TRUE(seen.insert(k).second) << "frame " << i << " repeats source " << k;
		EXPECT_TRUE(matches_pattern(f, kYuyvBytes))
			<< "frame " << i << " (source " << k << ") differs from its pattern";
	}
	unlink(file.c_str());
}

TEST_F(UsbipLane, MjpegFramesDecode)
{
	const int n = 5;
	const std::string file = "/tmp/frames.mjpg";
	int status = -1;
	std::string out = run("v4l2-ctl -d " + g->node +
				      " --set-fmt-video=width=640,height=480,pixelformat=MJPG"
				      " --stream-mmap --stream-count=" +
				      std::to_string(n) + " --stream-to=" + file,
			      &status);
	ASSERT_EQ(status, 0) << out;
	std::string data = lane::read_file(file);
	ASSERT_FALSE(data.empty()) << out;
	// The frames back to back: each starts with SOI.
	std::vector<size_t> starts;
	// In a JPEG's compressed data a 0xff byte is followed by a stuffed zero or a restart marker,
	// so FF D8 FF does not turn up inside a scan. A match elsewhere would have to pass the header,
	// size and decode checks below to be counted.
	for (size_t i = 0; i + 2 < data.size(); i++)
		if (uint8_t(data[i]) == 0xff && uint8_t(data[i + 1]) == 0xd8 &&
		    uint8_t(data[i + 2]) == 0xff)
			starts.push_back(i);
	ASSERT_GE(starts.size(), size_t(n));
	tjhandle d = tjInitDecompress();
	int decoded = 0;
	std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
	for (size_t i = 0; i < starts.size(); i++) {
		// A frame runs up to the next start, and the last one to the end of the file.
		size_t end = i + 1 < starts.size() ? starts[i + 1] : data.size();
		auto *p = reinterpret_cast<unsigned char *>(&data[starts[i]]);
		int w = 0, h = 0, sub = 0, cs = 0;
		if (tjDecompressHeader3(d, p, end - starts[i], &w, &h, &sub, &cs) != 0)
			continue;
		if (w != int(kW) || h != int(kH))
			continue;
		if (tjDecompress2(d, p, end - starts[i], rgb.data(), w, 0, h, TJPF_RGB, 0) == 0)
			decoded++;
	}
	tjDestroy(d);
	EXPECT_EQ(decoded, n);
	std::lock_guard<std::mutex> lock(app.mutex);
	// At least n and not exactly n: the encoder may have finished frames that v4l2-ctl no longer
	// took.
	EXPECT_GE(app.encoded, uint64_t(n));
	unlink(file.c_str());
}

// H.264 through uvcvideo: every buffer an application dequeues is one access unit that the
// decoder turns into one picture, from the first (a keyframe) to the 300th, and the host lost
// none of the stream's frames.
TEST_F(UsbipLane, H264FramesDecodeOneAccessUnitEach)
{
	constexpr int kFrames = 300;
	const lane_usbip::H264Result r = lane_usbip::capture_h264(g->node, kW, kH, kFrames);
	printf("TAVRIX-LANE-BENCHMARK usbip h264 640x480: %d frames, %d decoded, %d decoder "
	       "errors, %d lost, %.1f fps, %.0f kbit/s\n",
	       r.frames, r.decoded, r.errors, r.lost,
	       r.seconds > 0 && r.frames > 1 ? (r.frames - 1) / r.seconds : 0.0,
	       r.seconds > 0 ? double(r.bytes) * 8 / r.seconds / 1000 : 0.0);
	EXPECT_EQ(r.frames, kFrames) << r.error;
	EXPECT_EQ(r.lost, 0) << "sequence:bytes of every frame: " << r.describe();
	EXPECT_EQ(r.repeated, 0) << r.describe();
	EXPECT_EQ(r.decoded, r.frames) << r.error << "\n" << r.describe();
	EXPECT_EQ(r.flagged, 0) << r.describe();
}

// The judge of the H.264 cases sees a host's loss: a host that keeps one of its two buffers
// while the device sends six frames leaves uvcvideo without a buffer for some of them, and
// their sequence numbers are missing.
TEST_F(UsbipLane, H264FramesAHostMissedShowInTheSequenceNumbers)
{
	const lane_usbip::H264Result r =
		lane_usbip::capture_h264(g->node, kW, kH, 10, 2, [](int i) {
			if (i != 1)
				return;
			const uint64_t sent = g->server->frames_sent();
			EXPECT_TRUE(wait_until([&] { return g->server->frames_sent() >= sent + 6; },
					       5000ms));
		});
	EXPECT_EQ(r.frames, 10) << r.error;
	EXPECT_GE(r.lost, 1) << r.describe();
	EXPECT_EQ(r.repeated, 0) << r.describe();
}

TEST_F(UsbipLane, BrightnessReachesTheProcessingUnitCallback)
{
	int status = -1;
	std::string out = run("v4l2-ctl -d " + g->node + " -c brightness=77", &status);
	ASSERT_EQ(status, 0) << out;
	// The callback is waited for, not assumed to have run by the time v4l2-ctl returns. The lock
	// is taken anew at each try, so the callback can get in between.
	EXPECT_TRUE(wait_until(
		[] {
			std::lock_guard<std::mutex> lock(app.mutex);
			return !app.brightness_sets.empty() && app.brightness_sets.back() == 77;
		},
		5000ms));
	// Reading back goes through the other half of pu_callback(), which must not have put 128 back.
	out = run("v4l2-ctl -d " + g->node + " -C brightness", &status);
	EXPECT_EQ(status, 0);
	EXPECT_NE(out.find("brightness: 77"), std::string::npos) << out;
}

TEST_F(UsbipLane, ComplianceIsRecorded)
{
	int status = -1;
	// The earlier tests left MJPEG selected; start from the first format.
	run("v4l2-ctl -d " + g->node + " --set-fmt-video=width=640,height=480,pixelformat=YUYV");
	// The exit status is not asserted: the test records the result and fails only when there is no
	// summary line. timeout ends a run that hangs after 400 seconds.
	std::string out = run("timeout 400 v4l2-compliance -d " + g->node + " -s", &status);
	fprintf(stderr, "%s\n", out.c_str());
	// The last match is wanted, since the summary closes the output.
	size_t total = out.rfind("Total for ");
	ASSERT_NE(total, std::string::npos) << "v4l2-compliance gave no summary";
	std::string line = out.substr(total, out.find('\n', total) - total);
	fprintf(stderr, "TAVRIX-LANE-COMPLIANCE %s\n", line.c_str());
}

// Frames per second and drops at YUYV 640x480, 30 fps, up to 1000 frames or 120 s.
TEST_F(UsbipLane, BenchmarkYuyv640x480At30)
{
	int fd = open(g->node.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	v4l2_format fmt{};
	fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	fmt.fmt.pix.width = kW;
	fmt.fmt.pix.height = kH;
	fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
	ASSERT_EQ(ioctl(fd, VIDIOC_S_FMT, &fmt), 0);
	v4l2_streamparm parm{};
	parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	parm.parm.capture.timeperframe = {1, 30};
	// The result is ignored: the rate is a request, and the benchmark measures what really
	// arrives.
	ioctl(fd, VIDIOC_S_PARM, &parm);
	v4l2_requestbuffers req{};
	req.count = 4;
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	req.memory = V4L2_MEMORY_MMAP;
	ASSERT_EQ(ioctl(fd, VIDIOC_REQBUFS, &req), 0);
	std::vector<std::pair<void *, size_t>> maps;
	// VIDIOC_REQBUFS writes back the number of buffers granted, which may differ from the 4 asked
	// for, so the loop goes by req.count. Every buffer is queued before streaming starts.
	for (uint32_t i = 0; i < req.count; i++) {
		v4l2_buffer b{};
		b.type = req.type;
		b.memory = req.memory;
		b.index = i;
		ASSERT_EQ(ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
		void *m = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
		ASSERT_NE(m, MAP_FAILED);
		maps.push_back({m, b.length});
		ASSERT_EQ(ioctl(fd, VIDIOC_QBUF, &b), 0);
	}
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	ASSERT_EQ(ioctl(fd, VIDIOC_STREAMON, &type), 0);
	const auto start = std::chrono::steady_clock::now();
	const auto deadline = start + 120s;
	uint64_t frames = 0, errors = 0, gaps = 0, bad = 0;
	uint32_t last = 0;
	std::chrono::steady_clock::time_point first{}, end{};
	while (frames < 1000 && std::chrono::steady_clock::now() < deadline) {
		fd_set set;
		FD_ZERO(&set);
		FD_SET(fd, &set);
		// select() gives up after 2 seconds so that the 120 s deadline is checked even when no
		// frame comes.
		timeval tv{2, 0};
		if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0)
			continue;
		v4l2_buffer b{};
		b.type = type;
		b.memory = V4L2_MEMORY_MMAP;
		if (ioctl(fd, VIDIOC_DQBUF, &b) != 0)
			continue;
		end = std::chrono::steady_clock::now();
		// The clock for the rate starts at the first frame, which keeps the start-up time of the
		// stream out of it.
		if (frames == 0)
			first = end;
		frames++;
		if (b.flags & V4L2_BUF_FLAG_ERROR)
			errors++;
		const auto *p = static_cast<const uint8_t *>(maps[b.index].first);
		const uint32_t k = pattern_number(p);
		// The length is checked on each frame, but the 614400 bytes only on every 50th, so that
		// checking does not slow down what is being measured.
		if (b.bytesused != kYuyvBytes ||
		    (frames % 50 == 0 && !matches_pattern(p, kYuyvBytes)))
			bad++;
		// Numbers skipped since the previous frame: 10 followed by 13 means 2 were dropped, 11 and
		// 12. A number that is not higher adds nothing.
		if (last && k > last + 1)
			gaps += k - last - 1;
		last = k;
		// Queued again only after the checks, because the driver may then write over the buffer.
		ioctl(fd, VIDIOC_QBUF, &b);
	}
	ioctl(fd, VIDIOC_STREAMOFF, &type);
	for (auto &m : maps)
		munmap(m.first, m.second);
	close(fd);
	const double secs = std::chrono::duration<double>(end - first).count();
	// n frames span n - 1 intervals: 1000 frames over 33.3 s give 999 / 33.3 = 30 fps.
	const double fps = frames > 1 && secs > 0 ? double(frames - 1) / secs : 0;
	fprintf(stderr,
		"TAVRIX-LANE-BENCHMARK usbip yuyv 640x480@30: %llu frames in %.1f s: %.2f fps, "
		"%llu source frames dropped, %llu error buffers, %llu bad frames\n",
		static_cast<unsigned long long>(frames), secs, fps,
		static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(errors),
		static_cast<unsigned long long>(bad));
	// The rate is printed and not judged, as it depends on the machine under the VM; only content
	// and a minimum number of frames are required.
	EXPECT_GT(frames, 10u);
	EXPECT_EQ(bad, 0u);
}

// The control names uvcvideo offers, from v4l2-ctl --list-ctrls ("name 0x... (type) : ...").
std::set<std::string> control_names(const std::string &listing)
{
	std::set<std::string> names;
	size_t pos = 0;
	while (pos < listing.size()) {
		size_t end = listing.find('\n', pos);
		if (end == std::string::npos)
			end = listing.size();
		const std::string line = listing.substr(pos, end - pos);
		pos = end + 1;
		const size_t first = line.find_first_not_of(' ');
		// Headings and blank lines carry no " 0x" id and are passed over. "  brightness 0x00980900
		// (int) : ..." yields "brightness".
		if (first == std::string::npos || line.find(" 0x", first) == std::string::npos)
			continue;
		names.insert(line.substr(first, line.find(' ', first) - first));
	}
	return names;
}

// With restarts on, every re-attach is a new cycle with a new UVC device; uvcvideo reads
// the controls once, when it binds, and must find the registered callbacks every time.
TEST_F(UsbipLane, ControlsStayAcrossReattaches)
{
	int status = -1;
	const std::set<std::string> first =
		control_names(run("v4l2-ctl -d " + g->node + " --list-ctrls", &status));
	ASSERT_EQ(status, 0);
	ASSERT_TRUE(first.count("brightness")) << "no brightness control to begin with";
	tavrix_fixed_function(1);
	const uint32_t cycles = __atomic_load_n(&g->src->cycles, __ATOMIC_ACQUIRE);
	for (int i = 1; i <= 20; i++) {
		SCOPED_TRACE(i);
		std::string out = run("usbip detach -p 0", &status);
		ASSERT_EQ(status, 0) << out;
		ASSERT_TRUE(g->server->wait_attached(false, 10000ms));
		ASSERT_TRUE(wait_until([] { return uvcvideo_node().empty(); }, 10000ms));
		// The next cycle has its new device, and the node (kept open from one cycle to the
		// next) has the pull-up on.
		ASSERT_TRUE(wait_until(
			[&] {
				return __atomic_load_n(&g->src->cycles, __ATOMIC_ACQUIRE) >=
					       cycles + uint32_t(i) &&
				       g->gadget->pullup();
			},
			10000ms));
		out = run("usbip --tcp-port " + std::to_string(kPort) +
				  " attach -r 127.0.0.1 -b 1-1",
			  &status);
		ASSERT_EQ(status, 0) << out;
		ASSERT_TRUE(g->server->wait_attached(true, 10000ms));
		ASSERT_TRUE(wait_until([] { return !uvcvideo_node().empty(); }, 30000ms));
		g->node = uvcvideo_node();
		out = run("v4l2-ctl -d " + g->node + " --list-ctrls", &status);
		EXPECT_EQ(status, 0) << out;
		EXPECT_EQ(first, control_names(out)) << out;
	}
	tavrix_fixed_function(0);
	fprintf(stderr, "TAVRIX-LANE-REATTACH 20 re-attaches, %zu controls each time\n",
		first.size());
}

// The tree is a Linux 6.1 function, whose VideoControl interface has the status interrupt
// endpoint. uvcvideo holds an interrupt URB on it while the camera is in use: up to 6.12 from
// the node's first open to its last close, from Linux 7 around each ioctl that turns the
// camera on (a control read here). The server holds it until the host unlinks it (one
// answered at once would loop), and the control read between is answered.
TEST_F(UsbipLane, StatusUrbIsHeldUntilTheHostLetsGo)
{
	ASSERT_TRUE(g->fn.interrupt_ep);
	const uint64_t before = g->server->unlinks();
	const int fd = open(g->node.c_str(), O_RDWR);
	ASSERT_GE(fd, 0) << g->node << ": " << strerror(errno);
	if (lane::line_before("7.x")) {
		EXPECT_EQ(g->server->unlinks(), before) << "the status URB came back while open";
	}
	v4l2_control ctrl{};
	ctrl.id = V4L2_CID_BRIGHTNESS;
	EXPECT_EQ(ioctl(fd, VIDIOC_G_CTRL, &ctrl), 0) << strerror(errno);
	close(fd);
	EXPECT_TRUE(wait_until([&] { return g->server->unlinks() > before; }, 5000ms));
}

// Has to stay the last test: it leaves no worker and no node, and googletest runs the tests of a
// suite in the order they are defined by default.
TEST_F(UsbipLane, DetachIsAHostDisconnect)
{
	int status = -1;
	std::string out = run("usbip detach -p 0", &status);
	EXPECT_EQ(status, 0) << out;
	ASSERT_TRUE(g->server->wait_attached(false, 10000ms));
	EXPECT_EQ(g->server->last_end(), "peer closed");
	// The restart switch is off: the disconnect ends the worker.
	EXPECT_EQ(tavrix_wait_complete(g->src, 0), 1);
	// The wait is done, so the destructor of Gadget must not wait for the worker again.
	g->running = false;
	EXPECT_TRUE(wait_until([] { return uvcvideo_node().empty(); }, 10000ms));
}

} // namespace
