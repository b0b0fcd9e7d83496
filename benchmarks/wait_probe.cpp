// SPDX-License-Identifier: MIT
// The wrappers behind wait_probe.h. The linker sends the binary's calls of the wrapped
// functions (the library's and the virtual platform's objects are linked in statically) to
// __wrap_NAME, which reaches the C library's function as __real_NAME.
#include "wait_probe.h"

#include <cerrno>
#include <cstdarg>
#include <ctime>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>

#include "alloc_counter.h"

extern "C" {
long __real_syscall(long nr, ...);
int __real_pthread_cond_broadcast(pthread_cond_t *c);
int __real_pthread_cond_signal(pthread_cond_t *c);
int __real_pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m);
int __real_pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const timespec *t);
int __real_pthread_mutex_lock(pthread_mutex_t *m);

long __wrap_syscall(long nr, ...);
int __wrap_pthread_cond_broadcast(pthread_cond_t *c);
int __wrap_pthread_cond_signal(pthread_cond_t *c);
int __wrap_pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m);
int __wrap_pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const timespec *t);
int __wrap_pthread_mutex_lock(pthread_mutex_t *m);
}

namespace tavrix_bench
{

const char *const kWaitKindNames[kWaitKinds] = {"pacing sleeps", "timer wakes", "waking waiters",
						"condition waits", "lock waits"};

namespace
{

std::atomic<WaitSink> g_sink{nullptr};

int64_t thread_ns()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The counters of the calling thread when its calls are timed now, else null.
std::atomic<int64_t> *sink()
{
	if (thread_role() != Role::Library || in_platform())
		return nullptr;
	const WaitSink s = g_sink.load(std::memory_order_acquire);
	return s ? s() : nullptr;
}

template <typename Fn>
auto timed(WaitKind kind, Fn call)
{
	std::atomic<int64_t> *counters = sink();
	if (!counters)
		return call();
	const int64_t t0 = thread_ns();
	auto r = call();
	counters[int(kind)].fetch_add(thread_ns() - t0, std::memory_order_relaxed);
	return r;
}

} // namespace

void set_wait_sink(WaitSink s)
{
	g_sink.store(s, std::memory_order_release);
}

} // namespace tavrix_bench

using tavrix_bench::timed;
using tavrix_bench::WaitKind;

extern "C" {

long __wrap_syscall(long nr, ...)
{
	va_list ap;
	va_start(ap, nr);
	long a[6];
	for (long &x : a)
		x = va_arg(ap, long);
	va_end(ap);
	auto call = [&] { return __real_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]); };
	if (nr != SYS_futex
#ifdef SYS_futex_time64
	    && nr != SYS_futex_time64
#endif
	)
		return call();
	const int op = int(a[1]) & FUTEX_CMD_MASK;
	const bool wait = op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET;
	return timed(wait ? WaitKind::Sleep : WaitKind::FutexWake, call);
}

int __wrap_pthread_cond_broadcast(pthread_cond_t *c)
{
	return timed(WaitKind::Wake, [&] { return __real_pthread_cond_broadcast(c); });
}

int __wrap_pthread_cond_signal(pthread_cond_t *c)
{
	return timed(WaitKind::Wake, [&] { return __real_pthread_cond_signal(c); });
}

int __wrap_pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
	return timed(WaitKind::CondWait, [&] { return __real_pthread_cond_wait(c, m); });
}

int __wrap_pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const timespec *t)
{
	return timed(WaitKind::CondWait, [&] { return __real_pthread_cond_timedwait(c, m, t); });
}

// Only a lock that another thread holds is timed: taking a free one is the library's own
// work, and timing it would cost more than the lock.
int __wrap_pthread_mutex_lock(pthread_mutex_t *m)
{
	const int r = pthread_mutex_trylock(m);
	if (r != EBUSY)
		return r;
	return timed(WaitKind::LockWait, [&] { return __real_pthread_mutex_lock(m); });
}

} // extern "C"
