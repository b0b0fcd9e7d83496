// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>

// Times what the library's threads spend in the C library's waits and wakes: the benchmark
// binary is linked with syscall(), the condition variables' calls and pthread_mutex_lock
// wrapped (benchmarks/CMakeLists.txt), so every such call of a library thread made outside
// a platform call passes here and its thread CPU time goes to the kind of call it is.
namespace tavrix_bench
{

enum class WaitKind : int {
	Sleep = 0,     // futex waits through syscall(): the pacing timers' sleeps
	FutexWake = 1, // futex wakes through syscall(): a timer armed, disarmed or deleted
	Wake = 2,      // pthread_cond_broadcast / pthread_cond_signal: waking waiting threads
	CondWait = 3,  // pthread_cond_wait / pthread_cond_timedwait
	LockWait = 4,  // pthread_mutex_lock on a mutex another thread holds
};
constexpr int kWaitKinds = 5;
extern const char *const kWaitKindNames[kWaitKinds];

// Where the calling library thread's times go: an array of kWaitKinds counters in
// nanoseconds, or null when nothing is being timed. Called on every wrapped call of a
// library thread outside platform calls; must itself make none of the wrapped calls.
using WaitSink = std::atomic<int64_t> *(*)();
void set_wait_sink(WaitSink sink);

} // namespace tavrix_bench
