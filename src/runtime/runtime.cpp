// SPDX-License-Identifier: MIT
// The application's handle and the gadget worker: one connection cycle after another until
// the loop ends for good or the application stops it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <pthread.h>

#include "base/log.h"
#include "base/handle_check.h"
#include "sources/source_ops.h"
#include "stream/stream_internal.h"

using namespace tavrix;

namespace
{

// One worker per process: its thread and the restart switch are process-wide.
pthread_mutex_t thread_slot_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_t thread_slot;
bool thread_slot_used = false;
const uvc_source *thread_slot_src = nullptr; // the handle the worker in the slot runs for
bool restart_switch = false;		     // accessed atomically

// A cycle that failed after a restart waits here before the next one; a forced stop wakes it.
pthread_mutex_t retry_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t retry_cond = PTHREAD_COND_INITIALIZER;
constexpr int kRetryPauseSeconds = 1;

int32_t state_of(const uvc_source *src)
{
	return __atomic_load_n(&src->state, __ATOMIC_ACQUIRE);
}

void set_state(uvc_source *src, int32_t state)
{
	__atomic_store_n(&src->state, state, __ATOMIC_RELEASE);
}

bool exit_requested(const uvc_source *src)
{
	return __atomic_load_n(&src->exit_requested, __ATOMIC_ACQUIRE);
}

void pause_before_retry(const uvc_source *src)
{
	timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += kRetryPauseSeconds;
	pthread_mutex_lock(&retry_lock);
	while (!exit_requested(src)) {
		if (pthread_cond_timedwait(&retry_cond, &retry_lock, &deadline) == ETIMEDOUT)
			break;
	}
	pthread_mutex_unlock(&retry_lock);
}

void wake_retry_pause()
{
	pthread_mutex_lock(&retry_lock);
	pthread_cond_broadcast(&retry_cond);
	pthread_mutex_unlock(&retry_lock);
}

void clear_loop_references(uvc_source *src)
{
	if (video_source *p = primary_source(src))
		p->events = nullptr;
	if (video_source *s = pre_source(src))
		s->events = nullptr;
}

// Whether a loop that stopped with `stop` is followed by another cycle.
bool restarts(int stop)
{
	return stop == TAVRIX_STOP_RESET || (stop == TAVRIX_STOP_DISCONNECT &&
					     __atomic_load_n(&restart_switch, __ATOMIC_ACQUIRE));
}

// The gadget's node as one cycle hands it to the next. The node stays open between cycles
// that follow each other: closing it, or dropping its SETUP subscription, turns the
// function's pull-up off, and the host would see the device unplugged and plugged again
// for what was its own de-configuration, reset or driver unbind.
struct KeptNode {
	uvc_device *dev = nullptr;
	KeptNode() = default;
	KeptNode(const KeptNode &) = delete;
	KeptNode &operator=(const KeptNode &) = delete;
	~KeptNode() { close(); }
	void close()
	{
		if (dev)
			uvc_close(dev);
		dev = nullptr;
	}
	// The kept device when it is the node of the configuration `path`; else none.
	uvc_device *take(const char *path)
	{
		uvc_device *d = dev;
		dev = nullptr;
		if (d && (!path || !d->vdev->name || strcmp(d->vdev->name, path) != 0)) {
			uvc_close(d);
			d = nullptr;
		}
		return d;
	}
};

// Tears down what a cycle built; `stream` and `loop` may be null. With `keep` the gadget's
// node stays open for the next cycle.
void teardown(uvc_source *src, uvc_stream *stream, events *loop, uvc_function *fc,
	      KeptNode *keep = nullptr)
{
	// The handle's device pointer goes before the device does, so no accessor reaches a
	// closed device.
	pthread_mutex_lock(&src->lock);
	src->uvc = nullptr;
	pthread_mutex_unlock(&src->lock);

	if (stream && keep)
		keep->dev = stream_keep_device(stream);
	else
		uvc_stream_delete(stream);
	video_source_release(src);

	pthread_mutex_lock(&src->lock);
	events_cleanup(loop);
	clear_loop_references(src);
	pthread_mutex_unlock(&src->lock);

	configfs_free_uvc_function(fc);
}

// One connection cycle. Returns false when its set-up failed; `last_stop` gets the stop type
// of a loop that ran. `node` is the gadget's node kept from the previous cycle (if any), and
// gets it for the next one.
bool run_cycle(uvc_source *src, int *last_stop, KeptNode *node)
{
	uvc_function *fc = configfs_parse_uvc_function(nullptr);
	if (!fc) {
		set_state(src, TAVRIX_STATE_FAILED);
		TVX_LOGE("Failed to identify function configuration\n");
		node->close();
		return false;
	}
	if (video_source_open(src) != 0) {
		set_state(src, TAVRIX_STATE_FAILED);
		TVX_LOGE("uvc video source device open failed\n");
		configfs_free_uvc_function(fc);
		return false;
	}
	events *loop = events_init();
	if (!loop) {
		set_state(src, TAVRIX_STATE_FAILED);
		TVX_LOGE("uvc events init failed\n");
		video_source_release(src);
		configfs_free_uvc_function(fc);
		return false;
	}

	// The loop becomes reachable for a forced stop here; a stop requested before that is
	// seen through the handle's exit request.
	pthread_mutex_lock(&src->lock);
	video_source_init(src, loop);
	bool stop_now = exit_requested(src);
	pthread_mutex_unlock(&src->lock);
	if (stop_now) {
		teardown(src, nullptr, loop, fc);
		*last_stop = TAVRIX_STOP_FORCED;
		return true;
	}

	uvc_device *kept = node->take(fc->video);
	uvc_stream *stream = kept ? stream_new_on_device(kept) : uvc_stream_new(fc->video);
	if (!stream) {
		if (kept)
			uvc_close(kept);
		set_state(src, TAVRIX_STATE_FAILED);
		TVX_LOGE("uvc video new stream failed\n");
		teardown(src, nullptr, loop, fc);
		return false;
	}
	uvc_stream_set_event_handler(stream, loop);
	uvc_stream_set_video_source(stream, src);
	// Without the SETUP subscription the host is never answered (another process may hold
	// it), so the cycle has failed its set-up.
	if (uvc_stream_init_uvc(stream, fc) < 0) {
		set_state(src, TAVRIX_STATE_FAILED);
		TVX_LOGE("uvc stream init failed\n");
		teardown(src, stream, loop, fc);
		return false;
	}

	set_state(src, TAVRIX_STATE_RUNNING);
	events_loop(loop);
	*last_stop = events_stop_type(loop);
	TVX_LOGI("tavrix main loop exit\n");

	// The node stays open when another cycle follows; a forced stop or a worker that
	// ends closes it (the application stops the webcam).
	const bool next = restarts(*last_stop) && !exit_requested(src);
	teardown(src, stream, loop, fc, next ? node : nullptr);
	return true;
}

void *uvc_pthread_run(void *arg)
{
	auto *src = static_cast<uvc_source *>(arg);
	TVX_LOGI("Quenda libtavrix(%s) versions: %s\n",
		 src->encoder_funcs ? "With OSTRA" : "Without OSTRA", "V1.0 2023-05-29");
	TVX_LOGI("tavrix Source Args: 0x%x\n", src->args);

	int last_stop = TAVRIX_STOP_FORCED;
	KeptNode node;
	// A forced stop that keeps a cycle from starting ends the worker as a forced stop of
	// a running loop does; a worker that ends anyway keeps the reason of its last loop.
	bool forced = false;
	for (;;) {
		if (exit_requested(src)) {
			forced = true;
			break;
		}
		bool set_up = run_cycle(src, &last_stop, &node);
		if (!restarts(last_stop))
			break;
		if (!set_up)
			pause_before_retry(src);
	}

	node.close();
	if (state_of(src) != TAVRIX_STATE_FAILED)
		set_state(src, !forced && last_stop == TAVRIX_STOP_DISCONNECT
				       ? TAVRIX_STATE_DISCONNECTED
				       : TAVRIX_STATE_ENDED);
	TVX_LOGI("tavrix pthread exit\n");
	return nullptr;
}

void destroy_source(video_source *s)
{
	if (auto f = TVX_SOURCE_OP(s, destroy))
		f(s);
}

// The worker in the slot, when it runs (or ended unjoined) for `src`.
bool worker_of(const uvc_source *src, pthread_t *thread)
{
	pthread_mutex_lock(&thread_slot_lock);
	bool mine = thread_slot_used && thread_slot_src == src;
	*thread = thread_slot;
	pthread_mutex_unlock(&thread_slot_lock);
	return mine;
}

// A handle is never freed under its worker: a worker not joined yet is stopped and joined
// first. On the worker's own thread (a callback of the application) that cannot be done,
// and the handle stays.
bool join_before_destroy(uvc_source *src)
{
	pthread_t thread;
	if (!worker_of(src, &thread))
		return true;
	if (pthread_equal(thread, pthread_self())) {
		TVX_LOGE("uvc_source_destroy: called on the handle's own worker thread; the handle "
			 "is not destroyed\n");
		return false;
	}
	TVX_LOGW("uvc_source_destroy: the handle's worker has not been joined; stopping and "
		 "joining it first\n");
	tavrix_wait_complete(src, 1);
	tavrix_wait_complete(src, 0);
	return true;
}

} // namespace

extern "C" struct uvc_source *uvc_source_create(uint32_t source_args, const char *device)
{
	auto *src = static_cast<uvc_source *>(std::calloc(1, sizeof(uvc_source)));
	if (!src)
		return nullptr;
	bool capture = source_args & TAVRIX_ARG_V4L2_SOURCE;
	video_source *p = capture ? v4l2_video_source_create() : app_video_source_create();
	if (!p) {
		std::free(src);
		return nullptr;
	}
	p->device = device;
	src->source = p;
	if (capture && (source_args & TAVRIX_ARG_PRE_SOURCE)) {
		video_source *s = app_video_source_create();
		if (!s) {
			destroy_source(p);
			std::free(src);
			return nullptr;
		}
		s->is_pre_source = true;
		p->pre_source = s;
	}
	src->args = source_args;
	pthread_mutex_init(&src->lock, nullptr);
	pthread_cond_init(&src->cond, nullptr);

	if (source_args & TAVRIX_ARG_SET_BULK_MODE) {
		int ret = configfs_uvc_set_bulk_mode(nullptr, (source_args >> 17) & 1);
		if (ret != 0)
			TVX_LOGE("Set uvc bulk mode failed, ret:%d.\n", ret);
	}
	return src;
}

extern "C" void uvc_source_destroy(struct uvc_source *src)
{
	if (!src || !join_before_destroy(src))
		return;
	pthread_cond_destroy(&src->cond);
	pthread_mutex_destroy(&src->lock);
	if (video_source *s = pre_source(src))
		destroy_source(s);
	if (video_source *p = primary_source(src))
		destroy_source(p);
	std::free(src);
}

extern "C" int tavrix_create(struct uvc_source *src)
{
	if (handle_missing(src, "tavrix_create"))
		return -1;
	pthread_mutex_lock(&thread_slot_lock);
	if (thread_slot_used) {
		pthread_mutex_unlock(&thread_slot_lock);
		TVX_LOGE("%s: the previous worker has not been joined\n", "tavrix_create");
		return -1;
	}
	set_state(src, TAVRIX_STATE_STARTING);
	__atomic_store_n(&src->exit_requested, false, __ATOMIC_RELEASE);
	int err = pthread_create(&thread_slot, nullptr, uvc_pthread_run, src);
	if (err) {
		pthread_mutex_unlock(&thread_slot_lock);
		TVX_LOGE("%s: pthread_create failed!\n", "tavrix_create");
		return -1;
	}
	thread_slot_used = true;
	thread_slot_src = src;
	src->worker_started = true;
	pthread_mutex_unlock(&thread_slot_lock);

	do {
		usleep(1000);
	} while (state_of(src) == TAVRIX_STATE_STARTING);

	if (state_of(src) == TAVRIX_STATE_FAILED) {
		TVX_LOGE("%s: uvc pthread failed!\n", "tavrix_create");
		return -1;
	}
	return 0;
}

extern "C" int tavrix_wait_complete(struct uvc_source *src, int force)
{
	TVX_LOGI("tavrix waiting for exit\n");
	if (!src) {
		TVX_LOGI("tavrix wait complete failed, src is null.\n");
		return 0;
	}
	if (force & 1) {
		pthread_mutex_lock(&src->lock);
		__atomic_store_n(&src->exit_requested, true, __ATOMIC_RELEASE);
		video_source *p = primary_source(src);
		events_stop(p ? p->events : nullptr, TAVRIX_STOP_FORCED);
		uvc_source_exit_queue(src);
		pthread_mutex_unlock(&src->lock);
		wake_retry_pause();
		TVX_LOGI("tavrix force exit\n");
		return 0;
	}

	// Only the handle's own worker is joined.
	pthread_mutex_lock(&thread_slot_lock);
	bool joinable = thread_slot_used && thread_slot_src == src;
	pthread_t thread = thread_slot;
	bool started = src->worker_started;
	if (joinable) {
		thread_slot_used = false;
		thread_slot_src = nullptr;
	}
	pthread_mutex_unlock(&thread_slot_lock);
	if (!started) {
		TVX_LOGE("tavrix_wait_complete: no worker was started for this handle "
			 "(tavrix_create)\n");
		return 0;
	}
	if (joinable) {
		if (pthread_equal(thread, pthread_self())) {
			// Joining itself would never end: the worker stays for a later join.
			pthread_mutex_lock(&thread_slot_lock);
			thread_slot_used = true;
			thread_slot_src = src;
			pthread_mutex_unlock(&thread_slot_lock);
			TVX_LOGE("tavrix_wait_complete: called on the worker's own thread; not "
				 "joined\n");
			return 0;
		}
		pthread_join(thread, nullptr);
	}
	TVX_LOGI("tavrix successful exit\n");
	return state_of(src) == TAVRIX_STATE_DISCONNECTED ? 1 : 0;
}

extern "C" void tavrix_fixed_function(int on)
{
	__atomic_store_n(&restart_switch, (on & 1) != 0, __ATOMIC_RELEASE);
}

extern "C" void uvc_source_exit_queue(struct uvc_source *src)
{
	if (handle_missing(src, "uvc_source_exit_queue"))
		return;
	video_source *p = primary_source(src);
	if (!p)
		return;
	if (auto f = TVX_SOURCE_OP(p, exit_queue))
		f(p);
	if (video_source *s = pre_source(src)) {
		if (auto f = TVX_SOURCE_OP(s, exit_queue))
			f(s);
	}
}

extern "C" uint8_t uvc_get_stream_on(struct uvc_source *src)
{
	if (handle_missing(src, "uvc_get_stream_on"))
		return 0;
	return __atomic_load_n(&src->stream_on, __ATOMIC_ACQUIRE) ? 1 : 0;
}

extern "C" void uvc_set_encoder_funcs(struct uvc_source *src, struct uvc_encoder_funcs *funcs)
{
	if (!handle_missing(src, "uvc_set_encoder_funcs"))
		src->encoder_funcs = funcs;
}
