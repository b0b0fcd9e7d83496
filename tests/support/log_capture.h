// SPDX-License-Identifier: MIT
// Captures every line the library logs (this double replaces Android's liblog in tests).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavrix_test
{

struct LogLine {
	int priority;
	std::string tag;
	std::string text;
};

class LogCapture
{
public:
	// Starts with an empty capture.
	LogCapture();
	~LogCapture();

	std::vector<LogLine> lines() const;
	// Texts only, in order, optionally only those of one priority.
	std::vector<std::string> texts(int priority = -1) const;
	bool contains(const std::string &text) const;
	bool contains(int priority, const std::string &text) const;
	size_t count(const std::string &text) const;
	// Lines containing `needle` (substring match).
	size_t count_containing(const std::string &needle) const;
	void clear();
	std::string dump() const;

	// Runs on the logging thread after each line is recorded, outside the capture's lock
	// (it may look at the capture, or block as a busy log daemon would); an empty hook
	// removes it. A new or destroyed capture has none.
	using Hook = std::function<void(const LogLine &)>;
	void set_hook(Hook hook);
};

} // namespace tavrix_test
