// SPDX-License-Identifier: MIT
#include "support.h"

#include <android/log.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/mman.h>

namespace fuzz
{
namespace
{

// Gives the fuzz targets their common support: a platform table that refuses its calls, a fatal
// check, a seed writer, byte builders and the library's log function. Log calls arrive on several
// threads, so the flag and the counter are atomic and a mutex guards the stored lines. Counting
// happens for each call, while text is formatted only when captured or printed.
std::atomic<bool> g_capture{false};
std::vector<std::string> g_lines;
// The library logs from its worker and timer threads.
std::mutex g_lines_mutex;
std::atomic<uint64_t> g_count{0};

int refuse_open(void *, const char *, int, mode_t)
{
	errno = ENOSYS;
	return -1;
}
int accept_close(void *, int)
{
	return 0;
}
int refuse_ioctl(void *, int, unsigned long, void *)
{
	errno = ENOSYS;
	return -1;
}
// mmap reports failure as MAP_FAILED, not as null or -1 like its neighbours.
void *refuse_mmap(void *, void *, size_t, int, int, int, off_t)
{
	errno = ENOSYS;
	return MAP_FAILED;
}
int accept_munmap(void *, void *, size_t)
{
	return 0;
}
int refuse_select(void *, int, fd_set *, fd_set *, fd_set *, struct timeval *)
{
	errno = ENOSYS;
	return -1;
}
int refuse_dup(void *, int)
{
	errno = ENOSYS;
	return -1;
}
int refuse_fcntl(void *, int, int, long)
{
	errno = ENOSYS;
	return -1;
}
ssize_t refuse_read(void *, int, void *, size_t)
{
	errno = ENOSYS;
	return -1;
}
ssize_t refuse_write(void *, int, const void *, size_t)
{
	errno = ENOSYS;
	return -1;
}
const char *same_path(void *, const char *path, char *, size_t)
{
	return path;
}

} // namespace

tavrix_platform refusing_platform()
{
	// The initializers are positional, so their order must follow the members of tavrix_platform.
	return {nullptr,       refuse_open, accept_close, refuse_ioctl, refuse_mmap,  accept_munmap,
		refuse_select, refuse_dup,  refuse_fcntl, refuse_read,	refuse_write, same_path};
}

void fail(const char *file, int line, const char *fmt, ...)
{
	std::fprintf(stderr, "fuzz invariant broken at %s:%d: ", file, line);
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	std::fprintf(stderr, "\n");
	std::abort();
}

void capture_log(bool on)
{
	g_capture = on;
}

std::vector<std::string> log_lines()
{
	// The copy is made under the lock, so callers can walk it while other threads go on logging.
	std::lock_guard<std::mutex> lock(g_lines_mutex);
	return g_lines;
}

void clear_log()
{
	std::lock_guard<std::mutex> lock(g_lines_mutex);
	g_lines.clear();
}

uint64_t log_count()
{
	return g_count.load();
}

void maybe_write_seeds(const std::vector<std::vector<uint8_t>> &seeds)
{
	const char *dir = std::getenv("TAVRIX_FUZZ_WRITE_SEEDS");
	// Unset and empty both mean a normal run; otherwise this function ends the process, with
	// status 1 if a file can't be opened or fully written.
	if (!dir || !*dir)
		return;
	for (size_t i = 0; i < seeds.size(); i++) {
		char path[4096];
		// Index 7 gives seed-07 and index 100 gives seed-100; a file of that name is overwritten.
		std::snprintf(path, sizeof(path), "%s/seed-%02zu", dir, i);
		FILE *f = std::fopen(path, "wb");
		if (!f || std::fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size()) {
			std::perror(path);
			std::exit(1);
		}
		std::fclose(f);
	}
	std::exit(0);
}

void put8(std::vector<uint8_t> &out, uint32_t v)
{
	out.push_back(static_cast<uint8_t>(v));
}

void put16le(std::vector<uint8_t> &out, uint32_t v)
{
	// put8 keeps just the low byte, so 0x1234 is appended as 34 12.
	put8(out, v);
	put8(out, v >> 8);
}

void put32le(std::vector<uint8_t> &out, uint32_t v)
{
	put16le(out, v);
	put16le(out, v >> 16);
}

void put32be(std::vector<uint8_t> &out, uint32_t v)
{
	put8(out, v >> 24);
	put8(out, v >> 16);
	put8(out, v >> 8);
	put8(out, v);
}

} // namespace fuzz

// The library's log, silent unless a target captures it (formatting costs executions).
// TAVRIX_FUZZ_LOG=1 prints every line, for looking into one input.
extern "C" int __android_log_print(int, const char *, const char *fmt, ...)
{
	// Read once, at the first log call, so later changes to the environment have no effect.
	static const bool print = std::getenv("TAVRIX_FUZZ_LOG") != nullptr;
	fuzz::g_count++;
	if (!fuzz::g_capture && !print)
		return 0;
	char line[512];
	va_list ap;
	va_start(ap, fmt);
	// Longer messages are cut to 511 characters plus the terminator.
	std::vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (print)
		std::fprintf(stderr, "log: %s", line);
	if (fuzz::g_capture) {
		std::lock_guard<std::mutex> lock(fuzz::g_lines_mutex);
		fuzz::g_lines.emplace_back(line);
	}
	return 1;
}
