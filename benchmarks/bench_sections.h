// SPDX-License-Identifier: MIT
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tavrix_bench
{

// The targets of one run: every check is printed again at the end with its result.
class Summary
{
public:
	void check(bool ok, const std::string &what)
	{
		for (auto &e : entries_) {
			if (e.what == what) {
				e.ok = e.ok && ok;
				return;
			}
		}
		entries_.push_back({what, ok});
	}
	int print() const
	{
		int missed = 0;
		std::printf("\nTargets of this run\n");
		for (const auto &e : entries_) {
			std::printf("  %-4s %s\n", e.ok ? "ok" : "MISS", e.what.c_str());
			missed += !e.ok;
		}
		std::printf("%d of %zu targets hold\n", int(entries_.size()) - missed,
			    entries_.size());
		return missed;
	}

private:
	struct Entry {
		std::string what;
		bool ok;
	};
	std::vector<Entry> entries_;
};

// The conversion tables, both directions; `rounds` interleaved rounds per case.
void convert_sections(int rounds, Summary &sum);

// The frame pump: latency by bound (runs of `short_seconds`), the long runs of the
// low-latency setting (`long_seconds`), and the cost per frame by thread role.
void pump_sections(double long_seconds, double short_seconds, Summary &sum);

// The cost per frame by thread role alone, runs of `seconds`: pass-through and conversion,
// or only the one `mode` names ("pass-through", "conversion").
void cost_sections(double seconds, const std::string &mode, Summary &sum);

// How many times the library has logged a missed tick ("... lost of frame") so far.
int lost_frame_lines();

} // namespace tavrix_bench
