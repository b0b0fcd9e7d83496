// The frame pump in pass-through on the virtual platform: CPU time per frame of the whole
// process, and the pacing the host sees at 30 and 60 fps (median interval and the 99th
// percentile of its deviation from the period).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "tavrix.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/uvc_gadget.h"

namespace
{

using namespace std::chrono_literals;

double cpu_seconds()
{
	rusage u{};
	getrusage(RUSAGE_SELF, &u);
	return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
	       (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void pacing(benchmark::State &state, uint32_t fps)
{
	const uint32_t w = 640, h = 480, size = w * h * 3 / 2;
	const uint32_t interval = 10000000 / fps;
	for (auto _ : state) {
		vp::ScopedPlatform vp;
		vp::GadgetTree tree;
		vp::UvcGadgetConfig config;
		vp::UvcFrameConfig fc{uint16_t(w), uint16_t(h), size, interval, {interval}};
		config.formats.push_back(vp::UvcFormatConfig::uncompressed("NV12", 12, {fc}));
		auto gadget = std::make_shared<vp::UvcGadget>(config);
		tree.function("uvc.0").format(vp::Fmt::NV12, {{w, h, {interval}}}).device(gadget);
		tree.build();
		vp->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
		uvc_source *src = uvc_source_create(0, nullptr);
		tavrix_create(src);
		vp::UsbHost host(gadget);
		host.connect();
		host.negotiate(1, 1, interval);
		std::thread on([&] { host.select_streaming(true); });
		std::atomic<bool> feeding{true};
		std::thread feeder([&] {
			while (feeding) {
				video_buffer *b = nullptr;
				uvc_buffer_export(src, size, O_NONBLOCK, &b);
				if (!b) {
					std::this_thread::sleep_for(1ms);
					continue;
				}
				uvc_buffer_submit(src,
						  b); // contents as they are: nothing is touched
			}
		});
		const int frames = 4 * static_cast<int>(fps);
		std::vector<double> arrivals;
		host.read_frame(3000ms); // the first frame starts the clock
		double cpu0 = cpu_seconds();
		for (int i = 0; i < frames; i++) {
			auto f = host.read_frame(3000ms);
			if (!f)
				break;
			arrivals.push_back(
				std::chrono::duration<double, std::milli>(
					std::chrono::steady_clock::now().time_since_epoch())
					.count());
		}
		double cpu = cpu_seconds() - cpu0;
		feeding = false;
		feeder.join();
		tavrix_wait_complete(src, 1);
		tavrix_wait_complete(src, 0);
		on.join();
		uvc_source_destroy(src);

		std::vector<double> gaps, dev;
		for (size_t i = 1; i < arrivals.size(); i++)
			gaps.push_back(arrivals[i] - arrivals[i - 1]);
		if (gaps.empty()) {
			state.SkipWithError("no frames");
			return;
		}
		const double period = 1000.0 / fps;
		for (double g : gaps)
			dev.push_back(std::fabs(g - period));
		std::sort(gaps.begin(), gaps.end());
		std::sort(dev.begin(), dev.end());
		const double median = gaps[gaps.size() / 2];
		const double p99 = dev[std::min(dev.size() - 1, dev.size() * 99 / 100)];
		state.counters["median_ms"] = median;
		state.counters["p99_dev_ms"] = p99;
		state.counters["cpu_us_per_frame"] = cpu * 1e6 / arrivals.size();
		char line[256];
		snprintf(line, sizeof line,
			 "pacing %u fps: median interval %.3f ms (period %.3f, %+.2f%%), p99 "
			 "deviation %.3f ms, process CPU %.1f us/frame (host model included)",
			 fps, median, period, 100.0 * (median - period) / period, p99,
			 cpu * 1e6 / arrivals.size());
		tavrix_bench::note("pacing" + std::to_string(fps), line);
	}
}

const int kRegistered = [] {
	for (uint32_t fps : {30u, 60u})
		benchmark::RegisterBenchmark(
			("PumpPassThroughPacing/" + std::to_string(fps)).c_str(), pacing, fps)
			->Iterations(1)
			->Unit(benchmark::kMillisecond);
	return 0;
}();

} // namespace
