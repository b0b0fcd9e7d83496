// SPDX-License-Identifier: MIT
// tavrixsink on the virtual platform: pipelines feed it, a virtual USB host negotiates,
// streams and checks what it receives.
#include <gtest/gtest.h>

#include <dirent.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gst_env.h"
#include "tavrix.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/uvc_gadget.h"
#include "h264.h"
#include "wait.h"

namespace
{

using namespace std::chrono_literals;
using tavrix_test::wait_until;

constexpr uint32_t k30fps = 333333;
// Format indexes of the function below, as the host addresses them.
constexpr uint8_t kYuyv = 1, kNv12 = 2, kMjpg = 3, kH264 = 4;
// Frame indexes: 1 is 640x480, 2 is 320x240.
constexpr uint8_t kVga = 1, kQvga = 2;

size_t thread_count()
{
	size_t n = 0;
	if (DIR *d = opendir("/proc/self/task")) {
		while (dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
	}
	return n;
}

// The NAL unit types of an Annex B access unit.
std::set<int> nal_types(const std::vector<uint8_t> &au)
{
	std::set<int> types;
	for (size_t i = 0; i + 3 < au.size(); i++)
		if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)
			types.insert(au[i + 3] & 0x1f);
	return types;
}

std::string first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
	size_t i = 0;
	while (i < a.size() && i < b.size() && a[i] == b[i])
		i++;
	return "first difference at " + std::to_string(i) +
	       (i < a.size() ? " (" + std::to_string(a[i]) + ")" : std::string());
}

class TavrixSinkTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { init_gstreamer(); }

	void SetUp() override
	{
		platform_->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
		const std::vector<vp::FrameSpec> frames = {{640, 480, {k30fps, 666666}},
							   {320, 240, {k30fps}}};
		vp::GadgetTree::Function &fn = tree_.function("uvc.0")
						       .format(vp::Fmt::YUYV, frames)
						       .format(vp::Fmt::NV12, frames)
						       .format(vp::Fmt::MJPG, frames)
						       .format(vp::Fmt::H264, frames)
						       .interfaces(0, 1)
						       .maxpacket(3072)
						       // zoom; brightness and contrast (6.12's
						       // writable bmControls)
						       .kernel(vp::KernelLine::V6_12)
						       .controls(1u << 9, 1u << 0 | 1u << 1);
		gadget_ = std::make_shared<vp::UvcGadget>(fn.gadget_config());
		fn.device(gadget_);
		tree_.build();
		files_ = platform_->open_files();
		mappings_ = platform_->mappings();
	}

	void TearDown() override
	{
		stop();
		// Nothing of the gadget stays behind: descriptors, mappings, queued buffers.
		EXPECT_EQ(platform_->open_files(), files_);
		EXPECT_EQ(platform_->mappings(), mappings_);
		EXPECT_EQ(gadget_->buffer_count(), 0u);
	}

	// Starts `desc` (its tavrixsink named "sink") and waits until it plays.
	void start(const std::string &desc)
	{
		pipeline_ = gst_parse_launch(desc.c_str(), nullptr);
		ASSERT_TRUE(pipeline_);
		sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
		ASSERT_TRUE(sink_);
		GstBus *bus = gst_element_get_bus(pipeline_);
		gst_bus_set_sync_handler(bus, on_message, this, nullptr);
		gst_object_unref(bus);
		ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING),
			  GST_STATE_CHANGE_FAILURE);
		// The gadget is on the bus once the library subscribed to its events.
		ASSERT_TRUE(wait_until([&] { return gadget_->pullup(); }, 5000ms));
	}

	void stop()
	{
		if (!pipeline_)
			return;
		gst_element_set_state(pipeline_, GST_STATE_NULL);
		gst_object_unref(sink_);
		gst_object_unref(pipeline_);
		pipeline_ = sink_ = nullptr;
	}

	static GstBusSyncReply on_message(GstBus *, GstMessage *m, gpointer self)
	{
		auto *t = static_cast<TavrixSinkTest *>(self);
		std::lock_guard<std::mutex> hold(t->mutex_);
		if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT) {
			const GstStructure *s = gst_message_get_structure(m);
			std::string name = gst_structure_get_name(s);
			if (name == "tavrix-commit") {
				GstCaps *caps = nullptr;
				gst_structure_get(s, "caps", GST_TYPE_CAPS, &caps, nullptr);
				gchar *text = gst_caps_to_string(caps);
				name += std::string(" ") + text;
				g_free(text);
				gst_caps_unref(caps);
			}
			t->messages_.push_back(name);
		} else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
			GError *e = nullptr;
			gchar *debug = nullptr;
			gst_message_parse_error(m, &e, &debug);
			t->errors_.push_back(e->message);
			t->error_details_.push_back(debug ? debug : "");
			g_error_free(e);
			g_free(debug);
		} else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
			GError *e = nullptr;
			gst_message_parse_warning(m, &e, nullptr);
			t->warnings_.push_back(e->message);
			g_error_free(e);
		} else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
			t->eos_ = true;
		}
		return GST_BUS_DROP;
	}

	// The first error or warning posted, waiting for one; empty when none came.
	std::string first_of(const std::vector<std::string> &list)
	{
		wait_until([&] {
			std::lock_guard<std::mutex> hold(mutex_);
			return !list.empty();
		});
		std::lock_guard<std::mutex> hold(mutex_);
		return list.empty() ? std::string() : list[0];
	}

	size_t count_messages(const std::string &name)
	{
		std::lock_guard<std::mutex> hold(mutex_);
		return size_t(std::count(messages_.begin(), messages_.end(), name));
	}

	bool has_message(const std::string &prefix)
	{
		std::lock_guard<std::mutex> hold(mutex_);
		for (const std::string &m : messages_)
			if (m.rfind(prefix, 0) == 0)
				return true;
		return false;
	}

	// Connects `host`, commits (format, frame) at 30 fps and starts the stream.
	void stream(vp::UsbHost &host, uint8_t format, uint8_t frame)
	{
		ASSERT_TRUE(host.connect());
		ASSERT_TRUE(host.negotiate(format, frame, k30fps));
		ASSERT_TRUE(host.select_streaming(true).ok());
	}

	// Reads frames until one has `expected` bytes; every frame after the first such one
	// must be it too.
	void expect_frames(vp::UsbHost &host, const std::vector<uint8_t> &expected, int count)
	{
		ASSERT_FALSE(expected.empty());
		int good = 0;
		size_t last = 0;
		for (int i = 0; i < 200 && good < count; i++) {
			std::optional<vp::HostFrame> f = host.read_frame(2000ms);
			ASSERT_TRUE(f) << "no frame after " << good << " good ones";
			if (f->bytes == expected)
				good++;
			else
				ASSERT_EQ(good, 0)
					<< "frame " << i
					<< " differs after good ones: " << f->bytes.size()
					<< " bytes, " << first_difference(f->bytes, expected);
			memories_.insert(f->memory_id);
			last = f->bytes.size();
		}
		EXPECT_EQ(good, count)
			<< "last frame: " << last << " bytes, expected " << expected.size();
	}

	uint64_t stat(const char *field)
	{
		GstStructure *s = nullptr;
		g_object_get(sink_, "gadget-stats", &s, nullptr);
		guint64 v = 0;
		gst_structure_get_uint64(s, field, &v);
		gst_structure_free(s);
		return v;
	}

	vp::ScopedPlatform platform_;
	vp::GadgetTree tree_;
	std::shared_ptr<vp::UvcGadget> gadget_;
	size_t files_ = 0, mappings_ = 0;
	GstElement *pipeline_ = nullptr;
	GstElement *sink_ = nullptr;
	std::mutex mutex_;
	std::vector<std::string> messages_;
	std::vector<std::string> errors_;
	std::vector<std::string> error_details_;
	std::vector<std::string> warnings_;
	bool eos_ = false;
	std::set<uint64_t> memories_;
};

struct FormatCase {
	const char *name;
	uint8_t format;
	const char *pipeline; // upstream of the sink
	const char *sink_props;
	const char *reference_caps;
	const char *reference_via;
	const char *commit; // the caps the sink asks upstream for
};

class Formats : public TavrixSinkTest, public ::testing::WithParamInterface<FormatCase>
{
};

// The host commits a format; upstream follows it and the host receives videotestsrc's
// frames byte for byte.
TEST_P(Formats, HostReceivesThePipelinesFrames)
{
	const FormatCase &c = GetParam();
	start(std::string(c.pipeline) + " ! tavrixsink name=sink sync=false " + c.sink_props);
	vp::UsbHost host(gadget_);
	stream(host, c.format, kVga);
	expect_frames(host, reference_frame(c.reference_caps, c.reference_via), 5);
	EXPECT_TRUE(has_message(std::string("tavrix-commit ") + c.commit));
	EXPECT_TRUE(has_message("tavrix-connect"));
	EXPECT_TRUE(has_message("tavrix-stream-on"));
	host.select_streaming(false);
	EXPECT_TRUE(wait_until([&] { return has_message("tavrix-stream-off"); }));
	host.disconnect();
}

INSTANTIATE_TEST_SUITE_P(
	Sink, Formats,
	::testing::Values(
		FormatCase{"yuyv", kYuyv, "videotestsrc pattern=colors", "",
			   "video/x-raw,format=YUY2,width=640,height=480", "",
			   "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, "
			   "framerate=(fraction)30/1"},
		FormatCase{"nv12", kNv12, "videotestsrc pattern=colors", "raw-format=nv12",
			   "video/x-raw,format=NV12,width=640,height=480", "",
			   "video/x-raw, format=(string)NV12, width=(int)640, height=(int)480"},
		FormatCase{"mjpeg", kMjpg,
			   "videotestsrc pattern=colors ! video/x-raw,format=I420 ! jpegenc", "",
			   "video/x-raw,format=I420,width=640,height=480,framerate=30/1", "jpegenc",
			   "image/jpeg, width=(int)640, height=(int)480"}),
	[](const ::testing::TestParamInfo<FormatCase> &i) { return std::string(i.param.name); });

// Upstream writes into the library's buffers: the host reads the very memory videotestsrc
// drew into, and nothing is copied; also with the tightest latency bound, where the buffer
// upstream fills is the one frame the library may have pending.
TEST_F(TavrixSinkTest, PoolBuffersAreTheGadgetsMemory)
{
	start("videotestsrc pattern=colors ! tavrixsink name=sink sync=false max-pending-frames=1");
	std::mutex m;
	std::set<uint64_t> drawn;
	GstPad *pad = gst_element_get_static_pad(sink_, "sink");
	auto probe = [](GstPad *, GstPadProbeInfo *info, gpointer p) {
		auto *state = static_cast<std::pair<std::mutex *, std::set<uint64_t> *> *>(p);
		GstMapInfo map;
		GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
		if (gst_buffer_map(b, &map, GST_MAP_READ)) {
			std::lock_guard<std::mutex> hold(*state->first);
			state->second->insert(vp::Platform::memory_id_of_address(map.data));
			gst_buffer_unmap(b, &map);
		}
		return GST_PAD_PROBE_OK;
	};
	std::pair<std::mutex *, std::set<uint64_t> *> state{&m, &drawn};
	gulong id = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, &state, nullptr);
	vp::UsbHost host(gadget_);
	stream(host, kYuyv, kVga);
	expect_frames(host, reference_frame("video/x-raw,format=YUY2,width=640,height=480"), 8);
	gst_pad_remove_probe(pad, id);
	gst_object_unref(pad);
	{
		std::lock_guard<std::mutex> hold(m);
		for (uint64_t id_ : memories_) {
			EXPECT_NE(id_, 0u);
			EXPECT_TRUE(drawn.count(id_))
				<< "the host read memory upstream never wrote";
		}
	}
	// Every frame the host read was sent; only a buffer drawn before the stream started
	// (plain memory then) may have been copied.
	EXPECT_GE(stat("zero-copy") + stat("copied"), 8u);
	EXPECT_LE(stat("copied"), 1u);
	host.disconnect();
}

// Buffers of the application's own memory, with padded rows, are copied row by row into the
// library's tight layout.
TEST_F(TavrixSinkTest, ForeignBuffersAreCopiedWithTheirStrides)
{
	start("appsrc name=src block=true max-buffers=2 format=time caps=video/x-raw,format=NV12,"
	      "width=320,height=240,framerate=30/1 ! tavrixsink name=sink sync=false "
	      "raw-format=nv12");
	GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
	constexpr int w = 320, h = 240, stride = 384;
	std::vector<uint8_t> tight(w * h * 3 / 2);
	for (size_t i = 0; i < tight.size(); i++)
		tight[i] = uint8_t(i * 7 + i / w);
	vp::UsbHost host(gadget_);
	std::atomic<bool> feeding{true};
	std::thread feeder([&] {
		for (int n = 0; feeding; n++) {
			GstBuffer *b =
				gst_buffer_new_allocate(nullptr, stride * h * 3 / 2, nullptr);
			GstMapInfo map;
			gst_buffer_map(b, &map, GST_MAP_WRITE);
			memset(map.data, 0xee, map.size); // padding the host must never see
			for (int y = 0; y < h; y++)
				memcpy(map.data + y * stride, &tight[y * w], w);
			for (int y = 0; y < h / 2; y++)
				memcpy(map.data + stride * h + y * stride, &tight[w * h + y * w],
				       w);
			gst_buffer_unmap(b, &map);
			gsize offsets[2] = {0, gsize(stride) * h};
			gint strides[2] = {stride, stride};
			gst_buffer_add_video_meta_full(b, GST_VIDEO_FRAME_FLAG_NONE,
						       GST_VIDEO_FORMAT_NV12, w, h, 2, offsets,
						       strides);
			GST_BUFFER_PTS(b) = n * GST_SECOND / 30;
			// Blocks while the sink holds two: the library's pace is the feed's.
			if (gst_app_src_push_buffer(GST_APP_SRC(src), b) != GST_FLOW_OK)
				break;
		}
	});
	stream(host, kNv12, kQvga);
	expect_frames(host, tight, 5);
	EXPECT_GE(stat("copied"), 5u);
	EXPECT_EQ(stat("zero-copy"), 0u);
	feeding = false;
	host.disconnect();
	stop(); // a blocked push returns
	feeder.join();
	gst_object_unref(src);
}

// The host stops and commits another size, then another format: each time upstream is asked
// to renegotiate and the host receives frames of the new commit.
TEST_F(TavrixSinkTest, AHostsNewCommitRenegotiatesUpstream)
{
	start("videotestsrc pattern=colors ! tavrixsink name=sink sync=false");
	vp::UsbHost host(gadget_);
	stream(host, kYuyv, kVga);
	expect_frames(host, reference_frame("video/x-raw,format=YUY2,width=640,height=480"), 3);

	ASSERT_TRUE(host.select_streaming(false).ok());
	ASSERT_TRUE(host.negotiate(kYuyv, kQvga, k30fps));
	ASSERT_TRUE(host.select_streaming(true).ok());
	expect_frames(host, reference_frame("video/x-raw,format=YUY2,width=320,height=240"), 3);
	GstPad *pad = gst_element_get_static_pad(sink_, "sink");
	GstCaps *caps = gst_pad_get_current_caps(pad);
	int w = 0;
	gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &w);
	EXPECT_EQ(w, 320);
	gst_caps_unref(caps);
	gst_object_unref(pad);

	// NV12 from the YUY2 pipeline: the library converts; the size is the host's.
	ASSERT_TRUE(host.select_streaming(false).ok());
	ASSERT_TRUE(host.negotiate(kNv12, kVga, k30fps));
	ASSERT_TRUE(host.select_streaming(true).ok());
	std::optional<vp::HostFrame> f = host.read_frame(2000ms);
	for (int i = 0; i < 20 && f && f->bytes.size() != 640 * 480 * 3 / 2; i++)
		f = host.read_frame(2000ms);
	ASSERT_TRUE(f);
	EXPECT_EQ(f->bytes.size(), 640u * 480 * 3 / 2);
	EXPECT_TRUE(has_message("tavrix-commit video/x-raw, format=(string)YUY2, width=(int)320"));
	EXPECT_TRUE(has_message("tavrix-commit video/x-raw, format=(string)YUY2, width=(int)640"));
	host.disconnect();
}

// With restart on, a host that unplugs and a new one that plugs in are both served.
TEST_F(TavrixSinkTest, ServesTheNextHostAfterADisconnect)
{
	start("videotestsrc pattern=colors ! tavrixsink name=sink sync=false");
	const auto expected = reference_frame("video/x-raw,format=YUY2,width=640,height=480");
	{
		vp::UsbHost host(gadget_);
		stream(host, kYuyv, kVga);
		expect_frames(host, expected, 3);
		host.disconnect();
	}
	EXPECT_TRUE(wait_until([&] { return has_message("tavrix-disconnect"); }));
	// The next connection cycle is up and its controls are answered.
	ASSERT_TRUE(wait_until([&] { return count_messages("tavrix-ready") == 2; }, 5000ms));
	vp::UsbHost host(gadget_);
	stream(host, kYuyv, kVga);
	expect_frames(host, expected, 3);
	EXPECT_EQ(stat("disconnects"), 1u);
	EXPECT_EQ(stat("streams"), 2u);
	host.disconnect();
	std::lock_guard<std::mutex> hold(mutex_);
	EXPECT_TRUE(errors_.empty());
}

// Without restarts, a disconnect ends the pipeline with an error.
TEST_F(TavrixSinkTest, ADisconnectWithoutRestartIsAnError)
{
	start("videotestsrc pattern=colors ! tavrixsink name=sink sync=false restart=false");
	vp::UsbHost host(gadget_);
	stream(host, kYuyv, kQvga);
	ASSERT_TRUE(host.read_frame(2000ms));
	host.disconnect();
	EXPECT_EQ(first_of(errors_), "The USB host disconnected.");
}

struct Seen {
	std::mutex m;
	std::vector<std::pair<std::string, int>> changes;
};

void on_control(GstElement *, const gchar *name, gint value, gpointer p)
{
	auto *seen = static_cast<Seen *>(p);
	std::lock_guard<std::mutex> hold(seen->m);
	seen->changes.emplace_back(name, value);
}

// The host's brightness and zoom writes reach the application as signals and property
// changes; what the application sets is what the host reads.
TEST_F(TavrixSinkTest, HostControlsReachTheApplication)
{
	start("videotestsrc pattern=colors ! tavrixsink name=sink sync=false");
	Seen seen;
	g_signal_connect(sink_, "control-changed", G_CALLBACK(on_control), &seen);
	g_object_set(sink_, "contrast", 77, nullptr);
	vp::UsbHost host(gadget_);
	ASSERT_TRUE(host.connect());
	auto get16 = [&](uint8_t entity, uint8_t sel, uint8_t req) {
		vp::ControlResult r = host.class_get(req, 0, entity, sel, 2);
		return r.ok() && r.data.size() == 2 ? int(r.data[0] | r.data[1] << 8) : -1;
	};
	EXPECT_EQ(get16(2, UVC_PU_CONTRAST_CONTROL, UVC_GET_CUR), 77);
	EXPECT_EQ(get16(2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_MAX), 255);
	EXPECT_EQ(get16(1, UVC_CT_ZOOM_ABSOLUTE_CONTROL, UVC_GET_MIN), 100);
	ASSERT_TRUE(host.class_set(0, 2, UVC_PU_BRIGHTNESS_CONTROL, {200, 0}).ok());
	ASSERT_TRUE(host.class_set(0, 1, UVC_CT_ZOOM_ABSOLUTE_CONTROL, {0x2c, 0x01}).ok());
	ASSERT_TRUE(wait_until([&] {
		std::lock_guard<std::mutex> hold(seen.m);
		return seen.changes.size() >= 2;
	}));
	int brightness = 0, zoom = 0;
	g_object_get(sink_, "brightness", &brightness, "zoom", &zoom, nullptr);
	EXPECT_EQ(brightness, 200);
	EXPECT_EQ(zoom, 300);
	{
		std::lock_guard<std::mutex> hold(seen.m);
		EXPECT_EQ(seen.changes[0], std::make_pair(std::string("brightness"), 200));
		EXPECT_EQ(seen.changes[1], std::make_pair(std::string("zoom"), 300));
	}
	EXPECT_EQ(get16(2, UVC_PU_BRIGHTNESS_CONTROL, UVC_GET_CUR), 200);
	EXPECT_TRUE(has_message("tavrix-connect"));
	host.disconnect();
}

// Ending a pipeline in the middle of a stream, by EOS or by going to NULL, leaves no thread,
// descriptor, mapping or gadget buffer behind.
TEST_F(TavrixSinkTest, EndingMidStreamLeavesNothingBehind)
{
	// The first run brings GStreamer's own lasting threads (its thread pools) into being.
	for (const std::string how : {"warm-up", "null", "eos"}) {
		SCOPED_TRACE(how);
		const size_t threads = thread_count();
		start("videotestsrc name=src ! tavrixsink name=sink sync=false");
		vp::UsbHost host(gadget_);
		stream(host, kYuyv, kQvga);
		ASSERT_TRUE(host.read_frame(2000ms));
		if (how == "eos") {
			GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
			gst_element_send_event(src, gst_event_new_eos());
			gst_object_unref(src);
			EXPECT_TRUE(wait_until([&] {
				std::lock_guard<std::mutex> hold(mutex_);
				return eos_;
			}));
		}
		stop(); // the host still streams
		EXPECT_EQ(gadget_->buffer_count(), 0u);
		EXPECT_EQ(platform_->mappings(), mappings_);
		EXPECT_EQ(platform_->open_files(), files_);
		if (how != "warm-up") {
			EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; }, 3000ms))
				<< thread_count() << " threads, " << threads << " before";
		}
		host.disconnect();
		eos_ = false;
	}
}

// Before a host streams, frames are dropped and counted (the pipeline keeps running), or
// with wait-for-host held until it streams: then the host's first frame is the pipeline's
// first.
TEST_F(TavrixSinkTest, FramesBeforeTheHostStreamsAreDroppedOrHeld)
{
	// The function's first mode, which upstream takes before any commit: the commit below
	// needs no renegotiation (which would restart videotestsrc's animation).
	const auto first =
		reference_frame("video/x-raw,format=YUY2,width=640,height=480", "", "ball");
	for (bool wait : {false, true}) {
		SCOPED_TRACE(wait ? "wait-for-host" : "drop");
		start(std::string("videotestsrc pattern=ball ! tavrixsink name=sink sync=false "
				  "wait-for-host=") +
		      (wait ? "true" : "false"));
		if (!wait) {
			ASSERT_TRUE(wait_until([&] { return stat("dropped-idle") >= 10; }));
		}
		vp::UsbHost host(gadget_);
		stream(host, kYuyv, kVga);
		std::optional<vp::HostFrame> f = host.read_frame(2000ms);
		ASSERT_TRUE(f);
		EXPECT_EQ(f->bytes == first, wait);
		EXPECT_EQ(stat("dropped-idle") == 0, wait);
		host.disconnect();
		stop();
	}
}

// H.264 from an encoder upstream: each access unit reaches the host as one frame, the first a
// keyframe (the element asks the encoder for one at the stream start and holds back what
// comes before it), and the host decodes every frame, in order, to a picture of the
// committed size.
TEST_F(TavrixSinkTest, H264AccessUnitsReachTheHostOneFrameEach)
{
	start("videotestsrc pattern=ball ! video/x-raw,format=I420 ! openh264enc gop-size=300 ! "
	      "h264parse config-interval=-1 ! tavrixsink name=sink sync=false");
	vp::UsbHost host(gadget_);
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round ? "second stream" : "first stream");
		if (round == 0)
			stream(host, kH264, kVga);
		else
			ASSERT_TRUE(host.select_streaming(true).ok());
		demo::H264Decoder decoder;
		std::vector<uint8_t> picture;
		for (int i = 0; i < 30; i++) {
			std::optional<vp::HostFrame> f = host.read_frame(3000ms);
			ASSERT_TRUE(f) << "frame " << i;
			if (i == 0) {
				// A keyframe: its parameter sets (NAL type 7) and an IDR slice (5).
				const std::set<int> types = nal_types(f->bytes);
				EXPECT_TRUE(types.count(7) && types.count(5))
					<< "the first frame is no keyframe: " << f->bytes.size()
					<< " bytes, NAL types " << testing::PrintToString(types);
			}
			uint32_t w = 0, h = 0;
			std::string error;
			ASSERT_TRUE(decoder.decode(f->bytes.data(), f->bytes.size(), &picture, &w,
						   &h, &error))
				<< "frame " << i << ": " << error << " (" << f->bytes.size()
				<< " bytes, NAL types "
				<< testing::PrintToString(nal_types(f->bytes)) << ")";
			EXPECT_EQ(w, 640u);
			EXPECT_EQ(h, 480u);
		}
		ASSERT_TRUE(host.select_streaming(false).ok());
	}
	EXPECT_TRUE(has_message("tavrix-commit video/x-h264, stream-format=(string)byte-stream, "
				"alignment=(string)au, width=(int)640, height=(int)480"));
	host.disconnect();
}

// A format the pipeline cannot feed (H.264 without an encoder upstream) is refused with a
// warning; the pad keeps the function's offer and the pipeline goes on.
TEST_F(TavrixSinkTest, AFormatThePipelineCannotFeedIsAWarning)
{
	start("videotestsrc pattern=colors ! tavrixsink name=sink sync=false");
	vp::UsbHost host(gadget_);
	host.set_timeout(1000ms);
	ASSERT_TRUE(host.connect());
	ASSERT_TRUE(host.negotiate(kH264, kVga, k30fps));
	host.select_streaming(true); // no frame ever streams the node on
	EXPECT_EQ(first_of(warnings_), "The host asked for H264, which tavrixsink cannot feed.");
	{
		std::lock_guard<std::mutex> hold(mutex_);
		EXPECT_TRUE(errors_.empty());
	}
	EXPECT_EQ(stat("zero-copy") + stat("copied"), 0u);
	host.select_streaming(false);
	host.disconnect();
}

// The function property names the function the library serves, or the start fails with the
// reason.
TEST_F(TavrixSinkTest, TheFunctionPropertyNamesTheServedFunction)
{
	start("videotestsrc pattern=colors ! tavrixsink name=sink sync=false function=uvc.0");
	stop();
	GstElement *p = gst_parse_launch("videotestsrc ! tavrixsink function=uvc.7", nullptr);
	ASSERT_TRUE(p);
	GstBus *bus = gst_element_get_bus(p);
	EXPECT_EQ(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
	GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
	ASSERT_TRUE(m);
	GError *e = nullptr;
	gst_message_parse_error(m, &e, nullptr);
	EXPECT_STREQ(e->message, "UVC function uvc.7 is not the gadget's first UVC function.");
	g_error_free(e);
	gst_message_unref(m);
	gst_object_unref(bus);
	gst_element_set_state(p, GST_STATE_NULL);
	gst_object_unref(p);
}

} // namespace

namespace
{

std::vector<std::string> structures_of(GstCaps *caps)
{
	std::vector<std::string> out;
	for (guint i = 0; i < gst_caps_get_size(caps); i++) {
		gchar *t = gst_structure_to_string(gst_caps_get_structure(caps, i));
		out.push_back(t);
		g_free(t);
	}
	gst_caps_unref(caps);
	return out;
}

// The pad offers each mode once: one structure per format and frame size (with its rates)
// before a commit, one structure for the committed mode after it.
TEST_F(TavrixSinkTest, OneCapsStructurePerMode)
{
	start("videotestsrc pattern=colors ! tavrixsink name=sink sync=false");
	GstPad *pad = gst_element_get_static_pad(sink_, "sink");
	const auto offer = structures_of(gst_pad_query_caps(pad, nullptr));
	EXPECT_EQ(offer.size(), 6u) << testing::PrintToString(offer); // 3 kinds x 2 sizes
	EXPECT_EQ(std::set<std::string>(offer.begin(), offer.end()).size(), offer.size());

	vp::UsbHost host(gadget_);
	stream(host, kMjpg, kQvga);
	ASSERT_TRUE(wait_until([&] {
		GstCaps *c = gst_pad_query_caps(pad, nullptr);
		const bool committed =
			gst_caps_get_size(c) > 0 &&
			gst_structure_has_name(gst_caps_get_structure(c, 0), "image/jpeg") &&
			gst_caps_get_size(c) == 1;
		gst_caps_unref(c);
		return committed;
	})) << testing::PrintToString(structures_of(gst_pad_query_caps(pad, nullptr)));
	const auto committed = structures_of(gst_pad_query_caps(pad, nullptr));
	ASSERT_EQ(committed.size(), 1u);
	EXPECT_EQ(committed[0], "image/jpeg, width=(int)320, height=(int)240, "
				"framerate=(fraction){ 30/1, [ 1/1, 120/1 ] };");
	gst_object_unref(pad);
	host.disconnect();
}

// A pipeline that can send none of the offered modes fails with an error that names what it
// can send and what the function offers, not with a bare not-negotiated.
TEST_F(TavrixSinkTest, ACapsMismatchNamesTheOffer)
{
	start("videotestsrc ! video/x-raw,format=YUY2,width=123,height=45 ! "
	      "tavrixsink name=sink sync=false");
	EXPECT_EQ(first_of(errors_),
		  "The pipeline's video matches no mode the UVC function offers.");
	std::lock_guard<std::mutex> hold(mutex_);
	ASSERT_FALSE(error_details_.empty());
	EXPECT_NE(error_details_[0].find("width=(int)123"), std::string::npos) << error_details_[0];
	EXPECT_NE(error_details_[0].find("image/jpeg, width=(int)640, height=(int)480"),
		  std::string::npos)
		<< error_details_[0];
}

// With wait-for-host and no host ever, an EOS sent to the element ends the pipeline: the
// frame held for a host goes and EOS completes.
TEST_F(TavrixSinkTest, EosCompletesWithoutAHost)
{
	start("videotestsrc ! tavrixsink name=sink sync=false wait-for-host=true");
	ASSERT_TRUE(gst_element_send_event(sink_, gst_event_new_eos()));
	EXPECT_TRUE(wait_until(
		[&] {
			std::lock_guard<std::mutex> hold(mutex_);
			return eos_;
		},
		5000ms));
}

} // namespace
