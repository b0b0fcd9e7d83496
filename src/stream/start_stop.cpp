// SPDX-License-Identifier: MIT
// Starting and stopping a stream: both ends get their buffers, one side owns the frame
// memory and the other reaches it by index; stopping undoes it all in reverse.
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

#include "base/log.h"
#include "sources/app_source.h"
#include "stream/convert.h"
#include "stream/stream_internal.h"
#include "uvc/uvc_internal.h"
#include "v4l2/v4l2_internal.h"

using namespace tavrix;

namespace
{

v4l2_dev *sink_of(const uvc_stream *stream)
{
	return uvc_v4l2_device(stream->uvc);
}

void log_step_failure(const char *fmt, int ret)
{
	TVX_LOGE(fmt, strerror(-ret), -ret);
}

// The frames of the source that feeds the sink can be sent as they are: same fourcc and
// size as the host's. The 2D step's output without a pre-source lives in a buffer of its
// own and is copied into the sink, so the sink then needs memory of its own as well.
bool can_share(const uvc_stream *stream)
{
	if (stream->conv_type != kConvNone)
		return false;
	if (stream_torv_in_use(stream) && !stream->source->source->pre_source)
		return false;
	video_source *d = stream_delivering_source(stream);
	const v4l2_pix_format *f = d->ops && d->ops->get_format ? d->ops->get_format(d) : nullptr;
	return f && f->pixelformat == stream->format.pixelformat &&
	       f->width == stream->format.width && f->height == stream->format.height;
}

// Buffers a source really holds, found by asking for each index up to `limit`.
uint32_t source_count(video_source *s, uint32_t limit)
{
	uint32_t n = 0;
	for (; n < limit; n++) {
		video_buffer *b = nullptr;
		if (video_source_get_buffer(s, n, &b) != 0 || !b)
			break;
	}
	return n;
}

uint32_t paired_slots(const uvc_stream *stream, uint32_t sink_count)
{
	video_source *p = stream->source->source;
	uint32_t n = source_count(p, sink_count);
	if (p->pre_source) {
		uint32_t s = source_count(p->pre_source, sink_count);
		n = s < n ? s : n;
	}
	return n;
}

int sink_alloc(v4l2_dev *sink, uint32_t memory, uint32_t count)
{
	int ret = v4l2_alloc_buffers(sink, memory, count);
	if (ret == 0 && sink->buffers.count == 0) {
		// Nothing to stream with; the driver's (empty) grant is handed back.
		v4l2_free_buffers(sink);
		ret = -ENOMEM;
	}
	if (ret)
		log_step_failure("Failed to allocate sink buffers: %s (%d)\n", ret);
	return ret;
}

// Makes the sizeimage a source reports (what the application is told to export) no larger
// than the buffers it writes into.
void fit_source_size(video_source *s, uint32_t size)
{
	const v4l2_pix_format *f = s->ops && s->ops->get_format ? s->ops->get_format(s) : nullptr;
	if (!f || f->sizeimage <= size)
		return;
	v4l2_pix_format fitted = *f;
	fitted.sizeimage = size;
	video_source_set_format(s, &fitted);
}

// MMAP with an application source: the sink's mapped buffers are the frame memory.
int sink_owned_exchange(uvc_stream *stream)
{
	uvc_source *src = stream->source;
	v4l2_dev *sink = sink_of(stream);
	int ret = sink_alloc(sink, V4L2_MEMORY_MMAP, kStreamBuffers);
	if (ret)
		return ret;
	ret = v4l2_mmap_buffers(sink);
	if (ret) {
		log_step_failure("Failed to export buffers on sink: %s (%d)\n", ret);
		v4l2_free_buffers(sink);
		return ret;
	}
	const uint32_t n = sink->buffers.count;
	video_buffer_set *set = video_buffer_set_new(n);
	if (!set) {
		log_step_failure("Failed to export buffers on sink: %s (%d)\n", -ENOMEM);
		v4l2_free_buffers(sink);
		return -ENOMEM;
	}
	uint32_t smallest = UINT32_MAX;
	for (uint32_t i = 0; i < n; i++) {
		set->buffers[i].index = i;
		set->buffers[i].size = sink->buffers.buffers[i].size;
		set->buffers[i].mem = sink->buffers.buffers[i].mem;
		set->buffers[i].dmabuf = -1;
		if (set->buffers[i].size < smallest)
			smallest = set->buffers[i].size;
	}
	// The source's format was sized for whole 16-row blocks; the node's buffers hold the
	// frame itself. The application exports what the format says, so the two must agree.
	fit_source_size(src->source, smallest);
	// The source gets as many buffers as the sink granted, so no index lacks a partner.
	ret = video_source_alloc_buffers(src, V4L2_MEMORY_MMAP, n);
	if (ret) {
		log_step_failure("Failed to allocate source buffers: %s (%d)\n", ret);
		video_buffer_set_delete(set);
		v4l2_free_buffers(sink);
		return ret;
	}
	ret = video_source_import_buffers(src, set);
	if (ret) {
		log_step_failure("Failed to export buffers on sink: %s (%d)\n", ret);
		video_source_free_buffers(src);
		video_buffer_set_delete(set);
		v4l2_free_buffers(sink);
		return ret;
	}
	video_buffer_set_delete(set);
	stream->slots = paired_slots(stream, n);
	stream->shared = true;
	return 0;
}

} // namespace

namespace tavrix
{

int uvc_dmabuf_buffer_process(uvc_stream *stream, bool share)
{
	uvc_source *src = stream->source;
	v4l2_dev *sink = sink_of(stream);
	uint32_t count = kStreamBuffers;
	for (bool retried = false;; retried = true) {
		int ret = video_source_alloc_buffers(src, stream->memory, count);
		if (ret) {
			log_step_failure("Failed to allocate source buffers: %s (%d)\n", ret);
			return ret;
		}
		ret = video_source_import_buffers(src, nullptr);
		if (ret) {
			log_step_failure("Failed to import buffers on source: %s (%d)\n", ret);
			video_source_free_buffers(src);
			return ret;
		}
		video_buffer_set *set = nullptr;
		if (share) {
			ret = video_source_export_buffers(src, &set);
			if (ret || !set) {
				ret = ret ? ret : -EINVAL;
				log_step_failure("Failed to export buffers on source: %s (%d)\n",
						 ret);
				video_source_free_buffers(src);
				return ret;
			}
		}
		const uint32_t want = set && set->count < count ? set->count : count;
		ret = sink_alloc(sink, V4L2_MEMORY_DMABUF, want);
		if (ret) {
			video_source_free_buffers(src);
			video_buffer_set_delete(set);
			return ret;
		}
		const uint32_t granted = sink->buffers.count;
		if (granted < want && !retried) {
			// The sink grants fewer: both sides start again with that count, so that
			// the source never fills a slot the sink cannot take.
			TVX_LOGW("sink granted %u of %u buffers, the source follows\n", granted,
				 want);
			v4l2_free_buffers(sink);
			video_source_free_buffers(src);
			video_buffer_set_delete(set);
			count = granted;
			continue;
		}
		ret = v4l2_import_buffers(sink, set);
		if (ret) {
			log_step_failure("Failed to import buffers on sink: %s (%d)\n", ret);
			v4l2_free_buffers(sink);
			video_source_free_buffers(src);
			video_buffer_set_delete(set);
			return ret;
		}
		stream->shared = set != nullptr;
		video_buffer_set_delete(set);
		stream->slots = paired_slots(stream, granted);
		return 0;
	}
}

namespace
{

// Stops the sources for good, also out of a keep-alive pause, which left them stopped with
// their queues and timers in place and the handle's stream_on flag clear.
void stop_sources(uvc_source *src)
{
	if (uvc_get_stream_on(src)) {
		video_source_stream_off(src, false);
		return;
	}
	video_source *p = src->source;
	video_source *s = p->pre_source;
	if (s && s->ops->stream_off)
		s->ops->stream_off(s, false);
	if (p->ops->stream_off)
		p->ops->stream_off(p, false);
	if (p->ops->exit_queue)
		p->ops->exit_queue(p);
	if (s && s->ops->exit_queue)
		s->ops->exit_queue(s);
}

// With the MMAP exchange a buffer the application holds is the sink's mapping: the source
// takes those mappings over before the sink releases its buffers, so that the application
// may still write into them (and the sink does not unmap them).
void hand_over_held_mappings(uvc_stream *stream)
{
	v4l2_dev *sink = sink_of(stream);
	if (sink->memtype != V4L2_MEMORY_MMAP)
		return;
	void *maps[kStreamBuffers] = {};
	uint32_t n = 0;
	for (; n < kStreamBuffers; n++) {
		video_buffer *b = nullptr;
		if (v4l2_get_buffer(sink, n, &b) != 0 || !b)
			break;
		maps[n] = b->mem;
	}
	const uint32_t taken = app_source_take_held_mappings(stream->source->source, maps, n);
	for (uint32_t i = 0; i < n; i++) {
		if (taken & (1u << i))
			v4l2::disown_mapping(sink, i, maps[i]);
	}
}

void wait_deliveries(uvc_stream *stream)
{
	// A delivery that began before `started` dropped may still use the buffers; the
	// ones after it see the flag and leave at once. Deliveries are one frame's work.
	while (__atomic_load_n(&stream->in_flight, __ATOMIC_SEQ_CST) > 0)
		usleep(200);
}

// False when the stream did not start.
bool uvc_stream_start(uvc_stream *stream)
{
	uvc_source *src = stream->source;
	if (stream_started(stream)) {
		// A bulk host that commits again after a keep-alive pause: the buffers are in
		// place, only the sources resume. Any other repeated start changes nothing.
		if (stream->bulk_keepalive)
			video_source_stream_on(src, true);
		return true;
	}
	v4l2_dev *sink = sink_of(stream);
	TVX_LOGI("Starting video stream. %d\n", sink->fd);
	if (stream->format_refused) {
		TVX_LOGE("the gadget node refused %c%c%c%c %ux%u, stream not started\n",
			 TVX_FOURCC_ARGS(stream->format.pixelformat), stream->format.width,
			 stream->format.height);
		return false;
	}

	const bool share = can_share(stream);
	if (stream->memory == V4L2_MEMORY_MMAP && !share) {
		TVX_LOGE("src and sink formats must be the same when using MMAP\n");
		return false;
	}
	const bool encoder = stream_encoder_wanted(stream);
	uvc_encoder_funcs *enc = src->encoder_funcs;
	if (encoder && (!enc || !enc->process)) {
		TVX_LOGE("no encoder installed for %c%c%c%c, stream not started\n",
			 TVX_FOURCC_ARGS(stream->format.pixelformat));
		return false;
	}
	if (encoder && enc->init) {
		// An encoder that cannot make this format must not be handed frames for it:
		// the host would get data that is not what it committed.
		const int refused = enc->init(src, &stream->format);
		if (refused) {
			TVX_LOGE("the encoder refused %c%c%c%c %ux%u (%d), stream not started\n",
				 TVX_FOURCC_ARGS(stream->format.pixelformat), stream->format.width,
				 stream->format.height, refused);
			return false;
		}
	}

	// Before the buffers: the node sizes its requests from the interval then.
	uvc_set_frame_interval(stream->uvc, stream->uvc->commit.dwFrameInterval);
	int ret;
	if (stream->memory == V4L2_MEMORY_MMAP && !(src->args & TAVRIX_ARG_V4L2_SOURCE))
		ret = sink_owned_exchange(stream);
	else
		ret = uvc_dmabuf_buffer_process(stream, share);
	if (ret) {
		if (encoder && enc->deinit)
			enc->deinit(src);
		return false;
	}

	stream->stall_count = 0;
	__atomic_store_n(&stream->sink_live, false, __ATOMIC_SEQ_CST);
	__atomic_store_n(&stream->sink_streaming, false, __ATOMIC_SEQ_CST);
	stream->queue_ticket = 0;
	__atomic_store_n(&stream->queue_turn, 0u, __ATOMIC_SEQ_CST);
	stream->torv_missing_logged = false;
	stream->size_mismatch_logged = false;
	// A start may bring other conditions: the stores are chosen anew.
	new (stream->store_chooser) StoreChooser();
	stream->torv_active = stream_torv_in_use(stream);
	__atomic_store_n(&stream->started, true, __ATOMIC_SEQ_CST);

	video_source_stream_on(src, false);
	events_watch_fd(stream->events, sink->fd, EVENTS_WRITE, uvc_stream_uvc_process,
			uvc_stream_timeout_fn, stream);
	if (stream->torv_active)
		video_source_torv_init(src, &stream->torv_buffer);
	return true;
}

} // namespace

void uvc_stream_stop(uvc_stream *stream, SinkStop how)
{
	TVX_LOGI("Stopping video stream.\n");
	if (!stream_started(stream)) {
		TVX_LOGE("Stopping video stream failed, no stream start!\n");
		return;
	}
	uvc_source *src = stream->source;
	v4l2_dev *sink = sink_of(stream);
	__atomic_store_n(&stream->started, false, __ATOMIC_SEQ_CST);
	wait_deliveries(stream);
	// Leaving the host releases the node's buffers, so it comes after the last delivery:
	// one still in flight would queue a buffer the node no longer has.
	const bool stream_off = how == SinkStop::StreamOff || uvc_leave_host(stream->uvc);
	// Only the node's close stops such a sink in the kernel's own order.
	if (!stream_off && __atomic_load_n(&stream->sink_streaming, __ATOMIC_SEQ_CST))
		stream->uvc->close_node = true;

	if (stream->torv_active) {
		video_source_torv_deinit(src, stream->torv_buffer);
		stream->torv_buffer = nullptr;
		stream->torv_active = false;
	}
	events_unwatch_fd(stream->events, sink->fd, EVENTS_WRITE);
	if (stream_off && __atomic_load_n(&stream->sink_streaming, __ATOMIC_SEQ_CST))
		v4l2_stream_off(sink);
	stop_sources(src);
	if (stream_encoder_wanted(stream) && src->encoder_funcs && src->encoder_funcs->deinit)
		src->encoder_funcs->deinit(src);
	// The sources no longer hand out buffers: the ones the application holds stay held.
	hand_over_held_mappings(stream);
	v4l2_free_buffers(sink);
	video_source_free_buffers(src);
	__atomic_store_n(&stream->sink_live, false, __ATOMIC_SEQ_CST);
	__atomic_store_n(&stream->sink_streaming, false, __ATOMIC_SEQ_CST);
	stream->slots = 0;
	stream->shared = false;
}

bool uvc_stream_abandon_start(uvc_stream *stream)
{
	if (!stream || !stream_started(stream) || uvc_is_bulk(stream->uvc))
		return false;
	// Claiming the one stream-on keeps a delivery that is under way from making it.
	if (__atomic_exchange_n(&stream->sink_streaming, true, __ATOMIC_SEQ_CST))
		return false;
	TVX_LOGE("uvc host gave up waiting for the first frame: stream stopped\n");
	// The node never streamed on: its stream-off (the claim above asks for one) finds no
	// request to free and the endpoint already given up; the buffers go.
	uvc_stream_stop(stream);
	return true;
}

} // namespace tavrix

extern "C" void uvc_stream_enable(struct uvc_stream *stream, int on)
{
	if (on) {
		// An isochronous start answers the host's SET_INTERFACE(streaming, 1), which
		// waits for the node's stream-on: a start that fails must answer it too.
		if (!uvc_stream_start(stream) && !uvc_is_bulk(stream->uvc))
			uvc_refuse_stream_on(stream->uvc);
	} else
		uvc_stream_stop(stream);
}
