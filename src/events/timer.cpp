// Frame pacing timers: one timer per buffer, each with a notification thread of its own that
// calls the callback at every expiry, and a FIFO of timers through their `link`.
//
// The C library's SIGEV_THREAD notification starts a new thread for every expiry, after a
// heap allocation on its helper thread: a clone, a stack set-up and tear-down (with TLB
// shootdowns across the process) and a malloc per frame, and under CPU contention a new
// thread starts later than a sleeping one wakes. Each timer therefore keeps one thread for
// its whole life, sleeping until the next expiry. The settings keep the semantics of a
// relative timer_settime(): the first expiry counts from the call, a period re-arms it, a
// first expiry of 0 disarms it. A relative CLOCK_REALTIME timer runs on the monotonic clock
// in Linux (a clock step does not move it), so the schedule is kept on CLOCK_MONOTONIC, with
// expiries at fixed multiples of the period (no drift) and, as the kernel's timers do,
// missed periods skipped rather than delivered in a burst. One timer's callbacks never
// overlap; different timers' callbacks may.
//
// uvc_deinit_timer() joins the thread, so no callback runs once it returns and the owner
// may free the record; a callback may delete its own timer (the thread then ends alone).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <signal.h>

#include "events/list.h"
#include "runtime/log.h"

using namespace tavrix;

namespace
{

struct TimerThread {
	pthread_t thread;
	pthread_mutex_t lock;
	pthread_cond_t cond;
	itimerspec spec; // the current setting, it_value zero when disarmed
	timespec next;	 // the next expiry, CLOCK_MONOTONIC
	bool dead;	 // deleted: the thread ends
	bool detached;	 // deleted from its own callback: the thread frees the record
	void (*fn)(union sigval);
	union sigval value;
};

void timer_handler(union sigval value)
{
	auto *timer = static_cast<uvc_timer *>(value.sival_ptr);
	if (timer->callback)
		timer->callback(timer->arg, timer->queue);
}

timespec to_timespec(unsigned long us)
{
	timespec ts;
	ts.tv_sec = static_cast<time_t>(us / 1000000);
	ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
	return ts;
}

timespec now_monotonic()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts;
}

int64_t to_ns(const timespec &t)
{
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

timespec from_ns(int64_t ns)
{
	timespec t;
	t.tv_sec = static_cast<time_t>(ns / 1000000000);
	t.tv_nsec = static_cast<long>(ns % 1000000000);
	return t;
}

bool armed(const itimerspec &s)
{
	return s.it_value.tv_sec || s.it_value.tv_nsec;
}

void destroy(TimerThread *t)
{
	pthread_cond_destroy(&t->cond);
	pthread_mutex_destroy(&t->lock);
	std::free(t);
}

void *timer_thread(void *p)
{
	auto *t = static_cast<TimerThread *>(p);
	pthread_setname_np(pthread_self(), "tavrix-timer");
	pthread_mutex_lock(&t->lock);
	while (!t->dead) {
		if (!armed(t->spec)) {
			pthread_cond_wait(&t->cond, &t->lock);
			continue;
		}
		const int64_t now = to_ns(now_monotonic());
		const int64_t due = to_ns(t->next);
		if (now < due) {
			pthread_cond_timedwait(&t->cond, &t->lock, &t->next);
			continue;
		}
		const int64_t period = to_ns(t->spec.it_interval);
		if (period > 0)
			t->next = from_ns(due + ((now - due) / period + 1) * period);
		else
			t->spec = {};
		pthread_mutex_unlock(&t->lock);
		t->fn(t->value);
		pthread_mutex_lock(&t->lock);
	}
	const bool detached = t->detached;
	pthread_mutex_unlock(&t->lock);
	if (detached)
		destroy(t);
	return nullptr;
}

int thread_timer_create(const sigevent *sev, timer_t *id)
{
	auto *t = static_cast<TimerThread *>(std::calloc(1, sizeof(TimerThread)));
	if (!t)
		return ENOMEM;
	pthread_condattr_t attr;
	int err = pthread_condattr_init(&attr);
	if (err) {
		std::free(t);
		return err;
	}
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_mutex_init(&t->lock, nullptr);
	pthread_cond_init(&t->cond, &attr);
	pthread_condattr_destroy(&attr);
	t->fn = sev->sigev_notify_function;
	t->value = sev->sigev_value;
	// As the C library's notification threads do, the thread runs with every signal
	// blocked, so that the application's signals go to its own threads.
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	err = pthread_create(&t->thread, nullptr, timer_thread, t);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (err) {
		destroy(t);
		return err;
	}
	*id = reinterpret_cast<timer_t>(t);
	return 0;
}

int thread_timer_settime(timer_t id, const itimerspec *spec)
{
	auto *t = reinterpret_cast<TimerThread *>(id);
	if (!t)
		return EINVAL;
	pthread_mutex_lock(&t->lock);
	t->spec = *spec;
	t->next = from_ns(to_ns(now_monotonic()) + to_ns(spec->it_value));
	pthread_cond_signal(&t->cond);
	pthread_mutex_unlock(&t->lock);
	return 0;
}

int thread_timer_delete(timer_t id)
{
	auto *t = reinterpret_cast<TimerThread *>(id);
	if (!t)
		return EINVAL;
	pthread_mutex_lock(&t->lock);
	t->dead = true;
	const bool self = pthread_equal(t->thread, pthread_self());
	t->detached = self;
	pthread_cond_signal(&t->cond);
	pthread_mutex_unlock(&t->lock);
	if (self) {
		// Deleted from its own callback: the thread ends when the callback returns.
		pthread_detach(t->thread);
		return 0;
	}
	int err = pthread_join(t->thread, nullptr);
	destroy(t);
	return err;
}

} // namespace

extern "C" int uvc_init_timer(struct uvc_timer *timer, uint32_t index, uvc_timer_callback callback,
			      void *arg, struct list_entry *queue)
{
	std::memset(timer, 0, sizeof(*timer));
	timer->index = index;
	timer->callback = callback;
	timer->arg = arg;
	timer->queue = queue;
	timer->sev.sigev_notify = SIGEV_THREAD;
	timer->sev.sigev_value.sival_ptr = timer;
	timer->sev.sigev_notify_function = timer_handler;
	timer->sev.sigev_notify_attributes = nullptr;
	timer->sev.sigev_signo = 0;

	if (thread_timer_create(&timer->sev, &timer->id) != 0) {
		TVX_LOGE("uvc timer_create fail.\n");
		timer->id = nullptr;
		return -1;
	}
	return 0;
}

extern "C" int uvc_start_timer(struct uvc_timer *timer, unsigned long first_us,
			       unsigned long period_us)
{
	timer->spec.it_value = to_timespec(first_us);
	timer->spec.it_interval = to_timespec(period_us);
	if (thread_timer_settime(timer->id, &timer->spec) != 0) {
		TVX_LOGE("uvc timer_settime fail.\n");
		return -1;
	}
	return 0;
}

extern "C" int uvc_stop_timer(struct uvc_timer *timer)
{
	std::memset(&timer->spec, 0, sizeof(timer->spec));
	if (thread_timer_settime(timer->id, &timer->spec) != 0) {
		TVX_LOGE("uvc timer_settime fail.\n");
		return -1;
	}
	return 0;
}

extern "C" int uvc_deinit_timer(struct uvc_timer *timer)
{
	int ret = thread_timer_delete(timer->id);
	timer->id = nullptr;
	if (ret != 0) {
		TVX_LOGE("uvc timer_delete fail.\n");
		return -1;
	}
	return 0;
}

extern "C" void uvc_push_timer(struct uvc_timer *timer)
{
	list_append(&timer->link, timer->queue);
}

extern "C" void uvc_pop_timer(struct uvc_timer *timer)
{
	list_remove(&timer->link);
}

extern "C" uint32_t uvc_head_timer(struct list_entry *queue, struct uvc_timer **timer)
{
	if (list_empty(queue)) {
		*timer = nullptr;
		return UINT32_MAX;
	}
	uvc_timer *head = TVX_LIST_OWNER(queue->next, uvc_timer, link);
	*timer = head;
	return head->index;
}

extern "C" void uvc_clear_timer(struct list_entry *queue)
{
	while (!list_empty(queue))
		list_remove(queue->next);
}
