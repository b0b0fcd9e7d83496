// SPDX-License-Identifier: MIT
// Internals of the stream engine shared by its files and its tests.
#pragma once

#include <cstdint>

#include "tavrix.h"

namespace tavrix
{

// What happens to each frame between source and sink.
enum ConvType : uint32_t {
	kConvNone = 0,
	kConvNv12ToYuyv = 1,
	kConvMjpegFromNv12 = 2,
	kConvH264FromNv12 = 3,
	kConvYuyvToNv12 = 4,
	kConvMjpegFromYuyv = 5,
	kConvH264FromYuyv = 6,
};

constexpr uint32_t kStreamBuffers = 4;

inline uint32_t align16(uint32_t x)
{
	return (x + 15) & ~15u;
}

// The conversion for a host fourcc under the handle's source_args.
uint32_t stream_conv_type(uint32_t host_fourcc, uint32_t args);

// Fourcc and sizeimage a source is asked for, from its pixel count (aligned sizes).
void stream_source_fourcc_size(uint32_t conv_type, uint32_t host_fourcc, uint32_t pixels,
			       uint32_t *fourcc, uint32_t *sizeimage);

// The centred crop of a w x h picture out of a W x H reference. Returns true and fills
// `rect` when a crop is needed; false when the aspect ratios match.
bool stream_centre_crop(uint32_t w, uint32_t h, uint32_t W, uint32_t H, v4l2_rect *rect);

// The application's encoder produces the host format: bit 0x10 and a compressed fourcc.
bool stream_encoder_wanted(const uvc_stream *stream);
// The 2D conversion step runs (capture source, and forced, chained or scaled).
bool stream_torv_in_use(const uvc_stream *stream);

// The source whose frames reach the sink: the pre-source when there is one.
video_source *stream_delivering_source(const uvc_stream *stream);

// Derives and sets the format one source must deliver for the committed `fmt`.
int uvc_source_set_format(video_source *s, uvc_stream *stream, const v4l2_pix_format *fmt,
			  const v4l2_pix_format *max_fmt, uint32_t conv_type);

// How a stop ends the sink's part.
enum class SinkStop {
	// VIDIOC_STREAMOFF: the host has stopped the stream (or no longer reads it).
	StreamOff,
	// The host may still stream: the function leaves the host first (the node frees its
	// buffers then) and streams off only when it did; a node that refuses leaves the
	// stream-off to its close, which stops the function in the kernel's own order.
	LeaveHost,
};
// Undoes a start in reverse, once no delivery is in flight any more.
void uvc_stream_stop(uvc_stream *stream, SinkStop how = SinkStop::StreamOff);
// The dma-buf exchange; `share` makes the sink import the source's buffers.
int uvc_dmabuf_buffer_process(uvc_stream *stream, bool share);
bool stream_started(const uvc_stream *stream);
// The host gave up waiting for the stream's first frame: a started stream whose sink never
// streamed on is stopped, and none of its frames streams the sink on any more. True when
// it was so stopped.
bool uvc_stream_abandon_start(uvc_stream *stream);

// A stream on a gadget device kept open from the previous cycle: its node, its event
// subscriptions and so the function's pull-up stay as they were.
uvc_stream *stream_new_on_device(uvc_device *dev);
// Ends the stream as uvc_stream_delete does but keeps its device open for the next cycle.
// Returns the device, or null (having closed it) when its node is gone.
uvc_device *stream_keep_device(uvc_stream *stream);

// Buffer handlers of the sources and the sink's loop handlers.
void uvc_stream_source_pre_process(void *arg, video_source *source, video_buffer *buffer);
void uvc_stream_source_process(void *arg, video_source *source, video_buffer *buffer);
void uvc_stream_uvc_process(void *arg);
// The primary source can deliver no more frames: the connection ends as on a stall.
void uvc_stream_source_failed(void *arg, video_source *source, int err);
int uvc_stream_timeout_fn(void *arg);

} // namespace tavrix
