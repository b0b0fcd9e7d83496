// SPDX-License-Identifier: MIT
// Feeds the moving test pattern into the library's application source: takes an empty
// buffer, draws the next frame into it and hands it back, as long as the host streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "tavrix.h"

namespace demo
{

class PatternFeeder
{
public:
	PatternFeeder() = default;
	~PatternFeeder();
	PatternFeeder(const PatternFeeder &) = delete;
	PatternFeeder &operator=(const PatternFeeder &) = delete;

	void start(struct uvc_source *src);
	// Ends the thread. Stop the library's worker first: a running stream may hold the
	// thread in a blocking export until its next buffer comes back.
	void stop();

	uint64_t submitted() const { return submitted_.load(); }
	uint64_t export_failures() const { return export_failures_.load(); }
	// Monotonic time (ns) at which frame `n` was submitted; 0 when it is not known.
	int64_t submit_time(uint32_t n) const;
	// The first frame drawn with brightness `value` after it changed; false before.
	bool brightness_change(int value, uint32_t *frame) const;

private:
	void run();

	static constexpr uint32_t kRing = 1024;
	struct uvc_source *src_ = nullptr;
	std::thread thread_;
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> submitted_{0};
	std::atomic<uint64_t> export_failures_{0};
	std::atomic<uint32_t> ring_frame_[kRing] = {};
	std::atomic<int64_t> ring_time_[kRing] = {};
	std::atomic<int> change_value_{-1};
	std::atomic<uint32_t> change_frame_{0};
};

int64_t now_ns();

} // namespace demo
