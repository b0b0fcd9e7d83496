// SPDX-License-Identifier: MIT
// Frame pacing timers: one thread per timer that sleeps to absolute CLOCK_MONOTONIC
// deadlines at fixed multiples of the period, and a FIFO of timers through their `link`.
//
// The C library's SIGEV_THREAD timers start a new thread (after a heap allocation) for
// every expiry, let two expiries of one timer overlap and do not wait for a running
// notification in timer_delete(). A thread of the timer's own does none of that: it is
// created once with the timer, runs one callback at a time, skips periods it missed as the
// kernel's timers do, and uvc_deinit_timer() joins it, so once that call returns no
// callback runs and the owner may free the record. `sev` is still filled as for a
// SIGEV_THREAD timer; `id` holds the thread's record.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/log.h"
#include "events/list.h"

using namespace tavrix;

namespace
{

struct TimerThread {
	pthread_t thread;
	pthread_mutex_t lock;
	// Changed (under `lock`) by every arm, disarm and delete, which wake the thread on it.
	// The thread sleeps on it with a futex of its own rather than a condition variable:
	// the C library's timed wait hands back its mutex marked contended, and so every tick
	// would cost a wake-up call more.
	uint32_t seq;
	uvc_timer *timer;
	int64_t period_ns; // 0: one-shot
	int64_t next_ns;   // the next expiry, CLOCK_MONOTONIC; 0 while disarmed
	bool dead;	   // deleted: the thread ends
	bool detached;	   // deleted from its own callback: the thread frees the record
};

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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

timespec to_timespec(unsigned long us)
{
	timespec ts;
	ts.tv_sec = static_cast<time_t>(us / 1000000);
	ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
	return ts;
}

// The notification function of `sev`: forwards an expiry to the timer's callback.
void timer_handler(union sigval value)
{
	auto *timer = static_cast<uvc_timer *>(value.sival_ptr);
	if (timer->callback)
		timer->callback(timer->arg, timer->queue);
}

void destroy(TimerThread *t)
{
	pthread_mutex_destroy(&t->lock);
	std::free(t);
}

// Releases `lock`, sleeps while t->seq is `seen` until the absolute CLOCK_MONOTONIC time
// `until_ns` (0: no limit), and takes `lock` again. A change of t->seq after `seen` was read
// under the lock ends the sleep at once.
void sleep_on(TimerThread *t, uint32_t seen, int64_t until_ns)
{
	pthread_mutex_unlock(&t->lock);
	// A 32-bit system with a 64-bit time_t has the call that takes 64-bit times apart.
#ifdef SYS_futex_time64
	constexpr bool kTime64 = sizeof(time_t) > sizeof(long);
#else
	constexpr bool kTime64 = false;
#endif
	struct {
		int64_t tv_sec, tv_nsec;
	} ts64{until_ns / 1000000000, until_ns % 1000000000};
	timespec ts = from_ns(until_ns);
	void *limit = until_ns ? (kTime64 ? static_cast<void *>(&ts64) : &ts) : nullptr;
	long nr = SYS_futex;
#ifdef SYS_futex_time64
	if (kTime64)
		nr = SYS_futex_time64;
#endif
	syscall(nr, &t->seq, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, limit, nullptr,
		FUTEX_BITSET_MATCH_ANY);
	pthread_mutex_lock(&t->lock);
}

// Under `lock`: tells the thread that its state changed.
void wake(TimerThread *t)
{
	__atomic_add_fetch(&t->seq, 1, __ATOMIC_RELEASE);
	syscall(SYS_futex, &t->seq, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

void *timer_thread(void *p)
{
	auto *t = static_cast<TimerThread *>(p);
	pthread_setname_np(pthread_self(), "tavrix-timer");
	pthread_mutex_lock(&t->lock);
	// Right after a callback the next expiry is ahead in all but a late one: the thread
	// waits for it without reading the clock first (a deadline that has passed ends the
	// wait at once), so a tick reads the clock once, when it wakes.
	bool ticked = false;
	while (!t->dead) {
		const uint32_t seen = __atomic_load_n(&t->seq, __ATOMIC_ACQUIRE);
		if (t->next_ns == 0) {
			ticked = false;
			sleep_on(t, seen, 0);
			continue;
		}
		const int64_t due = t->next_ns;
		if (ticked) {
			ticked = false;
			sleep_on(t, seen, due);
			continue;
		}
		const int64_t now = now_ns();
		if (now < due) {
			sleep_on(t, seen, due);
			continue;
		}
		// The next expiry stays on the grid of the first one; periods that passed while
		// the thread was late or the callback ran are skipped, not delivered in a burst.
		if (t->period_ns > 0)
			t->next_ns = due + ((now - due) / t->period_ns + 1) * t->period_ns;
		else
			t->next_ns = 0;
		union sigval value;
		value.sival_ptr = t->timer;
		pthread_mutex_unlock(&t->lock);
		timer_handler(value);
		// A callback that deleted its own timer may have freed `timer`: only `t` is
		// touched from here on.
		pthread_mutex_lock(&t->lock);
		ticked = true;
	}
	const bool detached = t->detached;
	pthread_mutex_unlock(&t->lock);
	if (detached)
		destroy(t);
	return nullptr;
}

int thread_timer_create(uvc_timer *timer, timer_t *id)
{
	auto *t = static_cast<TimerThread *>(std::calloc(1, sizeof(TimerThread)));
	if (!t)
		return ENOMEM;
	pthread_mutex_init(&t->lock, nullptr);
	t->timer = timer;
	// As the C library's notification threads do, the thread runs with every signal
	// blocked, so that the application's signals go to its own threads.
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	const int err = pthread_create(&t->thread, nullptr, timer_thread, t);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (err) {
		destroy(t);
		return err;
	}
	*id = reinterpret_cast<timer_t>(t);
	return 0;
}

int thread_timer_settime(timer_t id, const itimerspec &spec)
{
	auto *t = reinterpret_cast<TimerThread *>(id);
	if (!t)
		return EINVAL;
	const int64_t first = to_ns(spec.it_value);
	pthread_mutex_lock(&t->lock);
	t->period_ns = to_ns(spec.it_interval);
	t->next_ns = first > 0 ? now_ns() + first : 0;
	wake(t);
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
	wake(t);
	pthread_mutex_unlock(&t->lock);
	if (self) {
		// Deleted from its own callback: the thread ends when the callback returns.
		return pthread_detach(t->thread);
	}
	// Waits for a callback that is running.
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

	if (thread_timer_create(timer, &timer->id) != 0) {
		TVX_LOGE("uvc timer_create fail.\n");
		return -1;
	}
	return 0;
}

extern "C" int uvc_start_timer(struct uvc_timer *timer, unsigned long first_us,
			       unsigned long period_us)
{
	timer->spec.it_value = to_timespec(first_us);
	timer->spec.it_interval = to_timespec(period_us);
	if (thread_timer_settime(timer->id, timer->spec) != 0) {
		TVX_LOGE("uvc timer_settime fail.\n");
		return -1;
	}
	return 0;
}

extern "C" int uvc_stop_timer(struct uvc_timer *timer)
{
	std::memset(&timer->spec, 0, sizeof(timer->spec));
	if (thread_timer_settime(timer->id, timer->spec) != 0) {
		TVX_LOGE("uvc timer_settime fail.\n");
		return -1;
	}
	return 0;
}

extern "C" int uvc_deinit_timer(struct uvc_timer *timer)
{
	if (thread_timer_delete(timer->id) != 0) {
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
