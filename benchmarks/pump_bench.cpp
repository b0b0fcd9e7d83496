// The frame pump in pass-through on the virtual platform (NV12 640x480, application-fed
// source, a host that reads every frame as soon as the gadget sends it):
// - pacing as the host sees it at 30 and 60 fps: the median interval between received frames
//   and the 99th percentile of its deviation from the period, next to the same figures for a
//   thread that sleeps to absolute deadlines at that period and wakes a second one (the
//   shape of a tick waking the host's reader, without the library: what this machine's
//   scheduler allows);
// - the cost of one frame in the steady state: CPU time of the library's threads (the
//   worker and the timer threads, with the part spent in the virtual platform's calls, which
//   stand in for the kernel), heap allocations by thread role, and the bytes of frame memory
//   the library touched (its mappings of the frame buffers are made inaccessible during the
//   window; every page touched is counted and opened again).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "alloc_counter.h"
#include "bench_report.h"
#include "tavrix.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/uvc_gadget.h"

namespace
{

using namespace std::chrono_literals;
using tavrix_bench::Role;

double process_cpu_s()
{
	rusage u{};
	getrusage(RUSAGE_SELF, &u);
	return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
	       (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double clock_s(clockid_t clock)
{
	timespec ts{};
	clock_gettime(clock, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

double thread_cpu_s(std::thread &t)
{
	clockid_t c;
	if (pthread_getcpuclockid(t.native_handle(), &c) != 0)
		return 0;
	return clock_s(c);
}

// ---------------------------------------------------------------------------------------
// The platform probe: wraps the virtual platform's table to time the platform calls of the
// library's threads and to know the library's mappings.
// ---------------------------------------------------------------------------------------

struct Mapping {
	size_t length;
	int prot;
};

struct Probe {
	const tavrix_platform *inner = nullptr;
	tavrix_platform table{};
	std::mutex mutex;
	std::map<uintptr_t, Mapping> mappings;
	std::atomic<bool> timing{false};
	std::atomic<int64_t> platform_cpu_ns{0};
	std::atomic<uint64_t> platform_calls{0};
};

Probe g_probe;

class InPlatform
{
public:
	InPlatform()
	{
		tavrix_bench::enter_platform();
		timed_ = g_probe.timing.load(std::memory_order_relaxed) &&
			 tavrix_bench::thread_role() == Role::Library;
		if (timed_) {
			g_probe.platform_calls.fetch_add(1, std::memory_order_relaxed);
			clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0_);
		}
	}
	~InPlatform()
	{
		if (timed_) {
			timespec t1;
			clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
			g_probe.platform_cpu_ns += (t1.tv_sec - t0_.tv_sec) * 1000000000LL +
						   (t1.tv_nsec - t0_.tv_nsec);
		}
		tavrix_bench::leave_platform();
	}
	InPlatform(const InPlatform &) = delete;
	InPlatform &operator=(const InPlatform &) = delete;

private:
	bool timed_ = false;
	timespec t0_{};
};

#define FORWARD(member, ...)                                                                       \
	InPlatform in;                                                                             \
	return g_probe.inner->member(g_probe.inner->ctx, __VA_ARGS__)

void install_probe()
{
	g_probe.inner = tavrix_get_platform();
	tavrix_platform &t = g_probe.table;
	t.ctx = nullptr;
	t.open = [](void *, const char *p, int f, mode_t m) { FORWARD(open, p, f, m); };
	t.close = [](void *, int fd) { FORWARD(close, fd); };
	t.ioctl = [](void *, int fd, unsigned long r, void *a) { FORWARD(ioctl, fd, r, a); };
	t.mmap = [](void *, void *a, size_t l, int p, int f, int fd, off_t o) -> void * {
		void *m;
		{
			InPlatform in;
			m = g_probe.inner->mmap(g_probe.inner->ctx, a, l, p, f, fd, o);
		}
		if (m != MAP_FAILED) {
			std::lock_guard<std::mutex> lock(g_probe.mutex);
			g_probe.mappings[reinterpret_cast<uintptr_t>(m)] = {l, p};
		}
		return m;
	};
	t.munmap = [](void *, void *a, size_t l) {
		{
			std::lock_guard<std::mutex> lock(g_probe.mutex);
			g_probe.mappings.erase(reinterpret_cast<uintptr_t>(a));
		}
		FORWARD(munmap, a, l);
	};
	t.select = [](void *, int n, fd_set *r, fd_set *w, fd_set *e, timeval *to) {
		FORWARD(select, n, r, w, e, to);
	};
	t.dup = [](void *, int fd) { FORWARD(dup, fd); };
	t.fcntl = [](void *, int fd, int c, long a) { FORWARD(fcntl, fd, c, a); };
	t.read = [](void *, int fd, void *b, size_t n) { FORWARD(read, fd, b, n); };
	t.write = [](void *, int fd, const void *b, size_t n) { FORWARD(write, fd, b, n); };
	t.path = [](void *, const char *p, char *o, size_t n) { FORWARD(path, p, o, n); };
	tavrix_set_platform(&g_probe.table);
}

#undef FORWARD

// ---------------------------------------------------------------------------------------
// Touch trap: the library's mappings are made inaccessible; the first access to each page
// faults here, is counted and the page opens again with the mapping's protection.
// ---------------------------------------------------------------------------------------

struct Trap {
	struct Range {
		uintptr_t start;
		size_t length;
		int prot;
	};
	Range ranges[64];
	int count = 0;
	std::atomic<uint64_t> pages_by_role[tavrix_bench::kRoles];
	struct sigaction old {
	};
};

Trap g_trap;
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

void trap_handler(int sig, siginfo_t *info, void *ctx)
{
	auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
	for (int i = 0; i < g_trap.count; i++) {
		const Trap::Range &r = g_trap.ranges[i];
		if (addr < r.start || addr >= r.start + r.length)
			continue;
		uintptr_t page = addr & ~(uintptr_t(kPage) - 1);
		mprotect(reinterpret_cast<void *>(page), kPage, r.prot);
		g_trap.pages_by_role[static_cast<int>(tavrix_bench::thread_role())]++;
		return;
	}
	// Not ours: the fault is real.
	sigaction(SIGSEGV, &g_trap.old, nullptr);
	if (g_trap.old.sa_flags & SA_SIGINFO && g_trap.old.sa_sigaction)
		g_trap.old.sa_sigaction(sig, info, ctx);
}

size_t trap_arm()
{
	std::lock_guard<std::mutex> lock(g_probe.mutex);
	g_trap.count = 0;
	for (auto &c : g_trap.pages_by_role)
		c = 0;
	size_t bytes = 0;
	for (const auto &[start, m] : g_probe.mappings) {
		if (g_trap.count == 64)
			break;
		g_trap.ranges[g_trap.count++] = {start, m.length, m.prot};
		bytes += m.length;
	}
	struct sigaction sa {
	};
	sa.sa_sigaction = trap_handler;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGSEGV, &sa, &g_trap.old);
	for (int i = 0; i < g_trap.count; i++)
		mprotect(reinterpret_cast<void *>(g_trap.ranges[i].start), g_trap.ranges[i].length,
			 PROT_NONE);
	return bytes;
}

void trap_disarm()
{
	for (int i = 0; i < g_trap.count; i++)
		mprotect(reinterpret_cast<void *>(g_trap.ranges[i].start), g_trap.ranges[i].length,
			 g_trap.ranges[i].prot);
	sigaction(SIGSEGV, &g_trap.old, nullptr);
}

// ---------------------------------------------------------------------------------------

struct Pacing {
	double median = 0;
	double p99_dev = 0;
	int long_gaps = 0; // intervals above 1.5 periods: a frame the host did not get in time
};

Pacing pacing_of(const std::vector<double> &times_ms, double period)
{
	std::vector<double> gaps, dev;
	Pacing p;
	for (size_t i = 1; i < times_ms.size(); i++) {
		double g = times_ms[i] - times_ms[i - 1];
		gaps.push_back(g);
		dev.push_back(std::fabs(g - period));
		p.long_gaps += g > 1.5 * period;
	}
	if (gaps.empty())
		return p;
	std::sort(gaps.begin(), gaps.end());
	std::sort(dev.begin(), dev.end());
	p.median = gaps[gaps.size() / 2];
	p.p99_dev = dev[std::min(dev.size() - 1, dev.size() * 99 / 100)];
	return p;
}

double now_ms()
{
	return std::chrono::duration<double, std::milli>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

class Reference
{
public:
	explicit Reference(uint32_t fps)
	{
		wakes_.reserve(8 * fps + 16);
		sleeper_ = std::thread([this, fps] {
			tavrix_bench::set_thread_role(Role::Other);
			timespec next;
			clock_gettime(CLOCK_MONOTONIC, &next);
			const long period_ns = 1000000000L / fps;
			while (running_) {
				next.tv_nsec += period_ns;
				if (next.tv_nsec >= 1000000000L) {
					next.tv_sec++;
					next.tv_nsec -= 1000000000L;
				}
				clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
				std::lock_guard<std::mutex> lock(mutex_);
				ticks_++;
				cv_.notify_one();
			}
		});
		receiver_ = std::thread([this] {
			tavrix_bench::set_thread_role(Role::Other);
			std::unique_lock<std::mutex> lock(mutex_);
			uint64_t seen = 0;
			while (running_) {
				cv_.wait(lock, [&] { return ticks_ != seen || !running_; });
				if (ticks_ != seen)
					wakes_.push_back(now_ms());
				seen = ticks_;
			}
		});
	}
	~Reference() { stop(); }
	Reference(const Reference &) = delete;
	Reference &operator=(const Reference &) = delete;

	double cpu_s() { return thread_cpu_s(sleeper_) + thread_cpu_s(receiver_); }
	std::vector<double> stop()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			running_ = false;
			cv_.notify_one();
		}
		if (sleeper_.joinable())
			sleeper_.join();
		if (receiver_.joinable())
			receiver_.join();
		return wakes_;
	}

private:
	std::mutex mutex_;
	std::condition_variable cv_;
	std::atomic<bool> running_{true};
	uint64_t ticks_ = 0;
	std::vector<double> wakes_;
	std::thread sleeper_, receiver_;
};

void pump(benchmark::State &state, uint32_t fps)
{
	const uint32_t w = 640, h = 480, size = w * h * 3 / 2;
	const uint32_t interval = 10000000 / fps;
	const double period = 1000.0 / fps;
	// Steady state: counting starts once every buffer has been round twice.
	const int warmup = 8;
	tavrix_bench::set_thread_role(Role::Host);
	for (auto _ : state) {
		vp::ScopedPlatform vp;
		install_probe();
		vp::GadgetTree tree;
		vp::UvcGadgetConfig config;
		vp::UvcFrameConfig fc{uint16_t(w), uint16_t(h), size, interval, {interval}};
		config.formats.push_back(vp::UvcFormatConfig::uncompressed("NV12", 12, {fc}));
		auto gadget = std::make_shared<vp::UvcGadget>(config);
		tree.function("uvc.0").format(vp::Fmt::NV12, {{w, h, {interval}}}).device(gadget);
		tree.build();
		vp->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
		uvc_source *src = uvc_source_create(0, nullptr);
		tavrix_create(src);
		vp::UsbHost host(gadget);
		host.connect();
		host.negotiate(1, 1, interval);
		std::thread on([&] {
			tavrix_bench::set_thread_role(Role::Host);
			host.select_streaming(true);
		});
		// The application: takes the oldest free buffer as soon as one is back, blocking
		// as an application does, and submits it as it is (nothing is touched).
		std::atomic<bool> feeding{true};
		std::thread feeder([&] {
			tavrix_bench::set_thread_role(Role::App);
			while (feeding) {
				video_buffer *b = nullptr;
				uvc_buffer_export(src, size, 0, &b);
				if (!b) {
					// Not streaming (yet, or any more).
					std::this_thread::sleep_for(1ms);
					continue;
				}
				uvc_buffer_submit(src, b);
			}
		});

		const int frames = 4 * static_cast<int>(fps);
		std::vector<double> arrivals;
		if (host.read_frame(3000ms)) // the first frame starts the clock
			arrivals.push_back(now_ms());

		// The same shape without the library, over the same time: a thread sleeping to
		// absolute deadlines at the period wakes a second thread, as a tick wakes the
		// host's reader. Its jitter is what this machine's scheduler leaves to anyone.
		Reference reference(fps);
		arrivals.reserve(frames + 1);
		double cpu0 = 0, host0 = 0, app0 = 0, ref0 = 0;
		size_t mapped = 0;
		for (int i = 0; i < frames; i++) {
			if (i == warmup) {
				cpu0 = process_cpu_s();
				host0 = clock_s(CLOCK_THREAD_CPUTIME_ID);
				app0 = thread_cpu_s(feeder);
				ref0 = reference.cpu_s();
				g_probe.platform_cpu_ns = 0;
				g_probe.platform_calls = 0;
				g_probe.timing = true;
				mapped = trap_arm();
				tavrix_bench::alloc_counts_reset();
				tavrix_bench::alloc_counting(true);
			}
			auto f = host.read_frame(3000ms);
			if (!f)
				break;
			arrivals.push_back(now_ms());
		}
		tavrix_bench::alloc_counting(false);
		trap_disarm();
		g_probe.timing = false;
		const double cpu = process_cpu_s() - cpu0;
		const double host_cpu = clock_s(CLOCK_THREAD_CPUTIME_ID) - host0;
		const double app_cpu = thread_cpu_s(feeder) - app0;
		const double ref_cpu = reference.cpu_s() - ref0;
		const tavrix_bench::AllocCounts allocs = tavrix_bench::alloc_counts();
		const int counted = static_cast<int>(arrivals.size()) - 1 - warmup;

		const std::vector<double> wakes = reference.stop();
		feeding = false;
		tavrix_wait_complete(src, 1); // stops the stream: a blocked export returns
		tavrix_wait_complete(src, 0);
		feeder.join();
		on.join();
		uvc_source_destroy(src);
		tavrix_set_platform(g_probe.inner);

		if (counted <= 0) {
			state.SkipWithError("no frames");
			return;
		}
		const Pacing seen = pacing_of(arrivals, period);
		const Pacing floor = pacing_of(wakes, period);
		const double lib_us = (cpu - host_cpu - app_cpu - ref_cpu) * 1e6 / counted;
		const double platform_us = g_probe.platform_cpu_ns / 1e3 / counted;
		const double platform_calls = double(g_probe.platform_calls) / counted;
		auto per_frame = [&](Role r) {
			return double(allocs.by_role[static_cast<int>(r)]) / counted;
		};
		const double lib_allocs = per_frame(Role::Library);
		const double lib_platform_allocs = double(allocs.library_in_platform) / counted;
		const double lib_bytes =
			double(g_trap.pages_by_role[static_cast<int>(Role::Library)] * kPage) /
			counted;
		const double app_bytes =
			double(g_trap.pages_by_role[static_cast<int>(Role::App)] * kPage) / counted;

		state.counters["median_ms"] = seen.median;
		state.counters["p99_dev_ms"] = seen.p99_dev;
		state.counters["floor_p99_dev_ms"] = floor.p99_dev;
		state.counters["lib_cpu_us"] = lib_us;
		state.counters["lib_allocs"] = lib_allocs;
		state.counters["lib_bytes"] = lib_bytes;

		char line[1024];
		snprintf(line, sizeof line,
			 "pump %u fps: host interval median %.3f ms (period %.3f, %+.2f%%), p99 "
			 "deviation %.3f ms, %d intervals over 1.5 periods, %zu frames\n"
			 "  scheduler floor (a sleeper waking a reader, no library): median %.3f "
			 "ms, "
			 "p99 deviation %.3f ms\n"
			 "  per frame over %d steady frames: library threads %.1f us CPU (%.1f us "
			 "of "
			 "it in virtual platform calls), host model %.1f us, application %.1f us, "
			 "process %.1f us; %.1f platform calls by the library\n"
			 "  heap allocations per frame: library %.2f (%.2f of them inside platform "
			 "calls), host model %.2f, application %.2f%s\n"
			 "  frame memory touched per frame: library %.0f bytes, application %.0f "
			 "bytes (of %zu bytes the library mapped)",
			 fps, seen.median, period, 100.0 * (seen.median - period) / period,
			 seen.p99_dev, seen.long_gaps, arrivals.size(), floor.median, floor.p99_dev,
			 counted, lib_us, platform_us, host_cpu * 1e6 / counted,
			 app_cpu * 1e6 / counted, cpu * 1e6 / counted, platform_calls, lib_allocs,
			 lib_platform_allocs, per_frame(Role::Host), per_frame(Role::App),
			 tavrix_bench::alloc_counter_available() ? ""
								 : " (not counted in this build)",
			 lib_bytes, app_bytes, mapped);
		tavrix_bench::note("pump" + std::to_string(fps), line);
	}
}

const int kRegistered = [] {
	for (uint32_t fps : {30u, 60u})
		benchmark::RegisterBenchmark(("PumpPassThrough/" + std::to_string(fps)).c_str(),
					     pump, fps)
			->Iterations(1)
			->Unit(benchmark::kMillisecond);
	return 0;
}();

} // namespace
