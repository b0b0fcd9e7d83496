// SPDX-License-Identifier: MIT
// What a frame costs the library on the kernel's own function: system calls, wake-ups and
// context switches of the library's threads (the worker, the pacing timers; not the
// application's feeder, not this test's host side) per frame of a 640x480 YUYV stream at
// 30 fps, for pass-through, conversion from NV12 and a vivid camera. Printed as
// TAVRIX-LANE-BENCHMARK lines beside the floor the design allows.
//
// Two windows follow a short warm-up. First 150 frames untraced: wake-ups are the threads'
// voluntary context switches (/proc/self/task/<tid>/status), and every time a thread was
// put on a CPU (the timeslices of /proc/self/task/<tid>/schedstat). Then 300 frames with
// strace -c attached to the library's threads (the lane copies it into the VM): the
// system calls by name. A traced thread stops at every call, so its switches are not
// counted then.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/videodev2.h>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "gadget_case.h"
#include "lane.h"

namespace gadget_lane
{
namespace
{

constexpr uint32_t kW = 640, kH = 480;
constexpr uint32_t kWarmup = 15, kSwitches = 150, kCalls = 300;

struct ThreadCounts {
	uint64_t voluntary = 0, involuntary = 0, timeslices = 0;
};

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

uint64_t status_field(const std::string &status, const char *name)
{
	const size_t at = status.find(name);
	return at == std::string::npos ? 0
				       : strtoull(status.c_str() + at + strlen(name), nullptr, 10);
}

// The library's threads: every thread of this process but the test's own (the main thread,
// which is the host's side here) and the application's feeder ("lane-feeder").
std::vector<int> library_threads()
{
	std::vector<int> tids;
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return tids;
	while (dirent *e = readdir(d)) {
		const int tid = atoi(e->d_name);
		if (tid <= 0 || tid == getpid())
			continue;
		std::string comm = read_file("/proc/self/task/" + std::to_string(tid) + "/comm");
		if (comm.rfind("lane-feeder", 0) == 0)
			continue;
		tids.push_back(tid);
	}
	closedir(d);
	return tids;
}

std::map<int, ThreadCounts> sample(const std::vector<int> &tids)
{
	std::map<int, ThreadCounts> out;
	for (int tid : tids) {
		const std::string base = "/proc/self/task/" + std::to_string(tid);
		const std::string status = read_file(base + "/status");
		ThreadCounts c;
		c.voluntary = status_field(status, "voluntary_ctxt_switches:");
		c.involuntary = status_field(status, "nonvoluntary_ctxt_switches:");
		unsigned long long run = 0, wait = 0, slices = 0;
		if (sscanf(read_file(base + "/schedstat").c_str(), "%llu %llu %llu", &run, &wait,
			   &slices) == 3)
			c.timeslices = slices;
		out[tid] = c;
	}
	return out;
}

// strace attached to `tids` until stop(): the system calls they make meanwhile.
class Tracer
{
public:
	explicit Tracer(const std::vector<int> &tids)
	{
		std::vector<std::string> args = {"strace", "-c", "-q", "-o", kOut};
		for (int tid : tids) {
			args.push_back("-p");
			args.push_back(std::to_string(tid));
		}
		pid_ = fork();
		if (pid_ == 0) {
			std::vector<char *> argv;
			for (auto &a : args)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			execvp("strace", argv.data());
			_exit(127);
		}
		// Attached once every thread names strace as its tracer (bounded).
		for (int i = 0; i < 400 && pid_ > 0 && !attached(tids); i++) {
			int status;
			if (waitpid(pid_, &status, WNOHANG) == pid_) {
				pid_ = -1;
				break;
			}
			usleep(5000);
		}
	}
	bool ok() const { return pid_ > 0; }
	// Detaches; the per-call table (calls by name) and the total.
	std::map<std::string, uint64_t> stop(uint64_t *total)
	{
		std::map<std::string, uint64_t> calls;
		*total = 0;
		if (pid_ <= 0)
			return calls;
		kill(pid_, SIGINT);
		int status;
		waitpid(pid_, &status, 0);
		std::istringstream in(read_file(kOut));
		std::string line;
		while (std::getline(in, line)) {
			// "% time seconds usecs/call calls [errors] syscall"
			std::istringstream f(line);
			std::vector<std::string> w;
			for (std::string s; f >> s;)
				w.push_back(s);
			if (w.size() < 5 || !isdigit(static_cast<unsigned char>(w[3][0])))
				continue;
			if (w.back() == "total") {
				*total = strtoull(w[3].c_str(), nullptr, 10);
				continue;
			}
			calls[w.back()] = strtoull(w[3].c_str(), nullptr, 10);
		}
		return calls;
	}

private:
	static bool attached(const std::vector<int> &tids)
	{
		for (int tid : tids) {
			const std::string s =
				read_file("/proc/self/task/" + std::to_string(tid) + "/status");
			if (status_field(s, "TracerPid:") == 0)
				return false;
		}
		return true;
	}
	static constexpr const char *kOut = "/tmp/frame-cost.strace";
	pid_t pid_ = -1;
};

struct Cost {
	double syscalls = -1; // per frame; -1 without strace
	std::map<std::string, double> by_call;
	double voluntary = 0, involuntary = 0, timeslices = 0;
	int threads = 0;
};

// Streams the warm-up and both windows; the library's threads are those of the warm-up's
// end.
Cost measure(const std::string &node, const FrameCheck &check)
{
	Cost cost;
	std::vector<int> tids;
	std::map<int, ThreadCounts> before, after;
	std::unique_ptr<Tracer> tracer;
	uint32_t n = 0;
	const Capture c = capture(node, V4L2_PIX_FMT_YUYV, kW, kH, 30, kWarmup + kSwitches + kCalls,
				  [&](const uint8_t *p, uint32_t bytes, uint32_t *k) {
					  if (++n == kWarmup) {
						  tids = library_threads();
						  before = sample(tids);
					  } else if (n == kWarmup + kSwitches) {
						  after = sample(tids);
						  tracer = std::make_unique<Tracer>(tids);
					  }
					  return check(p, bytes, k);
				  });
	uint64_t total = 0;
	std::map<std::string, uint64_t> calls;
	if (tracer)
		calls = tracer->stop(&total);
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, kWarmup + kSwitches + kCalls);
	cost.threads = int(tids.size());
	for (int tid : tids) {
		auto b = before.find(tid), a = after.find(tid);
		if (b == before.end() || a == after.end())
			continue;
		cost.voluntary += double(a->second.voluntary - b->second.voluntary) / kSwitches;
		cost.involuntary +=
			double(a->second.involuntary - b->second.involuntary) / kSwitches;
		cost.timeslices += double(a->second.timeslices - b->second.timeslices) / kSwitches;
	}
	if (tracer && tracer->ok() && total) {
		cost.syscalls = double(total) / kCalls;
		for (auto &[name, count] : calls)
			cost.by_call[name] = double(count) / kCalls;
	}
	return cost;
}

void report(const char *mode, const Cost &c, const char *floor)
{
	std::string calls;
	for (auto &[name, per] : c.by_call) {
		char b[64];
		snprintf(b, sizeof b, "%s%s %.2f", calls.empty() ? "" : ", ", name.c_str(), per);
		calls += b;
	}
	fprintf(stderr,
		"TAVRIX-LANE-BENCHMARK frame cost %s: per frame, %d library threads: %.2f system "
		"calls over %u frames (%s); over %u frames %.2f wake-ups (voluntary context "
		"switches), %.2f involuntary context switches, %.2f times on a CPU; the floor: "
		"%s\n",
		mode, c.threads, c.syscalls, kCalls,
		c.syscalls < 0 ? "strace missing" : calls.c_str(), kSwitches, c.voluntary,
		c.involuntary, c.timeslices, floor);
}

// Each mode's design has two wake-ups a frame; a third would be a call or a thread too many
// (with room for a VM that runs late and wakes a thread for nothing now and then).
constexpr double kMaxWakes = 3.0;

bool any_yuyv(const uint8_t *, uint32_t n, uint32_t *)
{
	return n == kW * kH * 2;
}

// One mode: its session, its figures, and a check that the library's threads sleep about
// once per frame per wake-up the design has, not more.
void run_mode(GadgetCase &, std::unique_ptr<Session> &session, const std::string &node,
	      const char *mode, const char *floor, double max_wakes)
{
	ASSERT_FALSE(node.empty());
	const Cost c = measure(node, any_yuyv);
	report(mode, c, floor);
	EXPECT_GT(c.voluntary, 0.5) << "the library's threads slept less than once a frame";
	EXPECT_LE(c.voluntary, max_wakes);
	ASSERT_TRUE(session->stop());
}

// The application's YUYV frames as they are: the node imports the source's dma-bufs.
TEST_F(GadgetCase, FrameCostPassThrough)
{
	run_mode(*this, session, serve(TAVRIX_ARG_SOURCE_YUYV), "pass-through",
		 "6 system calls (QBUF and DQBUF on the gadget node, the worker's select, the "
		 "timer's futex wait and its clock read, the futex wake of an application waiting "
		 "for a buffer); 2 wake-ups (the tick, the worker's select)",
		 kMaxWakes);
}

// NV12 from the application, converted on the CPU.
TEST_F(GadgetCase, FrameCostConversion)
{
	run_mode(*this, session, serve(0), "conversion",
		 "8 system calls: pass-through's 6 and the 2 clock reads that time the "
		 "conversion for the choice of stores; 2 wake-ups",
		 kMaxWakes);
}

// vivid's capture buffers passed on as dma-bufs.
TEST_F(GadgetCase, FrameCostCamera)
{
	const std::string camera = lane::video_node(lane::kVividCapture);
	ASSERT_FALSE(camera.empty());
	run_mode(*this, session, serve(TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_SOURCE_YUYV, camera),
		 "camera",
		 "6 system calls (DQBUF and QBUF on the camera, QBUF and DQBUF on the gadget "
		 "node, 2 selects); 2 wake-ups (the camera readable, the gadget node writable)",
		 kMaxWakes);
}

} // namespace
} // namespace gadget_lane
