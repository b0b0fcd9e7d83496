// SPDX-License-Identifier: MIT
// The element: properties, caps, allocation and rendering. The library side is in
// session.cpp, the buffer pool in pool.cpp.
#include "tavrixsink.h"

#include <cstring>

#include "pool.h"

// Feeds a GStreamer pipeline's frames to a USB host through the library. get_caps tells upstream
// what may be sent, set_caps records what was chosen, and render compares that with the mode the
// host has committed before anything goes out. A frame then takes one of two paths: a buffer of
// the pool offered in propose_allocation is submitted in place, any other is copied into a buffer
// exported from the library. The stream state (streaming, generation, committed, negotiated,
// flushing) is shared under sink->lock, and sink->cond wakes a render that waits for a host. start
// opens the session before the first frame, and unlock must be able to end a blocked render at any
// time.
GST_DEBUG_CATEGORY(gst_tavrix_sink_debug);
#define GST_CAT_DEFAULT gst_tavrix_sink_debug

using namespace tavrixsink;

// GObject reserves property id 0, so the real ids start at 1.
enum {
	PROP_0,
	PROP_PLATFORM,
	PROP_USBIP_PORT,
	PROP_FUNCTION,
	PROP_RESTART,
	PROP_WAIT_FOR_HOST,
	PROP_RAW_FORMAT,
	PROP_LOG_LEVEL,
	PROP_MAX_PENDING,
	PROP_BRIGHTNESS,
	PROP_CONTRAST,
	PROP_ZOOM,
	PROP_GADGET_STATS,
};

enum { SIGNAL_CONTROL_CHANGED, N_SIGNALS };
static guint signals[N_SIGNALS];

// Also the answer of get_caps while there is neither an offer nor a committed mode. For H.264,
// alignment au means that one buffer holds one whole access unit, which lets render treat each
// buffer as one frame.
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
	"sink", GST_PAD_SINK, GST_PAD_ALWAYS,
	GST_STATIC_CAPS("video/x-raw, format = (string) { YUY2, NV12 }, "
			"width = (int) [ 1, 8192 ], height = (int) [ 1, 8192 ], "
			"framerate = (fraction) [ 1/1, 120/1 ]; "
			"image/jpeg, width = (int) [ 1, 8192 ], height = (int) [ 1, 8192 ], "
			"framerate = (fraction) [ 1/1, 120/1 ]; "
			"video/x-h264, stream-format = (string) byte-stream, "
			"alignment = (string) au, width = (int) [ 1, 8192 ], "
			"height = (int) [ 1, 8192 ], framerate = (fraction) [ 1/1, 120/1 ]"));

// Also defines gst_tavrix_sink_parent_class, through which finalize and send_event chain up.
G_DEFINE_TYPE(GstTavrixSink, gst_tavrix_sink, GST_TYPE_BASE_SINK)

static GType platform_type()
{
	// Zero means not registered yet. g_once_init_enter lets one thread in to register the type and
	// holds the others until g_once_init_leave has stored the id.
	static GType type = 0;
	// Must stay static: GLib keeps a pointer to this table instead of copying it. The entry with
	// null names ends it.
	static const GEnumValue values[] = {
		{GST_TAVRIX_PLATFORM_SYSTEM,
		 "The system's USB gadget (a board's UDC and configfs UVC function)", "system"},
#if TAVRIX_GST_VIRTUAL
		{GST_TAVRIX_PLATFORM_VIRTUAL,
		 "The virtual platform, exported over USB/IP for this machine's own host",
		 "virtual"},
#endif
		{0, nullptr, nullptr}
	};
	if (g_once_init_enter(&type))
		g_once_init_leave(&type, g_enum_register_static("GstTavrixPlatform", values));
	return type;
}

static GType raw_format_type()
{
	static GType type = 0;
	// These numbers are tied to set_property and get_property, which map 1 to yuy2_source and 0 to
	// its opposite. The nv12 entry does not end the table although its value is 0, since the end
	// is found by the null name.
	static const GEnumValue values[] = {
		{1, "YUY2 (a YUYV host gets the pipeline's memory, NV12 is converted)", "yuy2"},
		{0, "NV12 (an NV12 host gets the pipeline's memory, YUYV is converted)", "nv12"},
		{0, nullptr, nullptr}};
	if (g_once_init_enter(&type))
		g_once_init_leave(&type, g_enum_register_static("GstTavrixRawFormat", values));
	return type;
}

static GType log_flags_type()
{
	static GType type = 0;
	// Flags, so the values can be combined; the property's default of 0 selects none of them.
	static const GFlagsValue values[] = {
		{TAVRIX_LOG_SETUP, "The host's setup requests", "setup"},
		{TAVRIX_LOG_TIMING, "One timing line per frame", "timing"},
		{TAVRIX_LOG_BUFFERS, "Buffer queue lines", "buffers"},
		{0, nullptr, nullptr}};
	if (g_once_init_enter(&type))
		g_once_init_leave(&type, g_flags_register_static("GstTavrixLogFlags", values));
	return type;
}

// Decides whether a frame made for one format can go out under the other. Only the pixel format
// and the dimensions count; a different frame rate or buffer size does not make a mismatch.
static bool same_frames(const TavrixFormat &a, const TavrixFormat &b)
{
	return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height;
}

// ---------------------------------------------------------------------------------------
// Caps
// ---------------------------------------------------------------------------------------

static GstCaps *gst_tavrix_sink_get_caps(GstBaseSink *bs, GstCaps *filter)
{
	// Tries three sources in order: the host's committed mode, the function's whole offer, the pad
	// template. In each case the caller receives a reference of its own.
	GstTavrixSink *sink = GST_TAVRIX_SINK(bs);
	GstCaps *caps = nullptr;
	g_mutex_lock(&sink->lock);
	// Set only when the caps come from the full offer, so a filter that merely misses the
	// committed mode posts no error below.
	bool offered = false;
	if (sink->committed_caps) {
		// The committed mode, one structure: its rate first, any other rate after it (the
		// library paces frames by the host's rate whatever the pipeline's).
		caps = gst_caps_copy(sink->committed_caps);
		// The copy belongs to this call alone, so its structure can be edited without touching
		// sink->committed_caps.
		GstStructure *s = gst_caps_get_structure(caps, 0);
		const GValue *rate = gst_structure_get_value(s, "framerate");
		if (rate) {
			// Builds a list with the committed rate in front: for 30/1 it becomes { 30/1, [ 1/1,
			// 120/1 ] }, so that 30/1 is preferred and other rates still negotiate. The take calls
			// move each value into its container, which is why none of the three is unset here.
			GValue rates = G_VALUE_INIT, any = G_VALUE_INIT, first = G_VALUE_INIT;
			g_value_init(&rates, GST_TYPE_LIST);
			g_value_init(&first, GST_TYPE_FRACTION);
			g_value_copy(rate, &first);
			gst_value_list_append_and_take_value(&rates, &first);
			g_value_init(&any, GST_TYPE_FRACTION_RANGE);
			gst_value_set_fraction_range_full(&any, 1, 1, 120, 1);
			gst_value_list_append_and_take_value(&rates, &any);
			gst_structure_take_value(s, "framerate", &rates);
		}
	} else if (sink->offer) {
		caps = gst_caps_ref(sink->offer);
		offered = true;
	}
	g_mutex_unlock(&sink->lock);
	if (!caps)
		caps = gst_pad_get_pad_template_caps(GST_BASE_SINK_PAD(bs));
	if (filter) {
		// FIRST keeps the order of the filter, so upstream's own preference leads. The result is a
		// new reference and the unfiltered caps are released below.
		GstCaps *c = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
		// Upstream can send nothing the function offers: negotiation fails upstream with
		// a bare not-negotiated, so the error that says why comes from here.
		if (offered && gst_caps_is_empty(c) && !gst_caps_is_empty(filter)) {
			// Caps are queried again and again during negotiation; the flag limits the error to
			// one message. The lock is dropped before posting, because a bus sync handler runs in
			// this same thread and may call back into the element.
			g_mutex_lock(&sink->lock);
			const bool first = !sink->mismatch_reported;
			sink->mismatch_reported = true;
			g_mutex_unlock(&sink->lock);
			if (first) {
				gchar *pipeline = gst_caps_to_string(filter);
				gchar *offer = gst_caps_to_string(caps);
				GST_ELEMENT_ERROR(
					sink, CORE, NEGOTIATION,
					("The pipeline's video matches no mode the UVC "
					 "function offers."),
					("the pipeline can send %s; the function offers %s",
					 pipeline, offer));
				g_free(pipeline);
				g_free(offer);
			}
		}
		gst_caps_unref(caps);
		caps = c;
	}
	return caps;
}

static gboolean gst_tavrix_sink_set_caps(GstBaseSink *bs, GstCaps *caps)
{
	// Parses into locals first, so caps that are refused leave the previous format in place. The
	// three results are then stored under one lock, and render never sees the format of one
	// negotiation with the video info of another.
	GstTavrixSink *sink = GST_TAVRIX_SINK(bs);
	TavrixFormat f;
	GstVideoInfo info;
	bool compressed = false;
	if (!format_from_caps(caps, &f, &info, &compressed)) {
		GST_WARNING_OBJECT(sink, "caps not understood: %" GST_PTR_FORMAT, caps);
		return FALSE;
	}
	GST_INFO_OBJECT(sink, "upstream sends %" GST_PTR_FORMAT, caps);
	g_mutex_lock(&sink->lock);
	sink->negotiated = f;
	sink->info = info;
	sink->negotiated_compressed = compressed;
	g_mutex_unlock(&sink->lock);
	return TRUE;
}

// ---------------------------------------------------------------------------------------
// Allocation: the library's buffers as a pool, when their layout is GStreamer's own
// ---------------------------------------------------------------------------------------

static bool tight_layout(const GstVideoInfo &info)
{
	// Tells whether GStreamer's layout has no padding, as the library's buffers require. NV12 at
	// 640x480 passes: stride 640 and the UV plane at 640 * 480 = 307200. At 642x480 GStreamer
	// rounds the stride up to 644, so it fails and the frames are copied.
	const uint32_t w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
	if (GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_YUY2)
		return GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) == int(w * 2);
	return GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) == int(w) &&
	       GST_VIDEO_INFO_PLANE_STRIDE(&info, 1) == int(w) &&
	       GST_VIDEO_INFO_PLANE_OFFSET(&info, 1) == gsize(w) * h;
}

static gboolean gst_tavrix_sink_propose_allocation(GstBaseSink *bs, GstQuery *query)
{
	// Offers upstream a pool of the library's own buffers. Every way out returns TRUE, since going
	// without the pool is no failure: upstream then uses its own memory and render copies.
	GstTavrixSink *sink = GST_TAVRIX_SINK(bs);
	GstCaps *caps = nullptr;
	gboolean need_pool = FALSE;
	gst_query_parse_allocation(query, &caps, &need_pool);
	// Announced before any early return, because it holds for copied frames too: copy_raw maps
	// through GstVideoFrame, which follows the strides and offsets in a buffer's video meta.
	gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
	TavrixFormat f;
	GstVideoInfo info;
	bool compressed = false;
	// Compressed frames vary in size and take the copying path. Without a session there is no
	// library memory to hand out.
	if (!caps || !format_from_caps(caps, &f, &info, &compressed) || compressed ||
	    !sink->session || !need_pool)
		return TRUE;
	if (!tight_layout(info)) {
		GST_INFO_OBJECT(sink,
				"%ux%u: GStreamer's row layout differs from the library's, "
				"frames are copied",
				f.width, f.height);
		return TRUE;
	}
	GstBufferPool *pool = pool_new(sink);
	GstStructure *config = gst_buffer_pool_get_config(pool);
	// The two zeros are the minimum and maximum number of buffers: none allocated up front, and no
	// upper limit stated to upstream.
	gst_buffer_pool_config_set_params(config, caps, f.buffer_bytes, 0, 0);
	gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
	// set_config takes over the config whether it succeeds or not, so only the pool is released on
	// failure.
	if (!gst_buffer_pool_set_config(pool, config)) {
		gst_object_unref(pool);
		return TRUE;
	}
	// The query holds its own reference to the pool, hence the unref that follows.
	gst_query_add_allocation_pool(query, pool, f.buffer_bytes, 0, 0);
	gst_object_unref(pool);
	return TRUE;
}

// ---------------------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------------------

// Copies a raw frame into the library's tight layout (NV12: the UV plane at w × h).
static bool copy_raw(GstTavrixSink *sink, GstBuffer *buf, const GstVideoInfo &info, uint8_t *dst)
{
	// Goes row by row because the source stride can be wider than the row. For NV12 at 642x480
	// with a stride of 644, 642 bytes of each row are copied, and the UV plane starts at 642 * 480
	// = 308160 in dst. The caller must supply room for the whole tight frame.
	GstVideoFrame frame;
	if (!gst_video_frame_map(&frame, const_cast<GstVideoInfo *>(&info), buf, GST_MAP_READ)) {
		GST_WARNING_OBJECT(sink, "a frame could not be mapped");
		return false;
	}
	const uint32_t w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
	const bool nv12 = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_NV12;
	// Bytes per row of the first plane: one per pixel for NV12 luma, two per pixel for packed
	// YUY2.
	const uint32_t row0 = nv12 ? w : w * 2;
	for (uint32_t y = 0; y < h; y++)
		memcpy(dst + size_t(y) * row0,
		       static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
			       size_t(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
		       row0);
	if (nv12) {
		uint8_t *uv = dst + size_t(w) * h;
		// The UV plane has half the rows but the same w bytes in each, as a U and V pair covers
		// two pixels across.
		for (uint32_t y = 0; y < h / 2; y++)
			memcpy(uv + size_t(y) * w,
			       static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)) +
				       size_t(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1),
			       w);
	}
	gst_video_frame_unmap(&frame);
	return true;
}

// Blocks until the sink may render again. The result, GST_FLOW_OK or a reason to stop such as
// flushing, is passed back by render unchanged.
static GstFlowReturn unlocked(GstBaseSink *bs)
{
	// A state change or flush unlocked us: this frame is dropped, the stream waits as
	// every sink does.
	return gst_base_sink_wait_preroll(bs);
}

// Submits a pool buffer without copying it. It never waits for a host: a buffer that no longer
// belongs to the running stream is dropped, and the pipeline still gets GST_FLOW_OK.
static GstFlowReturn render_pool_buffer(GstTavrixSink *sink, PoolFrame *pf)
{
	g_mutex_lock(&sink->lock);
	// The format alone is not enough. A buffer stamped with generation 3 is stale once the sink is
	// at generation 4, even if the host committed the same mode again.
	const bool current = sink->streaming && pf->generation == sink->generation &&
			     same_frames(sink->negotiated, sink->committed);
	struct uvc_source *src = sink->src;
	g_mutex_unlock(&sink->lock);
	// The submitted test covers upstream pushing the same buffer twice: the library is given it
	// once.
	if (!current || pf->submitted || !src) {
		// Its memory is the library's: the pool gives it back when it is freed.
		sink->dropped_ended++;
		return GST_FLOW_OK;
	}
	// Set before the call, so that a buffer whose submit failed is not tried a second time.
	pf->submitted = true;
	if (uvc_buffer_submit(src, pf->vb) == 0)
		sink->sent_zero_copy++;
	else
		sink->dropped_ended++;
	return GST_FLOW_OK;
}

static GstFlowReturn gst_tavrix_sink_render(GstBaseSink *bs, GstBuffer *buf)
{
	// Sorts out frames that cannot go before asking for a library buffer, then exports, fills and
	// submits one. Dropped frames are counted by reason and mostly answered with GST_FLOW_OK, so
	// that a missing host or a format change does not stop the pipeline.
	GstTavrixSink *sink = GST_TAVRIX_SINK(bs);
	PoolFrame *pf = pool_frame(buf);
	// sink->lock is not held here, so the flag is read atomically, paired with the release store
	// in send_event. Once EOS is requested, pool buffers also fall through to the GST_FLOW_EOS
	// return below.
	if (pf && pf->vb && !__atomic_load_n(&sink->eos_requested, __ATOMIC_ACQUIRE))
		return render_pool_buffer(sink, pf);

	g_mutex_lock(&sink->lock);
	// A loop, because a wakeup can be spurious or meant for another condition; each of the four is
	// tested again under the lock.
	while (!sink->streaming && sink->wait_for_host && !sink->flushing && !sink->eos_requested)
		g_cond_wait(&sink->cond, &sink->lock);
	// Tested ahead of the EOS request, so a flush or state change wins when both are set.
	if (sink->flushing) {
		g_mutex_unlock(&sink->lock);
		return unlocked(bs);
	}
	if (sink->eos_requested) {
		g_mutex_unlock(&sink->lock);
		sink->dropped_idle++;
		return GST_FLOW_EOS;
	}
	// One consistent snapshot, taken so that the lock is not held during the export, which can
	// block, or during the copy.
	const bool streaming = sink->streaming;
	const TavrixFormat committed = sink->committed;
	const TavrixFormat negotiated = sink->negotiated;
	const GstVideoInfo info = sink->info;
	const bool compressed = sink->negotiated_compressed;
	g_mutex_unlock(&sink->lock);
	// Reached only with wait-for-host off; otherwise the loop above would still be waiting.
	if (!streaming) {
		sink->dropped_idle++;
		return GST_FLOW_OK;
	}
	if (!same_frames(negotiated, committed)) {
		// Sent before upstream followed the host's latest commit.
		sink->dropped_format++;
		return GST_FLOW_OK;
	}
	// H.264: a stream starts with a keyframe, the units before it are held back. The test
	// is made again while the export waits, since a new stream may start meanwhile.
	const bool h264 = committed.fourcc == V4L2_PIX_FMT_H264;
	// Units without the DELTA_UNIT flag are taken as keyframes, so the stream relies on upstream
	// setting that flag correctly.
	const bool delta = h264 && GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
	if (delta && sink->awaiting_keyframe.load()) {
		sink->dropped_idle++;
		return GST_FLOW_OK;
	}
	// A raw frame always fills the committed size, whatever padding its source has; a compressed
	// one counts its real length.
	const uint32_t bytes =
		compressed ? uint32_t(gst_buffer_get_size(buf)) : committed.buffer_bytes;
	// Checked before the export, so that an empty or oversized unit does not take up a buffer.
	// With 600000-byte buffers, a 700000-byte JPEG is dropped rather than cut short.
	if (compressed && (bytes == 0 || bytes > committed.buffer_bytes)) {
		GST_WARNING_OBJECT(sink,
				   "a compressed frame of %u bytes exceeds the %u-byte buffers",
				   bytes, committed.buffer_bytes);
		sink->dropped_format++;
		return GST_FLOW_OK;
	}
	// export_frame takes a cancel flag by pointer; render's stays false, so a wait is ended by
	// other means, such as unlock.
	static const bool no_cancel = false;
	struct video_buffer *vb = nullptr;
	uint32_t generation = 0;
	bool restarted = false;
	// The snapshot is old by the time this fails, so flushing is read again to tell an unlock,
	// which must go to the preroll wait, from a failure that just costs this frame.
	if (!export_frame(sink, bytes, &no_cancel, &vb, &generation, delta, &restarted)) {
		g_mutex_lock(&sink->lock);
		const bool flushing = sink->flushing;
		g_mutex_unlock(&sink->lock);
		if (flushing)
			return unlocked(bs);
		sink->dropped_ended++;
		return GST_FLOW_OK;
	}
	if (restarted) {
		// A new stream started while this frame waited: it goes only if it is a frame of
		// that stream (its format; for H.264 not a delta unit before the keyframe).
		g_mutex_lock(&sink->lock);
		const TavrixFormat now = sink->committed;
		// The size is compared again because bytes was worked out from the earlier stream's mode,
		// and the buffer now in hand may be smaller. The pixel format is likewise taken from now
		// and not from the h264 flag above.
		const bool fits = same_frames(sink->negotiated, now) && bytes <= vb->size &&
				  !(now.fourcc == V4L2_PIX_FMT_H264 &&
				    GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT) &&
				    sink->awaiting_keyframe.load());
		g_mutex_unlock(&sink->lock);
		if (!fits) {
			// The buffer is already exported but will not be submitted; it is kept with its
			// generation for a later frame.
			keep_spare(sink, vb, generation);
			sink->dropped_format++;
			return GST_FLOW_OK;
		}
	}
	// Cleared only after the checks have passed: a keyframe dropped above leaves the wait in
	// force, and the delta units that depend on it stay held back.
	if (h264 && !delta)
		sink->awaiting_keyframe = false; // this stream has its keyframe
	// gst_buffer_extract returns the number of bytes it copied, so a short copy counts as a
	// failure too.
	const bool copied = compressed ? gst_buffer_extract(buf, 0, vb->mem, bytes) == bytes
				       : copy_raw(sink, buf, info, static_cast<uint8_t *>(vb->mem));
	if (!copied)
		memset(vb->mem, 0, bytes); // the slot must go back; send no stale frame
	// A spare buffer was exported for another frame's size: this one's is what goes.
	vb->bytesused = bytes;
	// A blanked buffer is submitted as well, but the frame counts as sent only if both the copy
	// and the submit worked.
	if (uvc_buffer_submit(sink->src, vb) == 0 && copied)
		sink->sent_copied++;
	else
		sink->dropped_ended++;
	return GST_FLOW_OK;
}

static gboolean gst_tavrix_sink_unlock(GstBaseSink *bs)
{
	// Called from another thread to get render out of a wait. The flag is set and broadcast under
	// the lock, so a render between its test and g_cond_wait cannot miss it. The library is told
	// after the lock is released; src is null when there is nothing to interrupt.
	GstTavrixSink *sink = GST_TAVRIX_SINK(bs);
	g_mutex_lock(&sink->lock);
	sink->flushing = true;
	g_cond_broadcast(&sink->cond);
	struct uvc_source *src = sink->src;
	g_mutex_unlock(&sink->lock);
	if (src)
		uvc_source_exit_queue(src); // the watcher repeats it while an export blocks
	return TRUE;
}

static gboolean gst_tavrix_sink_unlock_stop(GstBaseSink *bs)
{
	// Without this reset, each later frame on the copying path would be treated as flushed.
	GstTavrixSink *sink = GST_TAVRIX_SINK(bs);
	g_mutex_lock(&sink->lock);
	sink->flushing = false;
	g_mutex_unlock(&sink->lock);
	return TRUE;
}

static gboolean gst_tavrix_sink_start(GstBaseSink *bs)
{
	// The counters cover one run and stay readable after stop until the next start. All of this is
	// reset ahead of session_start, so nothing the new session counts is wiped, and the cleared
	// format keeps caps of an earlier run from matching. FALSE makes the state change fail.
	GstTavrixSink *sink = GST_TAVRIX_SINK(bs);
	sink->sent_zero_copy = 0;
	sink->sent_copied = 0;
	sink->dropped_idle = 0;
	sink->dropped_format = 0;
	sink->dropped_ended = 0;
	sink->disconnects = 0;
	sink->streams = 0;
	sink->negotiated = TavrixFormat();
	sink->flushing = false;
	return session_start(sink) ? TRUE : FALSE;
}

static gboolean gst_tavrix_sink_stop(GstBaseSink *bs)
{
	// The session is ended first, so that the logged totals include frames dropped while it shuts
	// down.
	GstTavrixSink *sink = GST_TAVRIX_SINK(bs);
	session_stop(sink);
	GST_INFO_OBJECT(
		sink,
		"sent %" G_GUINT64_FORMAT " frames in the library's memory and %" G_GUINT64_FORMAT
		" copied; dropped %" G_GUINT64_FORMAT " without a host stream, %" G_GUINT64_FORMAT
		" of another format, %" G_GUINT64_FORMAT " at a stream's end",
		sink->sent_zero_copy.load(), sink->sent_copied.load(), sink->dropped_idle.load(),
		sink->dropped_format.load(), sink->dropped_ended.load());
	return TRUE;
}

// ---------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------

static GstStructure *gadget_stats(GstTavrixSink *sink)
{
	// Frames the base class discards as late never reach render, so their number comes from its
	// own statistics; it stays 0 if there are none. The caller owns the returned structure.
	guint64 late = 0;
	GstStructure *base = gst_base_sink_get_stats(GST_BASE_SINK(sink));
	if (base) {
		gst_structure_get_uint64(base, "dropped", &late);
		gst_structure_free(base);
	}
	g_mutex_lock(&sink->lock);
	const guint64 streams = sink->streams;
	g_mutex_unlock(&sink->lock);
	// Each field is a name, a type and a value, ended by the null pointer. The values must be 64
	// bits wide to match G_TYPE_UINT64, and load() is needed because an atomic cannot be passed as
	// a variadic argument.
	return gst_structure_new("tavrixsink-stats", "zero-copy", G_TYPE_UINT64,
				 sink->sent_zero_copy.load(), "copied", G_TYPE_UINT64,
				 sink->sent_copied.load(), "dropped-idle", G_TYPE_UINT64,
				 sink->dropped_idle.load(), "dropped-format", G_TYPE_UINT64,
				 sink->dropped_format.load(), "dropped-ended", G_TYPE_UINT64,
				 sink->dropped_ended.load(), "dropped-late", G_TYPE_UINT64, late,
				 "streams", G_TYPE_UINT64, streams, "disconnects", G_TYPE_UINT64,
				 sink->disconnects.load(), nullptr);
}

static void gst_tavrix_sink_set_property(GObject *obj, guint id, const GValue *v, GParamSpec *ps)
{
	// Settings are guarded by the object lock, not by sink->lock, which covers the stream state.
	GstTavrixSink *sink = GST_TAVRIX_SINK(obj);
	GST_OBJECT_LOCK(sink);
	switch (id) {
	case PROP_PLATFORM:
		sink->platform = GstTavrixPlatform(g_value_get_enum(v));
		break;
	case PROP_USBIP_PORT:
		sink->usbip_port = g_value_get_uint(v);
		break;
	case PROP_FUNCTION:
		g_free(sink->function);
		// A null string is copied as null, which puts the property back to unset.
		sink->function = g_value_dup_string(v);
		break;
	case PROP_RESTART:
		sink->restart = g_value_get_boolean(v);
		break;
	case PROP_WAIT_FOR_HOST:
		sink->wait_for_host = g_value_get_boolean(v);
		break;
	case PROP_RAW_FORMAT:
		sink->yuy2_source = g_value_get_enum(v) == 1;
		break;
	case PROP_LOG_LEVEL:
		sink->log_level = g_value_get_flags(v);
		break;
	case PROP_MAX_PENDING:
		sink->max_pending = g_value_get_uint(v);
		// A running session takes the new bound at once; without one the value is only stored.
		if (sink->src)
			uvc_set_max_pending_frames(sink->src, sink->max_pending);
		break;
	case PROP_BRIGHTNESS:
		// This and the next two are atomics, so they can also be read or written without the
		// object lock.
		sink->brightness = g_value_get_int(v);
		break;
	case PROP_CONTRAST:
		sink->contrast = g_value_get_int(v);
		break;
	case PROP_ZOOM:
		sink->zoom = g_value_get_int(v);
		break;
	default:
		G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, ps);
		break;
	}
	GST_OBJECT_UNLOCK(sink);
}

static void gst_tavrix_sink_get_property(GObject *obj, guint id, GValue *v, GParamSpec *ps)
{
	GstTavrixSink *sink = GST_TAVRIX_SINK(obj);
	// Answered before the object lock is taken, since gadget_stats takes sink->lock itself and the
	// two are not nested here. The value takes ownership of the new structure.
	if (id == PROP_GADGET_STATS) {
		g_value_take_boxed(v, gadget_stats(sink));
		return;
	}
	GST_OBJECT_LOCK(sink);
	switch (id) {
	case PROP_PLATFORM:
		g_value_set_enum(v, sink->platform);
		break;
	case PROP_USBIP_PORT:
		// Once a port is bound, that one is reported: with usbip-port set to 0 and 40001 bound,
		// the property reads 40001.
		g_value_set_uint(v, sink->usbip_bound ? sink->usbip_bound : sink->usbip_port);
		break;
	case PROP_FUNCTION:
		g_value_set_string(v, sink->function);
		break;
	case PROP_RESTART:
		g_value_set_boolean(v, sink->restart);
		break;
	case PROP_WAIT_FOR_HOST:
		g_value_set_boolean(v, sink->wait_for_host);
		break;
	case PROP_RAW_FORMAT:
		g_value_set_enum(v, sink->yuy2_source ? 1 : 0);
		break;
	case PROP_LOG_LEVEL:
		g_value_set_flags(v, sink->log_level);
		break;
	case PROP_MAX_PENDING:
		g_value_set_uint(v, sink->max_pending);
		break;
	case PROP_BRIGHTNESS:
		g_value_set_int(v, sink->brightness);
		break;
	case PROP_CONTRAST:
		g_value_set_int(v, sink->contrast);
		break;
	case PROP_ZOOM:
		g_value_set_int(v, sink->zoom);
		break;
	default:
		G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, ps);
		break;
	}
	GST_OBJECT_UNLOCK(sink);
}

static void gst_tavrix_sink_finalize(GObject *obj)
{
	// gst_caps_replace with null drops the reference and accepts caps that were never set. The
	// parent's finalize comes last, because it ends the instance.
	GstTavrixSink *sink = GST_TAVRIX_SINK(obj);
	g_free(sink->function);
	gst_caps_replace(&sink->offer, nullptr);
	gst_caps_replace(&sink->committed_caps, nullptr);
	g_mutex_clear(&sink->lock);
	g_cond_clear(&sink->cond);
	G_OBJECT_CLASS(gst_tavrix_sink_parent_class)->finalize(obj);
}

static void gst_tavrix_sink_init(GstTavrixSink *sink)
{
	// The instance memory is zeroed by GObject; give the C++ members their constructors.
	new (&sink->brightness) std::atomic<int>(128);
	// These starting values, like those further down, must agree with the defaults in class_init:
	// the properties are not construct properties, so GObject does not apply their defaults
	// itself.
	new (&sink->contrast) std::atomic<int>(128);
	new (&sink->zoom) std::atomic<int>(100);
	new (&sink->committed) TavrixFormat();
	new (&sink->negotiated) TavrixFormat();
	sink->usbip_port = 3240;
	sink->max_pending = 4;
	sink->restart = TRUE;
	sink->yuy2_source = TRUE;
	g_mutex_init(&sink->lock);
	g_cond_init(&sink->cond);
	// The base class drops a frame that is more than 20 ms late, and QoS events let upstream skip
	// work on frames that would be late as well.
	gst_base_sink_set_max_lateness(GST_BASE_SINK(sink), 20 * GST_MSECOND);
	gst_base_sink_set_qos_enabled(GST_BASE_SINK(sink), TRUE);
	// A last sample would keep a reference to memory the library frees at a stream's end.
	gst_base_sink_set_last_sample_enabled(GST_BASE_SINK(sink), FALSE);
}

// An EOS sent to the element, also while a frame waits for a host (wait-for-host): the frame
// goes and the element answers upstream with end-of-stream, so that the source sends its EOS
// and the pipeline ends without a host. (An EOS sent to the pipeline reaches its sources,
// which wait behind that frame.)
static gboolean gst_tavrix_sink_send_event(GstElement *e, GstEvent *event)
{
	// Returns TRUE for an EOS without passing it to the base class; other events go there
	// unchanged.
	GstTavrixSink *sink = GST_TAVRIX_SINK(e);
	if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
		g_mutex_lock(&sink->lock);
		// Stored under the lock so that a render about to wait cannot miss the broadcast, and
		// atomically because render's first test reads it without the lock.
		__atomic_store_n(&sink->eos_requested, true, __ATOMIC_RELEASE);
		g_cond_broadcast(&sink->cond);
		g_mutex_unlock(&sink->lock);
		// send_event owns the event it is given, so one that is not passed on must be released
		// here.
		gst_event_unref(event);
		return TRUE;
	}
	return GST_ELEMENT_CLASS(gst_tavrix_sink_parent_class)->send_event(e, event);
}

static void gst_tavrix_sink_class_init(GstTavrixSinkClass *klass)
{
	// Runs once for the class, before the first instance is set up.
	GObjectClass *g = G_OBJECT_CLASS(klass);
	GstElementClass *e = GST_ELEMENT_CLASS(klass);
	e->send_event = gst_tavrix_sink_send_event;
	GstBaseSinkClass *b = GST_BASE_SINK_CLASS(klass);
	g->set_property = gst_tavrix_sink_set_property;
	g->get_property = gst_tavrix_sink_get_property;
	g->finalize = gst_tavrix_sink_finalize;

	// Properties with these flags may be changed up to READY, before the session starts; those
	// with the live flags below may change while playing. STATIC_STRINGS lets GLib keep the
	// literals without copying them.
	const auto rw =
		GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
	const auto live =
		GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
	g_object_class_install_property(
		g, PROP_PLATFORM,
		g_param_spec_enum("platform", "Platform", "Where the USB gadget is",
				  platform_type(), GST_TAVRIX_PLATFORM_SYSTEM, rw));
	g_object_class_install_property(
		g, PROP_USBIP_PORT,
		g_param_spec_uint("usbip-port", "USB/IP port",
				  "TCP port on 127.0.0.1 the virtual platform exports the webcam "
				  "on (usbip's default is 3240; 0: any free port, read back once "
				  "the element runs)",
				  0, 65535, 3240, rw));
	g_object_class_install_property(
		g, PROP_FUNCTION,
		g_param_spec_string("function", "UVC function",
				    "configfs name of the UVC function (e.g. uvc.0); it must be "
				    "the gadget's first one, which the library serves. Unset: "
				    "that one, or the legacy g_webcam gadget without configfs",
				    nullptr, rw));
	g_object_class_install_property(
		g, PROP_RESTART,
		g_param_spec_boolean("restart", "Restart on disconnect",
				     "Serve the next host after a disconnect; off: a disconnect "
				     "ends the pipeline with an error",
				     TRUE, rw));
	g_object_class_install_property(
		g, PROP_WAIT_FOR_HOST,
		g_param_spec_boolean("wait-for-host", "Wait for the host",
				     "While no host streams, hold each frame until one does "
				     "(off: drop and count it, so live sources keep running); an "
				     "EOS sent to the element ends the wait and the stream",
				     FALSE, live));
	g_object_class_install_property(
		g, PROP_RAW_FORMAT,
		g_param_spec_enum("raw-format", "Raw format",
				  "Layout of the pipeline's raw frames: the host's format of the "
				  "same layout is sent from the pipeline's buffers, the other "
				  "raw format is converted by the library",
				  raw_format_type(), 1, rw));
	g_object_class_install_property(
		g, PROP_LOG_LEVEL,
		g_param_spec_flags("log-level", "Library trace",
				   "libtavrix's debug lines (category 'tavrix' of GST_DEBUG)",
				   log_flags_type(), 0, rw));
	g_object_class_install_property(
		g, PROP_MAX_PENDING,
		g_param_spec_uint("max-pending-frames", "Latency bound",
				  "Frames the library queues ahead of the host, in frame periods "
				  "(1: each frame goes at the next tick; 4: up to three frames of "
				  "an uneven pipeline are smoothed)",
				  1, 4, 4, live));
	g_object_class_install_property(
		g, PROP_BRIGHTNESS,
		g_param_spec_int("brightness", "Brightness",
				 "Processing unit brightness the host reads and sets", 0, 255, 128,
				 live));
	g_object_class_install_property(
		g, PROP_CONTRAST,
		g_param_spec_int("contrast", "Contrast",
				 "Processing unit contrast the host reads and sets", 0, 255, 128,
				 live));
	g_object_class_install_property(
		g, PROP_ZOOM,
		g_param_spec_int("zoom", "Zoom",
				 "Camera terminal absolute zoom the host reads and sets", 100, 400,
				 100, live));
	// Read only and backed by no field: each read builds a new structure from the counters.
	g_object_class_install_property(
		g, PROP_GADGET_STATS,
		g_param_spec_boxed("gadget-stats", "Gadget statistics",
				   "Frames sent zero copy and copied, frames dropped (no host "
				   "stream, another format, a stream's end, late) and streams",
				   GST_TYPE_STRUCTURE,
				   GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

	// Handlers receive a string and an int and return nothing. The 0 is the class offset, meaning
	// that there is no default handler.
	signals[SIGNAL_CONTROL_CHANGED] =
		g_signal_new("control-changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
			     nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_INT);

	gst_element_class_set_static_metadata(
		e, "USB webcam sink", "Sink/Video",
		"Sends the pipeline's frames to a USB host through the USB gadget UVC function "
		"(libtavrix)",
		"libtavrix developers");
	gst_element_class_add_static_metadata(e, GST_ELEMENT_METADATA_DOC_URI, TAVRIX_DOC_URL);
	gst_element_class_add_static_pad_template(e, &sink_template);

	// The base class calls these: caps and allocation during negotiation, start and stop around a
	// run, render on the streaming thread, and unlock with unlock_stop around a flush or state
	// change.
	b->get_caps = gst_tavrix_sink_get_caps;
	b->set_caps = gst_tavrix_sink_set_caps;
	b->propose_allocation = gst_tavrix_sink_propose_allocation;
	b->render = gst_tavrix_sink_render;
	b->unlock = gst_tavrix_sink_unlock;
	b->unlock_stop = gst_tavrix_sink_unlock_stop;
	b->start = gst_tavrix_sink_start;
	b->stop = gst_tavrix_sink_stop;

	// Marks the types that appear only in this element's properties as plugin API, so that
	// GStreamer's documentation tools list them with the plugin.
	gst_type_mark_as_plugin_api(platform_type(), GstPluginAPIFlags(0));
	gst_type_mark_as_plugin_api(raw_format_type(), GstPluginAPIFlags(0));
	gst_type_mark_as_plugin_api(log_flags_type(), GstPluginAPIFlags(0));
}
