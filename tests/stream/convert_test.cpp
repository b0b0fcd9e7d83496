// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <random>
#include <string>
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

// Widths around the 4/16/32-pixel steps of the vector paths, odd heights, frames large
// enough to take the streaming-store path, and rows wider than YUYV to NV12's chroma chunk
// (4096 pixel pairs: 8260 leaves 34 pairs, a vector and a tail, for a second chunk).
const Size kSizes[] = {{0, 0},	   {1, 1},     {2, 1},	     {3, 3},	  {4, 2},
		       {5, 7},	   {6, 1},     {15, 3},	     {16, 2},	  {17, 5},
		       {30, 4},	   {31, 9},    {32, 2},	     {33, 4},	  {63, 3},
		       {64, 8},	   {65, 11},   {66, 1},	     {100, 7},	  {130, 13},
		       {640, 480}, {642, 481}, {1920, 1080}, {1278, 719}, {8260, 3}};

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

namespace
{

// YUYV to NV12 pixel pair by pixel pair, straight from the layouts in convert.h: the
// scalar path shares its frame loop (row pairs, chunks of wide rows, an odd last row) with
// the vector paths, so it is checked against this.
void yuyv_to_nv12_by_layout(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h)
{
	const size_t ws = w;
	uint8_t *chroma = dst + ws * h;
	for (size_t r = 0; r < h; r++) {
		const uint8_t *row = src + 2 * ws * r;
		const uint8_t *below = r + 1 < h ? row + 2 * ws : row;
		for (size_t p = 0; p < w / 2; p++) {
			dst[ws * r + 2 * p] = row[4 * p];
			dst[ws * r + 2 * p + 1] = row[4 * p + 2];
			if (r % 2)
				continue;
			for (size_t i : {0, 1})
				chroma[ws * (r / 2) + 2 * p + i] = static_cast<uint8_t>(
					(row[4 * p + 1 + 2 * i] + below[4 * p + 1 + 2 * i] + 1) /
					2);
		}
	}
}

} // namespace

TEST(Convert, ScalarYuyvToNv12FollowsTheLayout)
{
	for (const Size &s : kSizes) {
		SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
		Buffer yuyv(tavrix::yuyv_frame_size(s.w, s.h), 0);
		fill_random(yuyv, s.w * 7 + s.h);
		Buffer want(tavrix::nv12_frame_size(s.w, s.h), 0), got(want.size, 0);
		yuyv_to_nv12_by_layout(yuyv.data, want.data, s.w, s.h);
		tavrix::yuyv_to_nv12(yuyv.data, got.data, s.w, s.h, ConvertPath::Scalar);
		ASSERT_TRUE(want.same(got));
	}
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
				// A stream's own chooser, through a whole look of both kinds.
				tavrix::StoreChooser chooser;
				for (uint32_t i = 0; i < 2 * tavrix::StoreChooser::kLook; i++) {
					SCOPED_TRACE(testing::Message() << "path " << int(p)
									<< " chooser frame " << i);
					Buffer out_y(yuyv.size, offset), out_n(nv12.size, offset);
					tavrix::nv12_to_yuyv(nv12.data, out_y.data, s.w, s.h,
							     chooser, p);
					tavrix::yuyv_to_nv12(yuyv.data, out_n.data, s.w, s.h,
							     chooser, p);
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

namespace
{

// The machine's noise as the chooser meets it on a shared machine: every frame a little
// slower at random, some frames much slower, and now and then a stretch of frames slowed
// alike (another process on the memory bus), long enough to cover a run of a look.
struct Noise {
	double jitter = 0;	 // up to this fraction added to every frame
	double spike_chance = 0; // a frame's chance of being slowed by up to `spike`
	double spike = 0;
	double stretch_chance = 0; // a frame's chance of starting a stretch ...
	uint32_t stretch_len = 0;  // ... of this many frames ...
	double stretch = 0;	   // ... slowed by this fraction
};

// A fake clock: runs frames through a chooser with the times of the present conditions,
// and counts the kinds it used.
struct Feed {
	tavrix::StoreChooser &c;
	uint32_t w = 640, h = 480;
	int used[2] = {0, 0};
	int looking = 0;	 // frames run while a look was under way
	int settled[2] = {0, 0}; // frames run between looks, by kind
	uint32_t stretch_left = 0;
	std::mt19937 rng{7};

	double uniform() { return double(rng() % 100000) / 100000; }
	void frames(uint32_t n, uint64_t cached_ns, uint64_t streaming_ns, double jitter = 0)
	{
		Noise noise;
		noise.jitter = jitter;
		frames(n, cached_ns, streaming_ns, noise);
	}
	void frames(uint32_t n, uint64_t cached_ns, uint64_t streaming_ns, const Noise &noise)
	{
		used[0] = used[1] = 0;
		settled[0] = settled[1] = 0;
		looking = 0;
		for (uint32_t i = 0; i < n; i++) {
			const Stores s = c.next(w, h);
			const bool look = c.looking();
			looking += look;
			const int kind = s == Stores::Streaming;
			used[kind]++;
			if (!look)
				settled[kind]++;
			const double base = double(kind ? streaming_ns : cached_ns);
			double t = base * (1 + noise.jitter * uniform());
			if (uniform() < noise.spike_chance)
				t += base * noise.spike * uniform();
			if (stretch_left == 0 && uniform() < noise.stretch_chance)
				stretch_left = noise.stretch_len;
			if (stretch_left) {
				stretch_left--;
				t += base * noise.stretch;
			}
			c.record(w, h, s, static_cast<uint64_t>(t));
		}
	}
	// Frames with these times until the next look starts (its first frame among them),
	// then the rest of that look with the times `look_cached`, `look_streaming`.
	void next_look(uint64_t cached_ns, uint64_t streaming_ns, uint64_t look_cached,
		       uint64_t look_streaming)
	{
		for (uint32_t i = 0; i < 100000 && !c.looking(); i++)
			frames(1, cached_ns, streaming_ns);
		while (c.looking())
			frames(1, look_cached, look_streaming);
	}
};

using C = tavrix::StoreChooser;
constexpr uint32_t kLookFrames = C::kRuns * C::kLook;

} // namespace

TEST(StoreChooser, FirstLookRunsBothKindsInPairsThenKeepsTheFaster)
{
	C c;
	EXPECT_TRUE(c.looking());
	// Runs of kLook frames, cached first, in pairs that swap their order: C S S C C S S C.
	static_assert(C::kRuns == 8);
	const char *want = "CSSCCSSC";
	std::string kinds;
	for (uint32_t i = 0; i < kLookFrames; i++) {
		const Stores s = c.next(640, 480);
		if (i % C::kLook == 0)
			kinds += s == Stores::Streaming ? 'S' : 'C';
		c.record(640, 480, s, s == Stores::Streaming ? 500 : 1000);
	}
	EXPECT_EQ(kinds, want);
	// Settled on the faster kind.
	EXPECT_FALSE(c.looking());
	EXPECT_EQ(c.chosen(), Stores::Streaming);
	Feed f{c};
	f.frames(C::kConfirm, 1000, 500);
	EXPECT_EQ(f.used[0], 0);
	// A new choice is looked at again soon (now with the kind in use first); once it
	// holds, the looks spread out.
	EXPECT_EQ(c.next(640, 480), Stores::Streaming);
	ASSERT_TRUE(c.looking());
	f.frames(kLookFrames, 1000, 500);
	EXPECT_EQ(f.used[0], int(kLookFrames / 2));
	EXPECT_FALSE(c.looking());
	EXPECT_EQ(c.look_interval(), C::kFirstExplore);
	f.frames(C::kFirstExplore, 1000, 500);
	EXPECT_EQ(f.used[0], 0);
}

TEST(StoreChooser, OneNoisyLookDoesNotChangeTheKindTwoInARowDo)
{
	C c;
	Feed f{c};
	f.frames(kLookFrames + C::kConfirm + kLookFrames, 1000, 1080);
	ASSERT_EQ(c.chosen(), Stores::Cached);
	ASSERT_EQ(c.look_interval(), C::kFirstExplore);
	// Noise makes every cached frame of the next look slow: streaming looks faster, but
	// the kind stays, and another look follows soon.
	f.next_look(1000, 1080, 1600, 1080);
	EXPECT_EQ(c.chosen(), Stores::Cached);
	EXPECT_EQ(c.look_interval(), C::kConfirm);
	// That look finds cached stores faster again: they stay, and the looks spread out.
	f.frames(C::kConfirm, 1000, 1080);
	EXPECT_EQ(f.used[1], 0);
	f.next_look(1000, 1080, 1000, 1080);
	EXPECT_EQ(c.chosen(), Stores::Cached);
	EXPECT_EQ(c.look_interval(), C::kFirstExplore);

	// Conditions that really changed (streaming stores 8% faster now, too little to
	// count as a change of conditions between looks) are taken at the second look.
	f.next_look(1000, 1080, 1000, 920);
	EXPECT_EQ(c.chosen(), Stores::Cached);
	EXPECT_EQ(c.look_interval(), C::kConfirm);
	f.next_look(1000, 920, 1000, 920);
	EXPECT_EQ(c.chosen(), Stores::Streaming);
	f.frames(C::kConfirm, 1000, 920);
	EXPECT_EQ(f.used[0], 0);
}

TEST(StoreChooser, AMisledFirstLookIsPutRightWithinTwoLooks)
{
	C c;
	Feed f{c};
	// The stream's first frames: cached ones slowed by noise.
	f.next_look(2000, 1100, 2000, 1100);
	ASSERT_EQ(c.chosen(), Stores::Streaming);
	// Cached stores are 10% faster: the confirming look and the one after it agree.
	f.frames(2 * (C::kConfirm + kLookFrames), 1000, 1100);
	EXPECT_EQ(c.chosen(), Stores::Cached);
	f.frames(C::kConfirm, 1000, 1100);
	EXPECT_EQ(f.used[1], 0);
}

TEST(StoreChooser, ARunHitByNoiseMovesTheLookLittle)
{
	// Each pair is compared by itself and the look takes the median of the pairs: one
	// run slowed three times over (a whole pair's worth on one side) neither changes the
	// kind nor calls for another look soon.
	for (uint32_t hit = 0; hit < C::kRuns; hit++) {
		SCOPED_TRACE(testing::Message() << "run " << hit);
		C c;
		Feed f{c};
		f.frames(kLookFrames + C::kConfirm + kLookFrames, 1000, 1100);
		ASSERT_EQ(c.chosen(), Stores::Cached);
		const uint32_t before = c.look_interval();
		// Settled frames up to the next look (next() starts it), then that look.
		while ((void)c.next(f.w, f.h), !c.looking())
			f.frames(1, 1000, 1100);
		for (uint32_t i = 0; c.looking(); i++) {
			const bool slow = i / C::kLook == hit;
			f.frames(1, slow ? 3000 : 1000, slow ? 3300 : 1100);
		}
		EXPECT_EQ(c.chosen(), Stores::Cached);
		EXPECT_EQ(c.look_interval(), 2 * before);
	}
}

TEST(StoreChooser, SettlesOnTheFasterKindUnderNoise)
{
	// Kinds 6 to 10% apart either way (ordinary stores on a hot frame, non-temporal ones on
	// a cold one) and 30% apart, under noise larger than that: jitter of 15%, one frame in
	// ten up to twice as slow, stretches of 12 frames half as slow again. Between looks the
	// stream runs the faster kind, and ends on it, whatever the seed: a first look that
	// noise misled costs the two intervals to the looks that put it right, and nothing
	// else does.
	struct Case {
		uint64_t cached, streaming;
	};
	const Case cases[] = {{1000, 1060}, {1000, 1100}, {1060, 1000},
			      {1100, 1000}, {1300, 1000}, {1000, 1300}};
	Noise noise;
	noise.jitter = 0.15;
	noise.spike_chance = 0.1;
	noise.spike = 1.0;
	noise.stretch_chance = 0.01;
	noise.stretch_len = 12;
	noise.stretch = 0.5;
	for (const Case &k : cases) {
		for (uint32_t seed = 1; seed <= 20; seed++) {
			SCOPED_TRACE(testing::Message()
				     << k.cached << " vs " << k.streaming << " seed " << seed);
			C c;
			Feed f{c};
			f.rng.seed(seed);
			f.frames(40000, k.cached, k.streaming, noise);
			const int slower = k.cached < k.streaming ? 1 : 0;
			const Stores faster = slower ? Stores::Cached : Stores::Streaming;
			EXPECT_EQ(c.chosen(), faster);
			EXPECT_LE(f.settled[slower], int(2 * C::kConfirm));
		}
	}
}

TEST(StoreChooser, LooksSeldomOnceSettled)
{
	C c;
	Feed f{c};
	f.frames(kLookFrames, 1000, 600);
	ASSERT_EQ(c.chosen(), Stores::Streaming);
	// Every look that keeps the kind doubles the interval: the frames of the slower kind
	// add up to a few looks' halves over 20000 frames, with jitter of a quarter.
	f.frames(20000, 1000, 600, 0.25);
	EXPECT_EQ(c.chosen(), Stores::Streaming);
	const int half_look = int(kLookFrames / 2);
	EXPECT_LE(f.used[0], 10 * half_look);
	// ... and at the longest interval, one look per kMaxExplore frames.
	f.frames(3 * C::kMaxExplore, 1000, 600, 0.25);
	EXPECT_LE(f.used[0], 3 * half_look);
	EXPECT_GE(f.used[0], 2 * half_look);
	// Kinds within the margin of each other keep the kind and the intervals.
	f.frames(3 * C::kMaxExplore, 1000, 990, 0.25);
	EXPECT_EQ(c.chosen(), Stores::Streaming);
	EXPECT_EQ(c.look_interval(), C::kMaxExplore);
}

TEST(StoreChooser, FollowsAChangeOfConditionsAtOnce)
{
	C c;
	Feed f{c};
	f.frames(kLookFrames + 100, 1000, 500); // cold: streaming
	ASSERT_EQ(c.chosen(), Stores::Streaming);
	// The source turns hot: both kinds get faster, cached stores the most. Two whole
	// windows of the kind in use more than twice as fast as at the last look (after the
	// one that was under way at the change) start a look, which decides by itself and
	// finds cached stores.
	f.frames(3 * C::kWindow + kLookFrames, 100, 240);
	EXPECT_EQ(c.chosen(), Stores::Cached);
	f.frames(C::kConfirm + kLookFrames, 100, 240); // its confirming look
	EXPECT_EQ(c.chosen(), Stores::Cached);
	EXPECT_FALSE(c.looking());
	f.frames(C::kFirstExplore / 2, 100, 240);
	EXPECT_EQ(f.used[1], 0);
	// Back to cold: cached stores turn more than twice as slow; streaming wins again.
	f.frames(3 * C::kWindow + kLookFrames, 1000, 500);
	EXPECT_EQ(c.chosen(), Stores::Streaming);
}

TEST(StoreChooser, NoiseBelowTwiceChangesNothing)
{
	C c;
	Feed f{c};
	f.frames(kLookFrames + C::kConfirm + kLookFrames, 100, 300);
	ASSERT_EQ(c.chosen(), Stores::Cached);
	// Frames up to 1.8 times as slow at random, between the periodic looks: no look.
	f.frames(C::kFirstExplore - 1, 100, 300, 0.8);
	EXPECT_EQ(f.used[1], 0);
	EXPECT_EQ(f.looking, 0);
}

TEST(StoreChooser, OnlyTheSecondHalfOfEachRunCounts)
{
	// Cached stores whose first frames of every run are slow (they pay for the other
	// kind's evictions) still win.
	C d;
	for (uint32_t i = 0; i < kLookFrames; i++) {
		const Stores s = d.next(64, 64);
		const bool warm = i % C::kLook >= C::kLook / 2;
		d.record(64, 64, s, s == Stores::Cached ? (warm ? 100 : 10000) : 500);
	}
	EXPECT_FALSE(d.looking());
	EXPECT_EQ(d.chosen(), Stores::Cached);
	EXPECT_EQ(d.next(64, 64), Stores::Cached);
}

TEST(StoreChooser, FramesOfAnyLengthCompare)
{
	// Frames that took ages (the process was stopped) or no time at all on the clock.
	for (const uint64_t huge : {uint64_t(1) << 62, ~uint64_t(0)}) {
		for (const bool cached_slow : {true, false}) {
			SCOPED_TRACE(testing::Message()
				     << huge << (cached_slow ? " cached" : " streaming"));
			C c;
			for (uint32_t i = 0; i < kLookFrames; i++) {
				const Stores s = c.next(640, 480);
				const bool slow = (s == Stores::Cached) == cached_slow;
				c.record(640, 480, s, slow ? huge : (i % 2) * 1000);
			}
			EXPECT_FALSE(c.looking());
			EXPECT_EQ(c.chosen(), cached_slow ? Stores::Streaming : Stores::Cached);
		}
	}
}

TEST(StoreChooser, AnotherSizeStartsOverAndZeroBytesAreTheInitialState)
{
	static_assert(std::is_trivially_copyable_v<C> && std::is_trivially_destructible_v<C>);
	// All-zero bytes (a calloc'ed stream record) behave as a new chooser.
	alignas(C) unsigned char raw[sizeof(C)] = {};
	C &z = *std::launder(reinterpret_cast<C *>(raw));
	EXPECT_TRUE(z.looking());
	Feed f{z};
	f.frames(kLookFrames, 1000, 500);
	EXPECT_EQ(z.chosen(), Stores::Streaming);
	EXPECT_FALSE(z.looking());

	// Another frame size starts over with a look, cached stores first; a record for a size
	// no longer in use is ignored.
	EXPECT_EQ(z.next(1280, 720), Stores::Cached);
	EXPECT_TRUE(z.looking());
	z.record(640, 480, Stores::Streaming, 1);
	EXPECT_EQ(z.next(1280, 720), Stores::Cached);
}

TEST(StoreChooser, StreamsKeepTheirOwnChoosers)
{
	// Two streams' conversions through their own choosers, in turn: each settles on its
	// own conditions, and the outputs are exact either way.
	tavrix::StoreChooser a, b;
	const uint32_t w = 640, h = 480;
	Buffer src(tavrix::yuyv_frame_size(w, h), 0), ref(tavrix::nv12_frame_size(w, h), 0);
	fill_random(src, 5);
	tavrix::yuyv_to_nv12(src.data, ref.data, w, h, ConvertPath::Scalar);
	for (uint32_t i = 0; i < 2 * (kLookFrames + 1); i++) {
		Buffer out(ref.size, 0);
		tavrix::yuyv_to_nv12(src.data, out.data, w, h, i % 2 ? a : b);
		ASSERT_TRUE(ref.same(out)) << i;
	}
	EXPECT_FALSE(a.looking());
	EXPECT_FALSE(b.looking());
	Buffer n(tavrix::nv12_frame_size(w, h), 0), y1(tavrix::yuyv_frame_size(w, h), 0),
		y2(tavrix::yuyv_frame_size(w, h), 0);
	fill_random(n, 6);
	tavrix::nv12_to_yuyv(n.data, y1.data, w, h, ConvertPath::Scalar);
	tavrix::nv12_to_yuyv(n.data, y2.data, w, h, a);
	EXPECT_TRUE(y1.same(y2));
}
