// SPDX-License-Identifier: MIT
// Allocation counter: the executable's malloc family forwards to the C library's own entry
// points (__libc_*), so every allocation of the process passes here, including those of
// libstdc++'s operator new.
#include "alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>

namespace tavrix_bench
{
namespace
{

// All the state here starts from constants, so malloc can read it even before dynamic initialisers
// have run.
std::atomic<bool> g_on{false};
std::atomic<uint64_t> g_counts[kRoles];
std::atomic<uint64_t> g_in_platform{0};
// A thread counts as Library until it calls set_thread_role, so a new helper thread must set its
// role before its first allocation.
thread_local int t_role = static_cast<int>(Role::Library);
// A depth, not a flag: after two enters and one leave it is 1, still inside.
thread_local int t_platform_depth = 0;

} // namespace

void set_thread_role(Role role)
{
	t_role = static_cast<int>(role);
}

Role thread_role()
{
	return static_cast<Role>(t_role);
}

void enter_platform()
{
	t_platform_depth++;
}

void leave_platform()
{
	t_platform_depth--;
}

bool in_platform()
{
	return t_platform_depth > 0;
}

void alloc_counting(bool on)
{
	g_on.store(on, std::memory_order_seq_cst);
}

// The counters are loaded one after another, so a reading taken while counting is on may mix
// moments; run_pump turns counting off first.
AllocCounts alloc_counts()
{
	AllocCounts c;
	for (int i = 0; i < kRoles; i++)
		c.by_role[i] = g_counts[i].load();
	c.library_in_platform = g_in_platform.load();
	return c;
}

void alloc_counts_reset()
{
	for (auto &c : g_counts)
		c = 0;
	g_in_platform = 0;
}

// Called on every allocation: touches thread-local state only while counting, so that the
// allocations of the loader and of threads being set up pass untouched.
[[maybe_unused]] static inline void note_allocation()
{
	if (!g_on.load(std::memory_order_relaxed))
		return;
	int role = t_role;
	g_counts[role].fetch_add(1, std::memory_order_relaxed);
	// These calls are in the Library count too: 3 library calls, 1 of them inside a platform call,
	// give 3 and 1, and print_costs subtracts to get 2.
	if (role == static_cast<int>(Role::Library) && t_platform_depth > 0)
		g_in_platform.fetch_add(1, std::memory_order_relaxed);
}

} // namespace tavrix_bench

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIX_BENCH_NO_ALLOC_COUNTER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRIX_BENCH_NO_ALLOC_COUNTER 1
#endif
#endif

#ifdef TAVRIX_BENCH_NO_ALLOC_COUNTER
bool tavrix_bench::alloc_counter_available()
{
	return false;
}
#else
bool tavrix_bench::alloc_counter_available()
{
	return true;
}

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);

void *malloc(size_t size)
{
	tavrix_bench::note_allocation();
	return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
	tavrix_bench::note_allocation();
	return __libc_calloc(n, size);
}

// Counts one call whether the block grows, shrinks or stays in place; free counts nothing.
void *realloc(void *p, size_t size)
{
	tavrix_bench::note_allocation();
	return __libc_realloc(p, size);
}

void free(void *p)
{
	__libc_free(p);
}

void *memalign(size_t alignment, size_t size)
{
	tavrix_bench::note_allocation();
	return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
	tavrix_bench::note_allocation();
	return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
	// 24 passes the first test but fails the second (24 & 23 is 16). 0 passes both, hence its own
	// test. Rejected calls are not counted.
	if (alignment % sizeof(void *) || (alignment & (alignment - 1)) || !alignment)
		return EINVAL;
	tavrix_bench::note_allocation();
	void *p = __libc_memalign(alignment, size);
	// A null result for size 0 is success; on failure *out keeps its old value.
	if (!p && size)
		return ENOMEM;
	*out = p;
	return 0;
}
}
#endif
