// SPDX-License-Identifier: MIT
// A buffer pool whose buffers are the library's own source buffers (uvc_buffer_export): an
// upstream element that writes into them writes the frame the host receives. Offered in
// propose_allocation for raw formats.
#pragma once

#include "tavrixsink.h"

namespace tavrixsink
{

// The library buffer behind a pool buffer, or null for any other buffer.
struct PoolFrame {
	struct video_buffer *vb = nullptr; // null: a plain buffer (no host stream at the time)
	uint32_t generation = 0;	   // the sink's stream generation it was exported in
	bool submitted = false;
};

GstBufferPool *pool_new(GstTavrixSink *sink);
PoolFrame *pool_frame(GstBuffer *buffer);
// The qdata name under which a pool buffer carries its `struct video_buffer *`.
#define TAVRIX_VIDEO_BUFFER_QUARK "tavrix-video-buffer"

// Takes an empty library buffer of at least `bytes` for the current stream, blocking until
// one is free. False when the stream is not on, or the element or the caller (`cancel`, read
// under the sink's lock) is being unlocked.
// With `held_back`, the frame is an H.264 delta unit: it gets no buffer while the stream
// awaits its keyframe. With `restarted`, a buffer that came from a stream started while the
// export waited is handed over (and *restarted set) for the caller to judge again, and a
// spare of this stream is taken first; without it such a buffer is given back at once.
bool export_frame(GstTavrixSink *sink, uint32_t bytes, const bool *cancel, struct video_buffer **vb,
		  uint32_t *generation, bool held_back = false, bool *restarted = nullptr);
// Keeps `vb`, a buffer of stream `generation` the caller could not fill, for the next frame.
void keep_spare(GstTavrixSink *sink, struct video_buffer *vb, uint32_t generation);

} // namespace tavrixsink
