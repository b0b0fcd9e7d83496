// SPDX-License-Identifier: MIT
// Fault sweep: one whole session (connect, commit, stream, disconnect) on the virtual
// platform, first clean, counting every platform call by operation (and ioctl by request);
// then once per case with the Nth call of one operation failing. Every case must end
// without a crash or a hang (a watchdog aborts with the case's name), log a line that
// names the error when the fault changed anything, and leave descriptors, mappings and
// threads as they were before the session. The session either streams as the clean one did
// or ends cleanly.
//
// Which calls fail: for every operation (ioctl: every request) seen in the clean session,
// the first and the last call, each with the errors that apply to it (EIO, ENOMEM, EINTR,
// EAGAIN; EMFILE for dup and EINVAL for fcntl, to which none of those apply). Under the
// sanitizers: the first call with the first error.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "../e2e/rig.h"
#include "watchdog.h"

using namespace rig;
using tavrix_test::thread_count;

namespace
{

// The session's source.
enum class Mode { AppDmabuf, AppMmap, Capture };

const char *mode_name(Mode m)
{
	switch (m) {
	case Mode::AppDmabuf:
		return "app-dmabuf";
	case Mode::AppMmap:
		return "app-mmap";
	case Mode::Capture:
		return "capture";
	}
	return "?";
}

// The sanitizer builds run a session several times slower: there the waits are longer,
// and the sweep fails the first call of each operation with its first error only.
#if defined(TAVRIX_TEST_ASAN) || defined(TAVRIX_TEST_TSAN)
constexpr bool kShortSweep = true;
constexpr int kSlow = 3;
#else
constexpr bool kShortSweep = false;
constexpr int kSlow = 1;
#endif

constexpr uint32_t kW = 640, kH = 480;
constexpr size_t kFrames = 2;

const char *op_name(vp::Op op)
{
	static const char *const names[] = {"open",   "close", "ioctl", "mmap", "munmap",
					    "select", "dup",   "fcntl", "read", "write"};
	return names[static_cast<int>(op)];
}

// Every call the library makes, counted by operation and ioctl request, forwarded to the
// virtual platform.
struct CallKey {
	vp::Op op;
	unsigned long request;
	bool operator<(const CallKey &o) const
	{
		return op != o.op ? op < o.op : request < o.request;
	}
};

class Counter
{
public:
	static Counter &get()
	{
		static Counter c;
		return c;
	}
	void install()
	{
		inner_ = *tavrix_get_platform();
		tavrix_platform t = inner_;
		t.ctx = this;
		t.open = [](void *c, const char *p, int f, mode_t m) {
			return self(c)
				.count({vp::Op::Open, 0})
				.inner_.open(self(c).inner_.ctx, p, f, m);
		};
		t.close = [](void *c, int fd) {
			return self(c)
				.count({vp::Op::Close, 0})
				.inner_.close(self(c).inner_.ctx, fd);
		};
		t.ioctl = [](void *c, int fd, unsigned long r, void *a) {
			return self(c)
				.count({vp::Op::Ioctl, r})
				.inner_.ioctl(self(c).inner_.ctx, fd, r, a);
		};
		t.mmap = [](void *c, void *a, size_t l, int p, int f, int fd, off_t o) {
			return self(c)
				.count({vp::Op::Mmap, 0})
				.inner_.mmap(self(c).inner_.ctx, a, l, p, f, fd, o);
		};
		t.munmap = [](void *c, void *a, size_t l) {
			return self(c)
				.count({vp::Op::Munmap, 0})
				.inner_.munmap(self(c).inner_.ctx, a, l);
		};
		t.select = [](void *c, int n, fd_set *r, fd_set *w, fd_set *e, timeval *tv) {
			return self(c)
				.count({vp::Op::Select, 0})
				.inner_.select(self(c).inner_.ctx, n, r, w, e, tv);
		};
		t.dup = [](void *c, int fd) {
			return self(c).count({vp::Op::Dup, 0}).inner_.dup(self(c).inner_.ctx, fd);
		};
		t.fcntl = [](void *c, int fd, int cmd, long a) {
			return self(c)
				.count({vp::Op::Fcntl, 0})
				.inner_.fcntl(self(c).inner_.ctx, fd, cmd, a);
		};
		t.read = [](void *c, int fd, void *b, size_t n) {
			return self(c)
				.count({vp::Op::Read, 0})
				.inner_.read(self(c).inner_.ctx, fd, b, n);
		};
		t.write = [](void *c, int fd, const void *b, size_t n) {
			return self(c)
				.count({vp::Op::Write, 0})
				.inner_.write(self(c).inner_.ctx, fd, b, n);
		};
		t.path = [](void *c, const char *p, char *out, size_t n) {
			return self(c).inner_.path(self(c).inner_.ctx, p, out, n);
		};
		table_ = t;
		tavrix_set_platform(&table_);
	}
	void reset()
	{
		std::lock_guard<std::mutex> g(mutex_);
		counts_.clear();
	}
	std::map<CallKey, uint64_t> counts()
	{
		std::lock_guard<std::mutex> g(mutex_);
		return counts_;
	}
	uint64_t count_of(CallKey k)
	{
		std::lock_guard<std::mutex> g(mutex_);
		auto it = counts_.find(k);
		return it == counts_.end() ? 0 : it->second;
	}

private:
	static Counter &self(void *c) { return *static_cast<Counter *>(c); }
	Counter &count(CallKey k)
	{
		std::lock_guard<std::mutex> g(mutex_);
		counts_[k]++;
		return *this;
	}
	std::mutex mutex_;
	std::map<CallKey, uint64_t> counts_;
	tavrix_platform inner_{};
	tavrix_platform table_{};
};

struct Outcome {
	bool started = false;  // tavrix_create succeeded
	size_t frames = 0;     // frames the host received
	int32_t end_state = 0; // the worker's state once it ended
	size_t fd_delta = 0, map_delta = 0, thread_delta = 0;
	bool levelled = false;
	std::set<std::string> errors; // the error lines the library logged
	std::string log;	      // the library's log, for a failing case
};

Options options(Mode m)
{
	Options o;
	o.formats = {{vp::Fmt::YUYV, {{kW, kH}}, {166666}}}; // 60 fps: short sessions
	if (m == Mode::AppDmabuf)
		o.args = TAVRIX_ARG_SOURCE_YUYV;
	else if (m == Mode::AppMmap)
		o.args = TAVRIX_ARG_MMAP | TAVRIX_ARG_SOURCE_YUYV;
	else {
		o.args = TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_SOURCE_YUYV;
		o.camera = vp::CameraDevice::create();
	}
	return o;
}

// One session; `arm` is called once the rig is laid out and the counts taken.
// `spare_mappings`: mappings that may stay (one whose munmap failed stays on Linux too).
Outcome session(Mode m, const std::function<void(Rig &)> &arm, size_t spare_mappings = 0)
{
	Outcome o;
	Options opts = options(m);
	Rig r(opts);
	r.host().set_timeout(200ms * kSlow);
	const size_t fds = r.platform().open_files(), maps = r.platform().mappings();
	const size_t threads = thread_count();
	Counter::get().install();
	Counter::get().reset();
	arm(r);
	if (tavrix_create(r.src()) == 0) {
		o.started = true;
		r.running_ = true;
		if (r.host().connect(USB_SPEED_HIGH, 300ms * kSlow) && r.commit(1, 1)) {
			r.select_streaming_async();
			if (opts.camera)
				opts.camera->start_capturing(60);
			else
				r.start_feeding(kW * kH * 2);
			r.host().start_reading();
			// A stream that does not start gives up soon; one that runs gets time.
			if (r.host().wait_frames(1, 300ms * kSlow))
				r.host().wait_frames(kFrames, 3000ms);
			r.host().stop_reading();
			o.frames = r.host().frame_count();
			r.stop_feeding();
			if (opts.camera)
				opts.camera->stop_capturing();
		}
		r.host().disconnect();
		r.join_streaming();
		// The worker ends on the disconnect, or has ended on the fault.
		if (!wait_until([&] { return r.state() >= TAVRIX_STATE_DISCONNECTED; },
				1000ms * kSlow))
			tavrix_wait_complete(r.src(), 1);
		tavrix_wait_complete(r.src(), 0);
		r.running_ = false;
		o.end_state = r.state();
	} else {
		// A failed start leaves the worker to be joined.
		tavrix_wait_complete(r.src(), 0);
		o.end_state = r.state();
	}
	r.platform().clear_faults();
	// Teardown is done when tavrix_wait_complete returns; threads of the C library may
	// take a moment to leave.
	o.levelled = wait_until(
		[&] {
			return r.platform().open_files() == fds &&
			       r.platform().mappings() <= maps + spare_mappings &&
			       thread_count() == threads;
		},
		500ms * kSlow);
	o.fd_delta = r.platform().open_files() - fds;
	o.map_delta = r.platform().mappings() - maps;
	o.thread_delta = thread_count() - threads;
	for (const tavrix_test::LogLine &l : r.log().lines())
		if (l.priority >= ANDROID_LOG_ERROR)
			o.errors.insert(l.text);
	o.log = r.log().dump();
	return o;
}

// The errors a call may fail with.
std::vector<int> errors_for(const CallKey &k)
{
	switch (k.op) {
	case vp::Op::Open:
		return {EIO, ENOMEM};
	case vp::Op::Close:
		return {EIO, EINTR};
	case vp::Op::Ioctl:
		if (k.request == VIDIOC_DQBUF || k.request == VIDIOC_DQEVENT)
			return {EIO, EINTR, EAGAIN};
		if (k.request == VIDIOC_REQBUFS || k.request == VIDIOC_EXPBUF)
			return {EIO, EINTR, ENOMEM};
		return {EIO, EINTR};
	case vp::Op::Mmap:
		return {ENOMEM, EAGAIN};
	case vp::Op::Munmap:
		return {ENOMEM};
	case vp::Op::Select:
		return {EINTR, ENOMEM};
	case vp::Op::Dup: // none of the four: it fails on a full descriptor table
		return {EMFILE};
	case vp::Op::Fcntl: // none of the four for the flags it reads and sets
		return {EINVAL};
	case vp::Op::Read:
	case vp::Op::Write:
		return {EIO, EINTR, EAGAIN};
	case vp::Op::Count:
		break;
	}
	return {};
}

std::string describe(Mode m, const CallKey &k, uint64_t nth, int err)
{
	std::ostringstream s;
	s << mode_name(m) << ": " << op_name(k.op);
	if (k.op == vp::Op::Ioctl)
		s << " 0x" << std::hex << k.request << std::dec;
	s << " call " << nth << " fails with " << strerrorname_np(err);
	return s.str();
}

// Shards of the sweep, so that ctest runs them side by side.
enum class Group { FilesAndMemory, Loop, IoctlEven, IoctlOdd };

const char *group_name(Group g)
{
	switch (g) {
	case Group::FilesAndMemory:
		return "files_memory";
	case Group::Loop:
		return "loop_io";
	case Group::IoctlEven:
		return "ioctl_a";
	case Group::IoctlOdd:
		return "ioctl_b";
	}
	return "?";
}

bool in_group(Group g, const CallKey &k, size_t ioctl_rank)
{
	switch (k.op) {
	case vp::Op::Open:
	case vp::Op::Close:
	case vp::Op::Mmap:
	case vp::Op::Munmap:
	case vp::Op::Dup:
		return g == Group::FilesAndMemory;
	case vp::Op::Ioctl:
		return g == (ioctl_rank % 2 ? Group::IoctlOdd : Group::IoctlEven);
	default:
		return g == Group::Loop;
	}
}

class FaultSweep : public ::testing::TestWithParam<std::tuple<Mode, Group>>
{
};

TEST_P(FaultSweep, EveryFailedCallEndsCleanly)
{
	const Mode mode = std::get<0>(GetParam());
	const Group group = std::get<1>(GetParam());

	// The clean session: what a case is compared with, and how many calls there are.
	Outcome clean;
	std::map<CallKey, uint64_t> calls;
	tavrix_test::Watchdog dog(30s);
	dog.beat(std::string(mode_name(mode)) + ": clean session");
	clean = session(mode, [](Rig &) {});
	calls = Counter::get().counts();
	ASSERT_TRUE(clean.started);
	ASSERT_GE(clean.frames, kFrames);
	ASSERT_TRUE(clean.levelled);

	size_t cases = 0, ioctl_rank = 0;
	for (const auto &entry : calls) {
		// (clang 14 lambdas cannot capture structured bindings)
		const CallKey key = entry.first;
		const uint64_t count = entry.second;
		if (!in_group(group, key, key.op == vp::Op::Ioctl ? ioctl_rank++ : 0))
			continue;
		std::set<uint64_t> nths = {1};
		if (!kShortSweep)
			nths.insert(count);
		std::vector<int> errs = errors_for(key);
		if (kShortSweep)
			errs.resize(1);
		for (uint64_t nth : nths) {
			if (nth < 1 || nth > count)
				continue;
			for (int err : errs) {
				const std::string what = describe(mode, key, nth, err);
				SCOPED_TRACE(what);
				cases++;
				bool hit = false;
				Outcome o;
				const auto t0 = std::chrono::steady_clock::now();
				{
					dog.beat(what);
					o = session(
						mode,
						[&](Rig &r) {
							r.platform().fail(key.op, err,
									  static_cast<int>(nth),
									  key.request);
						},
						key.op == vp::Op::Munmap ? 1 : 0);
					hit = Counter::get().count_of(key) >= nth;
				}
				const long ms = static_cast<long>(
					std::chrono::duration_cast<std::chrono::milliseconds>(
						std::chrono::steady_clock::now() - t0)
						.count());
				std::printf("%s: %ld ms, %zu frames\n", what.c_str(), ms, o.frames);
				std::vector<std::string> wrong;
				if (!o.levelled)
					wrong.push_back(
						"descriptors +" + std::to_string(o.fd_delta) +
						", mappings +" + std::to_string(o.map_delta) +
						", threads +" + std::to_string(o.thread_delta));
				const bool changed = !o.started || o.frames < kFrames;
				bool reported = false;
				for (const std::string &e : o.errors)
					reported |= !clean.errors.count(e);
				if (hit && changed && !reported)
					wrong.push_back(
						"the session changed and no error line says why");
				// An interrupted ioctl, select, read or write is made again: it
				// changes nothing. (close is never repeated: Linux has released the
				// descriptor.)
				if (hit && err == EINTR && key.op != vp::Op::Close && changed)
					wrong.push_back("an interrupted call changed the session");
				if (wrong.empty())
					continue;
				std::string all;
				for (const std::string &w : wrong)
					all += "\n  " + w;
				ADD_FAILURE() << what << ":" << all << "\n--- library log:\n"
					      << o.log;
			}
		}
	}
	RecordProperty("cases", static_cast<int>(cases));
	std::printf("%s: %zu cases\n", mode_name(mode), cases);
}

std::string shard_name(const ::testing::TestParamInfo<std::tuple<Mode, Group>> &p)
{
	std::string n = mode_name(std::get<0>(p.param));
	for (char &c : n)
		if (c == '-')
			c = '_';
	return n + "_" + group_name(std::get<1>(p.param));
}

INSTANTIATE_TEST_SUITE_P(Sessions, FaultSweep,
			 ::testing::Combine(::testing::Values(Mode::AppDmabuf, Mode::Capture),
					    ::testing::Values(Group::FilesAndMemory, Group::Loop,
							      Group::IoctlEven, Group::IoctlOdd)),
			 shard_name);

INSTANTIATE_TEST_SUITE_P(MmapSessions, FaultSweep,
			 ::testing::Combine(::testing::Values(Mode::AppMmap),
					    ::testing::Values(Group::FilesAndMemory, Group::Loop,
							      Group::IoctlEven, Group::IoctlOdd)),
			 shard_name);

} // namespace
