// SPDX-License-Identifier: MIT
// The one seam between the library and the kernel: every device system call and every
// absolute system path goes through these wrappers.
#pragma once

#include <cerrno>
#include <string>

#include "tavrix.h"

namespace tavrix::sys
{

const tavrix_platform &current();

inline int open(const char *path, int flags, mode_t mode = 0)
{
	const tavrix_platform &p = current();
	return p.open(p.ctx, path, flags, mode);
}
inline int close(int fd)
{
	const tavrix_platform &p = current();
	return p.close(p.ctx, fd);
}
// A signal that lands during an ioctl makes it fail with EINTR before it took effect: the
// request is issued again, here for every ioctl of the library.
inline int ioctl(int fd, unsigned long request, void *arg)
{
	const tavrix_platform &p = current();
	int r;
	do
		r = p.ioctl(p.ctx, fd, request, arg);
	while (r < 0 && errno == EINTR);
	return r;
}
inline void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
	const tavrix_platform &p = current();
	return p.mmap(p.ctx, addr, length, prot, flags, fd, offset);
}
inline int munmap(void *addr, size_t length)
{
	const tavrix_platform &p = current();
	return p.munmap(p.ctx, addr, length);
}
inline int select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout)
{
	const tavrix_platform &p = current();
	return p.select(p.ctx, nfds, r, w, e, timeout);
}
inline int dup(int fd)
{
	const tavrix_platform &p = current();
	return p.dup(p.ctx, fd);
}
inline int fcntl(int fd, int cmd, long arg = 0)
{
	const tavrix_platform &p = current();
	return p.fcntl(p.ctx, fd, cmd, arg);
}
inline ssize_t read(int fd, void *buf, size_t count)
{
	const tavrix_platform &p = current();
	return p.read(p.ctx, fd, buf, count);
}
inline ssize_t write(int fd, const void *buf, size_t count)
{
	const tavrix_platform &p = current();
	return p.write(p.ctx, fd, buf, count);
}

// The path to use for an absolute system path (a file, a directory or a glob pattern).
std::string path(const char *system_path);
inline std::string path(const std::string &system_path)
{
	return path(system_path.c_str());
}

} // namespace tavrix::sys
