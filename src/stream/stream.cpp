// SPDX-License-Identifier: MIT
// The stream object: binds the gadget's UVC device, the application's sources and the
// worker's event loop for one connection, and applies the host's committed format.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "stream/stream_internal.h"
#include "uvc/uvc_internal.h"

namespace tavrix
{

uint32_t stream_conv_type(uint32_t host_fourcc, uint32_t args)
{
	const bool yuyv_source = args & TAVRIX_ARG_SOURCE_YUYV;
	const bool encoder = args & TAVRIX_ARG_ENCODER;
	switch (host_fourcc) {
	case V4L2_PIX_FMT_YUYV:
		return yuyv_source ? kConvNone : kConvNv12ToYuyv;
	case V4L2_PIX_FMT_NV12:
		return yuyv_source ? kConvYuyvToNv12 : kConvNone;
	case V4L2_PIX_FMT_MJPEG:
		if (!encoder)
			return kConvNone;
		return yuyv_source ? kConvMjpegFromYuyv : kConvMjpegFromNv12;
	case V4L2_PIX_FMT_H264:
		if (!encoder)
			return kConvNone;
		return yuyv_source ? kConvH264FromYuyv : kConvH264FromNv12;
	default:
		return kConvNone;
	}
}

void stream_source_fourcc_size(uint32_t conv_type, uint32_t host_fourcc, uint32_t pixels,
			       uint32_t *fourcc, uint32_t *sizeimage)
{
	const uint32_t nv12 = (pixels * 3) >> 1;
	switch (conv_type) {
	case kConvNv12ToYuyv:
	case kConvMjpegFromNv12:
	case kConvH264FromNv12:
		*fourcc = V4L2_PIX_FMT_NV12;
		*sizeimage = nv12;
		return;
	case kConvYuyvToNv12:
	case kConvMjpegFromYuyv:
	case kConvH264FromYuyv:
		*fourcc = V4L2_PIX_FMT_YUYV;
		*sizeimage = pixels * 2;
		return;
	default:
		break;
	}
	*fourcc = host_fourcc;
	switch (host_fourcc) {
	case V4L2_PIX_FMT_NV12:
		*sizeimage = nv12;
		break;
	case V4L2_PIX_FMT_YUYV:
	case V4L2_PIX_FMT_MJPEG:
		*sizeimage = pixels * 2;
		break;
	case V4L2_PIX_FMT_H264:
		*sizeimage = pixels;
		break;
	default:
		*sizeimage = 0;
		break;
	}
}

bool stream_centre_crop(uint32_t w, uint32_t h, uint32_t W, uint32_t H, v4l2_rect *rect)
{
	const uint32_t a = h ? w * H / h : 0;
	const uint32_t b = w ? h * W / w : 0;
	if (!(W > a || H > b))
		return false;
	const uint32_t cw = W < a ? W : a;
	const uint32_t ch = H < b ? H : b;
	rect->left = static_cast<int32_t>((W - cw) / 2);
	rect->top = static_cast<int32_t>((H - ch) / 2);
	rect->width = cw & ~15u;
	rect->height = ch & ~7u;
	return true;
}

bool stream_encoder_wanted(const uvc_stream *stream)
{
	const uint32_t fcc = stream->format.pixelformat;
	return (stream->source->args & TAVRIX_ARG_ENCODER) && fcc != V4L2_PIX_FMT_YUYV &&
	       fcc != V4L2_PIX_FMT_NV12;
}

bool stream_torv_in_use(const uvc_stream *stream)
{
	const uint32_t args = stream->source->args;
	if (!(args & TAVRIX_ARG_V4L2_SOURCE))
		return false;
	return (args & TAVRIX_ARG_FORCE_TORV) || stream->source->source->pre_source ||
	       stream->scaled;
}

video_source *stream_delivering_source(const uvc_stream *stream)
{
	video_source *p = stream->source->source;
	return p->pre_source ? p->pre_source : p;
}

bool stream_started(const uvc_stream *stream)
{
	return __atomic_load_n(&stream->started, __ATOMIC_SEQ_CST);
}

} // namespace tavrix

using namespace tavrix;

namespace
{

void source_crop(video_source *s, uint32_t w, uint32_t h)
{
	v4l2_rect rect{};
	if (stream_centre_crop(w, h, s->crop_width, s->crop_height, &rect)) {
		uvc_set_crop(s, &rect);
		s->cropped = true;
		TVX_LOGI("uvc input crop left:%u, top:%u, %ux%u\n", rect.left, rect.top, rect.width,
			 rect.height);
	} else if (s->cropped) {
		rect = {0, 0, s->crop_width, s->crop_height};
		uvc_set_crop(s, &rect);
		s->cropped = false;
		TVX_LOGI("uvc input crop restore left:%u, top:%u, %ux%u\n", rect.left, rect.top,
			 rect.width, rect.height);
	}
}

bool size_differs(const video_source *s, const v4l2_pix_format *fmt)
{
	return s->width && s->height && (s->width != fmt->width || s->height != fmt->height);
}

// Whether a keep-alive pause can take the picture of `fmt` with what it holds: the same
// fourcc (so the same conversion, exchange and buffer sizes per pixel), no encoder (its
// init saw the old size), an application-fed source (a camera cannot change its size
// with buffers allocated), and buffers on both sides that hold the new frame.
bool fits_in_place(uvc_stream *stream, const v4l2_pix_format *fmt)
{
	if (fmt->pixelformat != stream->format.pixelformat || stream_encoder_wanted(stream))
		return false;
	uvc_source *src = stream->source;
	video_source *p = src->source;
	if ((src->args & TAVRIX_ARG_V4L2_SOURCE) || !stream->slots)
		return false;
	const bool own_size = p->width && p->height;
	const uint32_t w = own_size ? p->width : fmt->width;
	const uint32_t h = own_size ? p->height : fmt->height;
	uint32_t fourcc, source_need;
	stream_source_fourcc_size(stream->conv_type, fmt->pixelformat, align16(w) * align16(h),
				  &fourcc, &source_need);
	v4l2_dev *sink = uvc_v4l2_device(stream->uvc);
	for (uint32_t i = 0; i < stream->slots; i++) {
		video_buffer *in = nullptr, *out = nullptr;
		if (video_source_get_buffer(p, i, &in) != 0 || !in || in->size < source_need)
			return false;
		if (v4l2_get_buffer(sink, i, &out) != 0 || !out || out->size < fmt->sizeimage)
			return false;
	}
	return true;
}

// Shared memory: the node imports the source's buffers, which must hold what the node
// asks for. The sizes come from the frame's pixels; a node may ask more (Linux 7's
// frame-based formats have one fixed buffer size whatever the frame), and then the source's
// buffers take the node's size.
void grow_to_sink(video_source *s, uint32_t sink_size)
{
	const v4l2_pix_format *f = s->ops && s->ops->get_format ? s->ops->get_format(s) : nullptr;
	if (!f || f->sizeimage >= sink_size)
		return;
	TVX_LOGI("the gadget node asks %u bytes per buffer, more than %u: source buffers follow\n",
		 sink_size, f->sizeimage);
	v4l2_pix_format grown = *f;
	grown.sizeimage = sink_size;
	video_source_set_format(s, &grown);
}

// Stops a started stream for a commit its buffers cannot carry. Returns true when the
// stream is to start again once the new picture is set.
bool stop_for_commit(uvc_stream *stream)
{
	// A bulk commit starts the stream again right after, and a bulk endpoint has no
	// alternate setting that a stream-off could race with.
	if (uvc_is_bulk(stream->uvc)) {
		uvc_stream_stop(stream);
		return false;
	}
	// An isochronous host selected its streaming setting and waits there. A sink that
	// never streamed on has no request in flight: the stream starts afresh in place, and
	// its first frame completes the host's SET_INTERFACE.
	if (!__atomic_load_n(&stream->sink_streaming, __ATOMIC_SEQ_CST)) {
		uvc_stream_stop(stream);
		return true;
	}
	// The endpoint runs: a stream-off now frees the requests it holds (Linux 6.1). The
	// device leaves the host first, as the end of a cycle does, and comes back at once;
	// the host finds it anew and commits again.
	TVX_LOGW("uvc commit of another picture while the host streams: the device leaves the "
		 "host and comes back\n");
	uvc_stream_stop(stream, SinkStop::LeaveHost);
	// A node that refused to leave is still streaming, and one that left and cannot come
	// back never answers the host: either way the cycle ends (the node is closed).
	if (stream->uvc->close_node ||
	    (!stream->uvc->setup_subscribed && uvc_rejoin_host(stream->uvc) != 0)) {
		stream->uvc->close_node = true;
		uvc_stream_exit(stream, TAVRIX_STOP_DISCONNECT);
	}
	return false;
}

void set_scaled(uvc_stream *stream, bool scaled)
{
	pthread_mutex_lock(&stream->source->lock);
	stream->scaled = scaled;
	pthread_mutex_unlock(&stream->source->lock);
}

} // namespace

namespace tavrix
{

int uvc_source_set_format(video_source *s, uvc_stream *stream, const v4l2_pix_format *fmt,
			  const v4l2_pix_format *max_fmt, uint32_t conv_type)
{
	v4l2_pix_format sfmt{};
	sfmt.field = fmt->field;
	const bool own_size = s->width && s->height;
	sfmt.width = own_size ? s->width : fmt->width;
	sfmt.height = own_size ? s->height : fmt->height;

	uint32_t pixels = align16(sfmt.width) * align16(sfmt.height);
	uint32_t host_size = fmt->sizeimage;
	if (stream->bulk_keepalive) {
		const uint32_t max_pixels = align16(max_fmt->width) * align16(max_fmt->height);
		if (max_pixels > pixels)
			pixels = max_pixels;
		host_size = max_fmt->sizeimage;
	}
	stream_source_fourcc_size(conv_type, fmt->pixelformat, pixels, &sfmt.pixelformat,
				  &sfmt.sizeimage);

	if (stream->source->args & TAVRIX_ARG_CROP)
		source_crop(s, sfmt.width, sfmt.height);

	TVX_LOGI("%ux%u %c%c%c%c(size:%d) -> %ux%u %c%c%c%c(size:%d)\n", sfmt.width, sfmt.height,
		 TVX_FOURCC_ARGS(sfmt.pixelformat), static_cast<int>(sfmt.sizeimage), fmt->width,
		 fmt->height, TVX_FOURCC_ARGS(fmt->pixelformat), static_cast<int>(host_size));

	int ret = video_source_set_format(s, &sfmt);
	return ret < 0 ? ret : 0;
}

} // namespace tavrix

extern "C" struct uvc_stream *uvc_stream_new(const char *uvc_device)
{
	auto *stream = static_cast<uvc_stream *>(calloc(1, sizeof(uvc_stream)));
	if (!stream)
		return nullptr;
	stream->uvc = uvc_open(uvc_device, stream);
	if (!stream->uvc) {
		free(stream);
		return nullptr;
	}
	return stream;
}

namespace
{

// Ends what the stream holds and unbinds its device from the handle; the device stays open.
uvc_device *stream_end(uvc_stream *stream)
{
	// A keep-alive pause leaves the sources stopped but the buffers held: what decides is
	// whether the stream holds buffers, not whether the sources run.
	if (stream->source && stream_started(stream)) {
		// A host that has gone left the function with its streaming endpoint disabled,
		// so the plain stream-off is safe and the device stays on the bus. Otherwise the
		// host may still stream: the function leaves the host before the stream-off,
		// which stops its streaming endpoint: Linux 6.1's function frees its USB requests
		// at a stream-off while a running endpoint still holds them.
		uvc_stream_stop(stream,
				stream->uvc->host_left ? SinkStop::StreamOff : SinkStop::LeaveHost);
	}
	if (stream->source) {
		pthread_mutex_lock(&stream->source->lock);
		if (stream->source->uvc == stream->uvc)
			stream->source->uvc = nullptr;
		pthread_mutex_unlock(&stream->source->lock);
	}
	uvc_device *dev = stream->uvc;
	free(stream);
	return dev;
}

} // namespace

namespace tavrix
{

uvc_stream *stream_new_on_device(uvc_device *dev)
{
	auto *stream = static_cast<uvc_stream *>(calloc(1, sizeof(uvc_stream)));
	if (!stream)
		return nullptr;
	stream->uvc = dev;
	dev->stream = stream;
	return stream;
}

uvc_device *stream_keep_device(uvc_stream *stream)
{
	TVX_LOGI("uvc stream delete, the gadget node stays open.\n");
	uvc_device *dev = stream_end(stream);
	dev->stream = nullptr;
	dev->source = nullptr;
	dev->fc = nullptr; // the cycle's configuration goes with it
	if (dev->close_node) {
		uvc_close(dev);
		return nullptr;
	}
	return dev;
}

} // namespace tavrix

extern "C" void uvc_stream_delete(struct uvc_stream *stream)
{
	TVX_LOGI("uvc stream delete.\n");
	if (!stream)
		return;
	uvc_close(stream_end(stream));
}

extern "C" void uvc_stream_set_event_handler(struct uvc_stream *stream, struct events *events)
{
	stream->events = events;
}

extern "C" void uvc_stream_set_video_source(struct uvc_stream *stream, struct uvc_source *src)
{
	stream->source = src;
	video_source *p = src->source;
	if (p->pre_source) {
		video_source_set_buffer_handler(p, uvc_stream_source_pre_process, stream);
		video_source_set_buffer_handler(p->pre_source, uvc_stream_source_process, stream);
	} else {
		video_source_set_buffer_handler(p, uvc_stream_source_process, stream);
	}
	// The handler's argument is this stream (set just above).
	p->failed_handler = uvc_stream_source_failed;
	uvc_set_source(stream->uvc, src);
}

extern "C" int uvc_stream_init_uvc(struct uvc_stream *stream, struct uvc_function *fc)
{
	uvc_set_config(stream->uvc, fc);
	if (uvc_is_bulk(stream->uvc))
		stream->bulk_keepalive = stream->source->args & TAVRIX_ARG_BULK_KEEPALIVE;
	stream->memory =
		(stream->source->args & TAVRIX_ARG_MMAP) ? V4L2_MEMORY_MMAP : V4L2_MEMORY_DMABUF;
	return uvc_events_init(stream->uvc, stream->events);
}

extern "C" int uvc_stream_set_format(struct uvc_stream *stream, const struct v4l2_pix_format *fmt,
				     const struct v4l2_pix_format *max_fmt)
{
	uvc_source *src = stream->source;
	bool restart = false;
	const bool changes = fmt->pixelformat != stream->format.pixelformat ||
			     fmt->width != stream->format.width ||
			     fmt->height != stream->format.height;
	if (stream_started(stream)) {
		if (!changes) {
			// The same picture again (a new interval, or a bulk host that commits
			// before every start): the running stream already has it.
			pthread_mutex_lock(&src->lock);
			stream->format = *fmt;
			pthread_mutex_unlock(&src->lock);
			return 0;
		}
		// Buffers were sized and memory shared for the old picture: a picture they can
		// carry is taken in place, paused or streaming (the next frame has it).
		if (!fits_in_place(stream, fmt))
			restart = stop_for_commit(stream);
	}
	// The host still waits at its streaming setting for the restarted stream; a start
	// that cannot be made (a format refused below) answers it as a failed start does.
	auto done = [&](int result) {
		if (restart)
			uvc_stream_enable(stream, 1);
		return result;
	};

	const uint32_t conv_type = stream_conv_type(fmt->pixelformat, src->args);
	pthread_mutex_lock(&src->lock);
	stream->format = *fmt;
	stream->conv_type = conv_type;
	stream->scaled = false;
	pthread_mutex_unlock(&src->lock);

	v4l2_pix_format sink = *fmt;
	if (stream->bulk_keepalive)
		sink.sizeimage = max_fmt->sizeimage;
	// The node first: a format it cannot take (Linux 5.10's takes YUYV and MJPEG only)
	// changes no source, and no stream starts with it.
	int ret = uvc_set_format(stream->uvc, &sink);
	stream->format_refused = ret < 0;
	if (ret < 0) {
		TVX_LOGE("the gadget node refuses %c%c%c%c %ux%u: commit not applied\n",
			 TVX_FOURCC_ARGS(fmt->pixelformat), fmt->width, fmt->height);
		return done(ret);
	}

	video_source *p = src->source;
	TVX_LOGI("Setting Source:\n");
	ret = uvc_source_set_format(p, stream, fmt, max_fmt, conv_type);
	if (ret < 0)
		return done(ret);
	set_scaled(stream, size_differs(p, fmt));
	if (video_source *s = p->pre_source) {
		TVX_LOGI("Setting Pre-Source:\n");
		ret = uvc_source_set_format(s, stream, fmt, max_fmt, conv_type);
		if (ret < 0)
			return done(ret);
		if (size_differs(s, fmt))
			set_scaled(stream, true);
	}
	if (conv_type == kConvNone)
		grow_to_sink(stream_delivering_source(stream), sink.sizeimage);
	return done(0);
}

extern "C" int uvc_stream_set_frame_rate(struct uvc_stream *stream, uint32_t fps)
{
	TVX_LOGI("Setting frame rate to %u fps\n", fps);
	uvc_set_frame_interval(stream->uvc, stream->uvc->commit.dwFrameInterval);
	video_source *p = stream->source->source;
	int ret = video_source_set_frame_rate(p, fps);
	if (p->pre_source)
		ret |= video_source_set_frame_rate(p->pre_source, fps);
	return ret;
}

extern "C" void uvc_stream_exit(struct uvc_stream *stream, int stop_type)
{
	pthread_mutex_lock(&stream->source->lock);
	events_stop(stream->events, stop_type);
	pthread_mutex_unlock(&stream->source->lock);
}
