// SPDX-License-Identifier: MIT
// Connection-level behaviour: the stall watchdog, disconnects with and without restarts,
// the bulk keep-alive pause and the bulk reset, and stops at any moment.
#include <gtest/gtest.h>

#include "rig.h"

using namespace rig;

namespace
{

struct RestartSwitch {
	explicit RestartSwitch(bool on) { tavrix_fixed_function(on); }
	~RestartSwitch() { tavrix_fixed_function(0); }
};

size_t loop_exits(Rig &r)
{
	return r.log().count("tavrix main loop exit\n");
}

// The next cycle has bound its device and serves the host's requests.
bool new_cycle_up(Rig &r, uint32_t cycle = 2)
{
	return r.cycles() >= cycle && r.gadget().pullup();
}

size_t node_opens(Rig &r)
{
	return r.log().count_containing("Device /dev/video0 opened");
}

// A few frames stream, then the host unplugs the cable.
void stream_then_unplug(Rig &r)
{
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	r.start_feeding(640 * 480 * 3 / 2);
	r.read_frames(3);
	r.host().disconnect();
	r.join_streaming();
}

// The application's first frame, once the stream hands out buffers.
bool feed_one_frame(uvc_source *src, uint32_t bytes)
{
	video_buffer *b = nullptr;
	if (!wait_until([&] { return uvc_buffer_export(src, bytes, O_NONBLOCK, &b) == 0 && b; }))
		return false;
	memset(b->mem, 0x80, bytes);
	return uvc_buffer_submit(src, b) == 0;
}

// A node whose every open first runs `on_open` with the number of that open.
class OpenHook : public vp::Device
{
public:
	OpenHook(std::shared_ptr<vp::Device> inner, std::function<void(int)> on_open)
	    : inner_(std::move(inner)), on_open_(std::move(on_open))
	{
	}
	std::shared_ptr<vp::File> open(int flags, int *err) override
	{
		on_open_(++opens_);
		return inner_->open(flags, err);
	}

private:
	std::shared_ptr<vp::Device> inner_;
	std::function<void(int)> on_open_;
	int opens_ = 0;
};

} // namespace

TEST(Session, SourceThatNeverDeliversTripsTheStallWatchdog)
{
	RestartSwitch off(false);
	Rig r({});
	r.start();
	ASSERT_TRUE(r.commit(1, 1));
	r.select_streaming_async();
	// About 100 ticks of 15 ms, then the sink is streamed on and the loop ends (type 1).
	ASSERT_TRUE(wait_until([&] { return r.state() == TAVRIX_STATE_DISCONNECTED; }, 10000ms));
	EXPECT_TRUE(r.log().contains(ANDROID_LOG_ERROR,
				     "uvc_stream_uvc_process 2s timeout, reset uvc!\n"));
	EXPECT_EQ(1u, r.log().count("Device /dev/video0 stream on. \n"));
	EXPECT_EQ(1, tavrix_wait_complete(r.src(), 0));
	r.running_ = false;
	// The teardown stopped the stream fully.
	EXPECT_EQ(0u, r.gadget().buffer_count());
	EXPECT_TRUE(r.log().contains(ANDROID_LOG_INFO, "Stopping video stream.\n"));
}

TEST(Session, DisconnectEndsTheWorkerOrRestartsIt)
{
	{
		RestartSwitch off(false);
		Rig r({});
		ASSERT_NO_FATAL_FAILURE(stream_then_unplug(r));
		EXPECT_EQ(1, tavrix_wait_complete(r.src(), 0));
		r.running_ = false;
		EXPECT_EQ(TAVRIX_STATE_DISCONNECTED, r.state());
		EXPECT_EQ(0u, r.gadget().buffer_count());
	}
	{
		RestartSwitch on(true);
		Rig r({});
		ASSERT_NO_FATAL_FAILURE(stream_then_unplug(r));
		ASSERT_TRUE(wait_until([&] { return loop_exits(r) == 1; }));
		// A new cycle: the host finds the device again and streams from it.
		ASSERT_TRUE(wait_until([&] { return new_cycle_up(r); }));
		ASSERT_TRUE(r.host().connect());
		EXPECT_EQ(TAVRIX_STATE_RUNNING, r.state());
		ASSERT_TRUE(r.commit(1, 1));
		r.host().stop_reading();
		r.select_streaming_async();
		auto frames = r.read_frames(6);
		EXPECT_TRUE(r.join_streaming().ok());
		EXPECT_EQ(0, tavrix_wait_complete(r.src(), 1));
		EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0));
		r.running_ = false;
	}
}

TEST(Session, BulkKeepAlivePausesTheSourcesAndResumesOnCommit)
{
	Options o;
	o.args = TAVRIX_ARG_BULK_KEEPALIVE;
	o.bulk = true;
	o.formats = {{vp::Fmt::YUYV, {{640, 480}, {320, 240}}}};
	Rig r(o);
	r.start();
	r.start_feeding(640 * 480 * 3 / 2);
	ASSERT_TRUE(r.commit(1, 1)); // a bulk commit starts the stream
	r.read_frames(4);
	// The host stops reading: a second of silence pauses the sources, the sink keeps its
	// buffers and keeps streaming.
	ASSERT_TRUE(wait_until([&] { return !uvc_get_stream_on(r.src()); }, 5000ms));
	EXPECT_EQ(4u, r.gadget().buffer_count());
	EXPECT_EQ(0u, loop_exits(r));
	const size_t before = r.host().frame_count();
	// The next commit (a smaller frame fits the buffers) resumes only the sources.
	ASSERT_TRUE(r.commit(1, 2));
	// The host sees its commit succeed before the device has read it.
	EXPECT_TRUE(wait_until([&] { return uvc_get_stream_on(r.src()) != 0; }));
	r.host().start_reading();
	EXPECT_TRUE(r.host().wait_frames(before + 6, 5000ms));
	r.host().stop_reading();
	auto frames = r.host().frames();
	EXPECT_EQ(320u * 240 * 2, frames.back().bytesused);
	EXPECT_EQ(1u, r.log().count_containing("Starting video stream."));
	// Teardown stops the stream fully, also out of a pause.
	EXPECT_EQ(0, tavrix_wait_complete(r.src(), 1));
	EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0));
	r.running_ = false;
	EXPECT_EQ(0u, r.gadget().buffer_count());
}

TEST(Session, SilentBulkHostWithoutKeepAliveResetsTheConnection)
{
	RestartSwitch off(false);
	Options o;
	o.bulk = true;
	Rig r(o);
	r.start();
	r.start_feeding(640 * 480 * 3 / 2);
	ASSERT_TRUE(r.commit(1, 1));
	r.read_frames(3);
	// Stop type 2 always brings a new cycle, whatever the restart switch says.
	ASSERT_TRUE(wait_until([&] { return loop_exits(r) >= 1; }, 5000ms));
	EXPECT_TRUE(
		r.log().contains(ANDROID_LOG_ERROR, "error: select timeout and reset tavrix\n"));
	ASSERT_TRUE(wait_until([&] { return new_cycle_up(r); }));
	ASSERT_TRUE(r.host().connect());
	EXPECT_EQ(TAVRIX_STATE_RUNNING, r.state());
	ASSERT_TRUE(r.commit(1, 1));
	r.host().stop_reading();
	auto frames = r.read_frames(r.host().frame_count() + 3);
	EXPECT_EQ(0, tavrix_wait_complete(r.src(), 1));
	EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0));
	r.running_ = false;
}

TEST(Session, ForcedStopAtAnyMomentEndsCleanly)
{
	for (int delay_ms : {0, 3, 15, 40, 120, 400}) {
		SCOPED_TRACE(delay_ms);
		Rig r({});
		r.start();
		ASSERT_TRUE(r.commit(1, 1));
		r.select_streaming_async();
		r.start_feeding(640 * 480 * 3 / 2);
		r.host().start_reading();
		std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
		// The host keeps reading while the library stops.
		EXPECT_EQ(0, tavrix_wait_complete(r.src(), 1));
		EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0));
		r.running_ = false;
		EXPECT_EQ(TAVRIX_STATE_ENDED, r.state());
		EXPECT_EQ(0u, r.gadget().buffer_count());
	}
}

// A forced stop of an idle connected session wakes the worker's select() on the gadget
// node at once: the select() in progress ends because of the wake, not by its 1 s timeout.
TEST(Session, ForcedStopWakesTheWorkersSelect)
{
	Rig r({});
	r.start();
	// Idle: a select() has timed out, and the next one has just begun its second.
	const uint64_t before = r.platform().select_timeouts();
	ASSERT_TRUE(wait_until([&] { return r.platform().select_timeouts() > before; }));
	const uint64_t timeouts = r.platform().select_timeouts();
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(0, tavrix_wait_complete(r.src(), 1));
	EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0));
	r.running_ = false;
	const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now() - start);
	EXPECT_EQ(timeouts, r.platform().select_timeouts())
		<< "the worker waited for its select() timeout (" << took.count() << " ms)";
	EXPECT_EQ(TAVRIX_STATE_ENDED, r.state());
	EXPECT_FALSE(r.gadget().pullup());
}

TEST(Session, SetupEventsHeldByAnotherProcessFailTheFirstCycle)
{
	Rig r({});
	// Another program already answers this gadget: it holds the SETUP subscription.
	int other_fd = vp::Platform::instance().sys_open("/dev/video0", O_RDWR | O_NONBLOCK, 0);
	ASSERT_GE(other_fd, 0);
	v4l2_event_subscription sub{};
	sub.type = UVC_EVENT_SETUP;
	ASSERT_EQ(0, vp::Platform::instance().sys_ioctl(other_fd, VIDIOC_SUBSCRIBE_EVENT, &sub));

	if (tavrix_create(r.src()) == 0) {
		r.running_ = true; // the rig stops the worker
		FAIL() << "the cycle came up without the host's requests";
	}
	EXPECT_EQ(TAVRIX_STATE_FAILED, r.state());
	EXPECT_TRUE(r.log().contains(ANDROID_LOG_ERROR, "uvc stream init failed\n"));
	EXPECT_EQ(1u, r.log().count_containing("UVC subscribe setup event failed"));
	EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0));
	// The failed cycle closed the library's own descriptor of the node.
	EXPECT_EQ(1u, r.log().count("Device /dev/video0 close. \n"));
	vp::Platform::instance().sys_close(other_fd);
}

// The gadget node refuses VIDIOC_STREAMON: the connection ends as on a stall (stop type 1)
// after one error line, instead of failing every dequeue. An interrupted call is retried.
TEST(Session, FailedSinkStreamOnEndsTheConnection)
{
	RestartSwitch off(false);
	struct Mode {
		const char *name;
		uint32_t args;
		bool camera;
	};
	const Mode modes[] = {
		{"dmabuf", 0, false},
		{"mmap", TAVRIX_ARG_MMAP | TAVRIX_ARG_SOURCE_YUYV, false},
		{"camera", TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_SOURCE_YUYV, true},
	};
	for (const Mode &m : modes) {
		for (int err : {EIO, EINTR}) {
			SCOPED_TRACE(std::string(m.name) + " " + strerror(err));
			Options o;
			o.args = m.args;
			if (m.camera)
				o.camera = vp::CameraDevice::create();
			Rig r(o);
			// The camera streams on first.
			r.platform().fail(vp::Op::Ioctl, err, m.camera ? 2 : 1, VIDIOC_STREAMON);
			r.start();
			ASSERT_TRUE(r.commit(1, 1));
			r.select_streaming_async();
			const uint32_t bytes =
				m.args & TAVRIX_ARG_SOURCE_YUYV ? 640 * 480 * 2 : 640 * 480 * 3 / 2;
			if (m.camera)
				o.camera->start_capturing(30);
			else if (err == EINTR)
				r.start_feeding(bytes);
			else
				ASSERT_TRUE(feed_one_frame(r.src(), bytes));
			if (err == EINTR) {
				r.read_frames(3);
				EXPECT_TRUE(r.join_streaming().ok());
				EXPECT_EQ(0u, r.log().count_containing("stream on fail"));
				// The application goes on filling while the stream ends.
				r.host().disconnect();
			} else {
				ASSERT_TRUE(wait_until(
					[&] { return r.state() == TAVRIX_STATE_DISCONNECTED; }));
				EXPECT_TRUE(r.log().contains(ANDROID_LOG_ERROR,
							     "/dev/video0 stream on fail: 5.\n"));
				EXPECT_LT(r.log().count_containing("unable to dequeue buffer"), 3u);
			}
			r.stop_feeding();
			EXPECT_EQ(1, tavrix_wait_complete(r.src(), 0));
			r.running_ = false;
			EXPECT_EQ(0u, r.gadget().buffer_count());
			if (m.camera)
				o.camera->stop_capturing();
		}
	}
}

// With the MMAP exchange the buffer the application fills is the sink's mapping of a gadget
// buffer. The stream stops while the application holds one (exported, not submitted): a host
// STREAMOFF, a forced stop, a failed stream-on. The application then writes the whole buffer
// and submits it: nothing faults, the submit says that the stream ended, and the memory goes
// with the submit; a buffer never submitted goes when the handle is destroyed. Also when the
// anonymous memory that replaces the sink's mapping cannot be mapped (the sink's own mapping
// then stays the application's until the submit).
TEST(Session, MmapBufferHeldAcrossAStopStaysWritableUntilSubmitted)
{
	RestartSwitch off(false);
	enum class Stop { HostStreamOff, ForcedStop, FailedStreamOn };
	struct Case {
		const char *name;
		Stop stop;
		bool fixed_mapping_fails;
	};
	const Case cases[] = {
		{"host STREAMOFF", Stop::HostStreamOff, false},
		{"host STREAMOFF, MAP_FIXED fails", Stop::HostStreamOff, true},
		{"forced stop", Stop::ForcedStop, false},
		{"forced stop, MAP_FIXED fails", Stop::ForcedStop, true},
		{"failed stream-on", Stop::FailedStreamOn, false},
	};
	constexpr uint32_t kBytes = 640 * 480 * 2;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Options o;
		o.args = TAVRIX_ARG_MMAP | TAVRIX_ARG_SOURCE_YUYV;
		Rig r(o);
		const size_t maps = r.platform().mappings();
		if (c.stop == Stop::FailedStreamOn)
			r.platform().fail(vp::Op::Ioctl, EIO, 1, VIDIOC_STREAMON);
		r.start();
		ASSERT_TRUE(r.commit(1, 1));
		r.select_streaming_async();
		uvc_source *src = r.src();
		auto export_one = [&] {
			video_buffer *b = nullptr;
			wait_until([&] {
				return uvc_buffer_export(src, kBytes, O_NONBLOCK, &b) == 0 && b;
			});
			return b;
		};
		// One frame goes out (its delivery streams the sink on), two are held.
		video_buffer *sent = export_one();
		ASSERT_NE(sent, nullptr);
		memset(sent->mem, 0x80, kBytes);
		video_buffer *held = export_one();
		video_buffer *kept = export_one();
		ASSERT_NE(held, nullptr);
		ASSERT_NE(kept, nullptr);
		ASSERT_GE(held->size, kBytes);
		ASSERT_EQ(uvc_buffer_submit(src, sent), 0);
		ASSERT_EQ(r.platform().mappings(), maps + 4) << "the sink's four buffers";
		// The application fills `held` all through the stop.
		struct Writer {
			std::atomic<bool> on{true};
			std::thread thread;
			~Writer() { stop(); }
			void stop()
			{
				on = false;
				if (thread.joinable())
					thread.join();
			}
		} writer;
		writer.thread = std::thread([&writer, held] {
			for (uint8_t v = 0; writer.on; v++)
				memset(held->mem, v, held->size);
		});
		if (c.stop == Stop::FailedStreamOn) {
			ASSERT_TRUE(
				wait_until([&] { return r.state() == TAVRIX_STATE_DISCONNECTED; }));
		} else {
			r.host().start_reading();
			ASSERT_TRUE(r.host().wait_frames(1, 3000ms));
			r.host().stop_reading();
			EXPECT_TRUE(r.join_streaming().ok());
			// The next mapping is the one that replaces a held buffer's.
			if (c.fixed_mapping_fails)
				r.platform().fail(vp::Op::Mmap, ENOMEM, 1);
			if (c.stop == Stop::HostStreamOff)
				EXPECT_TRUE(r.host().select_streaming(false).ok());
			else
				EXPECT_EQ(0, tavrix_wait_complete(src, 1));
		}
		// The sink let its buffers go; the two held ones stay mapped.
		ASSERT_TRUE(wait_until([&] {
			return r.gadget().buffer_count() == 0 &&
			       r.platform().mappings() <= maps + 2;
		}));
		EXPECT_EQ(r.platform().mappings(), maps + 2);
		EXPECT_EQ(r.log().count_containing("mmap MAP_FIXED of anonymous memory"),
			  c.fixed_mapping_fails ? 1u : 0u);

		// The application writes the whole buffer once more, then hands it back.
		writer.stop();
		memset(held->mem, 0x5a, held->size);
		EXPECT_EQ(uvc_buffer_submit(src, held), -EPIPE);
		EXPECT_EQ(r.log().count_containing("stream ended, buffer[" +
						   std::to_string(held->index) + "] released"),
			  1u);
		EXPECT_EQ(r.platform().mappings(), maps + 1);
		// Submitted once: a second submit is refused.
		EXPECT_EQ(uvc_buffer_submit(src, held), -EINVAL);
		// `kept` is still writable after the cycle ended, and goes with the handle.
		memset(kept->mem, 0x33, kept->size);
		r.stop_feeding();
		r.host().disconnect();
		r.join_streaming();
		EXPECT_EQ(c.stop == Stop::ForcedStop ? 0 : 1, tavrix_wait_complete(src, 0));
		r.running_ = false;
		memset(kept->mem, 0x44, kept->size);
		EXPECT_EQ(r.platform().mappings(), maps + 1);
		r.destroy_source();
		EXPECT_EQ(r.platform().mappings(), maps);
	}
}

// The host unplugs, the worker decides to restart, and the application forces a stop
// while the next cycle is being set up (its camera being opened), before its loop exists.
TEST(Session, ForcedStopBeforeTheNextLoopExistsEndsAsAForcedStop)
{
	RestartSwitch on(true);
	Options o;
	o.args = TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_SOURCE_YUYV;
	Rig r(o);
	uvc_source *src = r.src();
	r.platform().add_device(
		kCameraPath, std::make_shared<OpenHook>(vp::CameraDevice::create(), [src](int n) {
			if (n == 2)
				tavrix_wait_complete(src, 1);
		}));
	r.start();
	r.host().disconnect();
	ASSERT_TRUE(wait_until([&] { return r.state() == TAVRIX_STATE_ENDED; }));
	EXPECT_EQ(0, tavrix_wait_complete(src, 0));
	r.running_ = false;
	EXPECT_EQ(TAVRIX_STATE_ENDED, r.state());
	EXPECT_EQ(1u, loop_exits(r));
}

namespace
{
void brightness_callback(uvc_source *, uvc_control_request *req, void *block)
{
	if (req->direction == 0)
		static_cast<uvc_pu_controls *>(block)->brightness.cur = 77;
}
} // namespace

// Control callbacks registered once belong to the handle: after every reconnection the new
// cycle's device answers them from its first request on, until they are unregistered.
TEST(Session, ControlsStayRegisteredAcrossReconnects)
{
	RestartSwitch on(true);
	Rig r({});
	r.start();
	ASSERT_EQ(0, uvc_control_func_register(r.src(), UVC_ENTITY_PU, brightness_callback));
	const int kCycles = 20, kUnregisteredFrom = 15;
	for (int cycle = 1; cycle <= kCycles; cycle++) {
		SCOPED_TRACE(cycle);
		if (cycle > 1) {
			ASSERT_TRUE(wait_until([&] { return new_cycle_up(r, cycle); }));
			ASSERT_TRUE(r.host().connect());
		}
		if (cycle == kUnregisteredFrom)
			uvc_control_func_unregister(r.src());
		auto brightness = r.host().class_get(UVC_GET_CUR, 0, UVC_ENTITY_PU, 0x02, 2);
		if (cycle < kUnregisteredFrom) {
			ASSERT_TRUE(brightness.ok());
			EXPECT_EQ((std::vector<uint8_t>{77, 0}), brightness.data);
		} else {
			EXPECT_TRUE(brightness.stalled());
		}
		r.host().disconnect();
		ASSERT_TRUE(wait_until([&] { return loop_exits(r) == size_t(cycle); }));
	}
	EXPECT_EQ(0, tavrix_wait_complete(r.src(), 1));
	EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0));
	r.running_ = false;
}

namespace
{
// An encoder that writes SOI, the source frame's first byte, EOI, and counts calls made
// before its init.
std::atomic<int> g_inits{0}, g_processes{0}, g_uninitialised{0};
bool g_ready = false;
int marker_init(uvc_source *, v4l2_pix_format *)
{
	g_inits++;
	__atomic_store_n(&g_ready, true, __ATOMIC_SEQ_CST);
	return 0;
}
int marker_deinit(uvc_source *)
{
	__atomic_store_n(&g_ready, false, __ATOMIC_SEQ_CST);
	return 0;
}
int marker_process(uvc_source *, video_buffer *in, video_buffer *out)
{
	g_processes++;
	if (!__atomic_load_n(&g_ready, __ATOMIC_SEQ_CST))
		g_uninitialised++;
	const uint8_t frame[] = {0xff, 0xd8, static_cast<const uint8_t *>(in->mem)[0], 0xff, 0xd9};
	memcpy(out->mem, frame, sizeof frame);
	out->bytesused = sizeof frame;
	return 0;
}
uvc_encoder_funcs g_marker = {marker_init, marker_deinit, marker_process};
} // namespace

// A commit during the keep-alive pause that the held buffers and exchange cannot carry
// (another fourcc: NV12 shared with the source, then YUYV converted into memory of its
// own; or a raw format, then MJPG through the encoder) stops the stream fully and starts
// it again, so the host gets whole frames of the new format.
TEST(Session, KeepAliveCommitOfAnotherFourccStartsAfresh)
{
	struct Case {
		const char *name;
		uint32_t args;
		FormatSpec second;
		uint32_t bytes; // of each frame of the second format
	};
	const Case cases[] = {
		{"NV12 then YUYV", 0, {vp::Fmt::YUYV, {{640, 480}}}, 640 * 480 * 2},
		{"NV12 then MJPG", TAVRIX_ARG_ENCODER, {vp::Fmt::MJPG, {{640, 480}}}, 5},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_inits = g_processes = g_uninitialised = 0;
		Options o;
		o.args = TAVRIX_ARG_BULK_KEEPALIVE | c.args;
		o.bulk = true;
		o.formats = {{vp::Fmt::NV12, {{640, 480}}}, c.second};
		Rig r(o);
		uvc_set_encoder_funcs(r.src(), &g_marker);
		r.start();
		r.start_feeding(640 * 480 * 3 / 2);
		ASSERT_TRUE(r.commit(1, 1));
		r.read_frames(3);
		ASSERT_TRUE(wait_until([&] { return !uvc_get_stream_on(r.src()); }, 5000ms));
		const size_t before = r.host().frame_count();
		ASSERT_TRUE(r.commit(2, 1));
		// The host sees its commit succeed before the device has read it; frames of the
		// old format still wait in the sink until the restart's stream-off.
		ASSERT_TRUE(wait_until(
			[&] { return r.log().count_containing("Starting video stream.") == 2; }));
		r.host().start_reading();
		EXPECT_TRUE(r.host().wait_frames(before + 6, 5000ms));
		r.host().stop_reading();
		auto frames = r.host().frames();
		ASSERT_GE(frames.size(), before + 6);
		for (size_t i = before; i < frames.size(); i++)
			ASSERT_EQ(c.bytes, frames[i].bytesused) << "frame " << i;
		EXPECT_EQ(2u, r.log().count_containing("Starting video stream."));
		EXPECT_EQ(0u, r.log().count_containing("frame larger than its buffers"));
		EXPECT_EQ(0, g_uninitialised.load());
		if (c.args & TAVRIX_ARG_ENCODER) {
			EXPECT_EQ(1, g_inits.load());
			EXPECT_GT(g_processes.load(), 0);
		}
		r.stop_feeding();
	}
}

// Subscribing SETUP turns the pull-up on; a host that enumerates and unplugs at that very
// moment, before the subscription call has returned, must find every other event already
// subscribed: its disconnect ends the worker.
TEST(Session, HostThatLeavesAtThePullUpIsSeen)
{
	RestartSwitch off(false);
	Rig r({});
	r.gadget().on_pullup([&r] {
		EXPECT_TRUE(r.host().connect());
		r.host().disconnect();
	});
	ASSERT_EQ(0, tavrix_create(r.src()));
	r.running_ = true;
	ASSERT_TRUE(wait_until([&] { return r.state() == TAVRIX_STATE_DISCONNECTED; }));
	EXPECT_EQ(1, tavrix_wait_complete(r.src(), 0));
	r.running_ = false;
}

// A host that leaves (cable, USB reset, de-configuration by `authorized` 0 or a driver
// unbind) ends the cycle, but the device stays on the bus: the node stays open with its
// SETUP subscription, so the host keeps its device and the next cycle serves it. Each
// time the stream runs when the host leaves, so its stop happens with the host gone.
TEST(Session, HostThatLeavesFindsTheDeviceStillOnTheBus)
{
	const struct {
		const char *name;
		std::function<void(vp::UsbHost &)> leave;
	} cases[] = {
		{"unplugged or reset", [](vp::UsbHost &h) { h.disconnect(); }},
		{"de-configured",
		 [](vp::UsbHost &h) {
			 EXPECT_TRUE(h.control(vp::make_setup(USB_DIR_OUT | USB_TYPE_STANDARD |
								      USB_RECIP_DEVICE,
							      USB_REQ_SET_CONFIGURATION, 0, 0, 0))
					     .ok());
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		RestartSwitch on(true);
		Rig r({});
		r.start();
		ASSERT_EQ(0,
			  uvc_control_func_register(r.src(), UVC_ENTITY_PU, brightness_callback));
		r.start_feeding(640 * 480 * 3 / 2);
		for (uint32_t cycle = 1; cycle <= 3; cycle++) {
			SCOPED_TRACE(cycle);
			if (cycle > 1) {
				ASSERT_TRUE(wait_until([&] { return new_cycle_up(r, cycle); }));
				ASSERT_TRUE(r.host().connect());
			}
			auto brightness =
				r.host().class_get(UVC_GET_CUR, 0, UVC_ENTITY_PU, 0x02, 2);
			ASSERT_TRUE(brightness.ok());
			EXPECT_EQ((std::vector<uint8_t>{77, 0}), brightness.data);
			ASSERT_TRUE(r.commit(1, 1));
			r.host().stop_reading();
			r.select_streaming_async();
			r.read_frames(r.host().frame_count() + 3);
			ASSERT_TRUE(r.join_streaming().ok());
			c.leave(r.host());
			ASSERT_TRUE(wait_until([&] { return loop_exits(r) == cycle; }));
		}
		ASSERT_TRUE(wait_until([&] { return new_cycle_up(r, 4); }));
		EXPECT_EQ(0, r.gadget().pullup_drops());
		EXPECT_EQ(1u, node_opens(r));
		EXPECT_EQ(0u, r.gadget().buffer_count());
		EXPECT_EQ(0, tavrix_wait_complete(r.src(), 1));
		EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0));
		r.running_ = false;
		// The application's stop takes the device off the bus, once.
		EXPECT_FALSE(r.gadget().pullup());
		EXPECT_EQ(1, r.gadget().pullup_drops());
	}
}

// An isochronous host that commits another picture while it streams (alternate setting 1,
// frames flowing). A picture the buffers carry is taken in place: the next frames have it
// and the device stays on the bus. One they cannot carry needs new buffers, and a
// stream-off with the host's endpoint running frees requests the kernel still holds: the
// device leaves the host and comes back, and the host streams the new picture once it has
// found the device again. The model ends the process at such a stream-off.
TEST(Session, CommitWhileTheHostStreamsNeverStreamsOffUnderIt)
{
	struct Case {
		const char *name;
		uint8_t first, second; // frame indexes: 1 is 640x480, 2 is 320x240
		uint32_t bytes;	       // of each frame of the second picture
		int drops;	       // pull-up drops the commit costs
	};
	const Case cases[] = {
		{"smaller picture, in place", 1, 2, 320 * 240 * 2, 0},
		{"larger picture, leaves and comes back", 2, 1, 640 * 480 * 2, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Options o;
		o.formats = {{vp::Fmt::YUYV, {{640, 480}, {320, 240}}}};
		Rig r(o);
		// The application fills the committed picture's NV12 frames.
		auto nv12 = [](uint8_t frame) {
			return frame == 1 ? 640 * 480 * 3 / 2 : 320 * 240 * 3 / 2;
		};
		r.start();
		r.start_feeding(nv12(c.first));
		ASSERT_TRUE(r.commit(1, c.first));
		r.select_streaming_async();
		r.read_frames(3);
		ASSERT_TRUE(r.join_streaming().ok());
		ASSERT_TRUE(r.commit(1, c.second));
		r.stop_feeding();
		r.start_feeding(nv12(c.second));
		if (c.drops) {
			ASSERT_TRUE(wait_until([&] { return r.gadget().pullup_drops() == 1; }));
			ASSERT_TRUE(r.host().connect());
			ASSERT_TRUE(r.commit(1, c.second));
			r.select_streaming_async();
		}
		const size_t before = r.host().frame_count();
		r.host().start_reading();
		// Frames queued before the commit may still come with the old picture.
		ASSERT_TRUE(wait_until([&] {
			auto f = r.host().frames();
			return f.size() > before + 3 && f.back().bytesused == c.bytes;
		}));
		r.host().stop_reading();
		if (c.drops) {
			EXPECT_TRUE(r.join_streaming().ok());
		}
		EXPECT_EQ(c.drops, r.gadget().pullup_drops());
		EXPECT_EQ(0u, loop_exits(r));
		EXPECT_EQ(0u, r.log().count_containing("frame larger than its buffers"));
		EXPECT_EQ(0, tavrix_wait_complete(r.src(), 1));
		EXPECT_EQ(0, tavrix_wait_complete(r.src(), 0));
		r.running_ = false;
	}
}
