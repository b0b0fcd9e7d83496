// SPDX-License-Identifier: MIT
// The library side of tavrixsink: the handle and its worker, the stream hooks, the encoder
// table that passes the pipeline's JPEG frames through, the control callbacks, the library's
// log routed into GStreamer's debug log, and a watcher thread that follows the connection
// cycles.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <android/log.h>

#include "tavrixsink.h"
#include "virtual.h"

// session_start initialises this before it installs log_to_gst, which writes to it.
GST_DEBUG_CATEGORY_STATIC(tavrix_library_debug);

namespace tavrixsink
{

// Shared by the sink and by each buffer pool it made, since a pool may outlive the stop with
// library buffers still in its hands. The last reference to go destroys the handle and the virtual
// gadget.
struct Session {
	std::atomic<int> refs{1};
	struct uvc_source *src = nullptr;
	VirtualGadget *virt = nullptr;
};

namespace
{

// The element whose worker runs: the library has one worker per process.
std::atomic<GstTavrixSink *> g_sink{nullptr};
// Guards g_last_error: the library may log on one thread while the watcher or session_start reads
// the text on another.
std::mutex g_log_mutex;
std::string g_last_error; // the library's last error line, for GStreamer errors

// The watcher looks again after this long at the latest; a broadcast on the sink's cond wakes it
// sooner.
constexpr gint64 kWatchPeriodUs = 10 * G_TIME_SPAN_MILLISECOND;

void log_to_gst(const struct __android_logger_data *d, const char *msg)
{
	std::string line = msg ? msg : "";
	while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
		line.pop_back();
	// Verbose lines and unknown priorities stay at this level.
	GstDebugLevel level = GST_LEVEL_LOG;
	switch (d->priority) {
	case ANDROID_LOG_FATAL:
	case ANDROID_LOG_ERROR:
		level = GST_LEVEL_ERROR;
		break;
	case ANDROID_LOG_WARN:
		level = GST_LEVEL_WARNING;
		break;
	case ANDROID_LOG_INFO:
		level = GST_LEVEL_INFO;
		break;
	case ANDROID_LOG_DEBUG:
		level = GST_LEVEL_DEBUG;
		break;
	default:
		break;
	}
	// Fatal lines were mapped to this level too, so last_error can return either kind.
	if (level == GST_LEVEL_ERROR) {
		std::lock_guard<std::mutex> hold(g_log_mutex);
		g_last_error = line;
	}
	GST_CAT_LEVEL_LOG(tavrix_library_debug, level, nullptr, "%s", line.c_str());
}

std::string last_error()
{
	std::lock_guard<std::mutex> hold(g_log_mutex);
	return g_last_error.empty() ? "(the library logged no error)" : g_last_error;
}

void post(GstTavrixSink *sink, GstStructure *s)
{
	gst_element_post_message(GST_ELEMENT(sink), gst_message_new_element(GST_OBJECT(sink), s));
}

// The first character is in the lowest byte: 0x56595559 gives "YUYV". `out` needs room for the
// terminator and is returned, so the call can stand inside an expression.
const char *fourcc_name(uint32_t f, char out[5])
{
	for (int i = 0; i < 4; i++)
		out[i] = char((f >> (8 * i)) & 0xff);
	out[4] = 0;
	return out;
}

// Encoder table: the pipeline already delivers JPEG; copy it into the gadget's buffer.
// Whether upstream can send H.264 access units of the committed size.
bool upstream_makes(GstTavrixSink *sink, const struct v4l2_pix_format *fmt)
{
	TavrixFormat f;
	f.fourcc = fmt->pixelformat;
	f.width = fmt->width;
	f.height = fmt->height;
	GstCaps *want = caps_for_format(f);
	// The query is filtered by `want`, so what comes back is the part of it that upstream can
	// make; an empty answer means none.
	GstCaps *can = gst_pad_peer_query_caps(GST_BASE_SINK_PAD(sink), want);
	const bool ok = can && !gst_caps_is_empty(can);
	if (can)
		gst_caps_unref(can);
	gst_caps_unref(want);
	return ok;
}

// Refusing a format here refuses the host's stream start.
int encoder_init(struct uvc_source *, struct v4l2_pix_format *fmt)
{
	// Null when no sink holds the worker; H.264 is then refused, as there is no upstream to ask,
	// and no warning is posted.
	GstTavrixSink *sink = g_sink.load();
	const bool h264 = fmt->pixelformat == V4L2_PIX_FMT_H264;
	if (fmt->pixelformat == V4L2_PIX_FMT_MJPEG || (h264 && sink && upstream_makes(sink, fmt)))
		return 0;
	char n[5];
	fourcc_name(fmt->pixelformat, n);
	if (sink)
		GST_ELEMENT_WARNING(
			sink, STREAM, FORMAT,
			("The host asked for %s, which tavrixsink cannot feed.", n),
			("frames are dropped until the host commits a format the "
			 "pipeline makes: YUYV, NV12, MJPEG, or H.264 from an encoder"));
	return -1;
}

int encoder_deinit(struct uvc_source *)
{
	// encoder_init sets nothing up, so there is nothing to release.
	return 0;
}

int encoder_process(struct uvc_source *, struct video_buffer *in, struct video_buffer *out)
{
	// A bytesused of 0 means the whole input buffer. A 50000-byte JPEG in a 614400-byte buffer
	// copies 50000 bytes.
	const uint32_t n = in->bytesused ? in->bytesused : in->size;
	// Checks both ends of the copy: `n` must fit the gadget's buffer and must not read past the
	// input. A frame that fails is counted in dropped_format and not sent.
	if (n > out->size || n > in->size) {
		if (GstTavrixSink *sink = g_sink.load())
			sink->dropped_format++;
		return -1;
	}
	memcpy(out->mem, in->mem, n);
	out->bytesused = n;
	return 0;
}

struct uvc_encoder_funcs g_encoder = {encoder_init, encoder_deinit, encoder_process};

// The host talked to this connection cycle for the first time.
std::atomic<bool> g_connected{false};

void note_connect(GstTavrixSink *sink)
{
	// The exchange lets just one caller post, although stream and control hooks both come here.
	// The flag is cleared when a cycle ends or a new one is seen, so the next host is reported
	// again.
	if (!g_connected.exchange(true))
		post(sink, gst_structure_new_empty("tavrix-connect"));
}

int on_stream_on(struct uvc_source *src, void *)
{
	GstTavrixSink *sink = g_sink.load();
	if (!sink)
		return 0;
	note_connect(sink);
	TavrixFormat f;
	const struct v4l2_pix_format *sfmt = uvc_get_format(src);
	const struct v4l2_pix_format *host = uvc_get_uvc_format(src);
	if (!sfmt || !host)
		return 0;
	// For either raw format of the host the pipeline feeds the source format: a host on NV12 with
	// a YUYV source gives YUYV here. Compressed formats are taken as the host committed them.
	f.fourcc = host->pixelformat == V4L2_PIX_FMT_YUYV || host->pixelformat == V4L2_PIX_FMT_NV12
			   ? sfmt->pixelformat
			   : host->pixelformat;
	f.width = sfmt->width;
	f.height = sfmt->height;
	f.fps = uvc_get_frame_rate(src);
	// Computed from the source format even when the host takes MJPEG or H.264: 1280x720 with an
	// NV12 source gives 1382400. export_frame refuses requests for more than this.
	f.buffer_bytes = source_bytes(sfmt->pixelformat, sfmt->width, sfmt->height);
	char n[5];
	fourcc_name(host->pixelformat, n);
	if (f.fourcc != V4L2_PIX_FMT_YUYV && f.fourcc != V4L2_PIX_FMT_NV12 &&
	    f.fourcc != V4L2_PIX_FMT_MJPEG && f.fourcc != V4L2_PIX_FMT_H264) {
		// Other formats of a board's function: nothing of the pipeline is sent.
		GST_ELEMENT_WARNING(
			sink, STREAM, FORMAT,
			("The host asked for %s, which tavrixsink cannot feed.", n),
			("frames are dropped until the host commits YUYV, NV12, MJPEG or H.264"));
		return 0;
	}
	const bool h264 = f.fourcc == V4L2_PIX_FMT_H264;
	// Set before `streaming` turns true, so that export_frame cannot hand a buffer to a delta unit
	// of the new stream first.
	sink->awaiting_keyframe = h264;

	GstCaps *caps = caps_for_format(f);
	g_mutex_lock(&sink->lock);
	// Compared before `committed` is overwritten below. A host that restarts with the same format
	// causes tavrix-stream-on but no second tavrix-commit.
	const bool changed = !sink->committed_known || !(sink->committed == f);
	sink->committed = f;
	sink->committed_known = true;
	// Takes a reference of its own; the local one is still needed for the messages below.
	gst_caps_replace(&sink->committed_caps, caps);
	sink->streaming = true;
	// Buffers exported under an earlier number are now stale: pool_acquire drops them and
	// export_frame gives them back or hands them over to be judged again.
	sink->generation++;
	sink->streams++;
	const bool renegotiate = !(sink->negotiated == f);
	g_cond_broadcast(&sink->cond);
	// Released before anything is posted or pushed: those calls run other code, and a GMutex taken
	// twice by one thread deadlocks.
	g_mutex_unlock(&sink->lock);

	GST_INFO_OBJECT(sink,
			"host streams %s %ux%u at %u fps: the pipeline feeds %" GST_PTR_FORMAT, n,
			f.width, f.height, f.fps, caps);
	if (changed)
		post(sink, gst_structure_new("tavrix-commit", "caps", GST_TYPE_CAPS, caps,
					     "host-format", G_TYPE_STRING, n, nullptr));
	post(sink, gst_structure_new("tavrix-stream-on", "caps", GST_TYPE_CAPS, caps, nullptr));
	gst_caps_unref(caps);
	// Upstream asks our caps again and sends the committed format from then on.
	if (renegotiate)
		gst_pad_push_event(GST_BASE_SINK_PAD(sink), gst_event_new_reconfigure());
	// A host that starts to decode needs a keyframe: the encoder makes one now rather
	// than at the end of its group of pictures.
	if (h264)
		gst_pad_push_event(
			GST_BASE_SINK_PAD(sink),
			gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
	return 0;
}

int on_stream_off(struct uvc_source *, void *)
{
	GstTavrixSink *sink = g_sink.load();
	if (!sink)
		return 0;
	g_mutex_lock(&sink->lock);
	// A second stream-off without a start between them posts no message, though the generation
	// still moves on.
	const bool was = sink->streaming;
	sink->streaming = false;
	sink->generation++;
	g_cond_broadcast(&sink->cond);
	g_mutex_unlock(&sink->lock);
	if (was)
		post(sink, gst_structure_new_empty("tavrix-stream-off"));
	return 0;
}

// A control the host wrote: the property changes and the application hears of it.
void host_wrote(GstTavrixSink *sink, const char *name, std::atomic<int> *value, int v)
{
	// Stored first, so that the handlers called below find the new value in the atomic.
	value->store(v);
	g_object_notify(G_OBJECT(sink), name);
	g_signal_emit_by_name(sink, "control-changed", name, v);
}

// Fills one control's block, with `cur` forced into the range: 300 in a range of 0 to 255 becomes
// 255.
void set_group(struct uvc_ctrl_u16 *g, int cur, uint16_t min, uint16_t max, uint16_t def)
{
	*g = uvc_ctrl_u16{uint16_t(CLAMP(cur, min, max)), min, max, def, 1};
}

// Direction 1 is a write by the host: the value goes into the sink's atomic first. Then both
// groups are refilled from the atomics whatever the request was, so a read gets the property's
// present value, and a brightness of 300 written by the host ends up as 255 in the block too.
void pu_callback(struct uvc_source *, struct uvc_control_request *req, void *block)
{
	GstTavrixSink *sink = g_sink.load();
	if (!sink)
		return;
	note_connect(sink);
	auto *c = static_cast<struct uvc_pu_controls *>(block);
	if (req->direction == 1 && req->selector == UVC_PU_BRIGHTNESS_CONTROL)
		host_wrote(sink, "brightness", &sink->brightness,
			   CLAMP(int(c->brightness.cur), 0, 255));
	if (req->direction == 1 && req->selector == UVC_PU_CONTRAST_CONTROL)
		host_wrote(sink, "contrast", &sink->contrast, CLAMP(int(c->contrast.cur), 0, 255));
	set_group(&c->brightness, sink->brightness.load(), 0, 255, 128);
	set_group(&c->contrast, sink->contrast.load(), 0, 255, 128);
}

// Works as pu_callback does, for zoom: the range is 100 to 400, so a written 50 is stored as 100.
void ct_callback(struct uvc_source *, struct uvc_control_request *req, void *block)
{
	GstTavrixSink *sink = g_sink.load();
	if (!sink)
		return;
	note_connect(sink);
	auto *c = static_cast<struct uvc_ct_controls *>(block);
	if (req->direction == 1 && req->selector == UVC_CT_ZOOM_ABSOLUTE_CONTROL)
		host_wrote(sink, "zoom", &sink->zoom, CLAMP(int(c->zoom_absolute.cur), 100, 400));
	set_group(&c->zoom_absolute, sink->zoom.load(), 100, 400, 100);
}

// The running cycle's device (null between cycles) and that cycle's number.
struct uvc_device *current_device(struct uvc_source *src, uint32_t *cycle)
{
	// Device and cycle number are read under one lock, so that they belong together.
	pthread_mutex_lock(&src->lock);
	struct uvc_device *dev = src->uvc;
	*cycle = __atomic_load_n(&src->cycles, __ATOMIC_ACQUIRE);
	pthread_mutex_unlock(&src->lock);
	return dev;
}

bool register_controls(struct uvc_source *src)
{
	return uvc_control_func_register(src, UVC_ENTITY_CT, ct_callback) == 0 &&
	       uvc_control_func_register(src, UVC_ENTITY_PU, pu_callback) == 0;
}

void cycle_ended(GstTavrixSink *sink)
{
	// Runs on the watcher thread, once for each cycle that the watcher saw begin and end.
	sink->disconnects++;
	g_connected.store(false);
	post(sink, gst_structure_new("tavrix-disconnect", "restart", G_TYPE_BOOLEAN, sink->restart,
				     nullptr));
}

// Follows the worker: new connection cycles get the control callbacks, ended cycles are
// reported, and an export blocked while the element is being unlocked is woken.
gpointer watch(gpointer data)
{
	auto *sink = static_cast<GstTavrixSink *>(data);
	struct uvc_source *src = sink->src;
	// The loop goes on until session_stop even after the worker has ended, so this keeps the error
	// from being posted again in each round.
	bool ended_reported = false;
	g_mutex_lock(&sink->lock);
	while (!sink->watcher_stop) {
		// Only an export that is inside the library needs the wake-up. It is repeated each round
		// while one remains there, because an exit may come before the export has begun to wait.
		const bool wake_export =
			(sink->flushing || sink->cancel_exports > 0) && sink->in_export > 0;
		// The sink's lock is held only for the shared flags and the wait, not while calling the
		// library or posting.
		g_mutex_unlock(&sink->lock);
		if (wake_export)
			uvc_source_exit_queue(src);

		// The control callbacks belong to the handle and reach every new cycle's
		// device by themselves; a new cycle is told by its number.
		uint32_t cycle = 0;
		struct uvc_device *dev = current_device(src, &cycle);
		// The number is compared, not the pointer, as a new device may get the old one's address.
		// If a cycle ended and the next began between two looks, `device` is still set, so the
		// disconnect is posted before the new tavrix-ready.
		if (dev && cycle != sink->cycle) {
			if (sink->device)
				cycle_ended(sink);
			g_connected.store(false);
			sink->device = dev;
			sink->cycle = cycle;
			GST_INFO_OBJECT(sink, "new connection cycle: waiting for a host");
			post(sink, gst_structure_new_empty("tavrix-ready"));
		} else if (!dev && sink->device) {
			sink->device = nullptr;
			cycle_ended(sink);
		}
		// Anything but RUNNING is final for this session: a disconnect gets its own message, other
		// states are reported with the library's last error line.
		const int32_t state = __atomic_load_n(&src->state, __ATOMIC_ACQUIRE);
		if (state != TAVRIX_STATE_RUNNING && !ended_reported) {
			ended_reported = true;
			if (state == TAVRIX_STATE_DISCONNECTED)
				GST_ELEMENT_ERROR(sink, RESOURCE, CLOSE,
						  ("The USB host disconnected."),
						  ("the restart property is off"));
			else
				GST_ELEMENT_ERROR(sink, RESOURCE, FAILED,
						  ("The USB gadget stopped working."),
						  ("libtavrix: %s", last_error().c_str()));
		}
		g_mutex_lock(&sink->lock);
		// Looked at again under the lock: a stop set while it was released has already broadcast,
		// and waiting now would miss it.
		if (!sink->watcher_stop)
			g_cond_wait_until(&sink->cond, &sink->lock,
					  g_get_monotonic_time() + kWatchPeriodUs);
	}
	g_mutex_unlock(&sink->lock);
	return nullptr;
}

void destroy(Session *s)
{
	// `src` is null when session_start failed before creating the handle. The handle goes before
	// the virtual gadget it was created on.
	if (s->src) {
		uvc_source_func_unregister(s->src);
		uvc_source_destroy(s->src);
	}
	delete s->virt;
	delete s;
}

} // namespace

// The caller must already hold a reference, or be covered by the sink's: a count that has reached
// 0 cannot be revived.
Session *session_ref(Session *s)
{
	s->refs++;
	return s;
}

void session_unref(Session *s)
{
	if (s && --s->refs == 0)
		destroy(s);
}

// Pools use this and not the sink's `src`, which session_stop clears while they may still have
// buffers to give back.
struct uvc_source *session_source(Session *s)
{
	return s->src;
}

// Claims the process's worker, sets up the virtual gadget if asked, reads the function's formats,
// then creates the handle and starts it, with the watcher last. Each failure posts an element
// error, undoes the steps taken and returns false.
bool session_start(GstTavrixSink *sink)
{
	static std::once_flag once;
	std::call_once(once, [] {
		GST_DEBUG_CATEGORY_INIT(tavrix_library_debug, "tavrix", 0,
					"libtavrix's own log (tag Tavrix)");
	});
	GstTavrixSink *expected = nullptr;
	// The claim is released on each failure path below and by session_stop; if it stayed, every
	// later start in the process would end in BUSY.
	if (!g_sink.compare_exchange_strong(expected, sink)) {
		GST_ELEMENT_ERROR(sink, RESOURCE, BUSY,
				  ("Another tavrixsink runs in this process."),
				  ("libtavrix has one gadget worker per process"));
		return false;
	}
	// Installed before the first library call, so that the errors below can quote what the library
	// logged.
	__android_log_set_logger(log_to_gst);
	auto *s = new Session();
	if (sink->platform == GST_TAVRIX_PLATFORM_VIRTUAL) {
		std::string error;
		s->virt = VirtualGadget::create(uint16_t(sink->usbip_port), &error);
		if (!s->virt) {
			GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_READ_WRITE,
					  ("The virtual gadget could not be set up."),
					  ("%s", error.c_str()));
			destroy(s);
			g_sink.store(nullptr);
			return false;
		}
		const unsigned port = s->virt->port();
		GST_ELEMENT_INFO(
			sink, RESOURCE, OPEN_READ_WRITE,
			("Virtual webcam on USB/IP 127.0.0.1:%u, bus id 1-1.", port),
			("virtual webcam on USB/IP 127.0.0.1:%u, bus id 1-1: attach it with "
			 "'sudo modprobe vhci-hcd; sudo usbip --tcp-port %u attach -r 127.0.0.1 "
			 "-b 1-1'",
			 port, port));
		GST_OBJECT_LOCK(sink);
		sink->usbip_bound = port;
		GST_OBJECT_UNLOCK(sink);
	}

	// What the function offers, and the check that it is the one the worker serves.
	struct uvc_function *fc = configfs_parse_uvc_function(nullptr);
	// An empty property counts as unset: the first function found is then accepted as it is.
	const char *wanted = sink->function && *sink->function ? sink->function : nullptr;
	struct uvc_function *named = wanted ? configfs_parse_uvc_function(wanted) : nullptr;
	// Compared by video node and not by name, so different spellings of the same function pass. A
	// named function that cannot be parsed does not.
	const bool same = !wanted || (fc && named && fc->video && named->video &&
				      strcmp(fc->video, named->video) == 0);
	// The caps hold copies of the sizes and rates, so both descriptions can be freed below.
	if (fc && same)
		sink->offer = caps_for_function(fc, sink->yuy2_source);
	sink->mismatch_reported = false;
	sink->eos_requested = false;
	if (named)
		configfs_free_uvc_function(named);
	if (fc)
		configfs_free_uvc_function(fc);
	// One check for three causes: no function, the wrong function, or one without a usable format.
	// The branches below tell them apart in that order.
	if (!sink->offer || gst_caps_is_empty(sink->offer)) {
		if (!fc)
			GST_ELEMENT_ERROR(
				sink, RESOURCE, NOT_FOUND,
				("No USB gadget UVC function was found."),
				("libtavrix: %s (a board: scripts/gadget-setup.sh up; a desktop: "
				 "platform=virtual)",
				 last_error().c_str()));
		else if (!same)
			GST_ELEMENT_ERROR(
				sink, RESOURCE, NOT_FOUND,
				("UVC function %s is not the gadget's first UVC function.", wanted),
				("libtavrix serves the first UVC function of the gadget"));
		else
			GST_ELEMENT_ERROR(
				sink, RESOURCE, SETTINGS,
				("The UVC function offers no YUYV, NV12 or MJPEG frames."),
				(nullptr));
		gst_caps_replace(&sink->offer, nullptr);
		destroy(s);
		g_sink.store(nullptr);
		return false;
	}

	// The encoder path is requested in each case, since the host may commit a compressed format at
	// any stream start; the source is NV12 unless yuy2_source is set.
	uint32_t args = TAVRIX_ARG_ENCODER | (sink->yuy2_source ? TAVRIX_ARG_SOURCE_YUYV : 0);
	s->src = uvc_source_create(args, nullptr);
	if (!s->src) {
		GST_ELEMENT_ERROR(sink, RESOURCE, FAILED, ("Out of memory."), (nullptr));
		destroy(s);
		g_sink.store(nullptr);
		return false;
	}
	// Encoder table, hooks and limits are in place before tavrix_create, as a host may start a
	// stream as soon as the worker runs.
	uvc_set_encoder_funcs(s->src, &g_encoder);
	uvc_source_func_register(s->src, UVC_SOURCE_FUNC_STREAM_ON, on_stream_on);
	uvc_source_func_register(s->src, UVC_SOURCE_FUNC_STREAM_OFF, on_stream_off);
	uvc_set_source_log_level(s->src, sink->log_level);
	uvc_set_max_pending_frames(s->src, sink->max_pending);
	tavrix_fixed_function(sink->restart ? 1 : 0);
	g_connected.store(false);
	GST_OBJECT_LOCK(sink);
	// Published before the start: a stream-on can arrive at once, and export_frame gives up when
	// it finds no handle here.
	sink->src = s->src;
	GST_OBJECT_UNLOCK(sink);
	sink->session = s;
	if (tavrix_create(s->src) != 0) {
		tavrix_wait_complete(s->src, 0);
		GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_READ_WRITE,
				  ("The USB gadget's UVC function could not be brought up."),
				  ("libtavrix: %s", last_error().c_str()));
		// The sink forgets the handle before destroy frees it.
		GST_OBJECT_LOCK(sink);
		sink->src = nullptr;
		GST_OBJECT_UNLOCK(sink);
		sink->session = nullptr;
		tavrix_fixed_function(0);
		destroy(s);
		g_sink.store(nullptr);
		gst_caps_replace(&sink->offer, nullptr);
		return false;
	}
	register_controls(s->src);
	// Recorded before the watcher starts, so that it does not take this cycle for a new one and
	// post tavrix-ready twice.
	sink->device = current_device(s->src, &sink->cycle);
	post(sink, gst_structure_new_empty("tavrix-ready"));
	sink->watcher_stop = false;
	sink->watcher = g_thread_new("tavrixsink-watch", watch, sink);
	return true;
}

// Does nothing without a session, so a stop after a failed start or a second stop is harmless. It
// joins the watcher and so must not be called from that thread.
void session_stop(GstTavrixSink *sink)
{
	Session *s = sink->session;
	if (!s)
		return;
	g_mutex_lock(&sink->lock);
	// Set under the lock the watcher waits with, so it either sees the flag before it sleeps or is
	// woken by the broadcast.
	sink->watcher_stop = true;
	g_cond_broadcast(&sink->cond);
	g_mutex_unlock(&sink->lock);
	if (sink->watcher)
		g_thread_join(sink->watcher);
	// Joined before the handle is taken down, because the watcher reads `src` and posts from its
	// state.
	sink->watcher = nullptr;

	tavrix_fixed_function(0);
	tavrix_wait_complete(s->src, 1);
	tavrix_wait_complete(s->src, 0);
	// Cleared only after both waits, since the stream and control hooks find their element through
	// it. From here another sink can claim the worker.
	g_sink.store(nullptr);

	g_mutex_lock(&sink->lock);
	// Ends any export loop still running and makes buffers held upstream stale. With
	// committed_known cleared, the first commit after a restart is reported even if the format is
	// the same.
	sink->streaming = false;
	sink->generation++;
	sink->committed_known = false;
	gst_caps_replace(&sink->committed_caps, nullptr);
	g_mutex_unlock(&sink->lock);
	gst_caps_replace(&sink->offer, nullptr);
	GST_OBJECT_LOCK(sink);
	// Only the sink's pointer is cleared; the handle lives on in the session for the pools.
	sink->src = nullptr;
	sink->usbip_bound = 0;
	GST_OBJECT_UNLOCK(sink);
	sink->session = nullptr;
	sink->device = nullptr;
	// Pools upstream may still hold buffers of the library: the handle goes with the last.
	session_unref(s);
}

} // namespace tavrixsink
