// SPDX-License-Identifier: MIT
// What long-running tests share: a watchdog that aborts a hung test with the name of the
// step it hangs in, and the process's thread count and resident set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

// Sanitizer builds, as gcc (__SANITIZE_*__) and clang (__has_feature) tell them.
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIX_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TAVRIX_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIX_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TAVRIX_TEST_TSAN 1
#endif
#endif

namespace tavrix_test
{

// Aborts the process when no beat() came for `limit`: a deadlock or a hang, named by the
// last beat's text.
class Watchdog
{
public:
	explicit Watchdog(std::chrono::seconds limit)
	{
		thread_ = std::thread([this, limit] {
			std::unique_lock<std::mutex> l(m_);
			for (;;) {
				const unsigned long seen = beats_;
				if (cv_.wait_for(l, limit,
						 [&] { return done_ || beats_ != seen; })) {
					if (done_)
						return;
					continue;
				}
				std::fprintf(stderr, "watchdog: %s hangs\n", step_.c_str());
				std::abort();
			}
		});
	}
	Watchdog(const Watchdog &) = delete;
	~Watchdog()
	{
		{
			std::lock_guard<std::mutex> l(m_);
			done_ = true;
		}
		cv_.notify_all();
		thread_.join();
	}
	void beat(std::string step)
	{
		std::lock_guard<std::mutex> l(m_);
		step_ = std::move(step);
		beats_++;
		cv_.notify_all();
	}

private:
	std::mutex m_;
	std::condition_variable cv_;
	std::string step_ = "start";
	unsigned long beats_ = 0;
	bool done_ = false;
	std::thread thread_;
};

inline size_t thread_count()
{
	size_t n = 0;
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return 0;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n;
}

inline long resident_kib()
{
	long pages = 0, resident = 0;
	FILE *f = std::fopen("/proc/self/statm", "r");
	if (!f)
		return 0;
	if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
		resident = 0;
	std::fclose(f);
	return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace tavrix_test
