// Frame pacing timers: one POSIX timer per buffer, notified on a thread of its own, and a
// FIFO of timers through their `link`.
//
// glibc's timer_delete() does not wait for a notification that is already running, and a
// notification thread may start just before the delete. The handler therefore reaches a
// timer record only through a registry of live timers, and uvc_deinit_timer() waits until
// no notification is inside the record, so the owner may free it once the call returns.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <unordered_map>

#include <signal.h>

#include <pthread.h>

#include "events/list.h"
#include "base/log.h"

#if defined(__SANITIZE_THREAD__)
#define TVX_TIMER_OWN_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TVX_TIMER_OWN_THREADS 1
#endif
#endif

using namespace tavrix;

namespace
{

struct LiveTimer {
	int active = 0;
};

std::unordered_map<const uvc_timer *, LiveTimer> &registry()
{
	static auto *map = new std::unordered_map<const uvc_timer *, LiveTimer>();
	return *map;
}

pthread_cond_t registry_cond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;

// The timer whose callback runs on this thread, so that a callback may delete its own timer.
thread_local const uvc_timer *current_timer = nullptr;

bool registry_add(const uvc_timer *timer)
{
	pthread_mutex_lock(&registry_mutex);
	bool ok = true;
	try {
		registry()[timer];
	} catch (...) {
		ok = false;
	}
	pthread_mutex_unlock(&registry_mutex);
	return ok;
}

void registry_remove_and_wait(const uvc_timer *timer)
{
	pthread_mutex_lock(&registry_mutex);
	auto &map = registry();
	auto it = map.find(timer);
	while (it != map.end()) {
		int self = current_timer == timer ? 1 : 0;
		if (it->second.active <= self) {
			map.erase(it);
			break;
		}
		pthread_cond_wait(&registry_cond, &registry_mutex);
		it = map.find(timer);
	}
	pthread_mutex_unlock(&registry_mutex);
}

void timer_handler(union sigval value)
{
	auto *timer = static_cast<uvc_timer *>(value.sival_ptr);
	pthread_mutex_lock(&registry_mutex);
	auto &map = registry();
	auto it = map.find(timer);
	if (it == map.end()) {
		// A late notification of a deleted timer: the record may be gone.
		pthread_mutex_unlock(&registry_mutex);
		return;
	}
	it->second.active++;
	uvc_timer_callback callback = timer->callback;
	void *arg = timer->arg;
	list_entry *queue = timer->queue;
	pthread_mutex_unlock(&registry_mutex);

	const uvc_timer *outer = current_timer;
	current_timer = timer;
	if (callback)
		callback(arg, queue);
	current_timer = outer;

	pthread_mutex_lock(&registry_mutex);
	it = map.find(timer);
	if (it != map.end())
		it->second.active--;
	pthread_cond_broadcast(&registry_cond);
	pthread_mutex_unlock(&registry_mutex);
}

timespec to_timespec(unsigned long us)
{
	timespec ts;
	ts.tv_sec = static_cast<time_t>(us / 1000000);
	ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
	return ts;
}

#ifdef TVX_TIMER_OWN_THREADS
// ThreadSanitizer cannot follow the notification threads that the C library starts for
// SIGEV_THREAD timers, so sanitized builds run each timer on a thread of its own with the
// same settings and the same notification function. The schedule is kept on
// CLOCK_MONOTONIC (a relative CLOCK_REALTIME timer runs on it in Linux), at fixed multiples
// of the period, with missed periods skipped as the kernel's timers do.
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

#define TVX_TIMER_CREATE(sev, id) thread_timer_create(sev, id)
#define TVX_TIMER_SETTIME(id, spec) thread_timer_settime(id, spec)
#define TVX_TIMER_DELETE(id) thread_timer_delete(id)
#else
#define TVX_TIMER_CREATE(sev, id) timer_create(CLOCK_REALTIME, sev, id)
#define TVX_TIMER_SETTIME(id, spec) timer_settime(id, 0, spec, nullptr)
#define TVX_TIMER_DELETE(id) timer_delete(id)
#endif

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

	if (!registry_add(timer)) {
		TVX_LOGE("uvc timer_create fail.\n");
		return -1;
	}
	if (TVX_TIMER_CREATE(&timer->sev, &timer->id) != 0) {
		TVX_LOGE("uvc timer_create fail.\n");
		registry_remove_and_wait(timer);
		return -1;
	}
	return 0;
}

extern "C" int uvc_start_timer(struct uvc_timer *timer, unsigned long first_us,
			       unsigned long period_us)
{
	timer->spec.it_value = to_timespec(first_us);
	timer->spec.it_interval = to_timespec(period_us);
	if (TVX_TIMER_SETTIME(timer->id, &timer->spec) != 0) {
		TVX_LOGE("uvc timer_settime fail.\n");
		return -1;
	}
	return 0;
}

extern "C" int uvc_stop_timer(struct uvc_timer *timer)
{
	std::memset(&timer->spec, 0, sizeof(timer->spec));
	if (TVX_TIMER_SETTIME(timer->id, &timer->spec) != 0) {
		TVX_LOGE("uvc timer_settime fail.\n");
		return -1;
	}
	return 0;
}

extern "C" int uvc_deinit_timer(struct uvc_timer *timer)
{
	int ret = TVX_TIMER_DELETE(timer->id);
	// Whatever timer_delete answered, no notification may reach the record afterwards.
	registry_remove_and_wait(timer);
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
