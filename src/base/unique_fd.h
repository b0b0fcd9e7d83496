// SPDX-License-Identifier: MIT
// Move-only ownership of a descriptor obtained through the platform seam.
#pragma once

#include <utility>

#include "platform/platform.h"

namespace tavrix
{

class UniqueFD
{
public:
	UniqueFD() = default;
	explicit UniqueFD(int fd) : fd_(fd) {}
	UniqueFD(UniqueFD &&other) noexcept : fd_(other.release()) {}
	UniqueFD &operator=(UniqueFD &&other) noexcept
	{
		reset(other.release());
		return *this;
	}
	UniqueFD(const UniqueFD &) = delete;
	UniqueFD &operator=(const UniqueFD &) = delete;
	~UniqueFD() { reset(); }

	[[nodiscard]] int release() { return std::exchange(fd_, -1); }
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			sys::close(fd_);
		fd_ = fd;
	}
	int get() const { return fd_; }
	bool isValid() const { return fd_ >= 0; }

private:
	int fd_ = -1;
};

// Runs a function at scope exit unless released; for rollback of multi-step set-up.
template <typename F>
class ScopeExit
{
public:
	explicit ScopeExit(F f) : f_(std::move(f)) {}
	~ScopeExit()
	{
		if (active_)
			f_();
	}
	void release() { active_ = false; }
	ScopeExit(const ScopeExit &) = delete;
	ScopeExit &operator=(const ScopeExit &) = delete;

private:
	F f_;
	bool active_ = true;
};

// The EINTR-safe errno-preserving helpers the device layers share.
inline int errno_result(int err)
{
	return err > 0 ? -err : -1;
}

} // namespace tavrix
