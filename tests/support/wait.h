// SPDX-License-Identifier: MIT
// Bounded waits for tests: a condition is polled until it holds or its deadline passes, so
// that no test synchronises on a bare sleep.
#pragma once

#include <chrono>
#include <thread>

namespace tavrix_test
{

// Polls `pred` every millisecond; true once it holds, false when `limit` passed first.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
	const auto deadline = std::chrono::steady_clock::now() + limit;
	while (!pred()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

} // namespace tavrix_test
