// SPDX-License-Identifier: MIT
// The application-fed source: the application takes empty buffers, fills and submits them,
// and one pacing timer per buffer delivers the oldest queued buffer once per frame period.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>

#include "events/list.h"
#include "base/log.h"
#include "platform/platform.h"
#include "sources/app_source.h"

using namespace tavrix;

namespace
{

constexpr uint32_t kMaxBuffers = 4;
// The rate of the default commit record (interval 333333 x 100 ns), used until a commit sets
// one, so that a host that streams without a commit still gets a sane period.
constexpr uint32_t kDefaultFps = 30;

// Where a buffer is in its cycle.
enum BufferState : uint8_t {
	kOut,	    // with the sink (or, for a pre-source, with the capture side)
	kFree,	    // on free_list, its timer queued
	kExported,  // held by the application, its timer queued
	kSubmitted, // filled and handed back, waiting for its tick
};

struct app_device {
	uint32_t memtype;
	video_buffer_set buffers;
	list_entry free_list;
	list_entry timer_queue;
	v4l2_pix_format format;
	uint32_t fps;
	video_buffer_mem *mem[kMaxBuffers];
	uvc_timer timers[kMaxBuffers];
	uint32_t buffer_size;
	bool use_dma_heap;

	BufferState state[kMaxBuffers];
	uint32_t timers_created; // bit i: timer i exists
	bool paused;		 // a keep-alive pause: timers disarmed, queue kept
	int in_flight;		 // deliveries running in the buffer handler
	int drain_waiters;	 // stream-offs waiting for in_flight to reach 0
	// Ticks that found a buffer at the head, and for each buffer the count when it last
	// became the application's to fill (-1: at stream-on, before any tick).
	int64_t ticks;
	int64_t back_at_tick[kMaxBuffers];
	// With the MMAP exchange: the mapping at a held buffer's address that the source took
	// over from the sink when the stream stopped (anonymous memory in place of the sink's,
	// or the sink's own when that replacement failed); unmapped when the buffer comes back.
	void *owned_map[kMaxBuffers];
	size_t owned_len[kMaxBuffers];
};

// Records the application still held when their buffers were released; their memory lives
// until the application submits them back or the source is destroyed.
struct RetiredBuffers {
	RetiredBuffers *next;
	video_buffer *records;
	uint32_t count;
	video_buffer_mem *mem[kMaxBuffers];
	void *map[kMaxBuffers]; // a mapping taken over from the sink (MMAP), or null
	size_t map_len[kMaxBuffers];
	bool held[kMaxBuffers];
};

// The record behind every application source; `vs` comes first so that the two addresses
// are the same.
struct AppSource {
	video_source vs;
	RetiredBuffers *retired;
	uint64_t exit_requests; // counts exit_queue calls, so a waiter tells them from spurious
				// wakes
	uint32_t max_pending;	// buffers the application may hold or have waiting for a
				// tick; 0: no bound beyond the buffer count
};

// ThreadSanitizer takes a new mapping for a write by the thread that maps it, so the
// application's writes into a held buffer would look like a race with the anonymous memory
// that replaces the sink's mapping under it. That replacement writes nothing (the range only
// starts afresh), and is made with this thread's writes ignored.
#if defined(__SANITIZE_THREAD__)
#define TVX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TVX_TSAN 1
#endif
#endif
#ifdef TVX_TSAN
extern "C" void AnnotateIgnoreWritesBegin(const char *file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char *file, int line);
#endif

void *map_fixed_anonymous(void *addr, size_t len)
{
#ifdef TVX_TSAN
	AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
	void *p = tavrix::sys::mmap(addr, len, PROT_READ | PROT_WRITE,
				    MAP_FIXED | MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
#ifdef TVX_TSAN
	int err = errno;
	AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
	errno = err;
#endif
	return p;
}

// The source whose buffer handler runs on this thread.
thread_local const video_source *delivering = nullptr;

AppSource *app_of(video_source *s)
{
	return reinterpret_cast<AppSource *>(s);
}

app_device *dev_of(const video_source *s)
{
	return static_cast<app_device *>(s->priv);
}

uint32_t log_level(const video_source *s)
{
	return __atomic_load_n(&s->log_level, __ATOMIC_RELAXED);
}

bool trace(const video_source *s)
{
	return log_level(s) & TAVRIX_LOG_BUFFERS;
}

class Locked
{
public:
	explicit Locked(video_source *s) : s_(s) { pthread_mutex_lock(&s_->lock); }
	~Locked() { pthread_mutex_unlock(&s_->lock); }
	Locked(const Locked &) = delete;
	Locked &operator=(const Locked &) = delete;

private:
	video_source *s_;
};

// Buffers the application holds or has submitted and that no tick has delivered yet.
uint32_t pending(const app_device *d)
{
	uint32_t n = 0;
	for (uint32_t i = 0; i < d->buffers.count; i++)
		n += d->state[i] == kExported || d->state[i] == kSubmitted;
	return n;
}

unsigned long frame_period_us(const app_device *d)
{
	uint32_t fps = d->fps ? d->fps : kDefaultFps;
	unsigned long t = 1000000ul / fps;
	return t ? t : 1;
}

bool owns_record(const video_buffer *records, uint32_t count, const video_buffer *b,
		 uint32_t *index)
{
	auto base = reinterpret_cast<uintptr_t>(records);
	auto p = reinterpret_cast<uintptr_t>(b);
	if (!records || p < base || p >= base + count * sizeof(video_buffer))
		return false;
	if ((p - base) % sizeof(video_buffer))
		return false;
	*index = static_cast<uint32_t>((p - base) / sizeof(video_buffer));
	return true;
}

void arm_timers_staggered(app_device *d)
{
	unsigned long t = frame_period_us(d);
	uint32_t count = d->buffers.count;
	for (uint32_t i = 0; i < count; i++) {
		if (d->timers_created & (1u << i))
			uvc_start_timer(&d->timers[i], (i + 1) * t, count * t);
	}
}

void arm_queued_timers(app_device *d)
{
	unsigned long t = frame_period_us(d);
	for (list_entry *l = d->timer_queue.next; l != &d->timer_queue; l = l->next)
		uvc_start_timer(TVX_LIST_OWNER(l, uvc_timer, link), t, t);
}

// Deletes every timer that exists, whatever the single results; -1 when one failed. Called
// without the lock: deleting waits for a tick that is running, and a tick takes it.
int delete_timers(video_source *s, app_device *d)
{
	int ret = 0;
	for (uint32_t i = 0; i < kMaxBuffers; i++) {
		if (!(d->timers_created & (1u << i)))
			continue;
		if (uvc_deinit_timer(&d->timers[i]) != 0)
			ret = -1;
		Locked lock(s);
		d->timers_created &= ~(1u << i);
	}
	return ret;
}

void app_source_video_process(void *arg, list_entry *)
{
	auto *s = static_cast<video_source *>(arg);
	video_buffer *buf = nullptr;
	video_source_buffer_handler handler = nullptr;
	void *handler_arg = nullptr;
	bool wake_exporter = false;
	{
		Locked lock(s);
		app_device *d = dev_of(s);
		if (!d || !s->streaming || d->paused)
			return;
		uvc_timer *head = nullptr;
		uint32_t index = uvc_head_timer(&d->timer_queue, &head);
		if (!head) {
			if (trace(s))
				TVX_LOGD("app source tick: no buffer queued.\n");
			return;
		}
		if (s->is_pre_source)
			uvc_start_timer(head, 0, 0);
		if (index >= d->buffers.count)
			return;
		buf = &d->buffers.buffers[index];
		// The application had a whole period for a buffer that was back before the
		// previous tick: this period's frame is lost. One that came back since then
		// (a host reading at its own pace) is simply not filled yet.
		const bool had_a_period = d->back_at_tick[index] < d->ticks;
		d->ticks++;
		if (!buf->dequeued) {
			if (had_a_period)
				TVX_LOGW("buffer:%d is unreadable, lost of frame\n",
					 static_cast<int>(index));
			else if (trace(s))
				TVX_LOGD("buffer:%d back since the last tick, not filled yet.\n",
					 static_cast<int>(index));
			return;
		}
		buf->dequeued = false;
		d->state[index] = kOut;
		uvc_pop_timer(head);
		if (trace(s))
			TVX_LOGD("app source process buffer[%d].\n", static_cast<int>(index));
		handler = s->handler;
		handler_arg = s->handler_arg;
		d->in_flight++;
		// An exporter held back by the bound on pending frames may go on now, while
		// this frame is on its way to the sink; without a free buffer it waits for the
		// one coming back, whose return wakes it.
		wake_exporter = app_of(s)->max_pending != 0 && !list_empty(&d->free_list);
	}
	// Woken after the lock is released, so that the exporter does not wake only to
	// wait for the lock this thread still holds.
	if (wake_exporter)
		pthread_cond_broadcast(&s->cond);

	const video_source *outer = delivering;
	delivering = s;
	if (handler)
		handler(handler_arg, s, buf);
	delivering = outer;

	Locked lock(s);
	app_device *d = dev_of(s);
	// Only a stream-off waits for the deliveries to end: an exporter has nothing to
	// see here, and is not woken every frame for it.
	if (d && --d->in_flight == 0 && d->drain_waiters)
		pthread_cond_broadcast(&s->cond);
}

int app_source_open(video_source *s)
{
	if (s->priv)
		return 0;
	auto *d = static_cast<app_device *>(std::calloc(1, sizeof(app_device)));
	if (!d)
		return -ENOMEM;
	d->fps = kDefaultFps;
	list_init(&d->free_list);
	list_init(&d->timer_queue);
	{
		Locked lock(s);
		s->priv = d;
	}
	TVX_LOGI("App device opened.\n");
	return 0;
}

int app_source_stream_off(video_source *s, bool keep);
int app_source_free_buffers(video_source *s);

void app_source_release(video_source *s)
{
	app_device *d = dev_of(s);
	if (!d)
		return;
	// A cycle that ends without a stop leaves nothing armed and nothing allocated.
	app_source_stream_off(s, false);
	app_source_free_buffers(s);
	{
		Locked lock(s);
		s->priv = nullptr;
	}
	std::free(d);
	TVX_LOGI("App device release.\n");
}

void app_video_source_init(video_source *s, events *loop)
{
	Locked lock(s);
	s->events = loop;
	if (app_device *d = dev_of(s)) {
		list_init(&d->free_list);
		list_init(&d->timer_queue);
	}
}

void app_source_set_buffer_handler(video_source *s, video_source_buffer_handler handler, void *arg)
{
	Locked lock(s);
	s->handler = handler;
	s->handler_arg = arg;
}

// Unmaps a mapping the source took over from the sink, if any, and forgets it; a failure is
// logged, the mapping then stays (nothing else would unmap it either).
void unmap_taken(void *&addr, size_t len, uint32_t index)
{
	if (!addr)
		return;
	if (tavrix::sys::munmap(addr, len) < 0) {
		int err = errno;
		TVX_LOGE("App source: buffer[%u] memory at %p not unmapped (%d).\n", index, addr,
			 err);
	}
	addr = nullptr;
}

void free_retired(RetiredBuffers *r)
{
	for (uint32_t i = 0; i < r->count; i++) {
		if (r->mem[i])
			video_buffer_free(r->mem[i]);
		unmap_taken(r->map[i], r->map_len[i], i);
	}
	std::free(r->records);
	std::free(r);
}

void app_source_destroy(video_source *s)
{
	if (!s)
		return;
	app_source_release(s);
	AppSource *as = app_of(s);
	while (RetiredBuffers *r = as->retired) {
		as->retired = r->next;
		free_retired(r);
	}
	pthread_cond_destroy(&s->cond);
	pthread_mutex_destroy(&s->lock);
	std::free(as);
}

int app_source_set_format(video_source *s, v4l2_pix_format *fmt)
{
	Locked lock(s);
	app_device *d = dev_of(s);
	if (!d || !fmt)
		return -EINVAL;
	d->buffer_size = fmt->sizeimage;
	d->format = *fmt;
	return 0;
}

v4l2_pix_format *app_source_get_format(video_source *s)
{
	Locked lock(s);
	app_device *d = dev_of(s);
	return d ? &d->format : nullptr;
}

int app_source_set_frame_rate(video_source *s, uint32_t fps)
{
	Locked lock(s);
	app_device *d = dev_of(s);
	if (!d)
		return -EINVAL;
	d->fps = fps;
	return 0;
}

uint32_t app_source_get_frame_rate(video_source *s)
{
	Locked lock(s);
	app_device *d = dev_of(s);
	return d ? d->fps : 0;
}

int app_source_alloc_buffers(video_source *s, uint32_t memory, uint32_t count)
{
	Locked lock(s);
	app_device *d = dev_of(s);
	if (!d)
		return -EINVAL;
	if (d->buffers.count != 0)
		return -EBUSY;
	if (memory != V4L2_MEMORY_DMABUF && memory != V4L2_MEMORY_MMAP)
		return -EINVAL;
	if (count == 0 || count > kMaxBuffers) {
		TVX_LOGE("App source: %u buffers requested, %u supported.\n", count, kMaxBuffers);
		return -EINVAL;
	}
	auto *records = static_cast<video_buffer *>(std::calloc(count, sizeof(video_buffer)));
	if (!records)
		return -ENOMEM;
	d->memtype = memory;
	d->buffers.buffers = records;
	d->buffers.count = count;
	for (uint32_t i = 0; i < count; i++) {
		records[i].index = i;
		records[i].mem = nullptr;
		records[i].dmabuf = -1;
		records[i].dequeued = false;
		d->state[i] = kOut;
	}
	TVX_LOGI("App %u buffers requested (%s).\n", count,
		 memory == V4L2_MEMORY_MMAP ? "MMAP" : (d->use_dma_heap ? "DMA" : "DRM"));
	return 0;
}

int app_source_export_buffers(video_source *s, video_buffer_set **out)
{
	Locked lock(s);
	app_device *d = dev_of(s);
	if (!d || !out || d->buffers.count == 0 || d->memtype != V4L2_MEMORY_DMABUF)
		return -EINVAL;
	video_buffer_set *set = video_buffer_set_new(d->buffers.count);
	if (!set)
		return -ENOMEM;
	for (uint32_t i = 0; i < d->buffers.count; i++) {
		set->buffers[i].size = d->buffers.buffers[i].size;
		set->buffers[i].dmabuf = d->buffers.buffers[i].dmabuf;
	}
	*out = set;
	return 0;
}

void release_memory_slot(app_device *d, uint32_t i)
{
	if (d->mem[i]) {
		video_buffer_free(d->mem[i]);
		d->mem[i] = nullptr;
	}
	video_buffer &b = d->buffers.buffers[i];
	b.mem = nullptr;
	b.dmabuf = -1;
	b.size = 0;
}

int app_source_import_buffers(video_source *s, video_buffer_set *set)
{
	Locked lock(s);
	app_device *d = dev_of(s);
	if (!d || d->buffers.count == 0)
		return -EINVAL;
	if (set && set->count < d->buffers.count) {
		// Only slots both sides have may carry frames.
		TVX_LOGI("App device: %u buffers shared of %u.\n", set->count, d->buffers.count);
		if (set->count == 0)
			return -EINVAL;
		d->buffers.count = set->count;
	}
	for (uint32_t i = 0; i < d->buffers.count; i++) {
		video_buffer &b = d->buffers.buffers[i];
		if (!set) {
			release_memory_slot(d, i);
			video_buffer_mem *m = video_buffer_alloc(d->buffer_size, d->use_dma_heap);
			if (!m) {
				for (uint32_t j = 0; j < i; j++)
					release_memory_slot(d, j);
				TVX_LOGE("App device: buffer[%u] memory of %u bytes not "
					 "allocated.\n",
					 i, d->buffer_size);
				return -ENOMEM;
			}
			d->mem[i] = m;
			b.dmabuf = m->fd;
			b.size = d->buffer_size;
			b.mem = m->mem;
		} else {
			b.mem = set->buffers[i].mem;
			b.size = set->buffers[i].size;
		}
		b.format = &d->format;
		TVX_LOGI("App device: buffer[%u] import, %ux%u %c%c%c%c (size:%d).\n", i,
			 d->format.width, d->format.height, TVX_FOURCC_ARGS(d->format.pixelformat),
			 static_cast<int>(b.size));
	}
	return 0;
}

int app_source_free_buffers(video_source *s)
{
	app_device *d = dev_of(s);
	if (d && d->timers_created)
		app_source_stream_off(s, false);

	Locked lock(s);
	if (!d || d->buffers.count == 0)
		return 0;
	list_init(&d->free_list);
	list_init(&d->timer_queue);

	uint32_t count = d->buffers.count;
	bool held = false;
	for (uint32_t i = 0; i < count; i++)
		held |= d->state[i] == kExported;
	if (held) {
		auto *retired =
			static_cast<RetiredBuffers *>(std::calloc(1, sizeof(RetiredBuffers)));
		if (retired) {
			for (uint32_t i = 0; i < count; i++) {
				if (d->state[i] != kExported)
					continue;
				retired->held[i] = true;
				retired->mem[i] = d->mem[i];
				d->mem[i] = nullptr;
				retired->map[i] = d->owned_map[i];
				retired->map_len[i] = d->owned_len[i];
				d->owned_map[i] = nullptr;
			}
			retired->records = d->buffers.buffers;
			retired->count = count;
			retired->next = app_of(s)->retired;
			app_of(s)->retired = retired;
		} else {
			// Keep the records and their memory rather than free memory the application
			// is writing into.
			TVX_LOGE("App device: buffers held by the application are kept.\n");
			for (uint32_t i = 0; i < count; i++)
				if (d->state[i] == kExported)
					d->owned_map[i] = nullptr;
		}
	}
	for (uint32_t i = 0; i < count; i++) {
		if (d->state[i] == kExported)
			continue;
		// Taken over for a held buffer that came back since: nobody writes into it.
		unmap_taken(d->owned_map[i], d->owned_len[i], i);
		release_memory_slot(d, i);
	}
	if (!held)
		std::free(d->buffers.buffers);
	d->buffers.buffers = nullptr;
	d->buffers.count = 0;
	for (uint32_t i = 0; i < kMaxBuffers; i++)
		d->state[i] = kOut;
	return 0;
}

int app_source_stream_on(video_source *s, bool keep)
{
	app_device *d = dev_of(s);
	if (keep) {
		if (!d)
			return 0;
		Locked lock(s);
		if (s->streaming && d->paused) {
			if (s->is_pre_source)
				arm_queued_timers(d);
			else
				arm_timers_staggered(d);
			d->paused = false;
		}
		return 0;
	}
	if (!d)
		return -EINVAL;
	if (d->timers_created) {
		TVX_LOGE("App source: stream already on.\n");
		return -EBUSY;
	}

	uint32_t count;
	{
		Locked lock(s);
		count = d->buffers.count;
	}
	for (uint32_t i = 0; i < count; i++) {
		if (uvc_init_timer(&d->timers[i], i, app_source_video_process, s,
				   &d->timer_queue) != 0) {
			delete_timers(s, d);
			return -1;
		}
		Locked lock(s);
		d->timers_created |= 1u << i;
	}

	Locked lock(s);
	list_init(&d->free_list);
	list_init(&d->timer_queue);
	if (!s->is_pre_source) {
		for (uint32_t i = 0; i < count; i++) {
			video_buffer &b = d->buffers.buffers[i];
			if (d->state[i] == kOut || d->state[i] == kFree) {
				b.dequeued = false;
				d->state[i] = kFree;
				list_append(&b.link, &d->free_list);
			}
			d->back_at_tick[i] = -1;
			uvc_push_timer(&d->timers[i]);
			if (trace(s))
				TVX_LOGD("app source queue buffer[%d](stream on).\n",
					 static_cast<int>(i));
		}
		arm_timers_staggered(d);
	}
	d->paused = false;
	s->streaming = true;
	return 0;
}

int app_source_stream_off(video_source *s, bool keep)
{
	app_device *d = dev_of(s);
	if (!d)
		return 0;
	if (keep) {
		Locked lock(s);
		if (s->streaming && !d->paused) {
			d->paused = true;
			for (uint32_t i = 0; i < kMaxBuffers; i++) {
				if (d->timers_created & (1u << i))
					uvc_start_timer(&d->timers[i], 0, 0);
			}
		}
		return 0;
	}

	{
		Locked lock(s);
		s->streaming = false;
		d->paused = false;
		uvc_clear_timer(&d->timer_queue);
		pthread_cond_broadcast(&s->cond);
	}
	int ret = delete_timers(s, d);

	Locked lock(s);
	d->drain_waiters++;
	while (d->in_flight > 0 && delivering != s)
		pthread_cond_wait(&s->cond, &s->lock);
	d->drain_waiters--;
	return ret;
}

void app_set_log_level(video_source *s, uint32_t level)
{
	__atomic_store_n(&s->log_level, level, __ATOMIC_RELAXED);
}

void app_use_dma_buffer(video_source *s)
{
	Locked lock(s);
	if (app_device *d = dev_of(s))
		d->use_dma_heap = true;
}

bool app_get_dma_buffer(video_source *s)
{
	Locked lock(s);
	app_device *d = dev_of(s);
	return d ? d->use_dma_heap : false;
}

int app_source_queue_buffer(video_source *s, video_buffer *buffer)
{
	if (!buffer)
		return -EINVAL;
	uint32_t i = buffer->index;
	if (trace(s))
		TVX_LOGD("app source queue buffer[%d].\n", static_cast<int>(i));
	bool wake_exporter;
	{
		Locked lock(s);
		app_device *d = dev_of(s);
		if (!d || i >= d->buffers.count) {
			TVX_LOGE("app source queue buffer[%u]: no such buffer.\n", i);
			return -EINVAL;
		}
		if (d->state[i] != kOut) {
			TVX_LOGE("app source queue buffer[%u]: buffer already queued.\n", i);
			return -EINVAL;
		}
		video_buffer &b = d->buffers.buffers[i];
		b.dequeued = false;
		d->state[i] = kFree;
		d->back_at_tick[i] = d->ticks;
		list_append(&b.link, &d->free_list);
		if (d->timers_created & (1u << i))
			uvc_push_timer(&d->timers[i]);
		if (s->is_pre_source && (d->timers_created & (1u << i)) && !d->paused) {
			unsigned long t = frame_period_us(d);
			uvc_start_timer(&d->timers[i], t, t);
		}
		// A blocked exporter may take it, unless the bound on pending frames still
		// holds it back: then the tick that sends its pending frame wakes it.
		const uint32_t bound = app_of(s)->max_pending;
		wake_exporter = !bound || pending(d) < bound;
	}
	// Woken once the lock is free, so that the exporter does not wake only to wait for
	// it. The condition lives as long as the source.
	if (wake_exporter)
		pthread_cond_broadcast(&s->cond);
	return 0;
}

int app_source_get_buffer(video_source *s, uint32_t index, video_buffer **out)
{
	Locked lock(s);
	app_device *d = dev_of(s);
	if (!out)
		return -EINVAL;
	if (!d || index >= d->buffers.count)
		return -EINVAL;
	*out = &d->buffers.buffers[index];
	return 0;
}

int app_buffer_export(video_source *s, uint32_t size, uint32_t flags, video_buffer **out)
{
	if (!out)
		return -EINVAL;
	*out = nullptr;
	Locked lock(s);
	AppSource *as = app_of(s);
	const uint64_t exits_seen = as->exit_requests;
	bool waited = false;
	for (;;) {
		if (!s->streaming) {
			if (trace(s))
				TVX_LOGD("cannot export buffer, no stream on.\n");
			return 0;
		}
		app_device *d = dev_of(s);
		if (!d)
			return -EINVAL;
		const uint32_t bound = as->max_pending;
		if (!list_empty(&d->free_list) && (!bound || pending(d) < bound)) {
			list_entry *oldest = d->free_list.next;
			list_remove(oldest);
			video_buffer *b = TVX_LIST_OWNER(oldest, video_buffer, link);
			if (b->size < size) {
				TVX_LOGE("stream buffer too small (%u bytes required, %u bytes "
					 "alloc).\n",
					 size, b->size);
				// Its timer is still queued: it stays the next buffer offered.
				list_prepend(oldest, &d->free_list);
				return -1;
			}
			b->bytesused = size;
			d->state[b->index] = kExported;
			*out = b;
			return 0;
		}
		if (flags & O_NONBLOCK) {
			if (trace(s))
				TVX_LOGD("No buffer (busy), retry again.\n");
			return 0;
		}
		if (waited) {
			TVX_LOGE("buffer export failed!\n");
			return -1;
		}
		pthread_cond_wait(&s->cond, &s->lock);
		// A buffer coming back or the stream stopping is seen at the top of the loop; an
		// exit request ends the wait after one more look; anything else waits again.
		if (as->exit_requests != exits_seen)
			waited = true;
	}
}

// A record the application held when its buffers were released: its memory goes now.
bool submit_retired(AppSource *as, const video_buffer *buffer)
{
	for (RetiredBuffers **link = &as->retired; *link; link = &(*link)->next) {
		RetiredBuffers *r = *link;
		uint32_t i;
		if (!owns_record(r->records, r->count, buffer, &i) || !r->held[i])
			continue;
		TVX_LOGE("app buffer submit: stream ended, buffer[%u] released.\n", i);
		r->held[i] = false;
		if (r->mem[i]) {
			video_buffer_free(r->mem[i]);
			r->mem[i] = nullptr;
		}
		unmap_taken(r->map[i], r->map_len[i], i);
		bool any = false;
		for (uint32_t j = 0; j < r->count; j++)
			any |= r->held[j];
		if (!any) {
			*link = r->next;
			free_retired(r);
		}
		return true;
	}
	return false;
}

int app_buffer_submit(video_source *s, video_buffer *buffer)
{
	if (!buffer)
		return -EINVAL;
	Locked lock(s);
	app_device *d = dev_of(s);
	uint32_t i;
	if (d && owns_record(d->buffers.buffers, d->buffers.count, buffer, &i)) {
		if (d->state[i] != kExported) {
			TVX_LOGE("app buffer submit: buffer[%u] was not exported.\n", i);
			return -EINVAL;
		}
		if (d->owned_map[i]) {
			// The stream stopped and the sink let its buffers go: the memory the
			// application filled goes now.
			TVX_LOGE("app buffer submit: stream ended, buffer[%u] released.\n", i);
			unmap_taken(d->owned_map[i], d->owned_len[i], i);
			video_buffer &b = d->buffers.buffers[i];
			b.mem = nullptr;
			b.size = 0;
			d->state[i] = kOut;
			return -EPIPE;
		}
		buffer->dequeued = true;
		d->state[i] = kSubmitted;
		if (trace(s))
			TVX_LOGD("app buffer submit end, index:%d.\n", static_cast<int>(i));
		return 0;
	}
	if (submit_retired(app_of(s), buffer))
		return -EPIPE;
	TVX_LOGE("app buffer submit: not a buffer of this source.\n");
	return -EINVAL;
}

void app_exit_queue(video_source *s)
{
	Locked lock(s);
	app_of(s)->exit_requests++;
	pthread_cond_broadcast(&s->cond);
}

video_source_ops make_app_ops()
{
	video_source_ops ops{};
	ops.open = app_source_open;
	ops.release = app_source_release;
	ops.init = app_video_source_init;
	ops.set_buffer_handler = app_source_set_buffer_handler;
	ops.destroy = app_source_destroy;
	ops.set_format = app_source_set_format;
	ops.get_format = app_source_get_format;
	ops.set_frame_rate = app_source_set_frame_rate;
	ops.get_frame_rate = app_source_get_frame_rate;
	ops.alloc_buffers = app_source_alloc_buffers;
	ops.export_buffers = app_source_export_buffers;
	ops.import_buffers = app_source_import_buffers;
	ops.free_buffers = app_source_free_buffers;
	ops.stream_on = app_source_stream_on;
	ops.stream_off = app_source_stream_off;
	ops.set_log_level = app_set_log_level;
	ops.use_dma_buffer = app_use_dma_buffer;
	ops.get_dma_buffer = app_get_dma_buffer;
	ops.queue_buffer = app_source_queue_buffer;
	ops.get_buffer = app_source_get_buffer;
	ops.buffer_export = app_buffer_export;
	ops.buffer_submit = app_buffer_submit;
	ops.exit_queue = app_exit_queue;
	return ops;
}

const video_source_ops app_ops = make_app_ops();

} // namespace

int tavrix::app_source_set_max_pending(video_source *s, uint32_t frames)
{
	if (!s || s->ops != &app_ops)
		return -ENOTSUP;
	if (frames == 0 || frames > kMaxBuffers)
		return -EINVAL;
	Locked lock(s);
	// The buffer count itself is no bound at all: the same path as before any setting.
	app_of(s)->max_pending = frames == kMaxBuffers ? 0 : frames;
	pthread_cond_broadcast(&s->cond);
	return 0;
}

uint32_t tavrix::app_source_max_pending(video_source *s)
{
	if (!s || s->ops != &app_ops)
		return 0;
	Locked lock(s);
	uint32_t frames = app_of(s)->max_pending;
	return frames ? frames : kMaxBuffers;
}

uint32_t tavrix::app_source_take_held_mappings(video_source *s, void *const sink_maps[],
					       uint32_t count)
{
	if (!s || s->ops != &app_ops)
		return 0;
	Locked lock(s);
	app_device *d = dev_of(s);
	if (!d || d->memtype != V4L2_MEMORY_MMAP)
		return 0;
	uint32_t taken = 0;
	for (uint32_t i = 0; i < d->buffers.count && i < count; i++) {
		video_buffer &b = d->buffers.buffers[i];
		// Only memory that is the sink's mapping of that index, and not taken yet.
		if (d->state[i] != kExported || d->mem[i] || d->owned_map[i] || !b.mem ||
		    b.mem != sink_maps[i] || !b.size)
			continue;
		// Anonymous memory at the same address: the application's pointer stays valid
		// and the sink's buffer is no longer mapped, so the driver can release it.
		void *p = map_fixed_anonymous(b.mem, b.size);
		if (p == MAP_FAILED) {
			int err = errno;
			// A MAP_FIXED refused in its checks (the limit of mappings reached, say)
			// leaves the old mapping in place: the sink's mapping is then the
			// application's until it submits.
			TVX_LOGE(
				"App source: buffer[%u] held by the application: mmap MAP_FIXED of "
				"anonymous memory over the sink's mapping failed (%d); the sink's "
				"mapping is kept until the buffer is submitted.\n",
				i, err);
		}
		d->owned_map[i] = b.mem;
		d->owned_len[i] = b.size;
		taken |= 1u << i;
	}
	return taken;
}

uvc_timer *tavrix::app_source_timer(video_source *s, uint32_t index)
{
	app_device *d = dev_of(s);
	return d && index < kMaxBuffers ? &d->timers[index] : nullptr;
}

extern "C" struct video_source *app_video_source_create(void)
{
	auto *as = static_cast<AppSource *>(std::calloc(1, sizeof(AppSource)));
	if (!as)
		return nullptr;
	as->vs.ops = &app_ops;
	pthread_mutex_init(&as->vs.lock, nullptr);
	pthread_cond_init(&as->vs.cond, nullptr);
	return &as->vs;
}
