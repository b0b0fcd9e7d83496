// SPDX-License-Identifier: MIT
// The V4L2 capture source: a camera's capture node as a frame source. Captured buffers are
// dequeued from the event loop and handed to the buffer handler; the stream engine gives
// each one back by index when the gadget has finished with it.
#include "sources/v4l2_source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "base/log.h"
#include "base/mutex_lock.h"
#include "tavrix.h"
#include "v4l2/v4l2_internal.h"

namespace
{

// Where a buffer of the capture node is, as this source last saw it. Only buffers that
// the source itself holds are queued at a stream start: after a stream-off the driver has
// given every buffer back, but those still with the gadget come back through queue_buffer.
enum BufferState : uint8_t {
	kHeld = 0,  // with the source, in no queue
	kQueued,    // in the driver's queue
	kDelivered, // handed to the handler and not yet given back
};

// The record every caller sees comes first, so a source pointer is also this record's.
struct V4l2Source {
	video_source source;
	BufferState *states;
	uint32_t nstates;
	// Dequeues that failed in a row (EAGAIN aside).
	uint32_t failed_dequeues;
	// A frame the camera flagged corrupt or left empty was dropped in this stream.
	bool bad_frame_logged;
};

// A dequeue that fails this many times in a row (EIO from a queue the driver flagged
// broken, ENODEV from an unplugged camera, ...) will not succeed again in this stream.
constexpr uint32_t kDeadAfterFailures = 4;

V4l2Source *self(video_source *s)
{
	return reinterpret_cast<V4l2Source *>(s);
}

v4l2_dev *device_of(video_source *s)
{
	return static_cast<v4l2_dev *>(s->priv);
}

bool tracing(const video_source *s)
{
	return __atomic_load_n(&s->log_level, __ATOMIC_RELAXED) & 0x4;
}

void drop_states(video_source *s)
{
	std::free(self(s)->states);
	self(s)->states = nullptr;
	self(s)->nstates = 0;
}

// The state array for the node's current buffer count, all held when it is new; null when
// the node has no buffers or the array cannot be allocated. Called with `lock` held.
BufferState *states_of(video_source *s, v4l2_dev *dev)
{
	V4l2Source *v = self(s);
	uint32_t count = dev->buffers.count;
	if (v->nstates != count) {
		drop_states(s);
		if (!count)
			return nullptr;
		v->states = static_cast<BufferState *>(std::calloc(count, sizeof(BufferState)));
		if (!v->states)
			return nullptr;
		v->nstates = count;
	}
	return v->states;
}

void set_state(video_source *s, v4l2_dev *dev, uint32_t index, BufferState state)
{
	BufferState *states = states_of(s, dev);
	if (states && index < self(s)->nstates)
		states[index] = state;
}

bool is_capture(uint32_t type)
{
	return type == V4L2_BUF_TYPE_VIDEO_CAPTURE || type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

int v4l2_source_open(video_source *s)
{
	if (!s->device) {
		TVX_LOGE("v4l2 source has no capture device path\n");
		return -1;
	}
	{
		tavrix::MutexLock lock(&s->lock);
		if (s->priv) {
			TVX_LOGE("Device %s is already open\n", s->device);
			return -EBUSY;
		}
	}
	v4l2_dev *dev = v4l2_open(s->device);
	if (!dev)
		return -1;
	if (!is_capture(dev->type)) {
		TVX_LOGE("Device %s is not video capture device\n", s->device);
		v4l2_close(dev);
		return -1;
	}
	tavrix::MutexLock lock(&s->lock);
	s->priv = dev;
	drop_states(s);
	return 0;
}

int v4l2_source_stream_off(video_source *s, bool keep);

void v4l2_source_release(video_source *s)
{
	// Released while streaming: stop first, so that the loop does not select on a closed
	// descriptor and the buffers can be given back.
	bool streaming;
	{
		tavrix::MutexLock lock(&s->lock);
		streaming = s->streaming;
	}
	if (streaming)
		v4l2_source_stream_off(s, false);

	v4l2_dev *dev;
	{
		tavrix::MutexLock lock(&s->lock);
		dev = device_of(s);
		s->priv = nullptr;
		drop_states(s);
	}
	if (!dev)
		return;
	// Buffers still held would leak their memory and descriptors.
	if (dev->buffers.count)
		v4l2_free_buffers(dev);
	v4l2_close(dev);
}

void v4l2_video_source_init(video_source *s, events *e)
{
	s->events = e;
}

void v4l2_source_set_buffer_handler(video_source *s, video_source_buffer_handler handler, void *arg)
{
	tavrix::MutexLock lock(&s->lock);
	s->handler = handler;
	s->handler_arg = arg;
}

void v4l2_source_destroy(video_source *s)
{
	drop_states(s);
	pthread_cond_destroy(&s->cond);
	pthread_mutex_destroy(&s->lock);
	std::free(self(s));
}

int v4l2_source_set_format(video_source *s, v4l2_pix_format *fmt)
{
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev || !fmt)
		return -EINVAL;
	return v4l2_set_format(dev, fmt);
}

v4l2_pix_format *v4l2_source_get_format(video_source *s)
{
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev)
		return nullptr;
	// On a failed read the last known format is the best answer there is.
	v4l2_pix_format scratch = {};
	v4l2_get_format(dev, &scratch);
	return &dev->format;
}

int v4l2_source_set_frame_rate(video_source *s, uint32_t fps)
{
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev)
		return -EINVAL;
	return v4l2_set_frame_rate(dev, fps);
}

int v4l2_source_alloc_buffers(video_source *s, uint32_t memory, uint32_t count)
{
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev)
		return -EINVAL;
	int ret = v4l2_alloc_buffers(dev, memory, count);
	if (ret == 0 && dev->buffers.count && !states_of(s, dev)) {
		v4l2_free_buffers(dev);
		return -ENOMEM;
	}
	return ret;
}

int v4l2_source_export_buffers(video_source *s, video_buffer_set **out)
{
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev || !out)
		return -EINVAL;
	int ret = v4l2_export_buffers(dev);
	if (ret < 0)
		return ret;
	video_buffer_set *set = video_buffer_set_new(dev->buffers.count);
	if (!set)
		return -ENOMEM;
	// The descriptors stay the node's; an importer duplicates them.
	for (uint32_t i = 0; i < dev->buffers.count; i++) {
		set->buffers[i].size = dev->buffers.buffers[i].size;
		set->buffers[i].dmabuf = dev->buffers.buffers[i].dmabuf;
	}
	*out = set;
	return 0;
}

int v4l2_source_import_buffers(video_source *s, video_buffer_set *set)
{
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev)
		return -EINVAL;
	return v4l2_import_buffers(dev, set);
}

int v4l2_source_free_buffers(video_source *s)
{
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev)
		return -EINVAL;
	int ret = v4l2_free_buffers(dev);
	if (ret == 0)
		drop_states(s);
	return ret;
}

int v4l2_source_stream_on(video_source *s, bool)
{
	int fd;
	{
		tavrix::MutexLock lock(&s->lock);
		v4l2_dev *dev = device_of(s);
		if (!dev)
			return -EINVAL;
		if (!s->events) {
			TVX_LOGE("v4l2 source stream on without an event loop\n");
			return -EINVAL;
		}
		uint32_t count = dev->buffers.count;
		BufferState *states = states_of(s, dev);
		if (count && !states)
			return -ENOMEM;
		for (uint32_t i = 0; i < count; i++) {
			if (states[i] != kHeld)
				continue;
			video_buffer b = {};
			b.index = i;
			b.size = dev->buffers.buffers[i].size;
			b.dmabuf = dev->buffers.buffers[i].dmabuf;
			int ret = v4l2_queue_buffer(dev, &b);
			if (ret < 0) {
				TVX_LOGE("v4l2 source queue buffer failed(stream on)!\n");
				return ret;
			}
			states[i] = kQueued;
			if (tracing(s))
				TVX_LOGD("v4l2 source queue buffer[%d](stream on).\n", i);
		}
		int ret = v4l2_stream_on(dev);
		if (ret < 0)
			return ret;
		self(s)->failed_dequeues = 0;
		self(s)->bad_frame_logged = false;
		// A second start keeps the one watch it already has.
		if (s->streaming)
			return 0;
		s->streaming = true;
		fd = dev->fd;
	}
	events_watch_fd(s->events, fd, EVENTS_READ, v4l2_source_video_process, nullptr, s);
	return 0;
}

int v4l2_source_stream_off(video_source *s, bool)
{
	bool watched;
	int fd;
	{
		tavrix::MutexLock lock(&s->lock);
		v4l2_dev *dev = device_of(s);
		if (!dev)
			return -EINVAL;
		watched = s->streaming;
		s->streaming = false;
		fd = dev->fd;
	}
	if (watched && s->events)
		events_unwatch_fd(s->events, fd, EVENTS_READ);

	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev)
		return -EINVAL;
	int ret = v4l2_stream_off(dev);
	if (ret == 0) {
		// The driver gave back every buffer it had queued.
		if (BufferState *states = states_of(s, dev))
			for (uint32_t i = 0; i < self(s)->nstates; i++)
				if (states[i] == kQueued)
					states[i] = kHeld;
	}
	return ret;
}

void v4l2_set_log_level(video_source *s, uint32_t level)
{
	__atomic_store_n(&s->log_level, level, __ATOMIC_RELAXED);
}

void v4l2_use_dma_buffer(video_source *s)
{
	tavrix::MutexLock lock(&s->lock);
	if (v4l2_dev *dev = device_of(s))
		dev->use_dma_heap = true;
}

bool v4l2_get_dma_buffer(video_source *s)
{
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	return dev && dev->use_dma_heap;
}

int v4l2_source_queue_buffer(video_source *s, video_buffer *buffer)
{
	if (!buffer)
		return -EINVAL;
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev)
		return -EINVAL;
	if (tracing(s))
		TVX_LOGD("v4l2 source queue buffer[%d].\n", buffer->index);
	int ret = v4l2_queue_buffer(dev, buffer);
	if (ret == 0)
		set_state(s, dev, buffer->index, kQueued);
	return ret;
}

int v4l2_source_get_buffer(video_source *s, uint32_t index, video_buffer **out)
{
	if (!out)
		return -EINVAL;
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev) {
		*out = nullptr;
		return -EINVAL;
	}
	return v4l2_get_buffer(dev, index, out);
}

void v4l2_exit_queue(video_source *s)
{
	tavrix::MutexLock lock(&s->lock);
	// Every waiter re-examines the source, not just one of them.
	pthread_cond_broadcast(&s->cond);
}

int v4l2_source_get_crop(video_source *s, v4l2_rect *rect)
{
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev || !rect)
		return -EINVAL;
	return v4l2_get_select(dev, rect);
}

int v4l2_source_set_crop(video_source *s, v4l2_rect *rect)
{
	tavrix::MutexLock lock(&s->lock);
	v4l2_dev *dev = device_of(s);
	if (!dev || !rect)
		return -EINVAL;
	return v4l2_set_select(dev, rect);
}

const video_source_ops v4l2_source_ops = {
	.open = v4l2_source_open,
	.release = v4l2_source_release,
	.init = v4l2_video_source_init,
	.set_buffer_handler = v4l2_source_set_buffer_handler,
	.destroy = v4l2_source_destroy,
	.set_format = v4l2_source_set_format,
	.get_format = v4l2_source_get_format,
	.set_frame_rate = v4l2_source_set_frame_rate,
	.get_frame_rate = nullptr,
	.alloc_buffers = v4l2_source_alloc_buffers,
	.export_buffers = v4l2_source_export_buffers,
	.import_buffers = v4l2_source_import_buffers,
	.free_buffers = v4l2_source_free_buffers,
	.stream_on = v4l2_source_stream_on,
	.stream_off = v4l2_source_stream_off,
	.set_log_level = v4l2_set_log_level,
	.use_dma_buffer = v4l2_use_dma_buffer,
	.get_dma_buffer = v4l2_get_dma_buffer,
	.queue_buffer = v4l2_source_queue_buffer,
	.get_buffer = v4l2_source_get_buffer,
	.buffer_export = nullptr,
	.buffer_submit = nullptr,
	.exit_queue = v4l2_exit_queue,
	.get_crop = v4l2_source_get_crop,
	.set_crop = v4l2_source_set_crop,
};

} // namespace

void v4l2_source_video_process(void *arg)
{
	auto *s = static_cast<video_source *>(arg);
	V4l2Source *v = self(s);
	video_buffer b = {};
	video_source_buffer_handler handler;
	void *handler_arg;
	int dead = 0; // the errno that ends the stream
	int fd = -1;
	{
		tavrix::MutexLock lock(&s->lock);
		v4l2_dev *dev = device_of(s);
		if (!dev)
			return;
		int ret = tavrix::v4l2::dequeue_buffer(dev, &b, false);
		if (ret == -EAGAIN)
			return;
		if (ret < 0) {
			// The node stays readable (an error is readiness), so each failure comes
			// back at once: a few in a row and the camera is taken as gone.
			if (++v->failed_dequeues < kDeadAfterFailures)
				return;
			v->failed_dequeues = 0;
			dead = -ret;
			fd = dev->fd;
			if (!s->failed_handler)
				s->streaming = false; // unwatched below
		} else if (b.error || b.bytesused == 0) {
			// A frame the driver flagged corrupt (V4L2_BUF_FLAG_ERROR) or that holds
			// nothing never reaches the host: the buffer goes back to the camera at
			// once, and the host gets the next good frame.
			v->failed_dequeues = 0;
			if (!v->bad_frame_logged) {
				v->bad_frame_logged = true;
				TVX_LOGW("%s: frame %u dropped: %s\n", s->device, b.index,
					 b.error ? "the camera flagged it corrupt"
						 : "the camera delivered it empty");
			}
			if (v4l2_queue_buffer(dev, &b) == 0)
				set_state(s, dev, b.index, kQueued);
			else
				set_state(s, dev, b.index, kHeld);
			return;
		} else {
			v->failed_dequeues = 0;
			set_state(s, dev, b.index, kDelivered);
		}
		handler = s->handler;
		handler_arg = s->handler_arg;
	}
	if (dead) {
		TVX_LOGE("%s: the camera stopped delivering frames: %s (%d), the stream ends\n",
			 s->device, strerror(dead), dead);
		if (s->failed_handler)
			s->failed_handler(handler_arg, s, dead);
		else if (s->events)
			events_unwatch_fd(s->events, fd, EVENTS_READ);
		return;
	}
	if (tracing(s))
		TVX_LOGD("v4l2 source dequeue buffer[%d].\n", b.index);
	if (handler)
		handler(handler_arg, s, &b);
	else
		// Nobody takes frames: keep the camera's queue full instead of losing the slot.
		v4l2_source_queue_buffer(s, &b);
}

extern "C" struct video_source *v4l2_video_source_create(void)
{
	auto *v = static_cast<V4l2Source *>(std::calloc(1, sizeof(V4l2Source)));
	if (!v)
		return nullptr;
	video_source *s = &v->source;
	s->ops = &v4l2_source_ops;
	pthread_mutex_init(&s->lock, nullptr);
	pthread_cond_init(&s->cond, nullptr);
	return s;
}
