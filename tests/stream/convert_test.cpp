#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "stream/convert.h"

using tavrix::ConvertPath;
using tavrix::Stores;

namespace
{

constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xa5;

struct AlignedFree {
	void operator()(uint8_t *p) const { std::free(p); }
};

// A buffer with guard bytes on both sides; `offset` shifts the data off 64-byte alignment.
struct Buffer {
	Buffer(size_t n, size_t offset) : size(n)
	{
		const size_t total = (n + 2 * kGuard + 64 + 63) & ~size_t(63);
		raw.reset(static_cast<uint8_t *>(std::aligned_alloc(64, total)));
		std::fill(raw.get(), raw.get() + total, kFill);
		data = raw.get() + kGuard + offset;
	}
	std::vector<uint8_t> bytes() const { return {data - kGuard, data + size + kGuard}; }
	// The data and both guards equal those of `o` (a buffer of the same size and offset).
	bool same(const Buffer &o) const
	{
		return memcmp(data - kGuard, o.data - kGuard, size + 2 * kGuard) == 0;
	}
	std::unique_ptr<uint8_t, AlignedFree> raw;
	uint8_t *data;
	size_t size;
};

void fill_random(Buffer &b, uint32_t seed)
{
	std::mt19937 rng(seed);
	for (size_t i = 0; i < b.size; i++)
		b.data[i] = static_cast<uint8_t>(rng());
}

std::vector<ConvertPath> vector_paths()
{
	std::vector<ConvertPath> paths;
	// Best is one of these (the documented example and the round trip take it).
	for (ConvertPath p :
	     {ConvertPath::Sse2, ConvertPath::Avx2, ConvertPath::Avx512, ConvertPath::Neon})
		if (tavrix::convert_path_available(p))
			paths.push_back(p);
	return paths;
}

struct Size {
	uint32_t w, h;
};

// Widths around the 4/16/32-pixel steps of the vector paths, odd heights, and frames large
// enough to take the streaming-store path.
const Size kSizes[] = {{0, 0},	 {1, 1},    {2, 1},	{3, 3},	    {4, 2},	  {5, 7},
		       {6, 1},	 {15, 3},   {16, 2},	{17, 5},    {30, 4},	  {31, 9},
		       {32, 2},	 {33, 4},   {63, 3},	{64, 8},    {65, 11},	  {66, 1},
		       {100, 7}, {130, 13}, {640, 480}, {642, 481}, {1920, 1080}, {1278, 719}};

} // namespace

TEST(Convert, Nv12ToYuyvDocumentedExample)
{
	// Four pixels wide, two rows: both rows share the one chroma row.
	const uint8_t src[] = {10, 11, 12, 13, 14, 15, 16, 17, 'U', 'V', 'u', 'v'};
	const uint8_t want[] = {10, 'U', 11, 'V', 12, 'u', 13, 'v',
				14, 'U', 15, 'V', 16, 'u', 17, 'v'};
	for (ConvertPath p : {ConvertPath::Scalar, ConvertPath::Best}) {
		uint8_t dst[16] = {};
		tavrix::nv12_to_yuyv(src, dst, 4, 2, p);
		EXPECT_EQ(0, memcmp(dst, want, sizeof want));
	}
}

TEST(Convert, OddWidthAndHeightEdges)
{
	// 3x3: one complete pair per row, the third pixel's bytes stay; the last luma row uses
	// the second (last) chroma row.
	const uint8_t src[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 'a', 'b', 'x', 'c', 'd', 'y'};
	uint8_t dst[18];
	memset(dst, 0xee, sizeof dst);
	tavrix::nv12_to_yuyv(src, dst, 3, 3, ConvertPath::Scalar);
	const uint8_t want[] = {1,   'a',  2,	 'b', 0xee, 0xee, 4,   'a',  5,
				'b', 0xee, 0xee, 7,   'c',  8,	  'd', 0xee, 0xee};
	EXPECT_EQ(0, memcmp(dst, want, sizeof want));

	// YUYV to NV12, 2x3: chroma row 0 averages rows 0 and 1 rounding up, chroma row 1
	// comes from row 2 alone.
	const uint8_t yuyv[] = {1, 10, 2, 20, 3, 11, 4, 22, 5, 30, 6, 40};
	uint8_t nv12[10];
	tavrix::yuyv_to_nv12(yuyv, nv12, 2, 3, ConvertPath::Scalar);
	const uint8_t want_nv12[] = {1, 2, 3, 4, 5, 6, 11, 21, 30, 40};
	EXPECT_EQ(0, memcmp(nv12, want_nv12, sizeof want_nv12));

	// Below one pixel pair nothing is written.
	uint8_t one[2] = {0xee, 0xee};
	const uint8_t px[2] = {1, 2};
	tavrix::nv12_to_yuyv(px, one, 1, 1);
	tavrix::yuyv_to_nv12(px, one, 1, 1);
	EXPECT_EQ(0xee, one[0]);
	EXPECT_EQ(0xee, one[1]);
}

TEST(Convert, VectorPathsMatchScalarByteForByte)
{
	auto paths = vector_paths();
	// x86-64 always has SSE2 and arm64 NEON; 32-bit targets may have neither (Debian's
	// i686 and armhf baselines), and convert with the scalar code.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__SSE2__)
	ASSERT_FALSE(paths.empty());
#else
	if (paths.empty())
		GTEST_SKIP() << "this target has no vector conversion path";
#endif
	uint32_t seed = 1;
	for (const Size &s : kSizes) {
		for (size_t offset : {0, 1, 16}) {
			SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " +" << offset);
			Buffer nv12(tavrix::nv12_frame_size(s.w, s.h), offset);
			Buffer yuyv(tavrix::yuyv_frame_size(s.w, s.h), offset);
			fill_random(nv12, seed++);
			fill_random(yuyv, seed++);

			Buffer ref_y(yuyv.size, offset), ref_n(nv12.size, offset);
			tavrix::nv12_to_yuyv(nv12.data, ref_y.data, s.w, s.h, ConvertPath::Scalar);
			tavrix::yuyv_to_nv12(yuyv.data, ref_n.data, s.w, s.h, ConvertPath::Scalar);
			for (ConvertPath p : paths) {
				for (Stores st :
				     {Stores::Auto, Stores::Cached, Stores::Streaming}) {
					SCOPED_TRACE(testing::Message()
						     << "path " << int(p) << " stores " << int(st));
					Buffer out_y(yuyv.size, offset), out_n(nv12.size, offset);
					tavrix::nv12_to_yuyv(nv12.data, out_y.data, s.w, s.h, p,
							     st);
					tavrix::yuyv_to_nv12(yuyv.data, out_n.data, s.w, s.h, p,
							     st);
					ASSERT_TRUE(ref_y.same(out_y));
					ASSERT_TRUE(ref_n.same(out_n));
				}
			}
		}
	}
}

TEST(Convert, RoundTripKeepsLumaAndSharedChroma)
{
	// NV12 -> YUYV -> NV12 is exact: both rows of a pair carry the same chroma, so the
	// average gives it back.
	for (const Size &s : {Size{640, 480}, Size{34, 7}, Size{1920, 1080}}) {
		Buffer nv12(tavrix::nv12_frame_size(s.w, s.h), 0);
		fill_random(nv12, s.w);
		Buffer yuyv(tavrix::yuyv_frame_size(s.w, s.h), 0);
		Buffer back(nv12.size, 0);
		tavrix::nv12_to_yuyv(nv12.data, yuyv.data, s.w, s.h);
		tavrix::yuyv_to_nv12(yuyv.data, back.data, s.w, s.h);
		EXPECT_EQ(nv12.bytes(), back.bytes()) << s.w << "x" << s.h;
	}
}

TEST(StoreChooser, LooksAtBothKindsThenKeepsTheFasterAndFollowsAChange)
{
	using C = tavrix::StoreChooser;
	C c;
	// Frames with the times of the present conditions; counts the kinds used.
	int used[2] = {0, 0};
	auto frames = [&](uint32_t n, uint64_t cached_ns, uint64_t streaming_ns) {
		used[0] = used[1] = 0;
		for (uint32_t i = 0; i < n; i++) {
			Stores s = c.next(640, 480);
			used[s == Stores::Streaming]++;
			c.record(640, 480, s, s == Stores::Streaming ? streaming_ns : cached_ns);
		}
	};
	// The first look: cached stores, then streaming, the faster, which is kept; every
	// kExplore frames a look runs the other kind, then the kind in use.
	frames(C::kLook, 1000, 500);
	EXPECT_EQ(used[0], int(C::kLook));
	frames(C::kLook, 1000, 500);
	EXPECT_EQ(used[1], int(C::kLook));
	const uint32_t period = C::kExplore - 1 + 2 * C::kLook; // steady frames, then a look
	frames(3 * period, 1000, 500);
	EXPECT_EQ(used[0], int(3 * C::kLook));

	// The source turns hot: streaming gets more than half again faster, so a look comes
	// at once, finds cached stores faster still, and they are used from then on.
	frames(4 * C::kLook, 100, 300);
	EXPECT_GE(used[0], int(C::kLook));
	frames(C::kExplore / 2, 100, 300);
	EXPECT_EQ(used[1], 0);

	// Noise within half again changes nothing between looks.
	frames(C::kExplore / 4, 130, 300);
	EXPECT_EQ(used[1], 0);

	// Only the second half of a run counts, its fastest frame: cached stores whose first
	// frames are slow (they pay for the other kind's evictions) still win.
	C d;
	for (uint32_t i = 0; i < 2 * C::kLook; i++) {
		Stores s = d.next(64, 64);
		const bool warm = i % C::kLook >= C::kLook / 2;
		d.record(64, 64, s, s == Stores::Cached ? (warm ? 100 : 10000) : 500);
	}
	EXPECT_EQ(d.next(64, 64), Stores::Cached);

	// Another frame size starts over; a record for a size no longer in use is ignored.
	EXPECT_EQ(c.next(1280, 720), Stores::Cached);
	c.record(640, 480, Stores::Streaming, 1);
	EXPECT_EQ(c.next(1280, 720), Stores::Cached);
}
