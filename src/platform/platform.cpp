// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tavrix::sys
{
namespace
{

// The real functions take the context argument only to fit the table's signatures and ignore it.
// `mode` matters to open() only when the flags can create a file; the wrapper's default is 0.
int real_open(void *, const char *path, int flags, mode_t mode)
{
	return ::open(path, flags, mode);
}
int real_close(void *, int fd)
{
	return ::close(fd);
}
int real_ioctl(void *, int fd, unsigned long request, void *arg)
{
	return ::ioctl(fd, request, arg);
}
void *real_mmap(void *, void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
	return ::mmap(addr, length, prot, flags, fd, offset);
}
int real_munmap(void *, void *addr, size_t length)
{
	return ::munmap(addr, length);
}
int real_select(void *, int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout)
{
	return ::select(nfds, r, w, e, timeout);
}
int real_dup(void *, int fd)
{
	return ::dup(fd);
}
int real_fcntl(void *, int fd, int cmd, long arg)
{
	return ::fcntl(fd, cmd, arg);
}
ssize_t real_read(void *, int fd, void *buf, size_t count)
{
	return ::read(fd, buf, count);
}
ssize_t real_write(void *, int fd, const void *buf, size_t count)
{
	return ::write(fd, buf, count);
}
// The identity mapping: the caller's own pointer comes back and the output buffer stays unwritten.
const char *real_path(void *, const char *path, char *, size_t)
{
	return path;
}

// The initialisers are positional, with the null context first, so the entries must keep the order
// of the struct's members.
const tavrix_platform real_platform = {
	nullptr,     real_open, real_close, real_ioctl, real_mmap,  real_munmap,
	real_select, real_dup,	real_fcntl, real_read,	real_write, real_path,
};

// Starts out pointing at the real table, so the wrappers work before any call of
// tavrix_set_platform().
std::atomic<const tavrix_platform *> installed{&real_platform};

} // namespace

const tavrix_platform &current()
{
	return *installed.load(std::memory_order_acquire);
}

std::string path(const char *system_path)
{
	const tavrix_platform &p = current();
	char out[PATH_MAX];
	// A mapping that returns `out` without writing to it then yields an empty string instead of
	// stack garbage.
	out[0] = '\0';
	const char *mapped = p.path(p.ctx, system_path, out, sizeof(out));
	// Null from the mapping means "use the path unchanged". The result is copied into a string
	// because `out` ends with this call.
	return mapped ? std::string(mapped) : std::string(system_path);
}

} // namespace tavrix::sys

extern "C" int tavrix_set_platform(const struct tavrix_platform *platform)
{
	using namespace tavrix::sys;
	if (!platform) {
		installed.store(&real_platform, std::memory_order_release);
		return 0;
	}
	// The wrappers call through these pointers without testing them, so a table with a gap is
	// refused and the installed one stays. `ctx` may be null.
	if (!platform->open || !platform->close || !platform->ioctl || !platform->mmap ||
	    !platform->munmap || !platform->select || !platform->dup || !platform->fcntl ||
	    !platform->read || !platform->write || !platform->path)
		return -EINVAL;
	// Only the pointer is kept: the caller's table must stay alive and in place while it is
	// installed.
	installed.store(platform, std::memory_order_release);
	return 0;
}

extern "C" const struct tavrix_platform *tavrix_get_platform(void)
{
	return &tavrix::sys::current();
}
