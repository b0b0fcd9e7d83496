// Runs every benchmark, then prints the throughput ratios the conversion is judged by.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>

#include <android/log.h>

#include "bench_report.h"

// The library logs through Android's liblog; a benchmark keeps its output to the tables.
extern "C" int __android_log_print(int, const char *, const char *, ...)
{
	return 0;
}

namespace
{

std::map<std::string, double> g_rates;
std::map<std::string, std::string> g_notes;

class RatioReporter : public benchmark::ConsoleReporter
{
public:
	RatioReporter() : ConsoleReporter(OO_Tabular) {}
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			auto it = r.counters.find("items_per_second");
			if (it == r.counters.end())
				continue;
			std::string name = r.benchmark_name();
			name = name.substr(0, name.find("/min_time:"));
			g_rates[name] = it->second.value;
		}
		ConsoleReporter::ReportRuns(runs);
	}
};

double rate(const std::string &name)
{
	auto it = g_rates.find(name);
	return it == g_rates.end() ? 0.0 : it->second;
}

} // namespace

namespace tavrix_bench
{

void note(const std::string &key, const std::string &text)
{
	g_notes[key] = text;
}

} // namespace tavrix_bench

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);

	std::printf("\nNV12 -> YUYV, cold working set, throughput in Mpixel/s\n");
	std::printf("%-10s %10s %10s %10s %10s %10s %12s %12s\n", "size", "tavrix", "sse2",
		    "scalar", "memcpy", "libyuv", "vs memcpy", "vs libyuv");
	for (const char *size : {"640x480", "1280x720", "1920x1080"}) {
		std::string s(size);
		double ours = rate("Nv12ToYuyv/best/" + s);
		double sse2 = rate("Nv12ToYuyv/sse2/" + s);
		double scalar = rate("Nv12ToYuyv/scalar/" + s);
		double copy = rate("MemcpyOutputSize/" + s);
		double yuv = rate("LibyuvNv12ToI420ToYuy2/" + s);
		if (ours == 0.0)
			continue;
		std::printf("%-10s %10.0f %10.0f %10.0f %10.0f %10.0f %11.2fx %11.2fx\n", size,
			    ours / 1e6, sse2 / 1e6, scalar / 1e6, copy / 1e6, yuv / 1e6,
			    copy > 0 ? ours / copy : 0.0, yuv > 0 ? ours / yuv : 0.0);
	}
	for (const auto &[key, text] : g_notes)
		std::printf("%s\n", text.c_str());
	benchmark::Shutdown();
	return 0;
}
