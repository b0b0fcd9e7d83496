// SPDX-License-Identifier: MIT
// An application-fed source streaming to a USB host through the whole library.
#include <gtest/gtest.h>

#include "rig.h"
#include "stream/convert.h"

using namespace rig;

namespace
{

std::vector<uint8_t> reference_frame(size_t n, uint32_t k)
{
	std::vector<uint8_t> f(n);
	fill_frame(f.data(), n, k);
	return f;
}

} // namespace

TEST(AppStream, Nv12FramesReachTheHostAsExactYuyv)
{
	Rig r({});
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	r.start_feeding(640 * 480 * 3 / 2);
	auto frames = r.read_frames(8);
	EXPECT_TRUE(r.join_streaming().ok());
	ASSERT_GE(frames.size(), 8u);
	uint32_t last = 0;
	for (const auto &f : frames) {
		ASSERT_EQ(614400u, f.bytesused);
		const uint32_t k = frame_number(f.bytes, true);
		ASSERT_GT(k, last); // in order, none twice
		last = k;
		std::vector<uint8_t> want(614400);
		tavrix::nv12_to_yuyv(reference_frame(460800, k).data(), want.data(), 640, 480,
				     tavrix::ConvertPath::Scalar);
		ASSERT_EQ(want, f.bytes) << "frame " << k;
	}
	// The conversion needs memory of its own on the sink.
	EXPECT_NE(r.memory_of_frame(last), frames.back().memory_id);
}

// An application may change the log mask while frames flow: the frame pump's threads read
// it as the stream goes (ThreadSanitizer checks the accesses), and the new mask takes effect.
TEST(AppStream, LogMaskChangesWhileStreaming)
{
	Rig r({});
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	r.start_feeding(640 * 480 * 3 / 2);
	ASSERT_GE(r.read_frames(2).size(), 2u);
	EXPECT_TRUE(r.join_streaming().ok());
	const size_t before = r.log().count_containing("buffer");
	for (int i = 0; i < 20; i++)
		uvc_set_source_log_level(r.src(),
					 i % 2 ? 0 : TAVRIX_LOG_BUFFERS | TAVRIX_LOG_TIMING);
	uvc_set_source_log_level(r.src(), TAVRIX_LOG_BUFFERS);
	ASSERT_GE(r.read_frames(4).size(), 4u);
	EXPECT_GT(r.log().count_containing("buffer"), before);
	r.stop_feeding();
}

TEST(AppStream, PassThroughSendsTheSourceMemory)
{
	struct Case {
		vp::Fmt fmt;
		uint32_t args;
		Size size;
		uint32_t export_bytes; // what the application asks of each buffer
	};
	const Case cases[] = {
		{vp::Fmt::NV12, 0, {640, 480}, 640 * 480 * 3 / 2},
		{vp::Fmt::YUYV, TAVRIX_ARG_SOURCE_YUYV, {640, 480}, 640 * 480 * 2},
		// The whole aligned buffer (1920x1088): the host gets the committed size only.
		{vp::Fmt::NV12, 0, {1920, 1080}, 1920 * 1088 * 3 / 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size.w);
		Options o;
		o.args = c.args;
		o.formats = {{c.fmt, {c.size}}};
		Rig r(o);
		r.start();
		ASSERT_TRUE(r.commit(1, 1));
		r.select_streaming_async();
		r.start_feeding(c.export_bytes);
		auto frames = r.read_frames(6);
		EXPECT_TRUE(r.join_streaming().ok());
		const uint32_t committed = frame_bytes(c.fmt, c.size.w, c.size.h);
		for (const auto &f : frames) {
			ASSERT_EQ(committed, f.bytesused);
			const uint32_t k = frame_number(f.bytes, false);
			auto want = reference_frame(c.export_bytes, k);
			want.resize(committed);
			ASSERT_EQ(want, f.bytes) << "frame " << k;
			// Zero copy: the host read the very memory the application wrote.
			ASSERT_NE(0u, f.memory_id);
			EXPECT_EQ(r.memory_of_frame(k), f.memory_id) << "frame " << k;
		}
	}
}

namespace
{

// An "encoder" that writes a marker frame: SOI, the source's frame number, EOI.
std::atomic<int> g_enc_init{0}, g_enc_deinit{0}, g_enc_calls{0};
std::atomic<int> g_enc_fail_every{0}, g_enc_sleep_ms{0}, g_enc_oversize_every{0};
std::atomic<int> g_enc_refuse{0};

int enc_init(uvc_source *, v4l2_pix_format *fmt)
{
	EXPECT_EQ(uint32_t(V4L2_PIX_FMT_MJPEG), fmt->pixelformat);
	g_enc_init++;
	return g_enc_refuse.load();
}
int enc_deinit(uvc_source *)
{
	g_enc_deinit++;
	return 0;
}
int enc_process(uvc_source *, video_buffer *in, video_buffer *out)
{
	int n = ++g_enc_calls;
	if (g_enc_sleep_ms)
		std::this_thread::sleep_for(std::chrono::milliseconds(g_enc_sleep_ms.load()));
	if (g_enc_fail_every && n % g_enc_fail_every == 0)
		return -1;
	if (g_enc_oversize_every && n % g_enc_oversize_every == 0) {
		// An encoder that says it wrote more than the buffer holds.
		out->bytesused = out->size + 1;
		return 0;
	}
	auto *s = static_cast<const uint8_t *>(in->mem);
	auto *d = static_cast<uint8_t *>(out->mem);
	const uint8_t frame[] = {0xff, 0xd8, s[0], s[1], s[2], s[3], 0xff, 0xd9};
	memcpy(d, frame, sizeof frame);
	out->bytesused = sizeof frame;
	return 0;
}

uvc_encoder_funcs g_encoder = {enc_init, enc_deinit, enc_process};

void reset_encoder()
{
	g_enc_init = g_enc_deinit = g_enc_calls = 0;
	g_enc_fail_every = g_enc_sleep_ms = g_enc_oversize_every = g_enc_refuse = 0;
}

// A stream of MJPG 640x480 made by the application's encoder.
Options mjpg_encoder_options()
{
	Options o;
	o.args = TAVRIX_ARG_ENCODER;
	o.formats = {{vp::Fmt::MJPG, {{640, 480}}}};
	return o;
}

} // namespace

TEST(AppStream, EncoderProducesMjpgAndFailuresLoseNoSlot)
{
	reset_encoder();
	Rig r(mjpg_encoder_options());
	uvc_set_encoder_funcs(r.src(), &g_encoder);
	g_enc_fail_every = 3; // every third frame fails and must not cost its slot
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	r.start_feeding(640 * 480 * 3 / 2);
	auto frames = r.read_frames(12);
	EXPECT_TRUE(r.join_streaming().ok());
	EXPECT_EQ(1, g_enc_init.load());
	for (const auto &f : frames) {
		ASSERT_EQ(8u, f.bytesused);
		EXPECT_EQ(0xd8, f.bytes[1]);
		EXPECT_EQ(0xd9, f.bytes[7]);
	}
	ASSERT_TRUE(r.host().select_streaming(false).ok());
	EXPECT_TRUE(wait_until([] { return g_enc_deinit.load() == 1; }));
	EXPECT_TRUE(wait_until([&] { return r.gadget().buffer_count() == 0; }));
}

// A frame the encoder claims is larger than its buffer is never sent cut: it is dropped with
// a line, and its slot comes back.
TEST(AppStream, EncodedFrameLargerThanItsBufferIsDropped)
{
	reset_encoder();
	Rig r(mjpg_encoder_options());
	uvc_set_encoder_funcs(r.src(), &g_encoder);
	g_enc_oversize_every = 2;
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	r.start_feeding(640 * 480 * 3 / 2);
	auto frames = r.read_frames(10);
	EXPECT_TRUE(r.join_streaming().ok());
	for (const auto &f : frames)
		ASSERT_EQ(8u, f.bytesused);
	EXPECT_EQ(1u, r.log().count_containing("dropped: encoded frame larger than its buffer"));
	ASSERT_TRUE(r.host().select_streaming(false).ok());
}

// An encoder that refuses the committed format refuses the stream: no frame is made for it.
TEST(AppStream, EncoderRefusingTheFormatRefusesTheStart)
{
	reset_encoder();
	g_enc_refuse = -EINVAL;
	Rig r(mjpg_encoder_options());
	uvc_set_encoder_funcs(r.src(), &g_encoder);
	r.host().set_timeout(500ms);
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	EXPECT_FALSE(r.host().select_streaming(true).ok());
	EXPECT_TRUE(r.log().contains(
		ANDROID_LOG_ERROR, "the encoder refused MJPG 640x480 (-22), stream not started\n"));
	EXPECT_EQ(1, g_enc_init.load());
	EXPECT_EQ(0, g_enc_calls.load());
	EXPECT_EQ(0u, r.gadget().buffer_count());
	EXPECT_EQ(0, uvc_get_stream_on(r.src()));
}

TEST(AppStream, EncodedFormatWithoutEncoderIsRefused)
{
	reset_encoder();
	Rig r(mjpg_encoder_options());
	r.host().set_timeout(500ms);
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	EXPECT_FALSE(r.host().select_streaming(true).ok());
	EXPECT_TRUE(r.log().contains(ANDROID_LOG_ERROR,
				     "no encoder installed for MJPG, stream not started\n"));
	EXPECT_EQ(0u, r.gadget().buffer_count());
	EXPECT_EQ(0, uvc_get_stream_on(r.src()));
}

TEST(AppStream, MmapExchangeWritesIntoTheSinkAndRefusesConversion)
{
	{
		Options o;
		o.args = TAVRIX_ARG_MMAP | TAVRIX_ARG_SOURCE_YUYV;
		Rig r(o);
		r.start();
		ASSERT_TRUE(r.commit(1, 1));
		r.select_streaming_async();
		r.start_feeding(640 * 480 * 2);
		auto frames = r.read_frames(6);
		EXPECT_TRUE(r.join_streaming().ok());
		for (const auto &f : frames) {
			const uint32_t k = frame_number(f.bytes, false);
			EXPECT_EQ(uint32_t(V4L2_MEMORY_MMAP), f.memory);
			EXPECT_EQ(r.memory_of_frame(k), f.memory_id) << k;
			auto want = reference_frame(614400, k);
			ASSERT_EQ(want, f.bytes);
		}
	}
	{
		Options o;
		o.args = TAVRIX_ARG_MMAP; // NV12 source, YUYV host: would need a conversion
		Rig r(o);
		r.host().set_timeout(500ms);
		r.start();
		ASSERT_TRUE(r.commit(1, 1));
		EXPECT_FALSE(r.host().select_streaming(true).ok());
		EXPECT_TRUE(r.log().contains(
			ANDROID_LOG_ERROR,
			"src and sink formats must be the same when using MMAP\n"));
		EXPECT_EQ(0u, r.gadget().buffer_count());
		EXPECT_FALSE(
			r.log().contains(ANDROID_LOG_INFO, "App 4 buffers requested (MMAP).\n"));
	}
}

TEST(AppStream, SecondStartAfterStopStreamsAgain)
{
	Rig r({});
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.start_feeding(640 * 480 * 3 / 2);
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		r.host().stop_reading();
		r.select_streaming_async();
		auto frames = r.read_frames(4 * (round + 1));
		EXPECT_TRUE(r.join_streaming().ok());
		ASSERT_TRUE(r.host().select_streaming(false).ok());
		EXPECT_TRUE(wait_until([&] { return r.gadget().buffer_count() == 0; }));
		EXPECT_TRUE(wait_until([&] { return !uvc_get_stream_on(r.src()); }));
	}
	EXPECT_EQ(2u, r.log().count_containing("Starting video stream."));
}

TEST(AppStream, StopWaitsForADeliveryInProgress)
{
	// A slow encoder keeps a delivery on a timer thread while the host stops the stream:
	// the buffers are released only after it (the sanitizer builds check the memory).
	reset_encoder();
	g_enc_sleep_ms = 40;
	Rig r(mjpg_encoder_options());
	uvc_set_encoder_funcs(r.src(), &g_encoder);
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.start_feeding(640 * 480 * 3 / 2);
	for (int round = 0; round < 3; round++) {
		const int calls = g_enc_calls;
		r.select_streaming_async();
		r.host().start_reading();
		ASSERT_TRUE(wait_until([&] { return g_enc_calls > calls + 1; }));
		// Deliveries overlap (encoding takes longer than a period): the second can be
		// encoding before the first has streamed the node on. Alternate setting 0 before
		// that raises no STREAMOFF, as in the kernel, so the host waits for its answer.
		ASSERT_TRUE(r.join_streaming().ok());
		ASSERT_TRUE(r.host().select_streaming(false).ok());
		r.host().stop_reading();
		ASSERT_TRUE(wait_until([&] { return r.gadget().buffer_count() == 0; }));
	}
	EXPECT_EQ(3, g_enc_init.load());
	EXPECT_TRUE(wait_until([] { return g_enc_deinit.load() == 3; }));
}

// Deliveries of two timers overlap when a frame takes longer than its period to encode; the
// frames still reach the host in the order they were encoded, as an encoded stream needs (a
// unit refers to the one before it). The first delivery is held up between its encoding and
// its queueing (its timing line, as a busy log daemon would) until the next frame has been
// encoded, and a while for that one to be queued.
TEST(AppStream, OverlappingDeliveriesQueueFramesInTheOrderTheyWereEncoded)
{
	reset_encoder();
	Rig r(mjpg_encoder_options());
	uvc_set_encoder_funcs(r.src(), &g_encoder);
	std::atomic<bool> held{false};
	r.log().set_hook([&](const tavrix_test::LogLine &l) {
		if (l.text.find("encode cost_time") == std::string::npos || held.exchange(true))
			return;
		const int encoded = g_enc_calls;
		const size_t queued = r.log().count_containing("uvc queue buffer");
		wait_until([&] { return g_enc_calls > encoded; });
		wait_until([&] { return r.log().count_containing("uvc queue buffer") > queued; },
			   300ms);
	});
	uvc_set_source_log_level(r.src(), TAVRIX_LOG_TIMING | TAVRIX_LOG_BUFFERS);
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	r.start_feeding(640 * 480 * 3 / 2);
	auto frames = r.read_frames(6);
	EXPECT_TRUE(r.join_streaming().ok());
	EXPECT_TRUE(held.load());
	ASSERT_GE(frames.size(), 6u);
	uint32_t previous = 0;
	for (const auto &f : frames) {
		ASSERT_EQ(8u, f.bytesused);
		const uint32_t k = uint32_t(f.bytes[2]) | uint32_t(f.bytes[3]) << 8 |
				   uint32_t(f.bytes[4]) << 16 | uint32_t(f.bytes[5]) << 24;
		EXPECT_GT(k, previous) << "a frame encoded later reached the host first";
		previous = k;
	}
	uvc_set_source_log_level(r.src(), 0);
	r.log().set_hook({});
	ASSERT_TRUE(r.host().select_streaming(false).ok());
}

// A host that probes and then selects the streaming setting without a commit gets frames of
// the commit control's default record, and its SET_INTERFACE completes.
TEST(AppStream, StreamOnAfterAProbeWithoutACommitStreamsTheDefault)
{
	Options o;
	o.formats = {{vp::Fmt::YUYV, {{640, 480}, {320, 240}}}};
	Rig r(o);
	r.start();
	uvc_streaming_control probe{};
	probe.bFormatIndex = 1;
	probe.bFrameIndex = 2;
	probe.dwFrameInterval = 333333;
	ASSERT_TRUE(r.host().probe_set(probe).ok());
	r.select_streaming_async();
	r.start_feeding(640 * 480 * 3 / 2);
	auto frames = r.read_frames(3);
	EXPECT_TRUE(r.join_streaming().ok());
	ASSERT_FALSE(frames.empty());
	EXPECT_EQ(640u * 480 * 2, frames.back().bytesused);
	EXPECT_EQ(0u, r.log().count_containing("not allocated"));
}

// In the MMAP exchange the application writes into the gadget node's own buffers, which
// hold the frame and no more (160x120 YUYV: 38400 bytes, where whole 16-row blocks would be
// 40960): the size the source's format tells the application to export is what they hold.
TEST(AppStream, MmapSourceFormatTellsTheSizeOfItsBuffers)
{
	Options o;
	o.args = TAVRIX_ARG_MMAP | TAVRIX_ARG_SOURCE_YUYV;
	o.formats = {{vp::Fmt::YUYV, {{160, 120}}}};
	Rig r(o);
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	ASSERT_TRUE(wait_until([&] { return uvc_get_stream_on(r.src()) != 0; }));
	const v4l2_pix_format *f = uvc_get_format(r.src());
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(160u * 120 * 2, f->sizeimage);
	r.start_feeding(f->sizeimage);
	auto frames = r.read_frames(3);
	EXPECT_TRUE(r.join_streaming().ok());
	r.stop_feeding();
	ASSERT_FALSE(frames.empty());
	EXPECT_EQ(160u * 120 * 2, frames.back().bytesused);
	EXPECT_EQ(0u, r.log().count_containing("stream buffer too small"));
}

// A forced stop while the host streams: the function leaves the host (its SETUP
// subscription goes) before the stream-off, which on Linux 6.1 would otherwise free USB
// requests that the still running endpoint holds: the gadget model ends the process at
// such a stream-off, so the order is checked by the stream-off itself. A stream the host
// ended itself has nothing to leave. A node that refuses to let the host go gets no
// stream-off at all: closing it disables the function in the kernel's own order. Leaving
// the host releases the node's buffers, so a delivery still on its way to the node is
// waited for first.
TEST(AppStream, ForcedStopLeavesTheHostBeforeTheStreamOff)
{
	struct Case {
		const char *what;
		bool host_stops;
		bool leave_fails;
		bool delivery_in_flight;
	} cases[] = {
		{"the host still streams", false, false, false},
		{"the host stopped first", true, false, false},
		{"the node refuses to let the host go", false, true, false},
		{"a delivery is on its way to the node", false, false, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Outlives the rig, whose log may still call the hook below.
		std::atomic<bool> held{false};
		Rig r({});
		if (c.delivery_in_flight)
			uvc_set_source_log_level(r.src(), TAVRIX_LOG_TIMING);
		r.start();
		ASSERT_TRUE(r.commit(1, 1));
		r.select_streaming_async();
		r.start_feeding(640 * 480 * 3 / 2);
		ASSERT_GE(r.read_frames(3).size(), 3u);
		EXPECT_TRUE(r.join_streaming().ok());
		if (c.host_stops) {
			// The application stops first: a buffer it held when the host stopped
			// would come back with a "stream ended" error.
			r.stop_feeding();
			ASSERT_TRUE(r.host().select_streaming(false).ok());
		}
		if (c.leave_fails)
			r.platform().fail(vp::Op::Ioctl, EIO, 1, VIDIOC_UNSUBSCRIBE_EVENT);
		if (c.delivery_in_flight) {
			// The next delivery's timing line, written between its conversion and
			// the queueing of its buffer, blocks (as a busy log daemon may) until the
			// stop is under way.
			r.log().set_hook([&](const tavrix_test::LogLine &l) {
				if (l.text.rfind("uvc actual length:", 0) != 0 ||
				    held.exchange(true))
					return;
				wait_until([&] {
					return r.log().contains("Stopping video stream.\n");
				});
			});
			r.host().start_reading();
			ASSERT_TRUE(wait_until([&] { return held.load(); }));
		}
		r.stop_feeding();
		EXPECT_EQ(tavrix_wait_complete(r.src(), 1), 0);
		EXPECT_EQ(tavrix_wait_complete(r.src(), 0), 0);
		r.running_ = false;
		r.log().set_hook(nullptr);
		EXPECT_EQ(c.leave_fails ? 0u : 1u,
			  r.log().count("Device /dev/video0 stream off. \n"))
			<< r.log().dump();
		EXPECT_EQ(c.leave_fails,
			  r.log().contains(ANDROID_LOG_ERROR, "UVC unsubscribe setup event failed: "
							      "Input/output error (5)\n"))
			<< r.log().dump();
		if (!c.leave_fails) {
			EXPECT_TRUE(r.log().texts(ANDROID_LOG_ERROR).empty()) << r.log().dump();
		}
		EXPECT_FALSE(r.gadget().pullup());
		EXPECT_EQ(0u, r.gadget().buffer_count());
		EXPECT_EQ(vp::UvcGadget::State::Disconnected, r.gadget().state());
	}
}

namespace
{

// Access unit k of an H.264-like stream: a start code, then k's own bytes; lengths differ
// from one unit to the next, as an encoder's do.
std::vector<uint8_t> access_unit(uint32_t k)
{
	std::vector<uint8_t> au(2000 + (k * 7919) % 60000);
	au[0] = au[1] = au[2] = 0;
	au[3] = 1;
	for (size_t i = 4; i < au.size(); i++)
		au[i] = static_cast<uint8_t>(i * 31 + k);
	au[4] = static_cast<uint8_t>(k);
	return au;
}

} // namespace

// An application that hands over ready H.264 access units, with its own buffers (shared
// with the node) and with the node's buffers (MMAP): each unit reaches the host as one
// frame, byte for byte, neither cut nor joined, although the node of a frame-based format
// asks for larger buffers (460,800 bytes at any size) than the frame's pixels give.
TEST(AppStream, H264AccessUnitsReachTheHostOneFrameEach)
{
	for (uint32_t args : {0u, uint32_t(TAVRIX_ARG_MMAP)}) {
		SCOPED_TRACE(args ? "MMAP" : "DMABUF");
		Options o;
		o.args = args;
		o.formats = {{vp::Fmt::H264, {{640, 480}}}};
		Rig r(o);
		r.start();
		ASSERT_TRUE(r.commit(1, 1));
		r.select_streaming_async();
		std::atomic<bool> feeding{true};
		std::thread feeder([&] {
			for (uint32_t k = 1; feeding;) {
				const std::vector<uint8_t> au = access_unit(k);
				video_buffer *b = nullptr;
				if (uvc_buffer_export(r.src(), au.size(), O_NONBLOCK, &b) != 0 ||
				    !b) {
					std::this_thread::sleep_for(1ms);
					continue;
				}
				memcpy(b->mem, au.data(), au.size());
				b->bytesused = au.size();
				uvc_buffer_submit(r.src(), b);
				k++;
			}
		});
		auto frames = r.read_frames(8);
		feeding = false;
		feeder.join();
		EXPECT_TRUE(r.join_streaming().ok());
		ASSERT_GE(frames.size(), 8u);
		for (const auto &f : frames) {
			ASSERT_GE(f.bytes.size(), 5u);
			EXPECT_EQ(access_unit(f.bytes[4]), f.bytes);
		}
		EXPECT_FALSE(r.log().contains(ANDROID_LOG_ERROR,
					      "uvc frame 0 dropped: frame larger "
					      "than its buffer\n"));
		EXPECT_EQ(0u, r.log().count_containing("too small"));
		ASSERT_TRUE(r.host().select_streaming(false).ok());
	}
}
