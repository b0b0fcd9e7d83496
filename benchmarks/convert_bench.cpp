// NV12 -> YUYV against a copy of the output size and libyuv's two-step conversion. Every
// iteration takes the next frame of a working set larger than the last-level cache, so
// each frame comes from memory as it does in the frame pump.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

#include "stream/convert.h"

namespace
{

constexpr size_t kWorkingSet = 256u << 20;

struct FreeDeleter {
	void operator()(uint8_t *p) const { std::free(p); }
};
using Mem = std::unique_ptr<uint8_t, FreeDeleter>;

Mem alloc(size_t n)
{
	auto *p = static_cast<uint8_t *>(std::aligned_alloc(64, (n + 63) & ~size_t(63)));
	memset(p, 0x5a, n); // fault the pages in before timing
	return Mem(p);
}

// Frames of `src` and `dst` bytes, enough of them that src + dst exceed the working set.
struct Frames {
	Frames(size_t src, size_t dst)
	{
		size_t n = kWorkingSet / (src + dst) + 1;
		for (size_t i = 0; i < n; i++) {
			in.push_back(alloc(src));
			out.push_back(alloc(dst));
		}
	}
	std::vector<Mem> in, out;
	size_t next = 0;
	size_t advance()
	{
		size_t i = next;
		next = (next + 1) % in.size();
		return i;
	}
};

void set_rates(benchmark::State &state, uint32_t w, uint32_t h, size_t bytes)
{
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w * h);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void convert(benchmark::State &state, uint32_t w, uint32_t h, tavrix::ConvertPath path)
{
	if (!tavrix::convert_path_available(path)) {
		state.SkipWithError("path not available on this CPU");
		return;
	}
	Frames f(tavrix::nv12_frame_size(w, h), tavrix::yuyv_frame_size(w, h));
	for (auto _ : state) {
		size_t i = f.advance();
		tavrix::nv12_to_yuyv(f.in[i].get(), f.out[i].get(), w, h, path);
		benchmark::ClobberMemory();
	}
	set_rates(state, w, h, tavrix::nv12_frame_size(w, h) + tavrix::yuyv_frame_size(w, h));
}

void memcpy_output(benchmark::State &state, uint32_t w, uint32_t h)
{
	const size_t n = tavrix::yuyv_frame_size(w, h);
	Frames f(n, n);
	for (auto _ : state) {
		size_t i = f.advance();
		memcpy(f.out[i].get(), f.in[i].get(), n);
		benchmark::ClobberMemory();
	}
	set_rates(state, w, h, 2 * n);
}

void libyuv_pair(benchmark::State &state, uint32_t w, uint32_t h)
{
	const int iw = static_cast<int>(w), ih = static_cast<int>(h);
	Frames f(tavrix::nv12_frame_size(w, h), tavrix::yuyv_frame_size(w, h));
	// The intermediate I420 frame stays hot, which favours the peer.
	Mem i420 = alloc(tavrix::nv12_frame_size(w, h));
	uint8_t *y = i420.get(), *u = y + size_t(w) * h, *v = u + size_t(w / 2) * (h / 2);
	for (auto _ : state) {
		size_t i = f.advance();
		const uint8_t *src = f.in[i].get();
		libyuv::NV12ToI420(src, iw, src + size_t(w) * h, iw, y, iw, u, iw / 2, v, iw / 2,
				   iw, ih);
		libyuv::I420ToYUY2(y, iw, u, iw / 2, v, iw / 2, f.out[i].get(), 2 * iw, iw, ih);
		benchmark::ClobberMemory();
	}
	set_rates(state, w, h, tavrix::nv12_frame_size(w, h) + tavrix::yuyv_frame_size(w, h));
}

// Named "<kind>/<w>x<h>" so the summary can find them.
void register_all()
{
	for (auto [w, h] : {std::pair{640u, 480u}, {1280u, 720u}, {1920u, 1080u}}) {
		std::string sz = std::to_string(w) + "x" + std::to_string(h);
		auto tune = [](benchmark::internal::Benchmark *b) {
			b->Unit(benchmark::kMicrosecond)->MinTime(0.5);
		};
		tune(benchmark::RegisterBenchmark(("Nv12ToYuyv/best/" + sz).c_str(), convert, w, h,
						  tavrix::ConvertPath::Best));
		tune(benchmark::RegisterBenchmark(("Nv12ToYuyv/sse2/" + sz).c_str(), convert, w, h,
						  tavrix::ConvertPath::Sse2));
		tune(benchmark::RegisterBenchmark(("Nv12ToYuyv/scalar/" + sz).c_str(), convert, w,
						  h, tavrix::ConvertPath::Scalar));
		tune(benchmark::RegisterBenchmark(("MemcpyOutputSize/" + sz).c_str(), memcpy_output,
						  w, h));
		tune(benchmark::RegisterBenchmark(("LibyuvNv12ToI420ToYuy2/" + sz).c_str(),
						  libyuv_pair, w, h));
	}
}

const int kRegistered = (register_all(), 0);

} // namespace
