// SPDX-License-Identifier: MIT
#include "log_capture.h"

#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace
{

// Stands in for liblog's print function: each line is formatted, appended to a process-wide list
// and then passed to an optional hook. The list and the hook are function-local statics under one
// mutex, so every LogCapture object sees the same lines and creating one empties the list for all.
// The queries work on the copy that lines() takes under the lock.
std::mutex &log_mutex()
{
	static std::mutex m;
	return m;
}

std::vector<tavrix_test::LogLine> &log_lines()
{
	static std::vector<tavrix_test::LogLine> lines;
	return lines;
}

std::shared_ptr<const tavrix_test::LogCapture::Hook> &log_hook()
{
	static std::shared_ptr<const tavrix_test::LogCapture::Hook> hook;
	return hook;
}

bool echo()
{
	static const bool on = std::getenv("TAVRIX_TEST_LOG") != nullptr;
	return on;
}

} // namespace

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
	// A longer text is recorded cut to 4095 characters, while the return value is still
	// vsnprintf's full length.
	char buf[4096];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (echo())
		std::fprintf(stderr, "[%d %s] %s", prio, tag, buf);
	// The shared pointer is copied under the lock and called after it is released: the hook may
	// then call lines() without deadlocking on the mutex, and set_hook() may replace the hook
	// while it runs.
	std::shared_ptr<const tavrix_test::LogCapture::Hook> hook;
	tavrix_test::LogLine line{prio, tag ? tag : "", buf};
	{
		std::lock_guard<std::mutex> lock(log_mutex());
		log_lines().push_back(line);
		hook = log_hook();
	}
	if (hook)
		(*hook)(line);
	return n;
}

namespace tavrix_test
{

LogCapture::LogCapture()
{
	set_hook(nullptr);
	clear();
}

LogCapture::~LogCapture()
{
	set_hook(nullptr);
}

void LogCapture::set_hook(Hook hook)
{
	// An empty Hook becomes a null pointer, which the print function tests before calling.
	auto h = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
	std::lock_guard<std::mutex> lock(log_mutex());
	log_hook() = std::move(h);
}

std::vector<LogLine> LogCapture::lines() const
{
	std::lock_guard<std::mutex> lock(log_mutex());
	return log_lines();
}

std::vector<std::string> LogCapture::texts(int priority) const
{
	std::vector<std::string> out;
	for (const LogLine &l : lines())
		if (priority < 0 || l.priority == priority)
			out.push_back(l.text);
	return out;
}

bool LogCapture::contains(const std::string &text) const
{
	return count(text) > 0;
}

bool LogCapture::contains(int priority, const std::string &text) const
{
	for (const LogLine &l : lines())
		if (l.priority == priority && l.text == text)
			return true;
	return false;
}

size_t LogCapture::count(const std::string &text) const
{
	size_t n = 0;
	for (const LogLine &l : lines())
		if (l.text == text)
			n++;
	return n;
}

size_t LogCapture::count_containing(const std::string &needle) const
{
	size_t n = 0;
	for (const LogLine &l : lines())
		if (l.text.find(needle) != std::string::npos)
			n++;
	return n;
}

void LogCapture::clear()
{
	std::lock_guard<std::mutex> lock(log_mutex());
	log_lines().clear();
}

std::string LogCapture::dump() const
{
	std::string out;
	for (const LogLine &l : lines())
		out += std::to_string(l.priority) + " " + l.text;
	return out;
}

} // namespace tavrix_test
