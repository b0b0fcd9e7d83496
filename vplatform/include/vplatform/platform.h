// SPDX-License-Identifier: MIT
// The virtual platform: a small model of the kernel behind libtavrix's platform seam.
//
// Virtual device nodes live in an fd table; each virtual descriptor is backed by a real one
// (a placeholder, or the memfd of a dma-buf), so descriptor numbers never collide with real
// ones and close/dup behave. select() reports virtual readiness together with real
// descriptors and wakes when a model calls notify(). Any operation can be made to fail on
// its Nth call with a chosen errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tavrix.h"

namespace vp
{

enum class Op { Open, Close, Ioctl, Mmap, Munmap, Select, Dup, Fcntl, Read, Write, Count };

// Readiness bits a File reports to select().
constexpr unsigned kReadable = 1;
constexpr unsigned kWritable = 2;
constexpr unsigned kException = 4;

// One open file description of a virtual node.
class File
{
public:
	virtual ~File();
	// The ioctl's result (>= 0) or -errno.
	virtual int ioctl(unsigned long request, void *arg);
	// A mapping of the file, or MAP_FAILED with *err set.
	virtual void *mmap(void *addr, size_t length, int prot, int flags, off_t offset, int *err);
	// kReadable | kWritable | kException as select() would see them now.
	virtual unsigned poll();
	virtual ssize_t read(void *buf, size_t count, int *err);
	virtual ssize_t write(const void *buf, size_t count, int *err);
	// The last descriptor referring to this file was closed.
	virtual void release();
	// fcntl(F_GETFL) answer.
	virtual int status_flags() const { return flags_; }

	void set_status_flags(int flags) { flags_ = flags; }

private:
	int flags_ = 0;
};

// A node under /dev that can be opened.
class Device
{
public:
	virtual ~Device();
	// A new open file, or null with *err set.
	virtual std::shared_ptr<File> open(int flags, int *err) = 0;
};

// A dma-buf: real shared memory (a memfd), so mmap, dup, close and identity checks are real.
class DmaBuf : public File
{
public:
	DmaBuf(int memfd, size_t size) : memfd_(memfd), size_(size) {}
	int ioctl(unsigned long request, void *arg) override;
	void *mmap(void *addr, size_t length, int prot, int flags, off_t offset, int *err) override;
	size_t size() const { return size_; }
	int memfd() const { return memfd_; }
	// Number of DMA_BUF_IOCTL_SYNC calls seen.
	int syncs() const { return syncs_; }

private:
	int memfd_;
	size_t size_;
	int syncs_ = 0;
};

class Platform
{
public:
	static Platform &instance();

	// Installs the virtual platform into libtavrix (tavrix_set_platform) / restores the real
	// system.
	void install();
	void uninstall();
	// Drops every device, path map and pending fault; open virtual descriptors stay valid.
	void reset();

	void add_device(const std::string &path, std::shared_ptr<Device> device);
	void remove_device(const std::string &path);
	std::shared_ptr<Device> device(const std::string &path) const;

	// Absolute paths below `prefix` are redirected below `target` (longest prefix wins; a
	// new map of the same prefix replaces the old one).
	void map_path(const std::string &prefix, const std::string &target);
	// Drops the map of `prefix` if it still leads to `target`.
	void unmap_path(const std::string &prefix, const std::string &target);
	std::string mapped_path(const std::string &path) const;

	// Registers `file` under a new descriptor. `real_fd` is the real descriptor to stand
	// behind it (taken over); -1 makes a placeholder. Returns the descriptor.
	int add_file(std::shared_ptr<File> file, int real_fd = -1);
	std::shared_ptr<File> file(int fd) const;
	template <typename T>
	std::shared_ptr<T> file_as(int fd) const
	{
		return std::dynamic_pointer_cast<T>(file(fd));
	}

	// A new dma-buf of `size` bytes; `flags` are open flags (O_RDWR or O_RDONLY, O_CLOEXEC).
	// Returns its descriptor, or -errno.
	int create_dmabuf(size_t size, int flags);
	// A new dma-buf of `size` bytes over the memory of `memfd`, which stays the caller's
	// (an exporter's buffer object handing out its memory). Flags as above.
	int share_dmabuf(int memfd, size_t size, int flags);
	// Identity of the memory behind a descriptor (the inode of its memfd), 0 when none.
	static uint64_t memory_id(int fd);
	static uint64_t memory_id_of_address(const void *addr);

	// Readiness of some virtual file changed: wake select().
	void notify();

	// The Nth next call of `op` (1 = the next one) fails with `err`. For Op::Ioctl a non-zero
	// `request` limits the count to that request; for Op::Open a non-empty `path` limits it
	// to that path.
	void fail(Op op, int err, int nth = 1, unsigned long request = 0,
		  const std::string &path = std::string());
	void clear_faults();

	size_t open_files() const;
	size_t mappings() const;
	uint64_t calls(Op op) const;
	// select() calls that ended by their timeout, with nothing ready.
	uint64_t select_timeouts() const;

	// The seam's operations (public for direct use by models and tests).
	int sys_open(const char *path, int flags, mode_t mode);
	int sys_close(int fd);
	int sys_ioctl(int fd, unsigned long request, void *arg);
	void *sys_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
	int sys_munmap(void *addr, size_t length);
	int sys_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout);
	int sys_dup(int fd);
	int sys_fcntl(int fd, int cmd, long arg);
	ssize_t sys_read(int fd, void *buf, size_t count);
	ssize_t sys_write(int fd, const void *buf, size_t count);

private:
	Platform();
	struct Fault {
		Op op;
		int err;
		int remaining;
		unsigned long request;
		std::string path;
	};
	// Returns the errno to fail with, or 0.
	int take_fault(Op op, unsigned long request = 0, const char *path = nullptr);
	void count(Op op);
	static size_t page_round(size_t length);
	// Drops [start, end) from the mappings, cutting those that reach past it.
	void forget_range_locked(uintptr_t start, uintptr_t end);

	mutable std::mutex mutex_;
	std::map<std::string, std::shared_ptr<Device>> devices_;
	std::vector<std::pair<std::string, std::string>> maps_;
	std::map<int, std::shared_ptr<File>> files_;
	// Mappings made through the seam: start address to end (whole pages), as Linux's
	// areas: a later mapping or munmap over part of one leaves the rest.
	std::map<uintptr_t, uintptr_t> mappings_;
	std::vector<Fault> faults_;
	uint64_t calls_[static_cast<int>(Op::Count)] = {};
	uint64_t select_timeouts_ = 0;
	int wake_fd_ = -1;
	tavrix_platform table_;
};

// Installs the virtual platform for a scope (a test) and resets it afterwards.
class ScopedPlatform
{
public:
	ScopedPlatform() { Platform::instance().install(); }
	~ScopedPlatform()
	{
		Platform::instance().reset();
		Platform::instance().uninstall();
	}
	Platform &operator*() const { return Platform::instance(); }
	Platform *operator->() const { return &Platform::instance(); }
};

} // namespace vp
