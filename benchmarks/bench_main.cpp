// SPDX-License-Identifier: MIT
// The benchmark run: the conversion tables, then the frame pump; every figure with its
// target, and the targets again at the end with whether they hold in this run.
//
//   tavrix_bench [--rounds=N] [--long=SECONDS] [--short=SECONDS] [--only=convert|pump|cost]
//                [--cost=pass-through|conversion]
//
// --only=cost runs the cost per frame by thread role alone (runs of --short seconds; --cost
// keeps one of its two modes), the run scripts/frame-profile.sh puts under callgrind.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <android/log.h>

#include "bench_sections.h"

namespace
{

std::atomic<int> g_lost_frames{0};

} // namespace

// The library logs through Android's liblog; the benchmark keeps its output to the tables
// and counts the missed-tick warnings.
extern "C" int __android_log_print(int, const char *, const char *fmt, ...)
{
	if (fmt && std::strstr(fmt, "lost of frame"))
		g_lost_frames++;
	return 0;
}

int tavrix_bench::lost_frame_lines()
{
	return g_lost_frames.load();
}

int main(int argc, char **argv)
{
	int rounds = 15;
	double long_seconds = 60, short_seconds = 5;
	std::string only, cost;
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		if (a.rfind("--rounds=", 0) == 0)
			rounds = std::atoi(a.c_str() + 9);
		else if (a.rfind("--long=", 0) == 0)
			long_seconds = std::atof(a.c_str() + 7);
		else if (a.rfind("--short=", 0) == 0)
			short_seconds = std::atof(a.c_str() + 8);
		else if (a.rfind("--only=", 0) == 0)
			only = a.substr(7);
		else if (a.rfind("--cost=", 0) == 0)
			cost = a.substr(7);
		else {
			std::fprintf(
				stderr,
				"usage: tavrix_bench [--rounds=N] [--long=S] [--short=S] "
				"[--only=convert|pump|cost] [--cost=pass-through|conversion]\n");
			return 2;
		}
	}
	const auto t0 = std::chrono::steady_clock::now();
	tavrix_bench::Summary sum;
	if (only.empty() || only == "convert")
		tavrix_bench::convert_sections(rounds, sum);
	if (only.empty() || only == "pump")
		tavrix_bench::pump_sections(long_seconds, short_seconds, sum);
	if (only == "cost")
		tavrix_bench::cost_sections(short_seconds, cost, sum);
	const int missed = sum.print();
	std::printf("benchmark time %.0f s\n",
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
	return missed ? 1 : 0;
}
