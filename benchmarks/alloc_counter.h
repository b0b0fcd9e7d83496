// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// Counts heap allocation calls (malloc, calloc, realloc and the aligned variants, which
// operator new reaches too) while counting is on, by the role of the calling thread. The
// benchmark binary replaces the C library's allocator entry points; sanitized builds keep
// theirs and count nothing (available() is false).
namespace tavrix_bench
{

enum class Role : int {
	Library = 0, // any thread the benchmark did not start: the worker, the timer threads
	Host = 1,    // the USB host model's threads
	App = 2,     // the application's threads (the feeder)
	Other = 3,   // measurement helpers
};
constexpr int kRoles = 4;

struct AllocCounts {
	uint64_t by_role[kRoles] = {};
	// Of the library threads' calls, those made inside a platform call (the virtual
	// platform standing in for the kernel).
	uint64_t library_in_platform = 0;
};

bool alloc_counter_available();
void set_thread_role(Role role);
Role thread_role();
// Nesting depth of platform calls on this thread (the platform probe keeps it).
void enter_platform();
void leave_platform();
bool in_platform();

void alloc_counting(bool on);
AllocCounts alloc_counts();
void alloc_counts_reset();

} // namespace tavrix_bench
