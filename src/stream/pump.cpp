// SPDX-License-Identifier: MIT
// The frame pump: a source's filled buffer becomes a sink buffer (as is, converted, encoded
// or through the 2D step), is queued to the gadget's node, and comes back to the primary
// source by index once the host has read it.
#include <cstring>
#include <new>
#include <sys/time.h>
#include <unistd.h>

#include "base/log.h"
#include "stream/convert.h"
#include "stream/stream_internal.h"
#include "uvc/uvc_internal.h"

using namespace tavrix;

namespace
{

constexpr int32_t kStallLimit = 100;
constexpr useconds_t kStallSleepUs = 15000;
constexpr useconds_t kSinkOnPollUs = 200;

v4l2_dev *sink_of(const uvc_stream *stream)
{
	return uvc_v4l2_device(stream->uvc);
}

long elapsed_us(const timeval &a, const timeval &b)
{
	return (b.tv_sec - a.tv_sec) * 1000000L + (b.tv_usec - a.tv_usec);
}

// Counts the deliveries that run on source threads, so that a stop can wait for them.
class InFlight
{
public:
	explicit InFlight(uvc_stream *stream) : stream_(stream)
	{
		__atomic_add_fetch(&stream_->in_flight, 1, __ATOMIC_SEQ_CST);
	}
	~InFlight() { __atomic_sub_fetch(&stream_->in_flight, 1, __ATOMIC_SEQ_CST); }
	InFlight(const InFlight &) = delete;
	InFlight &operator=(const InFlight &) = delete;

private:
	uvc_stream *stream_;
};

// A delivery's turn to queue its frame: frames go to the sink in the order they were
// prepared. Deliveries on two timer threads overlap when a frame takes longer than its
// period to encode; the later one must not queue first, since an encoded unit refers to the
// one before it (a unit that comes before the one it refers to does not decode). The turn
// passes on when the delivery leaves, queued or not. The one before is a delivery in
// flight, a stream-on and a queue away from passing it.
class QueueTurn
{
public:
	QueueTurn(uvc_stream *stream, uint32_t ticket) : stream_(stream), ticket_(ticket)
	{
		while (__atomic_load_n(&stream_->queue_turn, __ATOMIC_SEQ_CST) != ticket_)
			usleep(kSinkOnPollUs);
	}
	~QueueTurn() { __atomic_store_n(&stream_->queue_turn, ticket_ + 1, __ATOMIC_SEQ_CST); }
	QueueTurn(const QueueTurn &) = delete;
	QueueTurn &operator=(const QueueTurn &) = delete;

private:
	uvc_stream *stream_;
	uint32_t ticket_;
};

// A frame that will not reach the sink: its slot goes back to the primary source at once,
// as the sink would have given it back after sending it.
void give_back(uvc_stream *stream, uint32_t index)
{
	video_buffer b{};
	b.index = index;
	b.dmabuf = -1;
	video_source_queue_buffer(stream->source->source, &b);
}

// Logged once per start, the first time a frame cannot take its path.
void log_once(bool *flag, const char *what, uint32_t index)
{
	if (!__atomic_exchange_n(flag, true, __ATOMIC_SEQ_CST))
		TVX_LOGE("uvc frame %u dropped: %s\n", index, what);
}

bool uncompressed(uint32_t fourcc)
{
	return fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_NV12;
}

// Ends the cycle's loop as a host disconnect does (stop type 1).
void end_connection(uvc_stream *stream)
{
	pthread_mutex_lock(&stream->source->lock);
	events_stop(stream->events, TAVRIX_STOP_DISCONNECT);
	pthread_mutex_unlock(&stream->source->lock);
}

// The sink streams on before its first buffer is queued. From Linux 7.x the function sizes
// a buffer's payloads when it is queued, from the requests of the latest stream-on: a buffer
// queued before this start's stream-on is sized from the last stream's requests (or the
// endpoint's largest) and overruns the smaller requests the stream-on allocates. Deliveries
// on two timer threads may overlap: exactly one of them streams on and the other waits for
// it. False when the sink does not stream: the frame is not queued.
bool sink_on(uvc_stream *stream, v4l2_dev *sink)
{
	if (__atomic_load_n(&stream->sink_live, __ATOMIC_SEQ_CST))
		return true;
	if (!__atomic_exchange_n(&stream->sink_streaming, true, __ATOMIC_SEQ_CST)) {
		if (v4l2_stream_on(sink) != 0) {
			// A sink that is not streaming never sends a buffer back and the host's
			// SET_INTERFACE waits in vain: the connection ends as on a stall, so that
			// the cycle recovers. The V4L2 layer has logged the failure. The host's
			// SET_INTERFACE is stalled first, so that it fails at once; the cycle's
			// end closes the node, which disables the function and with it the
			// kernel's count of delayed statuses.
			if (!uvc_is_bulk(stream->uvc))
				uvc_stall_stream_on(stream->uvc);
			end_connection(stream);
			return false;
		}
		__atomic_store_n(&stream->sink_live, true, __ATOMIC_SEQ_CST);
		video_source_start_ctrl(stream->source);
		return true;
	}
	// Another delivery is streaming on, or the worker claimed the stream-on to give the
	// start up (its stop clears `started`, and waits for this delivery).
	while (!__atomic_load_n(&stream->sink_live, __ATOMIC_SEQ_CST)) {
		if (!stream_started(stream))
			return false;
		usleep(kSinkOnPollUs);
	}
	return true;
}

enum class Prepared { Queue, Drop };

// Fills `queued` (index and bytesused) with the frame to send. Runs under the handle's
// lock, so that at most one frame is converted or encoded at a time and the committed
// format cannot change under it.
Prepared prepare_sink_buffer(uvc_stream *stream, video_buffer *in, bool from_torv, uint32_t i,
			     video_buffer *queued)
{
	uvc_source *src = stream->source;
	const uint32_t w = stream->format.width;
	const uint32_t h = stream->format.height;
	video_buffer *out = nullptr;
	queued->index = i;

	if (stream->conv_type == kConvNone && stream->shared && !from_torv) {
		if (in->size && in->bytesused > in->size) {
			log_once(&stream->size_mismatch_logged, "frame larger than its buffer", i);
			return Prepared::Drop;
		}
		queued->bytesused = in->bytesused;
		return Prepared::Queue;
	}
	if (v4l2_get_buffer(sink_of(stream), i, &out) != 0 || !out) {
		log_once(&stream->size_mismatch_logged, "no sink buffer", i);
		return Prepared::Drop;
	}

	switch (stream->conv_type) {
	case kConvNone: {
		// Separate memory (the 2D step's output, or a source the sink cannot share
		// with): the frame is copied into the sink's buffer of that index.
		if (!in->mem || !out->mem) {
			log_once(&stream->size_mismatch_logged, "buffer not mapped", i);
			return Prepared::Drop;
		}
		// An uncompressed frame may come with rows of padding below it, which stay
		// behind; a cut compressed frame does not decode, and is never sent in part.
		const bool raw = uncompressed(stream->format.pixelformat);
		if (!raw && (in->bytesused > out->size || (in->size && in->bytesused > in->size))) {
			log_once(&stream->size_mismatch_logged, "frame larger than its buffer", i);
			return Prepared::Drop;
		}
		const uint32_t n = in->bytesused < out->size ? in->bytesused : out->size;
		memcpy(out->mem, in->mem, n);
		out->bytesused = n;
		break;
	}
	case kConvNv12ToYuyv:
	case kConvYuyvToNv12: {
		const bool to_yuyv = stream->conv_type == kConvNv12ToYuyv;
		const size_t need_in = to_yuyv ? nv12_frame_size(w, h) : yuyv_frame_size(w, h);
		const size_t need_out = to_yuyv ? yuyv_frame_size(w, h) : nv12_frame_size(w, h);
		if (!in->mem || !out->mem || in->size < need_in || out->size < need_out) {
			log_once(&stream->size_mismatch_logged, "frame larger than its buffers", i);
			return Prepared::Drop;
		}
		const auto *s = static_cast<const uint8_t *>(in->mem);
		auto *d = static_cast<uint8_t *>(out->mem);
		// The stream's own chooser: this runs under the source's lock, one frame at a
		// time.
		static_assert(sizeof(StoreChooser) <= sizeof(stream->store_chooser) &&
				      alignof(StoreChooser) <= alignof(uint64_t),
			      "the stream's record holds its store chooser");
		StoreChooser &stores =
			*std::launder(reinterpret_cast<StoreChooser *>(stream->store_chooser));
		if (to_yuyv) {
			nv12_to_yuyv(s, d, w, h, stores);
			out->bytesused = w * h * 2;
		} else {
			yuyv_to_nv12(s, d, w, h, stores);
			out->bytesused = (w * h * 3) / 2;
		}
		break;
	}
	default: {
		uvc_encoder_funcs *enc = src->encoder_funcs;
		if (!enc || !enc->process) {
			log_once(&stream->size_mismatch_logged, "no encoder", i);
			return Prepared::Drop;
		}
		if (enc->process(src, in, out) != 0)
			return Prepared::Drop;
		if (out->bytesused > out->size) {
			log_once(&stream->size_mismatch_logged,
				 "encoded frame larger than its buffer", i);
			return Prepared::Drop;
		}
		break;
	}
	}
	queued->bytesused = out->bytesused;
	return Prepared::Queue;
}

} // namespace

namespace tavrix
{

void uvc_stream_source_pre_process(void *arg, video_source *source, video_buffer *buffer)
{
	auto *stream = static_cast<uvc_stream *>(arg);
	if (!stream_started(stream))
		return;
	video_source *pre = source->pre_source;
	const uint32_t i = buffer->index;
	video_buffer *rec = nullptr;
	if (!pre || i >= stream->slots || video_source_get_buffer(pre, i, &rec) != 0 || !rec) {
		TVX_LOGE("uvc pre-source has no buffer %u\n", i);
		return;
	}
	video_source_queue_buffer(pre, rec);
}

void uvc_stream_source_process(void *arg, video_source *source, video_buffer *buffer)
{
	auto *stream = static_cast<uvc_stream *>(arg);
	InFlight guard(stream);
	if (!stream_started(stream))
		return;
	uvc_source *src = stream->source;
	v4l2_dev *sink = sink_of(stream);

	// The clock is read only for the timing log.
	const bool timing = __atomic_load_n(&src->log_level, __ATOMIC_RELAXED) & TAVRIX_LOG_TIMING;
	timeval t0{}, t1{}, t2{};
	if (timing)
		gettimeofday(&t0, nullptr);
	const uint32_t i = buffer->index;
	video_buffer *in = nullptr;
	if (i >= stream->slots) {
		TVX_LOGE("uvc frame %u has no sink slot (%u slots)\n", i, stream->slots);
		return;
	}
	if (video_source_get_buffer(source, i, &in) != 0 || !in) {
		TVX_LOGE("uvc source has no buffer %u\n", i);
		give_back(stream, i);
		return;
	}

	bool from_torv = false;
	if (!source->is_pre_source && stream->torv_active) {
		if (stream->torv_buffer) {
			if (video_source_torv_process(src, in, stream->torv_buffer) != 0) {
				give_back(stream, i);
				return;
			}
			in = stream->torv_buffer;
			from_torv = true;
		} else if (!__atomic_exchange_n(&stream->torv_missing_logged, true,
						__ATOMIC_SEQ_CST)) {
			TVX_LOGE("uvc 2D conversion has no destination buffer, frames pass "
				 "through\n");
		}
	}
	if (timing)
		gettimeofday(&t1, nullptr);

	video_buffer queued{};
	uint32_t ticket = 0;
	pthread_mutex_lock(&src->lock);
	Prepared what = prepare_sink_buffer(stream, in, from_torv, i, &queued);
	// Linux hosts drop an uncompressed frame longer than the committed size.
	if (uncompressed(stream->format.pixelformat) && stream->format.sizeimage &&
	    queued.bytesused > stream->format.sizeimage)
		queued.bytesused = stream->format.sizeimage;
	if (what == Prepared::Queue)
		ticket = stream->queue_ticket++;
	pthread_mutex_unlock(&src->lock);
	if (timing)
		gettimeofday(&t2, nullptr);

	if (what == Prepared::Drop) {
		give_back(stream, i);
		return;
	}
	if (timing)
		TVX_LOGD("uvc actual length:%d, torv cost_time:%ld, encode cost_time:%ld.\n",
			 static_cast<int>(queued.bytesused), elapsed_us(t0, t1),
			 elapsed_us(t1, t2));

	QueueTurn turn(stream, ticket);
	if (!sink_on(stream, sink)) {
		give_back(stream, i);
		return;
	}
	if (v4l2_queue_buffer(sink, &queued) != 0) {
		// The sink will never send it back: the slot returns to the source now.
		give_back(stream, i);
		return;
	}
	if (__atomic_load_n(&src->log_level, __ATOMIC_RELAXED) & TAVRIX_LOG_BUFFERS)
		TVX_LOGD("uvc queue buffer[%d].\n", static_cast<int>(i));
}

void uvc_stream_source_failed(void *arg, video_source *, int)
{
	// The source has said why. With the host waiting at its streaming setting the stall
	// watchdog would end the connection later; with frames flowing nothing would. Either
	// way the host gets nothing more from this stream: the connection ends now, and the
	// next cycle opens the camera again (and says so when it is gone).
	end_connection(static_cast<uvc_stream *>(arg));
}

void uvc_stream_uvc_process(void *arg)
{
	auto *stream = static_cast<uvc_stream *>(arg);
	uvc_source *src = stream->source;
	v4l2_dev *sink = sink_of(stream);

	// Until the sink's stream-on has succeeded it has nothing to send back (a dequeue
	// would only fail): the worker waits as before the first frame.
	if (__atomic_load_n(&stream->sink_live, __ATOMIC_SEQ_CST)) {
		video_buffer b{};
		b.dmabuf = -1;
		if (v4l2_dequeue_buffer(sink, &b) != 0)
			return;
		if (__atomic_load_n(&src->log_level, __ATOMIC_RELAXED) & TAVRIX_LOG_BUFFERS)
			TVX_LOGD("uvc dequeue buffer[%d].\n", static_cast<int>(b.index));
		if (b.index >= stream->slots) {
			TVX_LOGE("uvc sink returned buffer %u beyond its %u slots\n", b.index,
				 stream->slots);
			return;
		}
		video_source_queue_buffer(src->source, &b);
		return;
	}

	if (stream->stall_count++ >= kStallLimit) {
		TVX_LOGE("uvc_stream_uvc_process 2s timeout, reset uvc!\n");
		stream->stall_count = 0;
		if (!__atomic_exchange_n(&stream->sink_streaming, true, __ATOMIC_SEQ_CST) &&
		    v4l2_stream_on(sink) == 0)
			__atomic_store_n(&stream->sink_live, true, __ATOMIC_SEQ_CST);
		end_connection(stream);
	}
	if (__atomic_load_n(&src->log_level, __ATOMIC_RELAXED) & TAVRIX_LOG_BUFFERS)
		TVX_LOGD("uvc_stream_uvc_process waitting\n");
	usleep(kStallSleepUs);
}

int uvc_stream_timeout_fn(void *arg)
{
	auto *stream = static_cast<uvc_stream *>(arg);
	if (!uvc_is_bulk(stream->uvc))
		return 0;
	if (stream->bulk_keepalive) {
		video_source_stream_off(stream->source, true);
		return 0;
	}
	pthread_mutex_lock(&stream->source->lock);
	events_stop(stream->events, TAVRIX_STOP_RESET);
	pthread_mutex_unlock(&stream->source->lock);
	return -1;
}

} // namespace tavrix
