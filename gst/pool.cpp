// SPDX-License-Identifier: MIT
#include "pool.h"

#include <fcntl.h>

namespace tavrixsink
{
namespace
{

struct TavrixPool {
	GstBufferPool parent;
	GstTavrixSink *sink;
	Session *session;
	GstVideoInfo info;
	TavrixFormat format;
	bool flushing; // under the sink's lock
};

struct TavrixPoolClass {
	GstBufferPoolClass parent_class;
};

GType tavrix_pool_get_type();
G_DEFINE_TYPE(TavrixPool, tavrix_pool, GST_TYPE_BUFFER_POOL)

GQuark frame_quark()
{
	static GQuark q = g_quark_from_static_string("tavrix-pool-frame");
	return q;
}

GQuark vb_quark()
{
	static GQuark q = g_quark_from_static_string(TAVRIX_VIDEO_BUFFER_QUARK);
	return q;
}

void free_frame(gpointer p)
{
	delete static_cast<PoolFrame *>(p);
}

gboolean pool_set_config(GstBufferPool *bp, GstStructure *config)
{
	auto *pool = reinterpret_cast<TavrixPool *>(bp);
	GstCaps *caps = nullptr;
	guint size = 0, min = 0, max = 0;
	bool compressed = false;
	if (!gst_buffer_pool_config_get_params(config, &caps, &size, &min, &max) || !caps ||
	    !format_from_caps(caps, &pool->format, &pool->info, &compressed) || compressed)
		return FALSE;
	if (size < pool->format.buffer_bytes)
		return FALSE;
	// Nothing is allocated ahead: a buffer is the library's only while the host streams,
	// and the library has four.
	gst_buffer_pool_config_set_params(config, caps, size, 0, 0);
	return GST_BUFFER_POOL_CLASS(tavrix_pool_parent_class)->set_config(bp, config);
}

// A pool buffer: the library's buffer when the host streams the pool's format, else plain
// memory that render will drop (the pipeline keeps running while no host streams).
GstFlowReturn pool_alloc(GstBufferPool *bp, GstBuffer **out, GstBufferPoolAcquireParams *)
{
	auto *pool = reinterpret_cast<TavrixPool *>(bp);
	GstTavrixSink *sink = pool->sink;
	const uint32_t bytes = pool->format.buffer_bytes;
	auto *frame = new PoolFrame();

	g_mutex_lock(&sink->lock);
	TavrixFormat want = pool->format;
	want.fps = sink->committed.fps;
	const bool usable = sink->streaming && sink->committed == want;
	g_mutex_unlock(&sink->lock);

	GstBuffer *buf = nullptr;
	if (usable && export_frame(sink, bytes, &pool->flushing, &frame->vb, &frame->generation)) {
		buf = gst_buffer_new();
		gst_buffer_append_memory(
			buf, gst_memory_new_wrapped(GstMemoryFlags(0), frame->vb->mem,
						    frame->vb->size, 0, bytes, nullptr, nullptr));
		gst_mini_object_set_qdata(GST_MINI_OBJECT(buf), vb_quark(), frame->vb, nullptr);
	} else {
		buf = gst_buffer_new_allocate(nullptr, bytes, nullptr);
	}
	gst_mini_object_set_qdata(GST_MINI_OBJECT(buf), frame_quark(), frame, free_frame);
	GstVideoInfo i = pool->info;
	// Kept on the buffer while the pool keeps it (an unsent library buffer is reused).
	GstVideoMeta *meta = gst_buffer_add_video_meta_full(
		buf, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&i), GST_VIDEO_INFO_WIDTH(&i),
		GST_VIDEO_INFO_HEIGHT(&i), GST_VIDEO_INFO_N_PLANES(&i), i.offset, i.stride);
	meta->meta.flags = GstMetaFlags(meta->meta.flags | GST_META_FLAG_POOLED);
	*out = buf;
	return GST_FLOW_OK;
}

// Only unsent library buffers are kept in the pool (plain ones are never reused). One of an
// ended stream is dropped here, and the next acquire asks the library again.
GstFlowReturn pool_acquire(GstBufferPool *bp, GstBuffer **out, GstBufferPoolAcquireParams *p)
{
	auto *pool = reinterpret_cast<TavrixPool *>(bp);
	for (;;) {
		GstFlowReturn r =
			GST_BUFFER_POOL_CLASS(tavrix_pool_parent_class)->acquire_buffer(bp, out, p);
		if (r != GST_FLOW_OK)
			return r;
		PoolFrame *f = pool_frame(*out);
		g_mutex_lock(&pool->sink->lock);
		const bool stale = f && f->vb && f->generation != pool->sink->generation;
		g_mutex_unlock(&pool->sink->lock);
		if (!stale)
			return GST_FLOW_OK;
		GST_MINI_OBJECT_FLAG_SET(*out, GST_BUFFER_FLAG_TAG_MEMORY);
		// Not through the pool's release: this acquire has not returned it yet.
		GST_BUFFER_POOL_CLASS(tavrix_pool_parent_class)->release_buffer(bp, *out);
		*out = nullptr;
	}
}

// A buffer that went to the host is done; one that came back unsent is kept for the next
// acquire (its slot stays with this pool until it is sent).
void pool_reset(GstBufferPool *bp, GstBuffer *buf)
{
	GST_BUFFER_POOL_CLASS(tavrix_pool_parent_class)->reset_buffer(bp, buf);
	PoolFrame *f = pool_frame(buf);
	if (!f || !f->vb || f->submitted)
		GST_MINI_OBJECT_FLAG_SET(buf, GST_BUFFER_FLAG_TAG_MEMORY);
}

void pool_free(GstBufferPool *bp, GstBuffer *buf)
{
	auto *pool = reinterpret_cast<TavrixPool *>(bp);
	PoolFrame *f = pool_frame(buf);
	// An exported buffer goes back to the library only by a submit: one of the current
	// stream is sent again as it is, one of an ended stream has its memory released.
	if (f && f->vb && !f->submitted) {
		f->submitted = true;
		uvc_buffer_submit(session_source(pool->session), f->vb);
	}
	GST_BUFFER_POOL_CLASS(tavrix_pool_parent_class)->free_buffer(bp, buf);
}

void pool_flush_start(GstBufferPool *bp)
{
	auto *pool = reinterpret_cast<TavrixPool *>(bp);
	g_mutex_lock(&pool->sink->lock);
	pool->flushing = true;
	pool->sink->cancel_exports++;
	g_cond_broadcast(&pool->sink->cond);
	g_mutex_unlock(&pool->sink->lock);
	uvc_source_exit_queue(session_source(pool->session));
}

void pool_flush_stop(GstBufferPool *bp)
{
	auto *pool = reinterpret_cast<TavrixPool *>(bp);
	g_mutex_lock(&pool->sink->lock);
	if (pool->flushing)
		pool->sink->cancel_exports--;
	pool->flushing = false;
	g_mutex_unlock(&pool->sink->lock);
}

const gchar **pool_options(GstBufferPool *)
{
	static const gchar *options[] = {GST_BUFFER_POOL_OPTION_VIDEO_META, nullptr};
	return options;
}

void pool_finalize(GObject *obj)
{
	auto *pool = reinterpret_cast<TavrixPool *>(obj);
	g_mutex_lock(&pool->sink->lock);
	if (pool->flushing)
		pool->sink->cancel_exports--;
	g_mutex_unlock(&pool->sink->lock);
	session_unref(pool->session);
	gst_object_unref(pool->sink);
	G_OBJECT_CLASS(tavrix_pool_parent_class)->finalize(obj);
}

void tavrix_pool_class_init(TavrixPoolClass *klass)
{
	GstBufferPoolClass *bp = GST_BUFFER_POOL_CLASS(klass);
	G_OBJECT_CLASS(klass)->finalize = pool_finalize;
	bp->get_options = pool_options;
	bp->set_config = pool_set_config;
	bp->alloc_buffer = pool_alloc;
	bp->acquire_buffer = pool_acquire;
	bp->reset_buffer = pool_reset;
	bp->free_buffer = pool_free;
	bp->flush_start = pool_flush_start;
	bp->flush_stop = pool_flush_stop;
}

void tavrix_pool_init(TavrixPool *) {}

} // namespace

GstBufferPool *pool_new(GstTavrixSink *sink)
{
	auto *pool = static_cast<TavrixPool *>(g_object_new(tavrix_pool_get_type(), nullptr));
	gst_object_ref_sink(pool);
	pool->sink = GST_TAVRIX_SINK(gst_object_ref(sink));
	pool->session = session_ref(sink->session);
	return GST_BUFFER_POOL(pool);
}

PoolFrame *pool_frame(GstBuffer *buffer)
{
	return static_cast<PoolFrame *>(
		gst_mini_object_get_qdata(GST_MINI_OBJECT(buffer), frame_quark()));
}

void keep_spare(GstTavrixSink *sink, struct video_buffer *vb, uint32_t generation)
{
	g_mutex_lock(&sink->lock);
	struct video_buffer *old = sink->spare;
	sink->spare = vb;
	sink->spare_generation = generation;
	struct uvc_source *src = sink->src;
	g_mutex_unlock(&sink->lock);
	if (old && src)
		uvc_buffer_submit(src, old); // of an older stream: the library lets it go unsent
}

bool export_frame(GstTavrixSink *sink, uint32_t bytes, const bool *cancel, struct video_buffer **vb,
		  uint32_t *generation, bool held_back, bool *restarted)
{
	*vb = nullptr;
	if (restarted)
		*restarted = false;
	g_mutex_lock(&sink->lock);
	struct uvc_source *src = sink->src;
	for (;;) {
		if (sink->flushing || *cancel || !sink->streaming || !src ||
		    bytes > sink->committed.buffer_bytes ||
		    (held_back && sink->awaiting_keyframe.load()))
			break;
		if (restarted && sink->spare) {
			struct video_buffer *spare = sink->spare;
			sink->spare = nullptr;
			if (sink->spare_generation == sink->generation && spare->size >= bytes) {
				*vb = spare;
				*generation = sink->generation;
				break;
			}
			g_mutex_unlock(&sink->lock);
			uvc_buffer_submit(src, spare);
			g_mutex_lock(&sink->lock);
			continue;
		}
		const uint32_t gen = sink->generation;
		sink->in_export++;
		g_mutex_unlock(&sink->lock);
		struct video_buffer *b = nullptr;
		const int r = uvc_buffer_export(src, bytes, 0, &b);
		g_mutex_lock(&sink->lock);
		sink->in_export--;
		if (r == 0 && b) {
			if (gen == sink->generation) {
				*vb = b;
				*generation = gen;
				break;
			}
			// The stream restarted meanwhile: the record may be the new stream's, and
			// the frame may not be one for it.
			if (restarted) {
				*vb = b;
				*generation = sink->generation;
				*restarted = true;
				break;
			}
			g_mutex_unlock(&sink->lock);
			uvc_buffer_submit(src, b);
			g_mutex_lock(&sink->lock);
			continue;
		}
		// The stream is starting (no buffers handed out yet) or an exit woke us: look again
		// shortly.
		if (!sink->flushing && !*cancel && sink->streaming)
			g_cond_wait_until(&sink->cond, &sink->lock,
					  g_get_monotonic_time() + G_TIME_SPAN_MILLISECOND);
	}
	g_mutex_unlock(&sink->lock);
	return *vb != nullptr;
}

} // namespace tavrixsink
