// SPDX-License-Identifier: MIT
#include "vplatform/platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vp
{

// Routes system calls either to virtual files or to the kernel, through a table of hooks that
// install() hands to the library. A hook first asks take_fault() whether to fail, then looks the
// descriptor up in `files_`: a hit goes to the File, a miss to the real call. Virtual files sit on
// real descriptor numbers, so both kinds can share one select(). `mutex_` guards the tables and
// counters but is not held while a File's or Device's own methods run. A model whose readiness
// changes calls notify() to make a waiting select look again.
File::~File() = default;

// The base methods are the answers of a file that does not support the call. Here the error is the
// negative return value; mmap, read and write report it through `err` instead.
int File::ioctl(unsigned long, void *)
{
	return -ENOTTY;
}

void *File::mmap(void *, size_t, int, int, off_t, int *err)
{
	*err = ENODEV;
	return MAP_FAILED;
}

// No bits set means never ready, so select waits on such a file until its timeout.
unsigned File::poll()
{
	return 0;
}

ssize_t File::read(void *, size_t, int *err)
{
	*err = EINVAL;
	return -1;
}

ssize_t File::write(const void *, size_t, int *err)
{
	*err = EINVAL;
	return -1;
}

void File::release() {}

Device::~Device() = default;

// Accepts a sync only if it names reading, writing or both; a bare start or end is EINVAL. The
// memory is an ordinary memfd, so there is nothing to flush and the call is just counted.
int DmaBuf::ioctl(unsigned long request, void *arg)
{
	if (request != DMA_BUF_IOCTL_SYNC)
		return -ENOTTY;
	auto *sync = static_cast<dma_buf_sync *>(arg);
	if (sync->flags & ~DMA_BUF_SYNC_VALID_FLAGS_MASK)
		return -EINVAL;
	if (!(sync->flags & DMA_BUF_SYNC_RW))
		return -EINVAL;
	syncs_++;
	return 0;
}

// Maps through the dma-buf's own descriptor. Platform::sys_mmap does not come this way for a
// dma-buf; it maps the descriptor its caller used.
void *DmaBuf::mmap(void *addr, size_t length, int prot, int flags, off_t offset, int *err)
{
	if (offset < 0 || static_cast<size_t>(offset) + length > size_) {
		*err = EINVAL;
		return MAP_FAILED;
	}
	void *p = ::mmap(addr, length, prot, flags, memfd_, offset);
	if (p == MAP_FAILED)
		*err = errno;
	return p;
}

namespace
{

Platform *self(void *ctx)
{
	return static_cast<Platform *>(ctx);
}

} // namespace

// The object is never deleted, so calls made while the program exits still find it.
Platform &Platform::instance()
{
	static Platform *platform = new Platform();
	return *platform;
}

Platform::Platform()
{
	// Non-blocking, so neither notify() nor the read in sys_select can hang on it.
	wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	// The lambdas capture nothing, as they must to become plain function pointers; the object
	// reaches them through `ctx`.
	table_.ctx = this;
	table_.open = [](void *c, const char *p, int f, mode_t m) {
		return self(c)->sys_open(p, f, m);
	};
	table_.close = [](void *c, int fd) { return self(c)->sys_close(fd); };
	table_.ioctl = [](void *c, int fd, unsigned long r, void *a) {
		return self(c)->sys_ioctl(fd, r, a);
	};
	table_.mmap = [](void *c, void *a, size_t l, int p, int f, int fd, off_t o) {
		return self(c)->sys_mmap(a, l, p, f, fd, o);
	};
	table_.munmap = [](void *c, void *a, size_t l) { return self(c)->sys_munmap(a, l); };
	table_.select = [](void *c, int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t) {
		return self(c)->sys_select(n, r, w, e, t);
	};
	table_.dup = [](void *c, int fd) { return self(c)->sys_dup(fd); };
	table_.fcntl = [](void *c, int fd, int cmd, long arg) {
		return self(c)->sys_fcntl(fd, cmd, arg);
	};
	table_.read = [](void *c, int fd, void *b, size_t n) {
		return self(c)->sys_read(fd, b, n);
	};
	table_.write = [](void *c, int fd, const void *b, size_t n) {
		return self(c)->sys_write(fd, b, n);
	};
	// Returns `p` itself when no mapping applies or when the result and its terminating NUL do not
	// fit in `size`; otherwise the result is in `out`. A mapped path of 10 characters needs a size
	// of 11.
	table_.path = [](void *c, const char *p, char *out, size_t size) -> const char * {
		std::string mapped = self(c)->mapped_path(p);
		if (mapped == p || mapped.size() + 1 > size)
			return p;
		std::memcpy(out, mapped.c_str(), mapped.size() + 1);
		return out;
	};
}

void Platform::install()
{
	tavrix_set_platform(&table_);
}

void Platform::uninstall()
{
	tavrix_set_platform(nullptr);
}

// Open files, tracked mappings and call counters are kept; only devices, path mappings and queued
// faults go.
void Platform::reset()
{
	// Devices are destroyed outside the lock: their models take locks of their own, which
	// they also hold while calling into the platform.
	std::map<std::string, std::shared_ptr<Device>> devices;
	std::lock_guard<std::mutex> lock(mutex_);
	devices.swap(devices_);
	maps_.clear();
	faults_.clear();
}

void Platform::add_device(const std::string &path, std::shared_ptr<Device> device)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// The device it replaces goes with `device`, after the lock.
	devices_[path].swap(device);
}

void Platform::remove_device(const std::string &path)
{
	// Declared before the lock, so it is destroyed after the lock is released, for the reason
	// given in reset(). Files already opened from the device stay in `files_`.
	std::shared_ptr<Device> device;
	std::lock_guard<std::mutex> lock(mutex_);
	auto it = devices_.find(path);
	if (it == devices_.end())
		return;
	device = std::move(it->second);
	devices_.erase(it);
}

// Matches the exact path as registered; path mappings are not applied.
std::shared_ptr<Device> Platform::device(const std::string &path) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	auto it = devices_.find(path);
	return it == devices_.end() ? nullptr : it->second;
}

// A prefix has one target at a time: mapping it again replaces the old target.
void Platform::map_path(const std::string &prefix, const std::string &target)
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto &m : maps_) {
		if (m.first == prefix) {
			m.second = target;
			return;
		}
	}
	maps_.emplace_back(prefix, target);
}

// Needs both halves to match, so a prefix that has since been mapped to another target is left
// alone.
void Platform::unmap_path(const std::string &prefix, const std::string &target)
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto it = maps_.begin(); it != maps_.end(); ++it) {
		if (it->first == prefix && it->second == target) {
			maps_.erase(it);
			return;
		}
	}
}

// The longest matching prefix wins, and the rest of the path is appended to its target. The lock
// must last until the result is built, because `best` points into `maps_`.
std::string Platform::mapped_path(const std::string &path) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	const std::pair<std::string, std::string> *best = nullptr;
	for (const auto &m : maps_) {
		const std::string &prefix = m.first;
		if (path.compare(0, prefix.size(), prefix) != 0)
			continue;
		// A prefix must end at a path component: "/dev/video" matches "/dev/video/x" but not
		// "/dev/video0". One that ends in a slash has its boundary already.
		if (path.size() > prefix.size() && path[prefix.size()] != '/' &&
		    prefix.back() != '/')
			continue;
		if (!best || prefix.size() > best->first.size())
			best = &m;
	}
	if (!best)
		return path;
	return best->second + path.substr(best->first.size());
}

// Registers `file` under `real_fd`, or, if that is negative, under a new eventfd that serves only
// to reserve a number. The kernel then cannot give that number to anything else while it is open.
// Returns the descriptor or a negative errno.
int Platform::add_file(std::shared_ptr<File> file, int real_fd)
{
	if (real_fd < 0) {
		real_fd = eventfd(0, EFD_CLOEXEC);
		if (real_fd < 0)
			return -errno;
	}
	std::lock_guard<std::mutex> lock(mutex_);
	files_[real_fd] = std::move(file);
	return real_fd;
}

// Hands out a shared reference, so the file survives the caller's use of it even if another thread
// closes the descriptor meanwhile.
std::shared_ptr<File> Platform::file(int fd) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	auto it = files_.find(fd);
	return it == files_.end() ? nullptr : it->second;
}

int Platform::create_dmabuf(size_t size, int flags)
{
	int memfd = memfd_create("vplatform-dmabuf", MFD_CLOEXEC);
	if (memfd < 0)
		return -errno;
	if (ftruncate(memfd, static_cast<off_t>(size)) < 0) {
		// Saved first, since close() may change errno.
		int err = errno;
		::close(memfd);
		return -err;
	}
	int access = flags & O_ACCMODE;
	// A memfd is created read-write and close-on-exec, so it can serve directly only when exactly
	// that was asked for. Other flags need the reopened descriptor.
	if (access != O_RDWR || !(flags & O_CLOEXEC)) {
		int fd = share_dmabuf(memfd, size, flags);
		::close(memfd);
		return fd;
	}
	auto buf = std::make_shared<DmaBuf>(memfd, size);
	buf->set_status_flags(access);
	return add_file(buf, memfd);
}

// The caller keeps `memfd` and may close it afterwards; the new descriptor holds the same memory
// by itself. Returns a negative errno on failure.
int Platform::share_dmabuf(int memfd, size_t size, int flags)
{
	// Reopen through /proc so the descriptor carries exactly the asked access mode and
	// close-on-exec flag, as a kernel dma-buf would, over the same memory.
	int access = flags & O_ACCMODE;
	char proc[64];
	std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", memfd);
	int fd = ::open(proc, access | (flags & O_CLOEXEC));
	if (fd < 0)
		return -errno;
	auto buf = std::make_shared<DmaBuf>(fd, size);
	buf->set_status_flags(access);
	return add_file(buf, fd);
}

// The inode number stands for the memory: a descriptor from share_dmabuf() gives the same id as
// the memfd it was opened from. 0 means the descriptor could not be examined.
uint64_t Platform::memory_id(int fd)
{
	struct stat st;
	if (fstat(fd, &st) < 0)
		return 0;
	return static_cast<uint64_t>(st.st_ino);
}

// Comparable with memory_id(). The result is 0 for an address that is not mapped and also for
// anonymous memory, whose inode is listed as 0.
uint64_t Platform::memory_id_of_address(const void *addr)
{
	// The mapping's inode, from /proc/self/maps.
	FILE *maps = std::fopen("/proc/self/maps", "r");
	if (!maps)
		return 0;
	char line[512];
	uint64_t id = 0;
	uintptr_t a = reinterpret_cast<uintptr_t>(addr);
	while (std::fgets(line, sizeof(line), maps)) {
		unsigned long start, end, offset, inode;
		char perms[8], dev[16];
		// The six fields come before the file name, so a line too long for the buffer still parses
		// from its first piece. The widths keep `perms` and `dev` within their arrays.
		if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu", &start, &end, perms, &offset, dev,
				&inode) != 6)
			continue;
		if (a >= start && a < end) {
			id = inode;
			break;
		}
	}
	std::fclose(maps);
	return id;
}

// Wake-ups add up in the eventfd until a select reads them, so one sent while nobody waits is
// kept. The result can be ignored: a full counter is already readable.
void Platform::notify()
{
	uint64_t one = 1;
	ssize_t r = ::write(wake_fd_, &one, sizeof(one));
	(void)r;
}

// Queues one failure for the `nth` matching call: with 3, two calls pass and the third fails with
// `err`. A zero `request` matches any ioctl, an empty `path` any open.
void Platform::fail(Op op, int err, int nth, unsigned long request, const std::string &path)
{
	std::lock_guard<std::mutex> lock(mutex_);
	faults_.push_back(Fault{op, err, nth, request, path});
}

void Platform::clear_faults()
{
	std::lock_guard<std::mutex> lock(mutex_);
	faults_.clear();
}

// Counts the call, then returns the errno to fail with, or 0 to go ahead. A call counts down the
// matching faults in queue order and stops at the first that fires. Two faults on one operation
// with counts 1 and 2 therefore fail calls 1 and 3, as the second is not reached by call 1.
int Platform::take_fault(Op op, unsigned long request, const char *path)
{
	std::lock_guard<std::mutex> lock(mutex_);
	calls_[static_cast<int>(op)]++;
	for (auto it = faults_.begin(); it != faults_.end(); ++it) {
		if (it->op != op)
			continue;
		if (op == Op::Ioctl && it->request && it->request != request)
			continue;
		if (op == Op::Open && !it->path.empty() && (!path || it->path != path))
			continue;
		if (--it->remaining > 0)
			continue;
		int err = it->err;
		faults_.erase(it);
		return err;
	}
	return 0;
}

// Counts descriptors, not File objects: a duplicated file counts twice.
size_t Platform::open_files() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return files_.size();
}

// Counts tracked address ranges, so a mapping cut in the middle counts as two.
size_t Platform::mappings() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return mappings_.size();
}

uint64_t Platform::calls(Op op) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return calls_[static_cast<int>(op)];
}

uint64_t Platform::select_timeouts() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return select_timeouts_;
}

// Faults and devices are matched against the path as the caller gave it; mapping applies only when
// no device has that path and the real open is used.
int Platform::sys_open(const char *path, int flags, mode_t mode)
{
	if (int err = take_fault(Op::Open, 0, path)) {
		errno = err;
		return -1;
	}
	std::shared_ptr<Device> dev = device(path);
	if (!dev) {
		std::string mapped = mapped_path(path);
		return ::open(mapped.c_str(), flags, mode);
	}
	int err = 0;
	std::shared_ptr<File> f = dev->open(flags, &err);
	if (!f) {
		errno = err ? err : ENODEV;
		return -1;
	}
	f->set_status_flags(flags & (O_ACCMODE | O_NONBLOCK));
	int fd = add_file(std::move(f));
	if (fd < 0) {
		errno = -fd;
		return -1;
	}
	return fd;
}

int Platform::sys_close(int fd)
{
	// Linux releases the descriptor even when close() reports an error (EINTR, EIO): a
	// failing close is the same close with a failure reported.
	const int fault = take_fault(Op::Close);
	std::shared_ptr<File> f;
	bool last = false;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// The entry must go before the real close: once the number is free, another thread may get
		// it and register a new file there, which a later erase would remove.
		auto it = files_.find(fd);
		if (it != files_.end()) {
			f = it->second;
			files_.erase(it);
			last = std::none_of(files_.begin(), files_.end(),
					    [&](const auto &e) { return e.second == f; });
		}
	}
	int r = ::close(fd);
	// Runs once, after the last duplicate is closed, and outside `mutex_`, since a release() may
	// take locks of its own.
	if (f && last)
		f->release();
	if (f)
		notify();
	if (fault && r == 0) {
		errno = fault;
		return -1;
	}
	return r;
}

// A File's negative errno becomes -1 with errno set, as the real call reports it: -EINVAL turns
// into -1 and EINVAL.
int Platform::sys_ioctl(int fd, unsigned long request, void *arg)
{
	if (int err = take_fault(Op::Ioctl, request)) {
		errno = err;
		return -1;
	}
	std::shared_ptr<File> f = file(fd);
	if (!f)
		return ::ioctl(fd, request, arg);
	int r = f->ioctl(request, arg);
	if (r < 0) {
		errno = -r;
		return -1;
	}
	return r;
}

void *Platform::sys_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
	if (int err = take_fault(Op::Mmap)) {
		errno = err;
		return MAP_FAILED;
	}
	std::shared_ptr<File> f = file(fd);
	void *p;
	// Null for a real descriptor as well as for other virtual files, so the branches below tell
	// the three cases apart.
	std::shared_ptr<DmaBuf> dmabuf = std::dynamic_pointer_cast<DmaBuf>(f);
	if (dmabuf) {
		// Through the descriptor used, not the dma-buf's first one: a duplicate must keep
		// working after the exporter closed its own descriptor.
		if (offset < 0 || static_cast<size_t>(offset) + length > dmabuf->size()) {
			errno = EINVAL;
			return MAP_FAILED;
		}
		p = ::mmap(addr, length, prot, flags, fd, offset);
	} else if (f) {
		int err = 0;
		p = f->mmap(addr, length, prot, flags, offset, &err);
		if (p == MAP_FAILED)
			errno = err;
	} else {
		p = ::mmap(addr, length, prot, flags, fd, offset);
	}
	if (p != MAP_FAILED) {
		// As in Linux, a new mapping replaces whatever the range held (MAP_FIXED over
		// an existing mapping, or a part of one, leaves the rest of it in place).
		const uintptr_t start = reinterpret_cast<uintptr_t>(p);
		// The kernel maps whole pages, so the tracked range ends on a page boundary: a length of
		// 5000 with 4096-byte pages covers 8192 bytes.
		const uintptr_t end = start + page_round(length);
		std::lock_guard<std::mutex> lock(mutex_);
		forget_range_locked(start, end);
		mappings_[start] = end;
	}
	return p;
}

int Platform::sys_munmap(void *addr, size_t length)
{
	if (int err = take_fault(Op::Munmap)) {
		errno = err;
		return -1;
	}
	int r = ::munmap(addr, length);
	if (r == 0) {
		// Linux unmaps every page of the range, whichever mappings they belong to (a
		// mapping cut in the middle goes on as two).
		const uintptr_t start = reinterpret_cast<uintptr_t>(addr);
		std::lock_guard<std::mutex> lock(mutex_);
		forget_range_locked(start, start + page_round(length));
	}
	return r;
}

size_t Platform::page_round(size_t length)
{
	static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	return (length + page - 1) / page * page;
}

// Removes [start, end) from the tracked ranges; the caller must hold `mutex_`. The ranges are
// half-open and do not overlap. Forgetting 0x2000-0x3000 in a mapping of 0x1000-0x5000 leaves
// 0x1000-0x2000 and 0x3000-0x5000.
void Platform::forget_range_locked(uintptr_t start, uintptr_t end)
{
	if (start >= end)
		return;
	// The first mapping that may overlap: the last one that starts before `start`.
	auto it = mappings_.upper_bound(start);
	if (it != mappings_.begin())
		--it;
	while (it != mappings_.end() && it->first < end) {
		const uintptr_t s = it->first, e = it->second;
		// The step back may have landed on a mapping that ends before the range; it stays as it
		// is.
		if (e <= start) {
			++it;
			continue;
		}
		it = mappings_.erase(it);
		if (s < start)
			mappings_[s] = start;
		// This mapping reaches past the range, and as mappings do not overlap, no later one can
		// start inside it.
		if (e > end) {
			mappings_[end] = e;
			break;
		}
	}
}

// Combines poll() of the virtual files with a real select over the other descriptors and the wake
// eventfd. The result counts set bits, so a descriptor both readable and writable adds 2.
int Platform::sys_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout)
{
	if (int err = take_fault(Op::Select)) {
		errno = err;
		return -1;
	}
	using clock = std::chrono::steady_clock;
	const bool forever = timeout == nullptr;
	// Fixed once, so that wake-ups do not extend the total wait.
	const auto deadline =
		clock::now() + (forever ? std::chrono::microseconds(0)
					: std::chrono::seconds(timeout->tv_sec) +
						  std::chrono::microseconds(timeout->tv_usec));
	// Copies of the request, because each round starts from the full sets and the caller's sets
	// are written only on return.
	fd_set in_r, in_w, in_e;
	FD_ZERO(&in_r);
	FD_ZERO(&in_w);
	FD_ZERO(&in_e);
	if (r)
		in_r = *r;
	if (w)
		in_w = *w;
	if (e)
		in_e = *e;

	for (;;) {
		fd_set out_r, out_w, out_e, real_r, real_w, real_e;
		FD_ZERO(&out_r);
		FD_ZERO(&out_w);
		FD_ZERO(&out_e);
		FD_ZERO(&real_r);
		FD_ZERO(&real_w);
		FD_ZERO(&real_e);
		int ready = 0;
		int real_max = -1;
		for (int fd = 0; fd < nfds; fd++) {
			bool wr = FD_ISSET(fd, &in_r), ww = FD_ISSET(fd, &in_w),
			     we = FD_ISSET(fd, &in_e);
			if (!wr && !ww && !we)
				continue;
			std::shared_ptr<File> f = file(fd);
			if (!f) {
				if (wr)
					FD_SET(fd, &real_r);
				if (ww)
					FD_SET(fd, &real_w);
				if (we)
					FD_SET(fd, &real_e);
				real_max = std::max(real_max, fd);
				continue;
			}
			unsigned mask = f->poll();
			if (wr && (mask & kReadable)) {
				FD_SET(fd, &out_r);
				ready++;
			}
			if (ww && (mask & kWritable)) {
				FD_SET(fd, &out_w);
				ready++;
			}
			if (we && (mask & kException)) {
				FD_SET(fd, &out_e);
				ready++;
			}
		}

		struct timeval tv = {0, 0};
		// With a virtual file already ready, the real select still runs but with a zero timeout,
		// to collect whatever real descriptors are ready too.
		bool block = ready == 0;
		if (block && !forever) {
			auto left = std::chrono::duration_cast<std::chrono::microseconds>(
				deadline - clock::now());
			if (left.count() <= 0) {
				block = false;
			} else {
				// 1500000 microseconds left become 1 s and 500000 us.
				tv.tv_sec = left.count() / 1000000;
				tv.tv_usec = left.count() % 1000000;
			}
		}
		FD_SET(wake_fd_, &real_r);
		int n = ::select(std::max(real_max, wake_fd_) + 1, &real_r, &real_w, &real_e,
				 block ? (forever ? nullptr : &tv) : &tv);
		// The caller's sets are left as they were, and errno is the real select's.
		if (n < 0)
			return -1;
		bool woken = FD_ISSET(wake_fd_, &real_r);
		// Emptied before the virtual files are polled again, so a notify() during that poll makes
		// the eventfd readable anew. The bit is cleared to keep this internal descriptor out of
		// the caller's result.
		if (woken) {
			uint64_t v;
			ssize_t rr = ::read(wake_fd_, &v, sizeof(v));
			(void)rr;
			FD_CLR(wake_fd_, &real_r);
		}
		for (int fd = 0; fd <= real_max; fd++) {
			if (FD_ISSET(fd, &real_r)) {
				FD_SET(fd, &out_r);
				ready++;
			}
			if (FD_ISSET(fd, &real_w)) {
				FD_SET(fd, &out_w);
				ready++;
			}
			if (FD_ISSET(fd, &real_e)) {
				FD_SET(fd, &out_e);
				ready++;
			}
		}
		// Returns when something is ready or time is up. A wake-up with nothing ready goes round
		// again even past the deadline, so a change announced at the last moment is still seen.
		if (ready > 0 || (!block && !woken) ||
		    (!forever && clock::now() >= deadline && !woken)) {
			if (r)
				*r = out_r;
			if (w)
				*w = out_w;
			if (e)
				*e = out_e;
			if (timeout && ready == 0)
				*timeout = {0, 0};
			// Counts only calls that ended with nothing ready.
			if (ready == 0) {
				std::lock_guard<std::mutex> lock(mutex_);
				select_timeouts_++;
			}
			return ready;
		}
		// Woken by a model: look at the virtual files again.
	}
}

// Both numbers share one File, so its release() waits until both are closed. The new descriptor is
// close-on-exec.
int Platform::sys_dup(int fd)
{
	if (int err = take_fault(Op::Dup)) {
		errno = err;
		return -1;
	}
	std::shared_ptr<File> f = file(fd);
	int n = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (n < 0 || !f)
		return n;
	std::lock_guard<std::mutex> lock(mutex_);
	files_[n] = f;
	return n;
}

int Platform::sys_fcntl(int fd, int cmd, long arg)
{
	if (int err = take_fault(Op::Fcntl)) {
		errno = err;
		return -1;
	}
	std::shared_ptr<File> f = file(fd);
	// The descriptor beneath a virtual file would report its own flags, so the ones recorded at
	// open are returned. A dma-buf's descriptor really has the asked access mode, and the kernel
	// answers for it.
	if (f && cmd == F_GETFL && !std::dynamic_pointer_cast<DmaBuf>(f))
		return f->status_flags();
	return ::fcntl(fd, cmd, arg);
}

// For a virtual file errno is set only on a negative result; 0 passes through as an ordinary
// return.
ssize_t Platform::sys_read(int fd, void *buf, size_t count)
{
	if (int err = take_fault(Op::Read)) {
		errno = err;
		return -1;
	}
	std::shared_ptr<File> f = file(fd);
	if (!f)
		return ::read(fd, buf, count);
	int err = 0;
	ssize_t n = f->read(buf, count, &err);
	if (n < 0)
		errno = err;
	return n;
}

ssize_t Platform::sys_write(int fd, const void *buf, size_t count)
{
	if (int err = take_fault(Op::Write)) {
		errno = err;
		return -1;
	}
	std::shared_ptr<File> f = file(fd);
	if (!f)
		return ::write(fd, buf, count);
	int err = 0;
	ssize_t n = f->write(buf, count, &err);
	if (n < 0)
		errno = err;
	return n;
}

} // namespace vp
