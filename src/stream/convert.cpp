// SPDX-License-Identifier: MIT
#include "stream/convert.h"

#include <ctime>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define TVX_CONVERT_X86 1
#include <immintrin.h>
#elif defined(__aarch64__)
#define TVX_CONVERT_NEON 1
#include <arm_neon.h>
#endif

namespace tavrix
{

namespace
{

// Destinations below this size are always written through the caches: they stay there
// for whoever reads them next, and the non-temporal stores' partial lines cost more than
// they save.
constexpr size_t kStreamingStoreBytes = 256 * 1024;

// YUYV to NV12 reads each source row once, front to back: a row's chroma waits in this
// many bytes of the stack until the second row of the pair averages it.
constexpr uint32_t kChunkPairs = 4096;

// One NV12 row pair source (luma row, chroma row) to one YUYV row, `pairs` pixel pairs.
using Nv12RowFn = void (*)(const uint8_t *y, const uint8_t *uv, uint8_t *dst, uint32_t pairs,
			   bool nt);
// One YUYV row to its luma row and its chroma bytes; `nt_y` and `nt_c` choose the stores of
// each.
using SplitFn = void (*)(const uint8_t *src, uint8_t *y, uint8_t *c, uint32_t pairs, bool nt_y,
			 bool nt_c);
// One YUYV row to its luma row, and its chroma averaged (rounding up) with `prev`, the
// chroma of the row above, into the chroma row.
using SplitAvgFn = void (*)(const uint8_t *src, uint8_t *y, const uint8_t *prev, uint8_t *uv,
			    uint32_t pairs, bool nt);

void nv12_row_scalar(const uint8_t *y, const uint8_t *uv, uint8_t *dst, uint32_t pairs, bool)
{
	for (uint32_t p = 0; p < pairs; p++) {
		dst[4 * p + 0] = y[2 * p];
		dst[4 * p + 1] = uv[2 * p];
		dst[4 * p + 2] = y[2 * p + 1];
		dst[4 * p + 3] = uv[2 * p + 1];
	}
}

inline uint8_t avg_up(uint8_t a, uint8_t b)
{
	return static_cast<uint8_t>((a + b + 1) >> 1);
}

void split_scalar(const uint8_t *src, uint8_t *y, uint8_t *c, uint32_t pairs, bool, bool)
{
	for (uint32_t p = 0; p < pairs; p++) {
		y[2 * p] = src[4 * p];
		y[2 * p + 1] = src[4 * p + 2];
		c[2 * p] = src[4 * p + 1];
		c[2 * p + 1] = src[4 * p + 3];
	}
}

void split_avg_scalar(const uint8_t *src, uint8_t *y, const uint8_t *prev, uint8_t *uv,
		      uint32_t pairs, bool)
{
	for (uint32_t p = 0; p < pairs; p++) {
		y[2 * p] = src[4 * p];
		y[2 * p + 1] = src[4 * p + 2];
		uv[2 * p] = avg_up(prev[2 * p], src[4 * p + 1]);
		uv[2 * p + 1] = avg_up(prev[2 * p + 1], src[4 * p + 3]);
	}
}

// YUYV to NV12 of a whole frame; `above` holds the chroma of `chunk` pairs.
using YuyvFrameFn = void (*)(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h,
			     uint8_t *above, uint32_t chunk, bool nt);

// The frame through a path's row functions (`rows.split`, `rows.split_avg`), each source row
// read once, front to back: the chroma of the upper row of a pair waits in `above` until the
// lower row averages it.
template <typename Rows>
inline void yuyv_rows(const Rows &rows, const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h,
		      uint8_t *above, uint32_t chunk, bool nt)
{
	const uint32_t pairs = w / 2;
	const size_t ws = w;
	uint8_t *chroma = dst + ws * h;
	uint32_t y = 0;
	for (; y + 2 <= h; y += 2) {
		const uint8_t *a = src + 2 * ws * y, *b = a + 2 * ws;
		uint8_t *ya = dst + ws * y, *yb = ya + ws, *uv = chroma + ws * (y / 2);
		// Rows wider than the chunk go chunk by chunk, both rows in turn.
		for (uint32_t p = 0; p < pairs; p += chunk) {
			const uint32_t n = pairs - p < chunk ? pairs - p : chunk;
			rows.split(a + 4 * p, ya + 2 * p, above, n, nt, false);
			rows.split_avg(b + 4 * p, yb + 2 * p, above, uv + 2 * p, n, nt);
		}
	}
	if (y < h) // the last row of an odd height has its chroma row to itself
		rows.split(src + 2 * ws * y, dst + ws * y, chroma + ws * (y / 2), pairs, nt, nt);
}

template <SplitFn Split, SplitAvgFn SplitAvg>
struct RowFns {
	void split(const uint8_t *src, uint8_t *y, uint8_t *c, uint32_t pairs, bool nt_y,
		   bool nt_c) const
	{
		Split(src, y, c, pairs, nt_y, nt_c);
	}
	void split_avg(const uint8_t *src, uint8_t *y, const uint8_t *prev, uint8_t *uv,
		       uint32_t pairs, bool nt) const
	{
		SplitAvg(src, y, prev, uv, pairs, nt);
	}
};

template <SplitFn Split, SplitAvgFn SplitAvg>
void yuyv_frame(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, uint8_t *above,
		uint32_t chunk, bool nt)
{
	yuyv_rows(RowFns<Split, SplitAvg>(), src, dst, w, h, above, chunk, nt);
}

#if TVX_CONVERT_X86

inline bool aligned(const void *p, uintptr_t n)
{
	return (reinterpret_cast<uintptr_t>(p) & (n - 1)) == 0;
}

inline void store128(uint8_t *d, __m128i v, bool nt)
{
	if (nt)
		_mm_stream_si128(reinterpret_cast<__m128i *>(d), v);
	else
		_mm_storeu_si128(reinterpret_cast<__m128i *>(d), v);
}

inline __m128i load128(const uint8_t *p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

void nv12_row_sse2(const uint8_t *y, const uint8_t *uv, uint8_t *dst, uint32_t pairs, bool nt)
{
	nt = nt && aligned(dst, 16);
	uint32_t p = 0;
	for (; p + 8 <= pairs; p += 8) {
		__m128i vy = load128(y + 2 * p);
		__m128i vc = load128(uv + 2 * p);
		store128(dst + 4 * p, _mm_unpacklo_epi8(vy, vc), nt);
		store128(dst + 4 * p + 16, _mm_unpackhi_epi8(vy, vc), nt);
	}
	nv12_row_scalar(y + 2 * p, uv + 2 * p, dst + 4 * p, pairs - p, false);
}

// Eight pixel pairs of YUYV (32 bytes) to 16 luma and 16 chroma bytes.
inline void split16_sse2(const uint8_t *src, __m128i *y, __m128i *c)
{
	const __m128i lo = _mm_set1_epi16(0x00ff);
	__m128i s0 = load128(src), s1 = load128(src + 16);
	*y = _mm_packus_epi16(_mm_and_si128(s0, lo), _mm_and_si128(s1, lo));
	*c = _mm_packus_epi16(_mm_srli_epi16(s0, 8), _mm_srli_epi16(s1, 8));
}

void split_sse2(const uint8_t *src, uint8_t *y, uint8_t *c, uint32_t pairs, bool nt_y, bool nt_c)
{
	nt_y = nt_y && aligned(y, 16);
	nt_c = nt_c && aligned(c, 16);
	uint32_t p = 0;
	for (; p + 8 <= pairs; p += 8) {
		__m128i vy, vc;
		split16_sse2(src + 4 * p, &vy, &vc);
		store128(y + 2 * p, vy, nt_y);
		store128(c + 2 * p, vc, nt_c);
	}
	split_scalar(src + 4 * p, y + 2 * p, c + 2 * p, pairs - p, false, false);
}

void split_avg_sse2(const uint8_t *src, uint8_t *y, const uint8_t *prev, uint8_t *uv,
		    uint32_t pairs, bool nt)
{
	nt = nt && aligned(y, 16) && aligned(uv, 16);
	uint32_t p = 0;
	for (; p + 8 <= pairs; p += 8) {
		__m128i vy, vc;
		split16_sse2(src + 4 * p, &vy, &vc);
		store128(y + 2 * p, vy, nt);
		store128(uv + 2 * p, _mm_avg_epu8(load128(prev + 2 * p), vc), nt);
	}
	split_avg_scalar(src + 4 * p, y + 2 * p, prev + 2 * p, uv + 2 * p, pairs - p, false);
}

#define TVX_AVX2 __attribute__((target("avx2")))

TVX_AVX2 inline void store256(uint8_t *d, __m256i v, bool nt)
{
	if (nt)
		_mm256_stream_si256(reinterpret_cast<__m256i *>(d), v);
	else
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(d), v);
}

TVX_AVX2 inline __m256i load256(const uint8_t *p)
{
	return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

TVX_AVX2 void nv12_row_avx2(const uint8_t *y, const uint8_t *uv, uint8_t *dst, uint32_t pairs,
			    bool nt)
{
	nt = nt && aligned(dst, 32);
	uint32_t p = 0;
	for (; p + 16 <= pairs; p += 16) {
		// The unpacks work within 128-bit lanes: order the quadwords so that the low
		// halves of both lanes hold pixels 0-15 and the high halves pixels 16-31.
		__m256i vy = _mm256_permute4x64_epi64(load256(y + 2 * p), 0xd8);
		__m256i vc = _mm256_permute4x64_epi64(load256(uv + 2 * p), 0xd8);
		store256(dst + 4 * p, _mm256_unpacklo_epi8(vy, vc), nt);
		store256(dst + 4 * p + 32, _mm256_unpackhi_epi8(vy, vc), nt);
	}
	nv12_row_sse2(y + 2 * p, uv + 2 * p, dst + 4 * p, pairs - p, false);
}

// Sixteen pixel pairs (64 bytes) to 32 luma and 32 chroma bytes; packus works within
// lanes, leaving quadwords in the order 0 2 1 3.
TVX_AVX2 inline void split32_avx2(const uint8_t *src, __m256i *y, __m256i *c)
{
	const __m256i lo = _mm256_set1_epi16(0x00ff);
	__m256i s0 = load256(src), s1 = load256(src + 32);
	*y = _mm256_permute4x64_epi64(
		_mm256_packus_epi16(_mm256_and_si256(s0, lo), _mm256_and_si256(s1, lo)), 0xd8);
	*c = _mm256_permute4x64_epi64(
		_mm256_packus_epi16(_mm256_srli_epi16(s0, 8), _mm256_srli_epi16(s1, 8)), 0xd8);
}

TVX_AVX2 void split_avx2(const uint8_t *src, uint8_t *y, uint8_t *c, uint32_t pairs, bool nt_y,
			 bool nt_c)
{
	nt_y = nt_y && aligned(y, 32);
	nt_c = nt_c && aligned(c, 32);
	uint32_t p = 0;
	for (; p + 16 <= pairs; p += 16) {
		__m256i vy, vc;
		split32_avx2(src + 4 * p, &vy, &vc);
		store256(y + 2 * p, vy, nt_y);
		store256(c + 2 * p, vc, nt_c);
	}
	split_sse2(src + 4 * p, y + 2 * p, c + 2 * p, pairs - p, false, false);
}

TVX_AVX2 void split_avg_avx2(const uint8_t *src, uint8_t *y, const uint8_t *prev, uint8_t *uv,
			     uint32_t pairs, bool nt)
{
	nt = nt && aligned(y, 32) && aligned(uv, 32);
	uint32_t p = 0;
	for (; p + 16 <= pairs; p += 16) {
		__m256i vy, vc;
		split32_avx2(src + 4 * p, &vy, &vc);
		store256(y + 2 * p, vy, nt);
		store256(uv + 2 * p, _mm256_avg_epu8(load256(prev + 2 * p), vc), nt);
	}
	split_avg_sse2(src + 4 * p, y + 2 * p, prev + 2 * p, uv + 2 * p, pairs - p, false);
}

// AVX-512 with VBMI: one byte permute of two registers picks 64 luma or 64 chroma bytes
// out of 128 YUYV bytes.
#define TVX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

TVX_AVX512 inline void store512(uint8_t *d, __m512i v, bool nt)
{
	if (nt)
		_mm512_stream_si512(reinterpret_cast<__m512i *>(d), v);
	else
		_mm512_storeu_si512(d, v);
}

TVX_AVX512 inline __m512i even_bytes()
{
	return _mm512_set_epi8(126, 124, 122, 120, 118, 116, 114, 112, 110, 108, 106, 104, 102, 100,
			       98, 96, 94, 92, 90, 88, 86, 84, 82, 80, 78, 76, 74, 72, 70, 68, 66,
			       64, 62, 60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40, 38, 36, 34, 32,
			       30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
}

// Luma and chroma bytes in turn: from the first 32 of each (`half` 0) or the last 32.
TVX_AVX512 inline __m512i interleave_bytes(int half)
{
	if (half == 0)
		return _mm512_set_epi8(95, 31, 94, 30, 93, 29, 92, 28, 91, 27, 90, 26, 89, 25, 88,
				       24, 87, 23, 86, 22, 85, 21, 84, 20, 83, 19, 82, 18, 81, 17,
				       80, 16, 79, 15, 78, 14, 77, 13, 76, 12, 75, 11, 74, 10, 73,
				       9, 72, 8, 71, 7, 70, 6, 69, 5, 68, 4, 67, 3, 66, 2, 65, 1,
				       64, 0);
	return _mm512_set_epi8(127, 63, 126, 62, 125, 61, 124, 60, 123, 59, 122, 58, 121, 57, 120,
			       56, 119, 55, 118, 54, 117, 53, 116, 52, 115, 51, 114, 50, 113, 49,
			       112, 48, 111, 47, 110, 46, 109, 45, 108, 44, 107, 43, 106, 42, 105,
			       41, 104, 40, 103, 39, 102, 38, 101, 37, 100, 36, 99, 35, 98, 34, 97,
			       33, 96, 32);
}

TVX_AVX512 void nv12_row_avx512(const uint8_t *y, const uint8_t *uv, uint8_t *dst, uint32_t pairs,
				bool nt)
{
	nt = nt && aligned(dst, 64);
	const __m512i lo = interleave_bytes(0), hi = interleave_bytes(1);
	uint32_t p = 0;
	for (; p + 32 <= pairs; p += 32) {
		const __m512i vy = _mm512_loadu_si512(y + 2 * p);
		const __m512i vc = _mm512_loadu_si512(uv + 2 * p);
		store512(dst + 4 * p, _mm512_permutex2var_epi8(vy, lo, vc), nt);
		store512(dst + 4 * p + 64, _mm512_permutex2var_epi8(vy, hi, vc), nt);
	}
	nv12_row_avx2(y + 2 * p, uv + 2 * p, dst + 4 * p, pairs - p, false);
}

// The mask of the first `n` bytes of a register (n up to 64).
TVX_AVX512 inline __mmask64 first_bytes(uint32_t n)
{
	return n >= 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1;
}

// A row of YUYV to its luma row and its chroma bytes, averaged with `prev` (the upper row's)
// when `Avg`; non-temporal stores for luma or chroma as `NtY` and `NtC` ask. The last fewer
// than 32 pairs go through masked loads and stores, which touch no byte outside the row.
template <bool Avg, bool NtY, bool NtC>
TVX_AVX512 inline __attribute__((always_inline)) void
row_avx512(const uint8_t *src, uint8_t *y, const uint8_t *prev, uint8_t *c, uint32_t pairs,
	   __m512i even, __m512i odd)
{
	constexpr size_t kAhead = 4096;
	// One index for the source, luma, chroma and upper rows: one add per 64 luma bytes.
	const size_t full = size_t(pairs / 32) * 64;
	for (size_t i = 0; i < full; i += 64) {
		__m512i s0 = _mm512_loadu_si512(src + 2 * i);
		__m512i s1 = _mm512_loadu_si512(src + 2 * i + 64);
		// Each source vector is loaded once: left to itself the compiler loads both
		// again for the second permute (vpermt2b overwrites a table operand), which
		// doubles the loads and makes the loads and stores' pipes the bottleneck.
		asm("" : "+v"(s0), "+v"(s1));
		// Non-temporal stores are the pick for frames that come from memory: there the
		// loads are the bound, and asking for the source 4 KiB ahead keeps more lines in
		// flight than the hardware's prefetchers and the reorder window do on their own
		// (an address past the frame's end is only a hint: a prefetch never faults).
		if (NtY) {
			const uintptr_t ahead = reinterpret_cast<uintptr_t>(src) + 2 * i + kAhead;
			_mm_prefetch(reinterpret_cast<const char *>(ahead), _MM_HINT_T0);
			_mm_prefetch(reinterpret_cast<const char *>(ahead + 64), _MM_HINT_T0);
		}
		const __m512i vy = _mm512_permutex2var_epi8(s0, even, s1);
		__m512i vc = _mm512_permutex2var_epi8(s0, odd, s1);
		if (Avg)
			vc = _mm512_avg_epu8(_mm512_loadu_si512(prev + i), vc);
		store512(y + i, vy, NtY);
		store512(c + i, vc, NtC);
	}
	src += 2 * full;
	y += full;
	c += full;
	if (Avg)
		prev += full;
	const uint32_t n = 4 * (pairs % 32); // source bytes left, below 128
	if (n == 0)
		return;
	const __m512i s0 = _mm512_maskz_loadu_epi8(first_bytes(n), src);
	const __m512i s1 = _mm512_maskz_loadu_epi8(first_bytes(n > 64 ? n - 64 : 0), src + 64);
	const __mmask64 m = first_bytes(n / 2);
	__m512i vc = _mm512_permutex2var_epi8(s0, odd, s1);
	if (Avg)
		vc = _mm512_avg_epu8(_mm512_maskz_loadu_epi8(m, prev), vc);
	_mm512_mask_storeu_epi8(y, m, _mm512_permutex2var_epi8(s0, even, s1));
	_mm512_mask_storeu_epi8(c, m, vc);
}

// The row functions of the AVX-512 frame, inlined into it with the permutes' constants set
// up once per frame; non-temporal stores only to rows that start aligned.
struct Avx512Rows {
	__m512i even, odd;
	TVX_AVX512 void split(const uint8_t *src, uint8_t *y, uint8_t *c, uint32_t pairs, bool nt_y,
			      bool nt_c) const
	{
		nt_y = nt_y && aligned(y, 64);
		nt_c = nt_c && aligned(c, 64);
		if (nt_y && nt_c)
			row_avx512<false, true, true>(src, y, nullptr, c, pairs, even, odd);
		else if (nt_y)
			row_avx512<false, true, false>(src, y, nullptr, c, pairs, even, odd);
		else if (nt_c)
			row_avx512<false, false, true>(src, y, nullptr, c, pairs, even, odd);
		else
			row_avx512<false, false, false>(src, y, nullptr, c, pairs, even, odd);
	}
	TVX_AVX512 void split_avg(const uint8_t *src, uint8_t *y, const uint8_t *prev, uint8_t *uv,
				  uint32_t pairs, bool nt) const
	{
		if (nt && aligned(y, 64) && aligned(uv, 64))
			row_avx512<true, true, true>(src, y, prev, uv, pairs, even, odd);
		else
			row_avx512<true, false, false>(src, y, prev, uv, pairs, even, odd);
	}
};

TVX_AVX512 __attribute__((flatten)) void yuyv_frame_avx512(const uint8_t *src, uint8_t *dst,
							   uint32_t w, uint32_t h, uint8_t *above,
							   uint32_t chunk, bool nt)
{
	const __m512i even = even_bytes();
	const Avx512Rows rows{even, _mm512_add_epi8(even, _mm512_set1_epi8(1))};
	yuyv_rows(rows, src, dst, w, h, above, chunk, nt);
}

#endif // TVX_CONVERT_X86

#if TVX_CONVERT_NEON

// NEON has no store that bypasses the caches the way x86's do (STNP is only a hint), so
// the paths ignore `nt`.
void nv12_row_neon(const uint8_t *y, const uint8_t *uv, uint8_t *dst, uint32_t pairs, bool)
{
	uint32_t p = 0;
	for (; p + 8 <= pairs; p += 8) {
		uint8x16x2_t v;
		v.val[0] = vld1q_u8(y + 2 * p);
		v.val[1] = vld1q_u8(uv + 2 * p);
		vst2q_u8(dst + 4 * p, v);
	}
	nv12_row_scalar(y + 2 * p, uv + 2 * p, dst + 4 * p, pairs - p, false);
}

void split_neon(const uint8_t *src, uint8_t *y, uint8_t *c, uint32_t pairs, bool, bool)
{
	uint32_t p = 0;
	for (; p + 8 <= pairs; p += 8) {
		uint8x16x2_t v = vld2q_u8(src + 4 * p);
		vst1q_u8(y + 2 * p, v.val[0]);
		vst1q_u8(c + 2 * p, v.val[1]);
	}
	split_scalar(src + 4 * p, y + 2 * p, c + 2 * p, pairs - p, false, false);
}

void split_avg_neon(const uint8_t *src, uint8_t *y, const uint8_t *prev, uint8_t *uv,
		    uint32_t pairs, bool)
{
	uint32_t p = 0;
	for (; p + 8 <= pairs; p += 8) {
		uint8x16x2_t v = vld2q_u8(src + 4 * p);
		vst1q_u8(y + 2 * p, v.val[0]);
		vst1q_u8(uv + 2 * p, vrhaddq_u8(vld1q_u8(prev + 2 * p), v.val[1]));
	}
	split_avg_scalar(src + 4 * p, y + 2 * p, prev + 2 * p, uv + 2 * p, pairs - p, false);
}

#endif // TVX_CONVERT_NEON

struct Paths {
	Nv12RowFn nv12;
	YuyvFrameFn yuyv;
};

bool cpu_has_avx2()
{
#if TVX_CONVERT_X86
	static const bool has = __builtin_cpu_supports("avx2");
	return has;
#else
	return false;
#endif
}

bool cpu_has_avx512()
{
#if TVX_CONVERT_X86
	static const bool has = __builtin_cpu_supports("avx512f") &&
				__builtin_cpu_supports("avx512bw") &&
				__builtin_cpu_supports("avx512vbmi");
	return has;
#else
	return false;
#endif
}

ConvertPath best_path()
{
#if TVX_CONVERT_X86
	if (cpu_has_avx512())
		return ConvertPath::Avx512;
	return cpu_has_avx2() ? ConvertPath::Avx2 : ConvertPath::Sse2;
#elif TVX_CONVERT_NEON
	return ConvertPath::Neon;
#else
	return ConvertPath::Scalar;
#endif
}

Paths resolve(ConvertPath path)
{
	if (path == ConvertPath::Best)
		path = best_path();
	switch (path) {
#if TVX_CONVERT_X86
	case ConvertPath::Sse2:
		return {nv12_row_sse2, yuyv_frame<split_sse2, split_avg_sse2>};
	case ConvertPath::Avx2:
		if (cpu_has_avx2())
			return {nv12_row_avx2, yuyv_frame<split_avx2, split_avg_avx2>};
		return {nv12_row_sse2, yuyv_frame<split_sse2, split_avg_sse2>};
	case ConvertPath::Avx512:
		if (cpu_has_avx512())
			return {nv12_row_avx512, yuyv_frame_avx512};
		return resolve(ConvertPath::Best);
#endif
#if TVX_CONVERT_NEON
	case ConvertPath::Neon:
		return {nv12_row_neon, yuyv_frame<split_neon, split_avg_neon>};
#endif
	default:
		return {nv12_row_scalar, yuyv_frame<split_scalar, split_avg_scalar>};
	}
}

inline void streaming_fence()
{
#if TVX_CONVERT_X86
	_mm_sfence();
#endif
}

uint64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The choosers of the calls that bring none, one per direction and thread: no lock, and
// constant-initialised (no guard, nothing allocated per frame).
StoreChooser &thread_chooser(bool to_yuyv)
{
	static thread_local StoreChooser choosers[2];
	return choosers[to_yuyv ? 1 : 0];
}

// Runs `convert` with the stores `chooser` picks and tells it how long the frame took.
template <typename Fn>
void with_chooser(StoreChooser &chooser, uint32_t w, uint32_t h, size_t dst_bytes, Fn convert)
{
	if (dst_bytes < kStreamingStoreBytes) {
		convert(false);
		return;
	}
	const Stores s = chooser.next(w, h);
	const uint64_t t0 = now_ns();
	convert(s == Stores::Streaming);
	chooser.record(w, h, s, now_ns() - t0);
}

// Runs `convert` with the stores `stores` asks for; Auto takes the thread's chooser.
template <typename Fn>
void with_stores(Stores stores, bool to_yuyv, uint32_t w, uint32_t h, size_t dst_bytes, Fn convert)
{
	if (stores == Stores::Streaming || stores == Stores::Cached) {
		convert(stores == Stores::Streaming);
		return;
	}
	with_chooser(thread_chooser(to_yuyv), w, h, dst_bytes, convert);
}

} // namespace

void StoreChooser::start_look()
{
	phase_ = 1;
	frames_ = 0;
	min_ = 0;
	pair_first_ = 0;
	kind_ns_[0] = kind_ns_[1] = 0;
	if (interval_ == 0)
		state_ |= kFresh;
}

int StoreChooser::run_kind() const
{
	// Runs 1 2 | 3 4 | 5 6 | 7 8 are pairs; the kind in use leads the odd pairs and follows
	// in the even ones.
	const unsigned run = phase_ - 1u;
	return use_ ^ static_cast<int>((run ^ (run >> 1)) & 1u);
}

Stores StoreChooser::next(uint32_t w, uint32_t h)
{
	const uint64_t key = (static_cast<uint64_t>(w) << 32) | h;
	if (key != key_) {
		*this = StoreChooser();
		key_ = key;
		start_look();
	} else if (phase_ == 0 && since_look_ >= interval_) {
		start_look();
	}
	const int kind = phase_ == 0 ? use_ : run_kind();
	return kind ? Stores::Streaming : Stores::Cached;
}

void StoreChooser::record(uint32_t w, uint32_t h, Stores used, uint64_t ns)
{
	const uint64_t key = (static_cast<uint64_t>(w) << 32) | h;
	if (key != key_ || used == Stores::Auto)
		return;
	const int kind = used == Stores::Streaming ? 1 : 0;
	// Frames of 0 ns count as 1; those of more than about 18 minutes (a stopped process) as
	// that long, which keeps the pairs' ratios within 64 bits.
	constexpr uint64_t kLongest = uint64_t(1) << 40;
	ns = ns == 0 ? 1 : ns > kLongest ? kLongest : ns;
	if (phase_ == 0) {
		if (kind != use_)
			return;
		since_look_++;
		if (min_ == 0 || ns < min_)
			min_ = ns;
		if (++frames_ < kWindow)
			return;
		const uint64_t fastest = min_;
		const uint64_t at_look = kind_ns_[use_];
		frames_ = 0;
		min_ = 0;
		// Two windows in a row twice as slow or as fast as at the last look: the
		// conditions changed, so look at once, and let that look decide by itself.
		const bool off = fastest > 2 * at_look || 2 * fastest < at_look;
		drift_ = off ? static_cast<uint8_t>(drift_ + 1) : 0;
		if (drift_ >= 2) {
			drift_ = 0;
			since_look_ = interval_;
			state_ |= kFresh;
		}
		return;
	}
	if (kind != run_kind())
		return;
	if (frames_ >= kLook / 2 && (min_ == 0 || ns < min_))
		min_ = ns;
	if (++frames_ < kLook)
		return;
	frames_ = 0;
	uint64_t &kind_ns = kind_ns_[kind];
	if (kind_ns == 0 || min_ < kind_ns)
		kind_ns = min_;
	const unsigned run = phase_ - 1u;
	if (run % 2 == 0) {
		pair_first_ = min_;
		min_ = 0;
		phase_++;
		return;
	}
	const uint64_t streaming = kind ? min_ : pair_first_;
	const uint64_t cached = kind ? pair_first_ : min_;
	min_ = 0;
	int64_t q = (static_cast<int64_t>(streaming) - static_cast<int64_t>(cached)) * kScale /
		    static_cast<int64_t>(cached);
	q = q > INT16_MAX ? INT16_MAX : q < -INT16_MAX ? -INT16_MAX : q;
	pairs_[run / 2] = static_cast<int16_t>(q);
	if (phase_ < kRuns) {
		phase_++;
		return;
	}
	end_look();
}

void StoreChooser::end_look()
{
	// The median of the pairs' ratios (of an even count: the mean of the middle two).
	int16_t q[kRuns / 2];
	for (uint32_t i = 0; i < kRuns / 2; i++) {
		uint32_t j = i;
		for (; j > 0 && q[j - 1] > pairs_[i]; j--)
			q[j] = q[j - 1];
		q[j] = pairs_[i];
	}
	constexpr uint32_t n = kRuns / 2;
	const int median = n % 2 ? q[n / 2] : (q[n / 2 - 1] + q[n / 2]) / 2;
	const uint8_t faster = median < 0 ? 1 : 0;
	const bool clear = median > kMargin || median < -kMargin;
	if (state_ & kFresh) {
		// The first look, or conditions that changed: what it finds is the choice,
		// looked at again soon.
		use_ = faster;
		interval_ = kConfirm;
		state_ = kConfirming;
	} else if (faster != use_ && clear) {
		// The other kind is clearly faster: it takes over only if the look soon after
		// finds so as well.
		if (state_ & kProposed) {
			use_ = faster;
			state_ = kConfirming;
		} else {
			state_ = kConfirming | kProposed;
		}
		interval_ = kConfirm;
	} else {
		// The kind holds (or the two are within the margin of each other).
		interval_ = state_ & kConfirming	   ? kFirstExplore
			    : interval_ >= kMaxExplore / 2 ? kMaxExplore
							   : 2 * interval_;
		state_ = 0;
	}
	phase_ = 0;
	since_look_ = 0;
	min_ = 0;
	frames_ = 0;
	drift_ = 0;
}

bool convert_path_available(ConvertPath path)
{
	switch (path) {
	case ConvertPath::Scalar:
	case ConvertPath::Best:
		return true;
	case ConvertPath::Sse2:
#if TVX_CONVERT_X86
		return true;
#else
		return false;
#endif
	case ConvertPath::Avx2:
		return cpu_has_avx2();
	case ConvertPath::Avx512:
		return cpu_has_avx512();
	case ConvertPath::Neon:
#if TVX_CONVERT_NEON
		return true;
#else
		return false;
#endif
	}
	return false;
}

size_t nv12_frame_size(uint32_t w, uint32_t h)
{
	return static_cast<size_t>(w) * h +
	       static_cast<size_t>(w) * ((static_cast<size_t>(h) + 1) / 2);
}

size_t yuyv_frame_size(uint32_t w, uint32_t h)
{
	return static_cast<size_t>(w) * h * 2;
}

namespace
{

void nv12_to_yuyv_with(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, ConvertPath path,
		       StoreChooser *chooser, Stores stores)
{
	const uint32_t pairs = w / 2;
	if (pairs == 0 || h == 0)
		return;
	const Nv12RowFn row = resolve(path).nv12;
	const size_t ws = w;
	const uint8_t *chroma = src + ws * h;
	auto convert = [&](bool nt) {
		for (uint32_t y = 0; y < h; y++)
			row(src + ws * y, chroma + ws * (y / 2), dst + 2 * ws * y, pairs, nt);
		if (nt)
			streaming_fence();
	};
	if (chooser)
		with_chooser(*chooser, w, h, yuyv_frame_size(w, h), convert);
	else
		with_stores(stores, true, w, h, yuyv_frame_size(w, h), convert);
}

void yuyv_to_nv12_with(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, ConvertPath path,
		       StoreChooser *chooser, Stores stores)
{
	const uint32_t pairs = w / 2;
	if (pairs == 0 || h == 0)
		return;
	const YuyvFrameFn frame = resolve(path).yuyv;
	auto convert = [&](bool nt) {
		alignas(64) uint8_t above[2 * kChunkPairs];
		frame(src, dst, w, h, above, kChunkPairs, nt);
		if (nt)
			streaming_fence();
	};
	if (chooser)
		with_chooser(*chooser, w, h, nv12_frame_size(w, h), convert);
	else
		with_stores(stores, false, w, h, nv12_frame_size(w, h), convert);
}

} // namespace

void nv12_to_yuyv(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, ConvertPath path,
		  Stores stores)
{
	nv12_to_yuyv_with(src, dst, w, h, path, nullptr, stores);
}

void nv12_to_yuyv(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, StoreChooser &chooser,
		  ConvertPath path)
{
	nv12_to_yuyv_with(src, dst, w, h, path, &chooser, Stores::Auto);
}

void yuyv_to_nv12(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, ConvertPath path,
		  Stores stores)
{
	yuyv_to_nv12_with(src, dst, w, h, path, nullptr, stores);
}

void yuyv_to_nv12(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, StoreChooser &chooser,
		  ConvertPath path)
{
	yuyv_to_nv12_with(src, dst, w, h, path, &chooser, Stores::Auto);
}

} // namespace tavrix
