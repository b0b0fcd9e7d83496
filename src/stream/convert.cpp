#include "stream/convert.h"

#if defined(__x86_64__) || defined(__i386__)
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

// Destinations at least this large are written around the caches: the sink's memory is
// read by the USB controller, not by this CPU, and a frame this size would only evict
// the source frame that is still being read.
constexpr size_t kStreamingStoreBytes = 512 * 1024;

// One NV12 row pair source (luma row, chroma row) to one YUYV row, `pairs` pixel pairs.
using Nv12RowFn = void (*)(const uint8_t *y, const uint8_t *uv, uint8_t *dst, uint32_t pairs,
			   bool nt);
// Two YUYV rows (`b` null for the last row of an odd height) to two luma rows and one
// chroma row.
using YuyvRowsFn = void (*)(const uint8_t *a, const uint8_t *b, uint8_t *ya, uint8_t *yb,
			    uint8_t *uv, uint32_t pairs, bool nt);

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

void yuyv_rows_scalar(const uint8_t *a, const uint8_t *b, uint8_t *ya, uint8_t *yb, uint8_t *uv,
		      uint32_t pairs, bool)
{
	for (uint32_t p = 0; p < pairs; p++) {
		ya[2 * p] = a[4 * p];
		ya[2 * p + 1] = a[4 * p + 2];
		if (b) {
			yb[2 * p] = b[4 * p];
			yb[2 * p + 1] = b[4 * p + 2];
			uv[2 * p] = avg_up(a[4 * p + 1], b[4 * p + 1]);
			uv[2 * p + 1] = avg_up(a[4 * p + 3], b[4 * p + 3]);
		} else {
			uv[2 * p] = a[4 * p + 1];
			uv[2 * p + 1] = a[4 * p + 3];
		}
	}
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

void nv12_row_sse2(const uint8_t *y, const uint8_t *uv, uint8_t *dst, uint32_t pairs, bool nt)
{
	nt = nt && aligned(dst, 16);
	uint32_t p = 0;
	for (; p + 8 <= pairs; p += 8) {
		__m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + 2 * p));
		__m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i *>(uv + 2 * p));
		store128(dst + 4 * p, _mm_unpacklo_epi8(vy, vc), nt);
		store128(dst + 4 * p + 16, _mm_unpackhi_epi8(vy, vc), nt);
	}
	nv12_row_scalar(y + 2 * p, uv + 2 * p, dst + 4 * p, pairs - p, false);
}

void yuyv_rows_sse2(const uint8_t *a, const uint8_t *b, uint8_t *ya, uint8_t *yb, uint8_t *uv,
		    uint32_t pairs, bool nt)
{
	nt = nt && aligned(ya, 16) && aligned(uv, 16) && (!b || aligned(yb, 16));
	const __m128i lo = _mm_set1_epi16(0x00ff);
	uint32_t p = 0;
	for (; p + 8 <= pairs; p += 8) {
		__m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 4 * p));
		__m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 4 * p + 16));
		store128(ya + 2 * p, _mm_packus_epi16(_mm_and_si128(a0, lo), _mm_and_si128(a1, lo)),
			 nt);
		__m128i ca = _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8));
		if (b) {
			__m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 4 * p));
			__m128i b1 =
				_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 4 * p + 16));
			store128(yb + 2 * p,
				 _mm_packus_epi16(_mm_and_si128(b0, lo), _mm_and_si128(b1, lo)),
				 nt);
			__m128i cb = _mm_packus_epi16(_mm_srli_epi16(b0, 8), _mm_srli_epi16(b1, 8));
			ca = _mm_avg_epu8(ca, cb);
		}
		store128(uv + 2 * p, ca, nt);
	}
	yuyv_rows_scalar(a + 4 * p, b ? b + 4 * p : nullptr, ya + 2 * p, yb ? yb + 2 * p : nullptr,
			 uv + 2 * p, pairs - p, false);
}

#define TVX_AVX2 __attribute__((target("avx2")))

TVX_AVX2 inline void store256(uint8_t *d, __m256i v, bool nt)
{
	if (nt)
		_mm256_stream_si256(reinterpret_cast<__m256i *>(d), v);
	else
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(d), v);
}

TVX_AVX2 void nv12_row_avx2(const uint8_t *y, const uint8_t *uv, uint8_t *dst, uint32_t pairs,
			    bool nt)
{
	nt = nt && aligned(dst, 32);
	uint32_t p = 0;
	for (; p + 16 <= pairs; p += 16) {
		// The unpacks work within 128-bit lanes: order the quadwords so that the low
		// halves of both lanes hold pixels 0-15 and the high halves pixels 16-31.
		__m256i vy = _mm256_permute4x64_epi64(
			_mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + 2 * p)), 0xd8);
		__m256i vc = _mm256_permute4x64_epi64(
			_mm256_loadu_si256(reinterpret_cast<const __m256i *>(uv + 2 * p)), 0xd8);
		store256(dst + 4 * p, _mm256_unpacklo_epi8(vy, vc), nt);
		store256(dst + 4 * p + 32, _mm256_unpackhi_epi8(vy, vc), nt);
	}
	nv12_row_sse2(y + 2 * p, uv + 2 * p, dst + 4 * p, pairs - p, false);
}

// packus works within lanes, leaving quadwords in the order 0 2 1 3.
TVX_AVX2 inline __m256i yuyv_luma_avx2(__m256i x0, __m256i x1)
{
	const __m256i lo = _mm256_set1_epi16(0x00ff);
	return _mm256_permute4x64_epi64(
		_mm256_packus_epi16(_mm256_and_si256(x0, lo), _mm256_and_si256(x1, lo)), 0xd8);
}

TVX_AVX2 inline __m256i yuyv_chroma_avx2(__m256i x0, __m256i x1)
{
	return _mm256_permute4x64_epi64(
		_mm256_packus_epi16(_mm256_srli_epi16(x0, 8), _mm256_srli_epi16(x1, 8)), 0xd8);
}

TVX_AVX2 void yuyv_rows_avx2(const uint8_t *a, const uint8_t *b, uint8_t *ya, uint8_t *yb,
			     uint8_t *uv, uint32_t pairs, bool nt)
{
	nt = nt && aligned(ya, 32) && aligned(uv, 32) && (!b || aligned(yb, 32));
	uint32_t p = 0;
	for (; p + 16 <= pairs; p += 16) {
		__m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + 4 * p));
		__m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + 4 * p + 32));
		store256(ya + 2 * p, yuyv_luma_avx2(a0, a1), nt);
		__m256i ca = yuyv_chroma_avx2(a0, a1);
		if (b) {
			__m256i b0 =
				_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 4 * p));
			__m256i b1 = _mm256_loadu_si256(
				reinterpret_cast<const __m256i *>(b + 4 * p + 32));
			store256(yb + 2 * p, yuyv_luma_avx2(b0, b1), nt);
			ca = _mm256_avg_epu8(ca, yuyv_chroma_avx2(b0, b1));
		}
		store256(uv + 2 * p, ca, nt);
	}
	yuyv_rows_sse2(a + 4 * p, b ? b + 4 * p : nullptr, ya + 2 * p, yb ? yb + 2 * p : nullptr,
		       uv + 2 * p, pairs - p, false);
}

#endif // TVX_CONVERT_X86

#if TVX_CONVERT_NEON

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

void yuyv_rows_neon(const uint8_t *a, const uint8_t *b, uint8_t *ya, uint8_t *yb, uint8_t *uv,
		    uint32_t pairs, bool)
{
	uint32_t p = 0;
	for (; p + 8 <= pairs; p += 8) {
		uint8x16x2_t va = vld2q_u8(a + 4 * p);
		vst1q_u8(ya + 2 * p, va.val[0]);
		uint8x16_t c = va.val[1];
		if (b) {
			uint8x16x2_t vb = vld2q_u8(b + 4 * p);
			vst1q_u8(yb + 2 * p, vb.val[0]);
			c = vrhaddq_u8(c, vb.val[1]);
		}
		vst1q_u8(uv + 2 * p, c);
	}
	yuyv_rows_scalar(a + 4 * p, b ? b + 4 * p : nullptr, ya + 2 * p, yb ? yb + 2 * p : nullptr,
			 uv + 2 * p, pairs - p, false);
}

#endif // TVX_CONVERT_NEON

struct Paths {
	Nv12RowFn nv12;
	YuyvRowsFn yuyv;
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

Paths resolve(ConvertPath path)
{
	if (path == ConvertPath::Best) {
#if TVX_CONVERT_X86
		path = cpu_has_avx2() ? ConvertPath::Avx2 : ConvertPath::Sse2;
#elif TVX_CONVERT_NEON
		path = ConvertPath::Neon;
#else
		path = ConvertPath::Scalar;
#endif
	}
	switch (path) {
#if TVX_CONVERT_X86
	case ConvertPath::Sse2:
		return {nv12_row_sse2, yuyv_rows_sse2};
	case ConvertPath::Avx2:
		if (cpu_has_avx2())
			return {nv12_row_avx2, yuyv_rows_avx2};
		return {nv12_row_sse2, yuyv_rows_sse2};
#endif
#if TVX_CONVERT_NEON
	case ConvertPath::Neon:
		return {nv12_row_neon, yuyv_rows_neon};
#endif
	default:
		return {nv12_row_scalar, yuyv_rows_scalar};
	}
}

inline void streaming_fence()
{
#if TVX_CONVERT_X86
	_mm_sfence();
#endif
}

} // namespace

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

void nv12_to_yuyv(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, ConvertPath path)
{
	const uint32_t pairs = w / 2;
	if (pairs == 0 || h == 0)
		return;
	const Nv12RowFn row = resolve(path).nv12;
	const bool nt = yuyv_frame_size(w, h) >= kStreamingStoreBytes;
	const size_t ws = w;
	const uint8_t *chroma = src + ws * h;
	for (uint32_t y = 0; y < h; y++)
		row(src + ws * y, chroma + ws * (y / 2), dst + 2 * ws * y, pairs, nt);
	if (nt)
		streaming_fence();
}

void yuyv_to_nv12(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, ConvertPath path)
{
	const uint32_t pairs = w / 2;
	if (pairs == 0 || h == 0)
		return;
	const YuyvRowsFn rows = resolve(path).yuyv;
	const bool nt = nv12_frame_size(w, h) >= kStreamingStoreBytes;
	const size_t ws = w;
	uint8_t *chroma = dst + ws * h;
	uint32_t y = 0;
	for (; y + 2 <= h; y += 2)
		rows(src + 2 * ws * y, src + 2 * ws * (y + 1), dst + ws * y, dst + ws * (y + 1),
		     chroma + ws * (y / 2), pairs, nt);
	if (y < h)
		rows(src + 2 * ws * y, nullptr, dst + ws * y, nullptr, chroma + ws * (y / 2), pairs,
		     nt);
	if (nt)
		streaming_fence();
}

} // namespace tavrix
