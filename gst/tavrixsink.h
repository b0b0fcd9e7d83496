// SPDX-License-Identifier: MIT
// tavrixsink: a GStreamer sink whose frames become the USB webcam's frames. It drives
// libtavrix through its public API only: an application-fed source, and an encoder table
// that passes JPEG frames or H.264 access units of the pipeline through when the host asks
// for MJPEG or H.264.
#pragma once

#include <atomic>
#include <cstdint>

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "tavrix.h"

G_BEGIN_DECLS

#define GST_TYPE_TAVRIX_SINK (gst_tavrix_sink_get_type())
G_DECLARE_FINAL_TYPE(GstTavrixSink, gst_tavrix_sink, GST, TAVRIX_SINK, GstBaseSink)

GST_DEBUG_CATEGORY_EXTERN(gst_tavrix_sink_debug);

G_END_DECLS

namespace tavrixsink
{
class VirtualGadget;
struct Session;
} // namespace tavrixsink

// Where the gadget is.
enum GstTavrixPlatform {
	GST_TAVRIX_PLATFORM_SYSTEM = 0, // the kernel's gadget (or a platform the process installed)
	GST_TAVRIX_PLATFORM_VIRTUAL = 1, // the virtual platform, exported over USB/IP
};

// What the host's stream looks like to the pipeline: the source format the library asks for.
struct TavrixFormat {
	uint32_t fourcc = 0; // V4L2_PIX_FMT_YUYV, _NV12, or the host's compressed _MJPEG or _H264
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t fps = 0;
	uint32_t buffer_bytes = 0; // size of the library's source buffers
	bool operator==(const TavrixFormat &o) const
	{
		return fourcc == o.fourcc && width == o.width && height == o.height && fps == o.fps;
	}
};

struct _GstTavrixSink {
	GstBaseSink parent;

	// Properties (set before the element starts unless said otherwise).
	GstTavrixPlatform platform;
	guint usbip_port;
	guint usbip_bound; // the port the virtual platform listens on (usbip-port 0: chosen)
	gchar *function;
	gboolean restart;
	gboolean wait_for_host;
	gboolean yuy2_source; // raw frames of the pipeline are YUY2 (else NV12)
	guint log_level;
	guint max_pending;	     // the latency bound of the library's frame queue, 1..4
	std::atomic<int> brightness; // the controls' current values, the host reads them
	std::atomic<int> contrast;
	std::atomic<int> zoom;

	// The running gadget (between start and stop).
	tavrixsink::Session *session;
	struct uvc_source *src; // the session's handle
	GstCaps *offer;		// what the function offers, as caps of the pipeline's side

	// The host's stream, under `lock`; `cond` wakes a render waiting for it.
	GMutex lock;
	GCond cond;
	bool streaming;
	uint32_t generation; // changes at every stream start and stop
	bool committed_known;
	TavrixFormat committed;
	GstCaps *committed_caps;
	bool flushing;
	int in_export;	    // threads blocked in uvc_buffer_export
	int cancel_exports; // pools being flushed
	uint32_t streams;   // stream starts so far

	// The format upstream negotiated (streaming thread).
	TavrixFormat negotiated;
	GstVideoInfo info;
	bool negotiated_compressed; // JPEG frames or H.264 access units, passed through
	// H.264: units are held back from a stream start until a keyframe comes, as a host
	// cannot decode before one (set by the stream-on, cleared by the keyframe).
	std::atomic<bool> awaiting_keyframe;
	// A buffer of a stream that started while a frame waited for it, which that frame could
	// not fill (another format, or an H.264 delta unit before the keyframe): the next frame
	// takes it rather than sending it empty (under `lock`).
	struct video_buffer *spare;
	uint32_t spare_generation;

	// The watcher thread: connection cycles, messages, unlocking a blocked export.
	GThread *watcher;
	bool watcher_stop;
	struct uvc_device *device; // the running cycle's device, null between cycles
	uint32_t cycle;		   // that cycle's number (uvc_source.cycles)

	// Counters (read with the "stats" property).
	std::atomic<uint64_t> sent_zero_copy;
	std::atomic<uint64_t> sent_copied;
	std::atomic<uint64_t> dropped_idle;   // no host stream
	std::atomic<uint64_t> dropped_format; // caps of an older commit, or a frame too large
	std::atomic<uint64_t> dropped_ended;  // the stream ended while the frame was filled
	std::atomic<uint64_t> disconnects;
	// A pipeline whose caps meet none of the offer was told so (once per start).
	bool mismatch_reported;
	// An EOS was sent to the element: a frame held for a host goes, and the EOS follows.
	bool eos_requested;
};

namespace tavrixsink
{

// The library side (session.cpp). A session is the library's handle and, on the virtual
// platform, the platform itself; buffer pools keep it alive while upstream holds buffers
// whose memory is the library's.
bool session_start(GstTavrixSink *sink);
void session_stop(GstTavrixSink *sink);
Session *session_ref(Session *s);
void session_unref(Session *s);
struct uvc_source *session_source(Session *s);

// Caps (caps.cpp). `format_from_caps` reads negotiated caps; false when they are not a
// format the element feeds.
bool format_from_caps(GstCaps *caps, TavrixFormat *fmt, GstVideoInfo *info, bool *compressed);
GstCaps *caps_for_format(const TavrixFormat &fmt);
GstCaps *caps_for_function(const struct uvc_function *fc, bool yuy2_source);
uint32_t source_bytes(uint32_t fourcc, uint32_t width, uint32_t height);

} // namespace tavrixsink
