// SPDX-License-Identifier: MIT
// The application's log handler: every line of the library, debug lines included, instead
// of the Android log.
#include "base/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sched.h>

#include "tavrix.h"

namespace tavrix
{

bool log_handler_present = false;

namespace
{

struct Handler {
	tavrix_log_handler fn;
	void *user;
};

// The installed handler, and the lines being handed to a handler right now: a new handler
// takes over only once no line is on its way to the old one.
Handler *current = nullptr;	    // accessed atomically
unsigned long lines_in_flight = 0;  // accessed atomically
thread_local int handler_depth = 0; // a handler may call the library, which logs

// The Android log when the handler went away between the check and the call.
void to_android_log(int prio, const char *line)
{
	__android_log_print(prio, TAVRIX_LOG_TAG, "%s", line);
}

} // namespace

void log_to_handler(int prio, const char *fmt, ...)
{
	char small[512];
	char *line = small;
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(small, sizeof(small), fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	if (size_t(n) >= sizeof(small)) {
		char *big = static_cast<char *>(std::malloc(size_t(n) + 1));
		if (big) {
			va_start(ap, fmt);
			std::vsnprintf(big, size_t(n) + 1, fmt, ap);
			va_end(ap);
			line = big; // else the line stays cut at the small buffer's end
		}
	}
	__atomic_add_fetch(&lines_in_flight, 1, __ATOMIC_SEQ_CST);
	Handler *h = __atomic_load_n(&current, __ATOMIC_SEQ_CST);
	if (h) {
		handler_depth++;
		h->fn(prio, TAVRIX_LOG_TAG, line, h->user);
		handler_depth--;
	}
	__atomic_sub_fetch(&lines_in_flight, 1, __ATOMIC_SEQ_CST);
	if (!h)
		to_android_log(prio, line);
	if (line != small)
		std::free(line);
}

} // namespace tavrix

using namespace tavrix;

extern "C" int tavrix_set_log_handler(tavrix_log_handler handler, void *user)
{
	if (handler_depth > 0) {
		// Waiting for the lines in flight would wait for this very call.
		__android_log_print(ANDROID_LOG_ERROR, TAVRIX_LOG_TAG,
				    "tavrix_set_log_handler: called from a log handler\n");
		return -EDEADLK;
	}
	Handler *next = nullptr;
	if (handler) {
		next = static_cast<Handler *>(std::malloc(sizeof(Handler)));
		if (!next)
			return -ENOMEM;
		*next = Handler{handler, user};
	}
	Handler *old = __atomic_exchange_n(&current, next, __ATOMIC_SEQ_CST);
	__atomic_store_n(&log_handler_present, next != nullptr, __ATOMIC_RELEASE);
	// From here no line reaches the old handler: wait for those already on their way.
	while (old && __atomic_load_n(&lines_in_flight, __ATOMIC_SEQ_CST) != 0)
		sched_yield();
	std::free(old);
	return 0;
}

extern "C" const char *tavrix_version(void)
{
	return TAVRIX_VERSION_STRING;
}
