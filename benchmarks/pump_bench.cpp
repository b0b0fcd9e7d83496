// SPDX-License-Identifier: MIT
// The frame pump on the virtual platform, 640x480, application-fed source, a host that reads
// every frame as soon as the gadget sends it, and the demo's producer: it exports (blocking),
// draws the demo's pattern and submits, as fast as buffers come back. Each run reports:
// - latency from uvc_buffer_submit to the host holding the frame, in frame periods;
// - missed ticks (a tick that found its buffer not submitted: the library's "lost of frame"
//   warning) and host intervals over 1.5 periods;
// - pacing as the host sees it (median interval, 99th percentile of the deviation from the
//   period), next to two references measured at the same time on the same machine: a plain
//   clock_nanosleep(TIMER_ABSTIME) loop, and the two-thread floor (a thread sleeping to
//   absolute deadlines that wakes a second one through a condition variable: the shape of a
//   tick waking the host's reader, without the library);
// - CPU per frame of the library's threads (worker and timer threads; the part spent inside
//   the virtual platform's calls, which stand in for the kernel, separately), of the host
//   model and of the application, and heap allocations per frame by thread role;
// - the library's own CPU by call: its sleeps, wakes and waits (wait_probe.h) and the rest,
//   beside one timed wake per period alone (the clock_nanosleep loop's CPU).
#include "bench_sections.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/videodev2.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "pattern.h"
#include "tavrix.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/uvc_gadget.h"
#include "vplatform/usb_host.h"
#include "wait_probe.h"

namespace tavrix_bench
{
namespace
{

using namespace std::chrono_literals;

constexpr uint32_t kWidth = 640, kHeight = 480;

// Submit stamps, arrivals and the references' wake times all come from this clock, so they can be
// subtracted from and compared with one another across threads.
int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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

// Returns 0 if the thread's clock cannot be had. The thread must not have been joined yet, as its
// handle is used, so run_pump takes its last readings before it stops or joins anything.
double thread_cpu_s(std::thread &t)
{
	clockid_t c;
	if (pthread_getcpuclockid(t.native_handle(), &c) != 0)
		return 0;
	return clock_s(c);
}

// ---------------------------------------------------------------------------------------
// The platform probe: wraps the virtual platform's table to time the platform calls of the
// library's threads and to mark them for the allocation counter.
// ---------------------------------------------------------------------------------------

// A library thread as the probe finds it at its first platform call of a run: its CPU
// clock, whether it is a pacing timer ("tavrix-timer") or the worker, and the CPU time it
// spent inside platform calls while timing was on.
struct LibThread {
	clockid_t clock{};
	bool timer = false;
	std::atomic<int64_t> platform_ns{0};
	double cpu0 = 0, cpu1 = 0;
	int64_t platform0 = 0, platform1 = 0;
	// Outside platform calls: the CPU time in the C library's waits and wakes, by kind.
	std::atomic<int64_t> wait_ns[kWaitKinds]{};
	int64_t wait0[kWaitKinds] = {}, wait1[kWaitKinds] = {};
};

struct Probe {
	const tavrix_platform *inner = nullptr;
	tavrix_platform table{};
	std::atomic<bool> timing{false};
	std::atomic<int64_t> platform_cpu_ns{0};
	// The library threads of the current run (a fixed table: registering allocates
	// nothing); `generation` tells a thread of an earlier run to register again.
	static constexpr int kThreads = 32;
	LibThread threads[kThreads];
	std::atomic<int> thread_count{0};
	std::atomic<int> generation{0};
	// CLOCK_MONOTONIC times of the library's VIDIOC_QBUF calls while timing is on: when it
	// hands each frame over, which the host model's own scheduling does not move.
	static constexpr size_t kQueued = 8192;
	int64_t queued_at[kQueued] = {};
	std::atomic<size_t> queued{0};
};

// Global because the table's entries are lambdas without captures and find the wrapped platform
// here; it also keeps the installed table alive between runs.
Probe g_probe;

LibThread *this_lib_thread()
{
	thread_local int generation = -1;
	thread_local LibThread *self = nullptr;
	const int now = g_probe.generation.load(std::memory_order_acquire);
	if (generation != now) {
		generation = now;
		self = nullptr;
		const int i = g_probe.thread_count.fetch_add(1);
		if (i < Probe::kThreads) {
			LibThread &t = g_probe.threads[i];
			char name[16] = {};
			pthread_getname_np(pthread_self(), name, sizeof name);
			t.timer = std::strcmp(name, "tavrix-timer") == 0;
			t.platform_ns = 0;
			t.cpu0 = t.cpu1 = 0;
			t.platform0 = t.platform1 = 0;
			for (int k = 0; k < kWaitKinds; k++) {
				t.wait_ns[k] = 0;
				t.wait0[k] = t.wait1[k] = 0;
			}
			if (pthread_getcpuclockid(pthread_self(), &t.clock) == 0)
				self = &t;
		}
	}
	return self;
}

// Forgets the previous run's threads (all joined by now).
void reset_lib_threads()
{
	g_probe.thread_count = 0;
	g_probe.generation++;
}

int lib_threads()
{
	return std::min(g_probe.thread_count.load(), Probe::kThreads);
}

// Takes the CPU and platform time of every library thread of the run, at the start
// (`end` false) or the end of the measured time.
void sample_lib_threads(bool end)
{
	for (int i = 0; i < lib_threads(); i++) {
		LibThread &t = g_probe.threads[i];
		timespec ts{};
		const double cpu =
			clock_gettime(t.clock, &ts) == 0 ? ts.tv_sec + ts.tv_nsec / 1e9 : 0;
		(end ? t.cpu1 : t.cpu0) = cpu;
		(end ? t.platform1 : t.platform0) = t.platform_ns.load();
		for (int k = 0; k < kWaitKinds; k++)
			(end ? t.wait1 : t.wait0)[k] = t.wait_ns[k].load();
	}
}

// The wait probe's sink: the counters of the calling library thread while timing is on.
std::atomic<int64_t> *wait_counters()
{
	if (!g_probe.timing.load(std::memory_order_relaxed))
		return nullptr;
	LibThread *t = this_lib_thread();
	return t ? t->wait_ns : nullptr;
}

class InPlatform
{
public:
	InPlatform()
	{
		enter_platform();
		if (thread_role() != Role::Library)
			return;
		self_ = this_lib_thread();
		timed_ = g_probe.timing.load(std::memory_order_relaxed);
		if (timed_)
			clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0_);
	}
	~InPlatform()
	{
		if (timed_) {
			timespec t1;
			clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
			const int64_t ns = (t1.tv_sec - t0_.tv_sec) * 1000000000LL +
					   (t1.tv_nsec - t0_.tv_nsec);
			g_probe.platform_cpu_ns += ns;
			if (self_)
				self_->platform_ns += ns;
		}
		leave_platform();
	}
	InPlatform(const InPlatform &) = delete;
	InPlatform &operator=(const InPlatform &) = delete;

private:
	bool timed_ = false;
	LibThread *self_ = nullptr;
	timespec t0_{};
};

// The guard is destroyed after the inner call has produced its return value, so the whole call
// lies inside the mark. The inner platform gets its own ctx, not the probe table's, which is null.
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
	t.ioctl = [](void *, int fd, unsigned long r, void *a) {
		const int ret = [&] { FORWARD(ioctl, fd, r, a); }();
		if (r == VIDIOC_QBUF && ret == 0 &&
		    g_probe.timing.load(std::memory_order_relaxed)) {
			const size_t i = g_probe.queued.fetch_add(1);
			if (i < Probe::kQueued)
				g_probe.queued_at[i] = now_ns();
		}
		return ret;
	};
	t.mmap = [](void *, void *a, size_t l, int p, int f, int fd, off_t o) -> void * {
		FORWARD(mmap, a, l, p, f, fd, o);
	};
	t.munmap = [](void *, void *a, size_t l) { FORWARD(munmap, a, l); };
	t.select = [](void *, int n, fd_set *r, fd_set *w, fd_set *e, timeval *to) {
		FORWARD(select, n, r, w, e, to);
	};
	t.dup = [](void *, int fd) { FORWARD(dup, fd); };
	t.fcntl = [](void *, int fd, int c, long a) { FORWARD(fcntl, fd, c, a); };
	t.read = [](void *, int fd, void *b, size_t n) { FORWARD(read, fd, b, n); };
	t.write = [](void *, int fd, const void *b, size_t n) { FORWARD(write, fd, b, n); };
	t.path = [](void *, const char *p, char *o, size_t n) { FORWARD(path, p, o, n); };
	tavrix_set_platform(&g_probe.table);
	set_wait_sink(wait_counters);
}

#undef FORWARD

// ---------------------------------------------------------------------------------------
// Pacing and its references
// ---------------------------------------------------------------------------------------

struct Pacing {
	double median_ms = 0;
	double p99_dev_ms = 0;
	int long_gaps = 0; // intervals above 1.5 periods
};

// Takes the value at index floor(n * q) of a sorted copy, without interpolation. With 150 values,
// q = 0.99 gives index 148, the second largest; q = 1.0 would give 150 and is clamped to the last,
// the maximum. An empty list gives 0.
double percentile(std::vector<double> v, double q)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, size_t(double(v.size()) * q))];
}

// Deviations are taken from the nominal period, not from the median, so a steady drift shows up
// too. At 30 fps the limit for a long gap is 50 ms, so one skipped frame (66.7 ms) counts. Fewer
// than two times leave all figures at 0.
Pacing pacing_of(const std::vector<int64_t> &times_ns, double period_ms)
{
	std::vector<double> gaps, dev;
	Pacing p;
	for (size_t i = 1; i < times_ns.size(); i++) {
		double g = double(times_ns[i] - times_ns[i - 1]) / 1e6;
		gaps.push_back(g);
		dev.push_back(std::fabs(g - period_ms));
		p.long_gaps += g > 1.5 * period_ms;
	}
	p.median_ms = percentile(gaps, 0.5);
	p.p99_dev_ms = percentile(dev, 0.99);
	return p;
}

timespec add_ns(timespec t, long ns)
{
	t.tv_nsec += ns;
	// clock_nanosleep rejects a tv_nsec of a whole second or more: 990,000,000 + 33,333,333
	// becomes one more second and 23,333,333 ns.
	while (t.tv_nsec >= 1000000000L) {
		t.tv_sec++;
		t.tv_nsec -= 1000000000L;
	}
	return t;
}

// The two references, run beside the library for the same time.
class References
{
public:
	References(uint32_t fps, size_t capacity) : period_ns_(1000000000L / long(fps))
	{
		// Reserved up front so that recording a wake does not reallocate in the middle of a
		// measurement; run_pump's 64 spare entries cover the ticks of its 16 warm-up frames.
		loop_wakes_.reserve(capacity);
		pair_wakes_.reserve(capacity);
		loop_ = std::thread([this] {
			set_thread_role(Role::Other);
			timespec next;
			clock_gettime(CLOCK_MONOTONIC, &next);
			while (running_) {
				// The next deadline comes from the last deadline, not from the time of waking, so
				// a late wake does not push back the ones after it.
				next = add_ns(next, period_ns_);
				clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
				// Written without a lock: the wake lists may be read only after stop() has joined
				// the threads.
				loop_wakes_.push_back(now_ns());
			}
		});
		sleeper_ = std::thread([this] {
			set_thread_role(Role::Other);
			timespec next;
			clock_gettime(CLOCK_MONOTONIC, &next);
			while (running_) {
				next = add_ns(next, period_ns_);
				clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
				std::lock_guard<std::mutex> lock(mutex_);
				ticks_++;
				cv_.notify_one();
			}
		});
		reader_ = std::thread([this] {
			set_thread_role(Role::Other);
			std::unique_lock<std::mutex> lock(mutex_);
			uint64_t seen = 0;
			while (running_) {
				// The predicate also catches a tick that came before the wait began. If several
				// ticks pass before the reader gets the mutex, say from 4 to 6, it records one
				// wake and goes on from 6.
				cv_.wait(lock, [&] { return ticks_ != seen || !running_; });
				if (ticks_ != seen)
					pair_wakes_.push_back(now_ns());
				seen = ticks_;
			}
		});
	}
	~References() { stop(); }
	References(const References &) = delete;
	References &operator=(const References &) = delete;

	double cpu_s()
	{
		return thread_cpu_s(loop_) + thread_cpu_s(sleeper_) + thread_cpu_s(reader_);
	}
	// The two-thread floor's own threads: a timed wake and the wake of a waiting thread
	// per period, the least a paced hand-over can cost on this machine.
	double pair_cpu_s() { return thread_cpu_s(sleeper_) + thread_cpu_s(reader_); }
	// The clock_nanosleep loop's thread: one timed wake per period and nothing else.
	double loop_cpu_s() { return thread_cpu_s(loop_); }
	void stop()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			running_ = false;
			cv_.notify_one();
		}
		for (std::thread *t : {&loop_, &sleeper_, &reader_})
			if (t->joinable())
				t->join();
	}
	// Wake times from `from` on.
	std::vector<int64_t> loop_wakes(int64_t from) const { return since(loop_wakes_, from); }
	std::vector<int64_t> pair_wakes(int64_t from) const { return since(pair_wakes_, from); }

private:
	// Drops the wakes of the warm-up, so the references cover the same stretch of time as the
	// host's arrivals.
	static std::vector<int64_t> since(const std::vector<int64_t> &v, int64_t from)
	{
		std::vector<int64_t> out;
		for (int64_t t : v)
			if (t >= from)
				out.push_back(t);
		return out;
	}
	const long period_ns_;
	std::mutex mutex_;
	std::condition_variable cv_;
	std::atomic<bool> running_{true};
	uint64_t ticks_ = 0;
	std::vector<int64_t> loop_wakes_, pair_wakes_;
	std::thread loop_, sleeper_, reader_;
};

// ---------------------------------------------------------------------------------------
// One run
// ---------------------------------------------------------------------------------------

struct PumpConfig {
	uint32_t fps;
	uint32_t bound; // uvc_set_max_pending_frames
	bool convert;	// host YUYV from the NV12 source (CPU conversion), else NV12 as is
	double seconds; // measured time, after the warm-up
};

struct PumpResult {
	bool ok = false;
	std::string error;
	size_t frames = 0;
	Pacing host, loop, pair;
	Pacing queued; // the library's VIDIOC_QBUF calls
	double latency_median = 0, latency_p99 = 0, latency_max = 0; // frame periods
	int missed_ticks = 0;
	double lib_us = 0, platform_us = 0, host_us = 0, app_us = 0;
	// The library's threads one by one: CPU per frame, and of it inside platform calls.
	double worker_us = 0, worker_platform_us = 0, timers_us = 0, timers_platform_us = 0;
	int timers = 0;
	double pair_us = 0;		 // the two-thread floor's CPU per period
	double loop_us = 0;		 // the clock_nanosleep loop's CPU per period
	double wait_us[kWaitKinds] = {}; // the library threads' own CPU in waits and wakes
	double allocs[kRoles] = {};
	double lib_allocs_in_platform = 0;
};

// Submit times are kept in slot n % kRing, so frame 1025 reuses the slot of frame 1. A frame's
// time lasts until 1024 further submissions, about 17 s at 60 fps.
constexpr uint32_t kRing = 1024;

// The frame number travels in the first eight luma bytes.
void put_number(uint8_t *luma, uint64_t n)
{
	std::memcpy(luma, &n, sizeof n);
}

// In YUYV the luma bytes are the even ones, so the number is gathered from bytes 0, 2, ... 14
// instead of 0 to 7. Bytes beyond a short frame count as 0.
uint64_t get_number(const std::vector<uint8_t> &bytes, bool yuyv)
{
	uint8_t b[8] = {};
	for (size_t i = 0; i < 8 && (yuyv ? 2 * i : i) < bytes.size(); i++)
		b[i] = bytes[yuyv ? 2 * i : i];
	uint64_t n;
	std::memcpy(&n, b, sizeof n);
	return n;
}

PumpResult run_pump(const PumpConfig &c)
{
	PumpResult r;
	const uint32_t interval = 10000000 / c.fps;
	const double period_ms = 1000.0 / c.fps;
	const size_t nv12 = demo::frame_bytes(demo::Layout::Nv12, kWidth, kHeight);
	set_thread_role(Role::Host);

	vp::ScopedPlatform vp;
	reset_lib_threads();
	install_probe();
	vp->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
	vp::GadgetTree tree;
	vp::GadgetTree::Function &fn = tree.function("uvc.0").format(
		c.convert ? vp::Fmt::YUYV : vp::Fmt::NV12, {{kWidth, kHeight, {interval}}});
	auto gadget = std::make_shared<vp::UvcGadget>(fn.gadget_config());
	fn.device(gadget);
	tree.build();

	uvc_source *src = uvc_source_create(0, nullptr);
	uvc_set_max_pending_frames(src, c.bound);
	if (tavrix_create(src) != 0) {
		r.error = "tavrix_create failed";
		tavrix_wait_complete(src, 0);
		uvc_source_destroy(src);
		tavrix_set_platform(g_probe.inner);
		return r;
	}
	vp::UsbHost host(gadget);
	host.connect();
	host.negotiate(1, 1, interval);
	std::thread on([&] {
		set_thread_role(Role::Host);
		host.select_streaming(true);
	});

	std::atomic<int64_t> submitted_at[kRing];
	for (auto &t : submitted_at)
		t = 0;
	std::atomic<bool> feeding{true};
	std::thread feeder([&] {
		set_thread_role(Role::App);
		uint64_t n = 1;
		while (feeding) {
			video_buffer *b = nullptr;
			uvc_buffer_export(src, uint32_t(nv12), 0, &b);
			if (!b || !b->mem) {
				std::this_thread::sleep_for(
					1ms); // not streaming (yet, or any more)
				continue;
			}
			demo::PatternParams p;
			p.frame = uint32_t(n);
			auto *mem = static_cast<uint8_t *>(b->mem);
			demo::draw_pattern(demo::Layout::Nv12, mem, kWidth, kHeight, p);
			put_number(mem, n);
			submitted_at[n % kRing] = now_ns();
			if (uvc_buffer_submit(src, b) == 0)
				n++;
		}
	});

	const int warmup = 16;
	std::vector<int64_t> arrivals;
	std::vector<double> latency;
	const size_t frames = size_t(c.seconds * c.fps);
	arrivals.reserve(frames + 1);
	latency.reserve(frames + 1);
	References refs(c.fps, frames + 64);
	double cpu0 = 0, host0 = 0, app0 = 0, ref0 = 0, pair0 = 0, loop0 = 0;
	int lost0 = 0;
	int64_t t_start = 0;
	for (size_t i = 0; i < frames + warmup; i++) {
		if (int(i) == warmup) {
			cpu0 = process_cpu_s();
			host0 = clock_s(CLOCK_THREAD_CPUTIME_ID);
			app0 = thread_cpu_s(feeder);
			ref0 = refs.cpu_s();
			pair0 = refs.pair_cpu_s();
			loop0 = refs.loop_cpu_s();
			lost0 = lost_frame_lines();
			g_probe.platform_cpu_ns = 0;
			g_probe.queued = 0;
			g_probe.timing = true;
			sample_lib_threads(false);
			alloc_counts_reset();
			alloc_counting(true);
			t_start = now_ns();
		}
		std::optional<vp::HostFrame> f = host.read_frame(3000ms);
		if (!f) {
			r.error = "no frame within 3 s";
			break;
		}
		const int64_t t = now_ns();
		if (int(i) < warmup)
			continue;
		arrivals.push_back(t);
		const uint64_t n = get_number(f->bytes, c.convert);
		const int64_t sent = submitted_at[n % kRing].load();
		if (sent > 0 && sent <= t)
			latency.push_back(double(t - sent) / 1e6 / period_ms);
	}
	alloc_counting(false);
	g_probe.timing = false;
	sample_lib_threads(true);
	const double cpu = process_cpu_s() - cpu0;
	const double host_cpu = clock_s(CLOCK_THREAD_CPUTIME_ID) - host0;
	const double app_cpu = thread_cpu_s(feeder) - app0;
	const double ref_cpu = refs.cpu_s() - ref0;
	const double pair_cpu = refs.pair_cpu_s() - pair0;
	const double loop_cpu = refs.loop_cpu_s() - loop0;
	const AllocCounts allocs = alloc_counts();
	r.missed_ticks = lost_frame_lines() - lost0;
	refs.stop();

	feeding = false;
	tavrix_wait_complete(src, 1); // stops the stream: a blocked export returns
	tavrix_wait_complete(src, 0);
	feeder.join();
	on.join();
	uvc_source_destroy(src);
	tavrix_set_platform(g_probe.inner);

	r.frames = arrivals.size();
	if (r.frames < 2)
		return r;
	r.ok = r.error.empty();
	const double counted = double(r.frames);
	r.host = pacing_of(arrivals, period_ms);
	r.queued =
		pacing_of(std::vector<int64_t>(g_probe.queued_at,
					       g_probe.queued_at + std::min(g_probe.queued.load(),
									    Probe::kQueued)),
			  period_ms);
	r.loop = pacing_of(refs.loop_wakes(t_start), period_ms);
	r.pair = pacing_of(refs.pair_wakes(t_start), period_ms);
	r.latency_median = percentile(latency, 0.5);
	r.latency_p99 = percentile(latency, 0.99);
	r.latency_max = percentile(latency, 1.0);
	r.lib_us = (cpu - host_cpu - app_cpu - ref_cpu) * 1e6 / counted;
	r.pair_us = pair_cpu * 1e6 / counted; // one period each, as the frames
	r.loop_us = loop_cpu * 1e6 / counted;

	r.platform_us = double(g_probe.platform_cpu_ns) / 1e3 / counted;
	r.host_us = host_cpu * 1e6 / counted;
	for (int i = 0; i < lib_threads(); i++) {
		const LibThread &t = g_probe.threads[i];
		const double used = t.cpu1 > t.cpu0 ? (t.cpu1 - t.cpu0) * 1e6 / counted : 0;
		const double in = double(t.platform1 - t.platform0) / 1e3 / counted;
		for (int k = 0; k < kWaitKinds; k++)
			r.wait_us[k] += double(t.wait1[k] - t.wait0[k]) / 1e3 / counted;
		if (t.timer) {
			r.timers++;
			r.timers_us += used;
			r.timers_platform_us += in;
		} else {
			r.worker_us += used;
			r.worker_platform_us += in;
		}
	}
	r.app_us = app_cpu * 1e6 / counted;
	for (int i = 0; i < kRoles; i++)
		r.allocs[i] = double(allocs.by_role[i]) / counted;
	r.lib_allocs_in_platform = double(allocs.library_in_platform) / counted;
	return r;
}

const char *yes(bool ok)
{
	return ok ? "ok" : "MISS";
}

void print_costs(const char *what, uint32_t fps, const PumpResult &r, Summary &sum)
{
	const double lib = r.allocs[int(Role::Library)];
	const double lib_own = lib - r.lib_allocs_in_platform;
	std::printf("  %-12s %2u fps  library %6.1f us CPU/frame (%5.1f of it in virtual platform "
		    "calls), host model %6.1f, application %6.1f | heap allocations/frame: "
		    "library %.2f (%.2f inside platform calls), host model %.2f, application "
		    "%.2f  %s\n",
		    what, fps, r.lib_us, r.platform_us, r.host_us, r.app_us, lib,
		    r.lib_allocs_in_platform, r.allocs[int(Role::Host)], r.allocs[int(Role::App)],
		    alloc_counter_available() ? yes(lib_own == 0) : "(not counted in this build)");
	const double own = r.lib_us - r.platform_us;
	std::printf("  %-12s %2u fps  library's own %5.1f us/frame = %.2fx the two-thread floor's "
		    "%.1f (a timed wake and a woken waiter per period); by thread: worker %5.1f "
		    "(%5.1f in platform calls, own %5.1f), %d timer threads %5.1f (%5.1f in "
		    "platform calls, own %5.1f)\n",
		    what, fps, own, r.pair_us > 0 ? own / r.pair_us : 0, r.pair_us, r.worker_us,
		    r.worker_platform_us, r.worker_us - r.worker_platform_us, r.timers, r.timers_us,
		    r.timers_platform_us, r.timers_us - r.timers_platform_us);
	double waits = 0;
	std::printf("  %-12s %2u fps  library's own by call:", what, fps);
	for (int k = 0; k < kWaitKinds; k++) {
		std::printf(" %s %.1f,", kWaitKindNames[k], r.wait_us[k]);
		waits += r.wait_us[k];
	}
	std::printf(" the rest (library code, clock reads, free locks) %.1f us/frame; own = "
		    "%.2fx one timed wake per period alone (the clock_nanosleep loop's %.1f)\n",
		    own - waits, r.loop_us > 0 ? own / r.loop_us : 0, r.loop_us);
	if (alloc_counter_available())
		sum.check(lib_own == 0,
			  std::string("the library allocates nothing per frame (") + what + ")");
}

} // namespace

void pump_sections(double long_seconds, double short_seconds, Summary &sum)
{
	std::printf("\nFrame pump, 640x480, the demo's producer (blocking export, the demo's "
		    "pattern, submit)\n");

	// Latency by bound, pass-through.
	std::printf("\nLatency from submit to the host by uvc_set_max_pending_frames, NV12 "
		    "pass-through, %.0f s each (frame periods; pacing: host p99 deviation over the "
		    "two-thread floor's in the same run)\n",
		    short_seconds);
	std::printf("  %-6s %-5s %8s %8s %8s %8s %7s %12s\n", "fps", "bound", "median", "p99",
		    "max", "missed", "frames", "p99 / floor");
	for (uint32_t fps : {30u, 60u}) {
		for (uint32_t bound : {1u, 2u, 3u, 4u}) {
			PumpResult r = run_pump({fps, bound, false, short_seconds});
			const double q =
				r.pair.p99_dev_ms > 0 ? r.host.p99_dev_ms / r.pair.p99_dev_ms : 0;
			std::printf("  %-6u %-5u %8.2f %8.2f %8.2f %8d %7zu %11.2fx%s\n", fps,
				    bound, r.latency_median, r.latency_p99, r.latency_max,
				    r.missed_ticks, r.frames, q,
				    r.ok ? "" : ("  FAILED: " + r.error).c_str());
			sum.check(r.ok, "every pump run delivered its frames");
		}
	}

	// The long runs: the low-latency setting with the CPU conversion, the demo's case.
	std::printf("\nBound 1, host YUYV converted from the NV12 source, %.0f s each\n",
		    long_seconds);
	std::printf("  %-4s %-30s %-30s %-30s\n", "fps", "host: median ms (off) p99 dev",
		    "clock_nanosleep loop", "two-thread floor");
	std::vector<std::pair<uint32_t, PumpResult>> longs;
	for (uint32_t fps : {30u, 60u}) {
		PumpResult r = run_pump({fps, 1, true, long_seconds});
		const double period = 1000.0 / fps;
		const double off = 100.0 * (r.host.median_ms - period) / period;
		std::printf("  %-4u %7.3f (%+.3f%%) %7.3f ms     %7.3f / %7.3f ms        %7.3f / "
			    "%7.3f ms\n",
			    fps, r.host.median_ms, off, r.host.p99_dev_ms, r.loop.median_ms,
			    r.loop.p99_dev_ms, r.pair.median_ms, r.pair.p99_dev_ms);
		const double vs_floor =
			r.pair.p99_dev_ms > 0 ? r.host.p99_dev_ms / r.pair.p99_dev_ms : 0;
		const double vs_loop =
			r.loop.p99_dev_ms > 0 ? r.host.p99_dev_ms / r.loop.p99_dev_ms : 0;
		std::printf(
			"       p99 deviation: %.2fx the two-thread floor (<= 2.00 %s), %.2fx the "
			"clock_nanosleep loop; latency median %.2f, p99 %.2f, max %.2f periods "
			"(median <= 1.10 %s); missed ticks %d (0 %s); intervals over 1.5 "
			"periods: host %d, two-thread floor %d, clock_nanosleep loop %d (the "
			"machine's scheduling); %zu frames%s\n",
			vs_floor, yes(vs_floor <= 2.0), vs_loop, r.latency_median, r.latency_p99,
			r.latency_max, yes(r.latency_median <= 1.1), r.missed_ticks,
			yes(r.missed_ticks == 0), r.host.long_gaps, r.pair.long_gaps,
			r.loop.long_gaps, r.frames, r.ok ? "" : ("  FAILED: " + r.error).c_str());
		const std::string at = " at " + std::to_string(fps) + " fps";
		sum.check(r.ok, "every pump run delivered its frames");
		sum.check(std::fabs(off) <= 0.1,
			  "pacing: median interval within 0.1% of the period" + at);
		sum.check(vs_floor <= 2.0, "pacing: p99 deviation <= 2x the two-thread floor" + at);
		sum.check(r.latency_median <= 1.1,
			  "latency with bound 1: submit to host <= 1.1 frame periods (median)" +
				  at);
		sum.check(r.missed_ticks == 0, "0 missed ticks over the long run" + at);
		longs.emplace_back(fps, r);
	}

	// Bound 1 against the default bound. One pair of short runs measured the machine: their
	// p99 ratios swung 0.75-3.7x between identical settings, and so did the host model's
	// arrivals over the two-thread floor in rounds, as the host model shares the CPUs with
	// the application, whose drawing runs at a different moment with each bound. Here the
	// two bounds alternate in rounds (ABBA, so neither always runs first) and each run is
	// judged by when the library hands its frames over (its VIDIOC_QBUF calls, which the
	// host model's scheduling does not move): the figure is the median of the rounds'
	// ratios of p99 deviation, bound 1 / bound 4, with the host's arrivals beside it.
	constexpr int kRounds = 8;
	const double round_seconds = std::max(2.0, short_seconds * 0.6);
	std::printf("\nPacing, bound 1 against bound 4, NV12 pass-through: %d rounds of a %.1f s "
		    "run each (ABBA order), p99 deviation of the library's hand-over (VIDIOC_QBUF) "
		    "and of the host's arrivals, bound 1 / bound 4 in each round\n",
		    kRounds, round_seconds);
	for (uint32_t fps : {30u, 60u}) {
		std::vector<double> queued, arrived;
		bool ok = true;
		for (int i = 0; i < kRounds; i++) {
			Pacing q[2], h[2];
			const bool b1_first = (i % 4 == 0) || (i % 4 == 3);
			for (int k = 0; k < 2; k++) {
				const uint32_t bound = (k == 0) == b1_first ? 1u : 4u;
				PumpResult r = run_pump({fps, bound, false, round_seconds});
				ok = ok && r.ok;
				q[bound == 4] = r.queued;
				h[bound == 4] = r.host;
			}
			if (q[1].p99_dev_ms > 0)
				queued.push_back(q[0].p99_dev_ms / q[1].p99_dev_ms);
			if (h[1].p99_dev_ms > 0)
				arrived.push_back(h[0].p99_dev_ms / h[1].p99_dev_ms);
		}
		std::sort(queued.begin(), queued.end());
		std::sort(arrived.begin(), arrived.end());
		const double median = queued.empty() ? 0 : queued[queued.size() / 2];
		std::printf(
			"  %2u fps: hand-over: median %.2fx (min %.2fx, max %.2fx; <= 1.25 %s); "
			"host's arrivals: median %.2fx (min %.2fx, max %.2fx)\n",
			fps, median, queued.empty() ? 0 : queued.front(),
			queued.empty() ? 0 : queued.back(), yes(!queued.empty() && median <= 1.25),
			arrived.empty() ? 0 : arrived[arrived.size() / 2],
			arrived.empty() ? 0 : arrived.front(),
			arrived.empty() ? 0 : arrived.back());
		const std::string at = " at " + std::to_string(fps) + " fps";
		sum.check(ok, "every pump run delivered its frames");
		sum.check(!queued.empty() && median <= 1.25,
			  "pacing with bound 1 no worse than with the default bound (the library's "
			  "hand-over, median of interleaved rounds)" +
				  at);
	}

	std::printf("\nCost per frame by thread role (steady state)\n");
	for (auto &[fps, r] : longs)
		print_costs("conversion", fps, r, sum);
	for (uint32_t fps : {30u, 60u}) {
		PumpResult r = run_pump({fps, 1, false, short_seconds});
		print_costs("pass-through", fps, r, sum);
	}
}

void cost_sections(double seconds, const std::string &mode, Summary &sum)
{
	std::printf("\nCost per frame by thread role (steady state, bound 1, %.0f s each)\n",
		    seconds);
	for (bool convert : {false, true}) {
		if (!mode.empty() && mode != (convert ? "conversion" : "pass-through"))
			continue;
		for (uint32_t fps : {30u, 60u}) {
			PumpResult r = run_pump({fps, 1, convert, seconds});
			sum.check(r.ok, "every pump run delivered its frames");
			print_costs(convert ? "conversion" : "pass-through", fps, r, sum);
		}
	}
}

} // namespace tavrix_bench
