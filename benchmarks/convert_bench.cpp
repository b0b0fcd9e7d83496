// SPDX-License-Identifier: MIT
// The CPU conversions against libyuv and against copies of the output size, both
// directions, 640x480 to 3840x2160, cold and hot:
// - cold: every frame comes from a working set well above the last-level cache, as a frame
//   reaches the pump from memory;
// - hot: one source and one destination frame, converted again and again (at 3840x2160 the
//   pair is about the size of this machine's last-level cache, so "hot" is only partly so).
// The contenders of one case run interleaved, each once per round in a rotating order, so
// that the machine's noise falls on all of them alike; each round's figures give one ratio
// per pair, and the tables show the medians over the rounds and their spread. Every
// conversion's output is compared with the scalar reference before anything is timed.
// - tavrix: the library's own choice of stores, through one chooser for the case (a
//   stream's, as the frame pump keeps one per stream). It first converts untimed frames of
//   the case's condition as a stream that has run a while (until the chooser's looks, each
//   deciding by itself, come fewer than once per the frames the case times), and before
//   each of its timed runs again until it has settled (at least StoreChooser::kLook frames,
//   and no look under way: the other contenders ran in between); looks that fall within a
//   timed run are timed with it. cached/stream: the stores forced.
// - bw-cache/bw-strm: the bandwidth reference, moving the conversion's bytes with its
//   access pattern (the same rows read side by side, the same rows written, in the same
//   vector width) but no arithmetic, with ordinary and with non-temporal stores. "bound"
//   beside a target is the faster of the two over what the target compares with: a target
//   above its bound asks for more than the memory system moves for that access pattern.
//   tavrix/bw: the library's conversion over the faster of the two, same rounds (the
//   references prefetch nothing in software; the conversion does for frames from memory).
#include "bench_sections.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "stream/convert.h"

namespace tavrix_bench
{
namespace
{

using tavrix::ConvertPath;
using tavrix::Stores;

constexpr const char *kTavrixNote =
	"tavrix: the library's own choice of stores through the case's chooser, which first "
	"runs untimed as a stream that has converted the case's condition a while, then gets "
	"untimed frames of it to settle in before each timed run; bw-cache/bw-strm: the "
	"conversion's loads and stores without its arithmetic, ordinary and non-temporal; "
	"bound: the faster of the two over what the target compares with";
constexpr size_t kColdSet = 256u << 20; // 8x this machine's 32 MiB last-level cache
constexpr double kPixelsPerSample = 30e6;

struct FreeDeleter {
	void operator()(uint8_t *p) const { std::free(p); }
};
using Mem = std::unique_ptr<uint8_t, FreeDeleter>;

Mem alloc(size_t n, uint8_t fill)
{
	auto *p = static_cast<uint8_t *>(std::aligned_alloc(64, (n + 63) & ~size_t(63)));
	if (!p) {
		std::fprintf(stderr, "out of memory\n");
		std::exit(1);
	}
	std::memset(p, fill, n); // fault the pages in before timing
	return Mem(p);
}

void fill_random(uint8_t *p, size_t n, uint32_t seed)
{
	std::mt19937 rng(seed);
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<uint8_t>(rng());
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void nt_copy_avx2(uint8_t *dst, const uint8_t *src, size_t n)
{
	size_t i = 0;
	for (; i + 128 <= n; i += 128) {
		__m256i a = _mm256_load_si256(reinterpret_cast<const __m256i *>(src + i));
		__m256i b = _mm256_load_si256(reinterpret_cast<const __m256i *>(src + i + 32));
		__m256i c = _mm256_load_si256(reinterpret_cast<const __m256i *>(src + i + 64));
		__m256i d = _mm256_load_si256(reinterpret_cast<const __m256i *>(src + i + 96));
		_mm256_stream_si256(reinterpret_cast<__m256i *>(dst + i), a);
		_mm256_stream_si256(reinterpret_cast<__m256i *>(dst + i + 32), b);
		_mm256_stream_si256(reinterpret_cast<__m256i *>(dst + i + 64), c);
		_mm256_stream_si256(reinterpret_cast<__m256i *>(dst + i + 96), d);
	}
	_mm_sfence();
	std::memcpy(dst + i, src + i, n - i);
}
#endif

// A copy that writes around the caches, the fastest way to move the output's bytes.
void nt_copy(uint8_t *dst, const uint8_t *src, size_t n)
{
#if defined(__x86_64__) || defined(__i386__)
	if (__builtin_cpu_supports("avx2"))
		return nt_copy_avx2(dst, src, n);
#endif
	std::memcpy(dst, src, n);
}

// The bandwidth references: the conversions' loads and stores without their arithmetic.
// An empty asm keeps a load that feeds no store.
#if defined(__x86_64__) || defined(__i386__)
#define BW_AVX512 __attribute__((target("avx512f")))
BW_AVX512 inline void bw_store512(uint8_t *d, __m512i v, bool nt)
{
	if (nt)
		_mm512_stream_si512(reinterpret_cast<__m512i *>(d), v);
	else
		_mm512_storeu_si512(d, v);
}

// As the library's YUYV -> NV12: each row read once, front to back, the first row of a pair
// leaving its chroma in the first-level cache for the second (widths up to 8192).
BW_AVX512 void bw_split_avx512(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, bool nt)
{
	alignas(64) uint8_t above[8192];
	const size_t ws = w;
	uint8_t *chroma = dst + ws * h;
	for (uint32_t y = 0; y + 2 <= h; y += 2) {
		const uint8_t *a = src + 2 * ws * y, *b = a + 2 * ws;
		uint8_t *ya = dst + ws * y, *yb = ya + ws, *uv = chroma + ws * (y / 2);
		for (size_t x = 0; x + 64 <= ws; x += 64) {
			bw_store512(ya + x, _mm512_loadu_si512(a + 2 * x), nt);
			_mm512_store_si512(above + x, _mm512_loadu_si512(a + 2 * x + 64));
		}
		for (size_t x = 0; x + 64 <= ws; x += 64) {
			const __m512i b1 = _mm512_loadu_si512(b + 2 * x + 64);
			asm volatile("" ::"v"(b1));
			bw_store512(yb + x, _mm512_loadu_si512(b + 2 * x), nt);
			bw_store512(uv + x, _mm512_load_si512(above + x), nt);
		}
	}
	if (nt)
		_mm_sfence();
}

BW_AVX512 void bw_interleave_avx512(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h,
				    bool nt)
{
	const size_t ws = w;
	const uint8_t *chroma = src + ws * h;
	for (uint32_t y = 0; y < h; y++) {
		const uint8_t *l = src + ws * y, *c = chroma + ws * (y / 2);
		uint8_t *d = dst + 2 * ws * y;
		for (size_t x = 0; x + 64 <= ws; x += 64) {
			bw_store512(d + 2 * x, _mm512_loadu_si512(l + x), nt);
			bw_store512(d + 2 * x + 64, _mm512_loadu_si512(c + x), nt);
		}
	}
	if (nt)
		_mm_sfence();
}

__attribute__((target("avx2"))) inline void bw_store256(uint8_t *d, __m256i v, bool nt)
{
	if (nt)
		_mm256_stream_si256(reinterpret_cast<__m256i *>(d), v);
	else
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(d), v);
}

__attribute__((target("avx2"))) void bw_interleave_avx2(const uint8_t *src, uint8_t *dst,
							uint32_t w, uint32_t h, bool nt)
{
	const size_t ws = w;
	const uint8_t *chroma = src + ws * h;
	for (uint32_t y = 0; y < h; y++) {
		const uint8_t *l = src + ws * y, *c = chroma + ws * (y / 2);
		uint8_t *d = dst + 2 * ws * y;
		for (size_t x = 0; x + 32 <= ws; x += 32) {
			bw_store256(d + 2 * x,
				    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(l + x)),
				    nt);
			bw_store256(d + 2 * x + 32,
				    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + x)),
				    nt);
		}
	}
	if (nt)
		_mm_sfence();
}
#endif

// Where the library's path has no such width, row copies of the same bytes.
void bw_split(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, bool nt)
{
#if defined(__x86_64__) || defined(__i386__)
	if (tavrix::convert_path_available(ConvertPath::Avx512) && w <= 8192)
		return bw_split_avx512(src, dst, w, h, nt);
#endif
	(void)nt; // no non-temporal stores without x86's
	const size_t ws = w;
	uint8_t *chroma = dst + ws * h;
	for (uint32_t y = 0; y + 2 <= h; y += 2) {
		const uint8_t *a = src + 2 * ws * y, *b = a + 2 * ws;
		uint8_t *ya = dst + ws * y;
		std::memcpy(ya, a, ws);
		std::memcpy(ya + ws, b, ws);
		std::memcpy(chroma + ws * (y / 2), a + ws, ws);
	}
}

void bw_interleave(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, bool nt)
{
#if defined(__x86_64__) || defined(__i386__)
	if (tavrix::convert_path_available(ConvertPath::Avx512))
		return bw_interleave_avx512(src, dst, w, h, nt);
	if (tavrix::convert_path_available(ConvertPath::Avx2))
		return bw_interleave_avx2(src, dst, w, h, nt);
#endif
	(void)nt; // no non-temporal stores without x86's
	const size_t ws = w;
	const uint8_t *chroma = src + ws * h;
	for (uint32_t y = 0; y < h; y++) {
		std::memcpy(dst + 2 * ws * y, src + ws * y, ws);
		std::memcpy(dst + 2 * ws * y + ws, chroma + ws * (y / 2), ws);
	}
}

// libyuv's NV12 -> YUYV: it has no direct function, so the chroma is split into planes and
// packed with the luma plane (I420ToYUY2). `band` rows at a time keep the split planes in
// the first-level cache; 0 splits the whole frame first.
void libyuv_nv12_to_yuyv(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, uint8_t *u,
			 uint8_t *v, uint32_t band)
{
	const int iw = int(w), ih = int(h), cw = int(w / 2);
	const uint8_t *uv = src + size_t(w) * h;
	if (band == 0) {
		libyuv::SplitUVPlane(uv, iw, u, cw, v, cw, cw, (ih + 1) / 2);
		libyuv::I420ToYUY2(src, iw, u, cw, v, cw, dst, 2 * iw, iw, ih);
		return;
	}
	for (uint32_t y = 0; y < h; y += band) {
		const uint32_t rows = std::min(band, h - y);
		libyuv::SplitUVPlane(uv + size_t(w) * (y / 2), iw, u, cw, v, cw, cw,
				     int(rows + 1) / 2);
		libyuv::I420ToYUY2(src + size_t(w) * y, iw, u, cw, v, cw, dst + 2 * size_t(w) * y,
				   2 * iw, iw, int(rows));
	}
}

// The two-step form an application would write first: NV12 -> I420 -> YUYV.
void libyuv_nv12_to_yuyv_via_i420(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h,
				  uint8_t *i420)
{
	const int iw = int(w), ih = int(h), cw = int(w / 2);
	uint8_t *y = i420, *u = y + size_t(w) * h, *v = u + size_t(w / 2) * ((h + 1) / 2);
	libyuv::NV12ToI420(src, iw, src + size_t(w) * h, iw, y, iw, u, cw, v, cw, iw, ih);
	libyuv::I420ToYUY2(y, iw, u, cw, v, cw, dst, 2 * iw, iw, ih);
}

void libyuv_yuyv_to_nv12(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h)
{
	libyuv::YUY2ToNV12(src, 2 * int(w), dst, int(w), dst + size_t(w) * h, int(w), int(w),
			   int(h));
}

struct Contender {
	std::string name;
	std::function<void(const uint8_t *, uint8_t *)> run;
	bool conversion; // its output must equal the scalar reference
	// The library's choice of stores: the case's chooser, settled before each timed run.
	tavrix::StoreChooser *chooser = nullptr;
};

struct Frames {
	std::vector<Mem> in, out;
	size_t next = 0;
};

Frames make_frames(size_t in_bytes, size_t out_bytes, bool cold)
{
	Frames f;
	const size_t n = cold ? kColdSet / (in_bytes + out_bytes) + 1 : 1;
	for (size_t i = 0; i < n; i++) {
		f.in.push_back(alloc(in_bytes, uint8_t(0x10 + i)));
		f.out.push_back(alloc(out_bytes, 0));
	}
	return f;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

// (max - min) / median of the rounds, in percent.
double spread(const std::vector<double> &v)
{
	const double m = median(v);
	if (v.empty() || m == 0)
		return 0;
	auto [lo, hi] = std::minmax_element(v.begin(), v.end());
	return 100.0 * (*hi - *lo) / m;
}

struct CaseResult {
	std::vector<std::vector<double>> rates; // [contender][round], Mpixel/s
	// Of the chooser's timed frames: those run while it was settled, and of them those it
	// settled on streaming stores for.
	uint64_t settled = 0, settled_streaming = 0;
	bool verified = true;
	std::string failure;
};

CaseResult run_case(const std::vector<Contender> &cs, size_t in_bytes, size_t out_bytes, uint32_t w,
		    uint32_t h, bool cold, int rounds,
		    const std::function<void(const uint8_t *, uint8_t *)> &reference)
{
	CaseResult r;
	// Verification on a frame of random bytes, outside the timed frames.
	{
		Mem in = alloc(in_bytes, 0), want = alloc(out_bytes, 0), got = alloc(out_bytes, 0);
		fill_random(in.get(), in_bytes, w * 31 + h);
		reference(in.get(), want.get());
		for (const Contender &c : cs) {
			if (!c.conversion)
				continue;
			std::memset(got.get(), 0x33, out_bytes);
			c.run(in.get(), got.get());
			if (std::memcmp(got.get(), want.get(), out_bytes) != 0) {
				r.verified = false;
				r.failure += " " + c.name;
			}
		}
	}
	Frames f = make_frames(in_bytes, out_bytes, cold);
	// Each case is a stream of its own: its choosers start anew.
	for (const Contender &c : cs)
		if (c.chooser)
			*c.chooser = tavrix::StoreChooser();
	const int per_sample = std::max(1, int(kPixelsPerSample / (double(w) * h)));
	r.rates.assign(cs.size(), {});
	// Warm-up: code, page tables and (hot) the caches.
	for (const Contender &c : cs)
		c.run(f.in[0].get(), f.out[0].get());
	// A chooser first runs as a stream that has converted this condition a while: until
	// its looks, each finding the same, have spread beyond the frames this case times (or
	// to their longest interval). It decides every look by itself.
	const uint32_t timed = uint32_t(rounds * (per_sample + 2 * tavrix::StoreChooser::kLook));
	for (const Contender &c : cs) {
		tavrix::StoreChooser *ch = c.chooser;
		for (uint32_t i = 0;
		     ch && i < 3 * tavrix::StoreChooser::kMaxExplore &&
		     (ch->looking() ||
		      ch->look_interval() < std::min(timed, tavrix::StoreChooser::kMaxExplore));
		     i++) {
			const size_t fi = f.next;
			f.next = (f.next + 1) % f.in.size();
			c.run(f.in[fi].get(), f.out[fi].get());
		}
	}
	for (int round = 0; round < rounds; round++) {
		for (size_t k = 0; k < cs.size(); k++) {
			const size_t ci = (k + size_t(round)) % cs.size();
			// The frames the chooser needs to settle in this condition, untimed.
			if (tavrix::StoreChooser *ch = cs[ci].chooser) {
				for (uint32_t i = 0;
				     i < tavrix::StoreChooser::kLook || (ch->looking() && i < 1000);
				     i++) {
					const size_t fi = f.next;
					f.next = (f.next + 1) % f.in.size();
					cs[ci].run(f.in[fi].get(), f.out[fi].get());
				}
			}
			const tavrix::StoreChooser *ch = cs[ci].chooser;
			const auto t0 = std::chrono::steady_clock::now();
			for (int i = 0; i < per_sample; i++) {
				const size_t fi = f.next;
				f.next = (f.next + 1) % f.in.size();
				if (ch && !ch->looking()) {
					r.settled++;
					r.settled_streaming += ch->chosen() == Stores::Streaming;
				}
				cs[ci].run(f.in[fi].get(), f.out[fi].get());
			}
			const double s =
				std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
					.count();
			r.rates[ci].push_back(double(w) * h * per_sample / s / 1e6);
		}
	}
	return r;
}

// Median over the rounds of a / b measured in the same round.
double ratio(const CaseResult &r, size_t a, size_t b)
{
	std::vector<double> q;
	for (size_t i = 0; i < r.rates[a].size(); i++)
		q.push_back(r.rates[a][i] / r.rates[b][i]);
	return median(q);
}

// Median over the rounds of the faster bandwidth reference (contenders bw and bw + 1) over
// contender b, measured in the same round.
double bound(const CaseResult &r, size_t bw, size_t b)
{
	std::vector<double> q;
	for (size_t i = 0; i < r.rates[b].size(); i++)
		q.push_back(std::max(r.rates[bw][i], r.rates[bw + 1][i]) / r.rates[b][i]);
	return median(q);
}

// Median over the rounds of contender a over the faster of contenders b and b + 1 in the
// same round (the two bandwidth references, or the two forced store kinds).
double over_faster(const CaseResult &r, size_t a, size_t b)
{
	std::vector<double> q;
	for (size_t i = 0; i < r.rates[a].size(); i++)
		q.push_back(r.rates[a][i] / std::max(r.rates[b][i], r.rates[b + 1][i]));
	return median(q);
}

// The chooser's pick (contender 0) against the forced store kinds (cached 1, stream 2):
// "ok" when the kind it was settled on for most timed frames is the faster one by the
// medians of the rounds, or the two are within 2% of each other; "SLOWER" otherwise. It
// prints the share of settled frames with streaming stores and tavrix over the faster
// kind (median over the rounds of the same rounds' ratio).
bool print_pick(const CaseResult &r)
{
	const double share = r.settled ? double(r.settled_streaming) / double(r.settled) : 0;
	const double c = median(r.rates[1]), st = median(r.rates[2]);
	const bool picked_streaming = share >= 0.5;
	const bool faster_streaming = st > c;
	const bool close = std::max(c, st) <= 1.02 * std::min(c, st);
	const bool ok = close || picked_streaming == faster_streaming;
	std::printf("  pick %s nt %3.0f%% /faster %4.2fx %s",
		    picked_streaming ? "stream" : "cached", 100 * share, over_faster(r, 0, 1),
		    ok ? "ok" : "SLOWER");
	return ok;
}

const char *verdict(double v, double target)
{
	return v >= target ? "ok" : "MISS";
}

struct Size {
	uint32_t w, h;
};
const Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};

void print_rates(const std::vector<Contender> &cs, const CaseResult &r)
{
	for (size_t i = 0; i < cs.size(); i++)
		std::printf(" %7.0f±%-3.0f", median(r.rates[i]), spread(r.rates[i]));
}

void yuyv_to_nv12_section(int rounds, Summary &sum)
{
	std::printf("\nYUYV -> NV12: Mpixel/s, median of %d interleaved rounds ± spread of the "
		    "rounds ((max-min)/median, %%); %s\n",
		    rounds, kTavrixNote);
	std::vector<std::string> heads = {"tavrix", "cached", "stream",	  "libyuv",
					  "memcpy", "ntcopy", "bw-cache", "bw-strm"};
	std::printf("%-10s %-4s", "size", "set");
	for (const auto &hd : heads)
		std::printf(" %11s", hd.c_str());
	std::printf("  | tavrix/libyuv (>=1.30 >1.00) bound  tavrix/bw (>=0.95)\n");
	for (const Size s : kSizes) {
		const uint32_t w = s.w, h = s.h;
		const size_t in_b = tavrix::yuyv_frame_size(w, h),
			     out_b = tavrix::nv12_frame_size(w, h);
		auto chooser = std::make_shared<tavrix::StoreChooser>();
		std::vector<Contender> cs = {
			{"tavrix",
			 [=](const uint8_t *a, uint8_t *b) {
				 tavrix::yuyv_to_nv12(a, b, w, h, *chooser);
			 },
			 true, chooser.get()},
			{"cached",
			 [=](const uint8_t *a, uint8_t *b) {
				 tavrix::yuyv_to_nv12(a, b, w, h, ConvertPath::Best,
						      Stores::Cached);
			 },
			 true},
			{"stream",
			 [=](const uint8_t *a, uint8_t *b) {
				 tavrix::yuyv_to_nv12(a, b, w, h, ConvertPath::Best,
						      Stores::Streaming);
			 },
			 true},
			{"libyuv",
			 [=](const uint8_t *a, uint8_t *b) { libyuv_yuyv_to_nv12(a, b, w, h); },
			 true},
			{"memcpy", [=](const uint8_t *a, uint8_t *b) { std::memcpy(b, a, out_b); },
			 false},
			{"ntcopy", [=](const uint8_t *a, uint8_t *b) { nt_copy(b, a, out_b); },
			 false},
			{"bw-cache",
			 [=](const uint8_t *a, uint8_t *b) { bw_split(a, b, w, h, false); }, false},
			{"bw-strm",
			 [=](const uint8_t *a, uint8_t *b) { bw_split(a, b, w, h, true); }, false},
		};
		auto ref = [=](const uint8_t *a, uint8_t *b) {
			tavrix::yuyv_to_nv12(a, b, w, h, ConvertPath::Scalar);
		};
		for (bool cold : {true, false}) {
			CaseResult r = run_case(cs, in_b, out_b, w, h, cold, rounds, ref);
			const double vs = ratio(r, 0, 3);
			char label[32];
			std::snprintf(label, sizeof label, "%ux%u", w, h);
			std::printf("%-10s %-4s", label, cold ? "cold" : "hot");
			print_rates(cs, r);
			const double of_bound = over_faster(r, 0, 6);
			std::printf("  | %5.2fx %-4s %-4s %6.2fx %8.2fx %-4s", vs, verdict(vs, 1.3),
				    vs > 1.0 ? "ok" : "MISS", bound(r, 6, 3), of_bound,
				    verdict(of_bound, 0.95));
			const bool pick = print_pick(r);
			std::printf("%s\n",
				    r.verified ? "" : ("  OUTPUT DIFFERS:" + r.failure).c_str());
			sum.check(pick, "YUYV->NV12: the chooser settles on the faster stores");
			sum.check(r.verified, "YUYV->NV12 outputs equal the scalar reference");
			const std::string where =
				std::string("YUYV->NV12 ") + label + (cold ? " cold" : " hot");
			sum.check(vs >= 1.3, where + " >= 1.3x libyuv");
			sum.check(vs > 1.0, where + " ahead of libyuv");
			sum.check(of_bound >= 0.95,
				  where + " within 5% of the bandwidth reference");
		}
	}
}

void nv12_to_yuyv_section(int rounds, Summary &sum)
{
	std::printf("\nNV12 -> YUYV: Mpixel/s, median of %d interleaved rounds ± spread of the "
		    "rounds ((max-min)/median, %%); libyuv: split = SplitUVPlane + I420ToYUY2 "
		    "(band: 16 rows at a time), i420 = NV12ToI420 + I420ToYUY2; %s\n",
		    rounds, kTavrixNote);
	std::vector<std::string> heads = {"tavrix",   "cached", "stream", "yuv-band", "yuv-split",
					  "yuv-i420", "memcpy", "ntcopy", "bw-cache", "bw-strm"};
	std::printf("%-10s %-4s", "size", "set");
	for (const auto &hd : heads)
		std::printf(" %11s", hd.c_str());
	std::printf("  | /best libyuv (>=1.30) bound  /ntcopy (cold >=1.10) bound  /cached "
		    "(hot >=1.00) bound\n");
	for (const Size s : kSizes) {
		const uint32_t w = s.w, h = s.h;
		const size_t in_b = tavrix::nv12_frame_size(w, h),
			     out_b = tavrix::yuyv_frame_size(w, h);
		auto planes = std::make_shared<Mem>(alloc(in_b, 0));
		auto i420 = std::make_shared<Mem>(alloc(in_b + 64, 0));
		uint8_t *u = planes->get(), *v = u + size_t(w / 2) * ((h + 1) / 2);
		auto chooser = std::make_shared<tavrix::StoreChooser>();
		std::vector<Contender> cs = {
			{"tavrix",
			 [=](const uint8_t *a, uint8_t *b) {
				 tavrix::nv12_to_yuyv(a, b, w, h, *chooser);
			 },
			 true, chooser.get()},
			{"cached",
			 [=](const uint8_t *a, uint8_t *b) {
				 tavrix::nv12_to_yuyv(a, b, w, h, ConvertPath::Best,
						      Stores::Cached);
			 },
			 true},
			{"stream",
			 [=](const uint8_t *a, uint8_t *b) {
				 tavrix::nv12_to_yuyv(a, b, w, h, ConvertPath::Best,
						      Stores::Streaming);
			 },
			 true},
			{"yuv-band",
			 [=](const uint8_t *a, uint8_t *b) {
				 (void)planes;
				 libyuv_nv12_to_yuyv(a, b, w, h, u, v, 16);
			 },
			 true},
			{"yuv-split",
			 [=](const uint8_t *a, uint8_t *b) {
				 libyuv_nv12_to_yuyv(a, b, w, h, u, v, 0);
			 },
			 true},
			{"yuv-i420",
			 [=](const uint8_t *a, uint8_t *b) {
				 libyuv_nv12_to_yuyv_via_i420(a, b, w, h, i420->get());
			 },
			 true},
			{"memcpy", [=](const uint8_t *a, uint8_t *b) { std::memcpy(b, a, out_b); },
			 false},
			{"ntcopy", [=](const uint8_t *a, uint8_t *b) { nt_copy(b, a, out_b); },
			 false},
			{"bw-cache",
			 [=](const uint8_t *a, uint8_t *b) { bw_interleave(a, b, w, h, false); },
			 false},
			{"bw-strm",
			 [=](const uint8_t *a, uint8_t *b) { bw_interleave(a, b, w, h, true); },
			 false},
		};
		auto ref = [=](const uint8_t *a, uint8_t *b) {
			tavrix::nv12_to_yuyv(a, b, w, h, ConvertPath::Scalar);
		};
		for (bool cold : {true, false}) {
			// Copies read an input of the output's size.
			CaseResult r =
				run_case(cs, std::max(in_b, out_b), out_b, w, h, cold, rounds, ref);
			double best = 0;
			size_t best_i = 3;
			for (size_t i = 3; i <= 5; i++) {
				const double q = ratio(r, 0, i);
				if (best == 0 ||
				    q < best) { // the fastest libyuv form: smallest ratio
					best = q;
					best_i = i;
				}
			}
			const double vs_nt = ratio(r, 0, 7), vs_cached = ratio(r, 0, 1);
			char label[32];
			std::snprintf(label, sizeof label, "%ux%u", w, h);
			std::printf("%-10s %-4s", label, cold ? "cold" : "hot");
			print_rates(cs, r);
			std::printf("  | %5.2fx (%-9s) %-4s %5.2fx", best, cs[best_i].name.c_str(),
				    verdict(best, 1.3), bound(r, 8, best_i));
			if (cold)
				std::printf("  %5.2fx %-4s %5.2fx", vs_nt, verdict(vs_nt, 1.1),
					    bound(r, 8, 7));
			else
				std::printf("  %22s %5.2fx %-4s %5.2fx", "", vs_cached,
					    verdict(vs_cached, 1.0), bound(r, 8, 8));
			const bool pick = print_pick(r);
			std::printf("%s\n",
				    r.verified ? "" : ("  OUTPUT DIFFERS:" + r.failure).c_str());
			sum.check(pick, "NV12->YUYV: the chooser settles on the faster stores");
			const std::string where = std::string(label) + (cold ? " cold" : " hot");
			sum.check(r.verified, "NV12->YUYV outputs equal the scalar reference");
			sum.check(best >= 1.3, "NV12->YUYV " + where + " >= 1.3x libyuv's best");
			if (cold)
				sum.check(vs_nt >= 1.1, "NV12->YUYV " + where + " >= 1.1x ntcopy");
			else
				sum.check(vs_cached >= 1.0,
					  "NV12->YUYV " + where + " >= its ordinary-store variant");
		}
	}
}

// The NEON path against the scalar reference and libyuv, as ratios of the same rounds only:
// on arm64 this often runs under an emulator, whose absolute rates mean nothing.
void neon_section(int rounds)
{
	std::printf("\nNV12 -> YUYV on NEON: ratios of the same rounds (median of %d)\n", rounds);
	std::printf("%-10s %-4s %12s %12s %12s\n", "size", "set", "neon/scalar", "neon/libyuv",
		    "neon/memcpy");
	for (const Size s : kSizes) {
		const uint32_t w = s.w, h = s.h;
		const size_t in_b = tavrix::nv12_frame_size(w, h),
			     out_b = tavrix::yuyv_frame_size(w, h);
		auto planes = std::make_shared<Mem>(alloc(in_b, 0));
		uint8_t *u = planes->get(), *v = u + size_t(w / 2) * ((h + 1) / 2);
		std::vector<Contender> cs = {
			{"neon",
			 [=](const uint8_t *a, uint8_t *b) {
				 tavrix::nv12_to_yuyv(a, b, w, h, ConvertPath::Neon);
			 },
			 true},
			{"scalar",
			 [=](const uint8_t *a, uint8_t *b) {
				 tavrix::nv12_to_yuyv(a, b, w, h, ConvertPath::Scalar);
			 },
			 true},
			{"libyuv",
			 [=](const uint8_t *a, uint8_t *b) {
				 (void)planes;
				 libyuv_nv12_to_yuyv(a, b, w, h, u, v, 16);
			 },
			 true},
			{"memcpy", [=](const uint8_t *a, uint8_t *b) { std::memcpy(b, a, out_b); },
			 false},
		};
		auto ref = [=](const uint8_t *a, uint8_t *b) {
			tavrix::nv12_to_yuyv(a, b, w, h, ConvertPath::Scalar);
		};
		for (bool cold : {true, false}) {
			CaseResult r =
				run_case(cs, std::max(in_b, out_b), out_b, w, h, cold, rounds, ref);
			char label[32];
			std::snprintf(label, sizeof label, "%ux%u", w, h);
			std::printf("%-10s %-4s %11.2fx %11.2fx %11.2fx%s\n", label,
				    cold ? "cold" : "hot", ratio(r, 0, 1), ratio(r, 0, 2),
				    ratio(r, 0, 3),
				    r.verified ? "" : ("  OUTPUT DIFFERS:" + r.failure).c_str());
		}
	}
}

} // namespace

void convert_sections(int rounds, Summary &sum)
{
	yuyv_to_nv12_section(rounds, sum);
	nv12_to_yuyv_section(rounds, sum);
	if (tavrix::convert_path_available(ConvertPath::Neon))
		neon_section(rounds);
}

} // namespace tavrix_bench
