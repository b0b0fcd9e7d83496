// SPDX-License-Identifier: MIT
// The 2D conversion hooks: which buffers the application is told about, in which order,
// the destination's size, and that the library's memory is always released.
#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sources/torv.h"
#include "tavrix.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"

namespace
{

// `vs` must stay the first member: the library hands back a plain video_source pointer, and
// b_get_buffer casts it to the whole struct.
struct BufferSource {
	video_source vs{};
	std::vector<video_buffer> buffers;
};

int b_get_buffer(video_source *s, uint32_t index, video_buffer **out)
{
	auto *b = reinterpret_cast<BufferSource *>(s);
	// The error tells the walk where a source's buffers end: with two buffers, index 2 gets
	// -EINVAL, and the init under test still returns 0.
	if (index >= b->buffers.size())
		return -EINVAL;
	*out = &b->buffers[index];
	return 0;
}

const video_source_ops kOps = [] {
	video_source_ops ops{};
	ops.get_buffer = b_get_buffer;
	return ops;
}();

std::vector<std::string> g_calls;
// Index at which h_init fails; -1 matches no buffer, as indexes start at 0.
int g_fail_index = -1;

int h_init(uvc_source *, void *arg)
{
	auto *b = static_cast<video_buffer *>(arg);
	// The size goes into the record because both sources number their buffers from 0: 100 marks
	// the primary source, 200 the pre source.
	g_calls.push_back("init " + std::to_string(b->index) + " " + std::to_string(b->size));
	return static_cast<int>(b->index) == g_fail_index ? -5 : 0;
}

int h_deinit(uvc_source *, void *arg)
{
	auto *b = static_cast<video_buffer *>(arg);
	g_calls.push_back("deinit " + std::to_string(b->index) + " " + std::to_string(b->size));
	return 0;
}

int h_process(uvc_source *, void *arg)
{
	auto **pair = static_cast<video_buffer **>(arg);
	// Indexes are recorded at the time of the call, so the text shows what the library had already
	// written to the output buffer, pair[1].
	g_calls.push_back("process " + std::to_string(pair[0]->index) + "->" +
			  std::to_string(pair[1]->index));
	pair[1]->bytesused = 1234;
	return 7;
}

struct Fixture {
	// A `pre` of 0 leaves the source without a pre source. The constructor also resets the shared
	// globals, so a test sets g_fail_index after building its fixture. The members point at each
	// other, so a fixture must not be copied or moved.
	Fixture(size_t primary, size_t pre)
	{
		g_calls.clear();
		g_fail_index = -1;
		setup(p, primary, 100);
		src.source = &p.vs;
		if (pre) {
			setup(s, pre, 200);
			s.vs.is_pre_source = true;
			p.vs.pre_source = &s.vs;
		}
		src.funcs = &funcs;
	}
	static void setup(BufferSource &b, size_t n, uint32_t size)
	{
		b.vs.ops = &kOps;
		b.buffers.resize(n);
		for (size_t i = 0; i < n; i++) {
			b.buffers[i].index = static_cast<uint32_t>(i);
			b.buffers[i].size = size;
		}
	}
	BufferSource p, s;
	uvc_source_funcs funcs{};
	uvc_source src{};
};

} // namespace

TEST(Torv, DestinationSizes)
{
	EXPECT_EQ(1843200u, tavrix::torv_dest_size(V4L2_PIX_FMT_YUYV, 1280, 720));
	EXPECT_EQ(1382400u, tavrix::torv_dest_size(V4L2_PIX_FMT_NV12, 1280, 720));
	// 1080 rows round up to 1088: 1920 x 1088 x 3 / 2 = 3133440.
	EXPECT_EQ(3133440u, tavrix::torv_dest_size(V4L2_PIX_FMT_NV12, 1920, 1080));
	// Rows of 2 x 641 bytes round up to 1312; 481 rows to 496.
	EXPECT_EQ(496u * 1312u, tavrix::torv_dest_size(V4L2_PIX_FMT_YUYV, 641, 481));
	// A compressed format has no size that follows from its dimensions, so the answer is 0.
	EXPECT_EQ(0u, tavrix::torv_dest_size(V4L2_PIX_FMT_MJPEG, 1280, 720));
}

TEST(Torv, InitWithPreSourceOffersBothSourcesInOrder)
{
	tavrix_test::LogCapture log;
	Fixture f(4, 4);
	f.funcs.torv_buffer_init = h_init;
	f.funcs.torv_buffer_deinit = h_deinit;
	// A marker that is never dereferenced: being neither null nor a real buffer, it reveals any
	// write to `out`.
	video_buffer *out = reinterpret_cast<video_buffer *>(0x1);
	EXPECT_EQ(0, video_source_torv_init(&f.src, &out));
	EXPECT_EQ(reinterpret_cast<video_buffer *>(0x1), out); // no destination made
	const std::vector<std::string> want = {"init 0 100", "init 1 100", "init 2 100",
					       "init 3 100", "init 0 200", "init 1 200",
					       "init 2 200", "init 3 200"};
	EXPECT_EQ(want, g_calls);
	// Comparing the whole list shows that each heading is logged once, not once per buffer.
	auto infos = log.texts(ANDROID_LOG_INFO);
	EXPECT_EQ(
		(std::vector<std::string>{"source-buffer torv init:\n", "per-buffer torv init:\n"}),
		infos);

	// Without this the eight init records would be counted along with the deinit ones.
	g_calls.clear();
	EXPECT_EQ(0, video_source_torv_deinit(&f.src, nullptr));
	EXPECT_EQ(8u, g_calls.size());
	EXPECT_EQ("deinit 0 100", g_calls.front());
	EXPECT_EQ("deinit 3 200", g_calls.back());
}

TEST(Torv, WalkStopsAtFailingHookAndAtGrantedCount)
{
	tavrix_test::LogCapture log;
	Fixture f(4, 4);
	f.funcs.torv_buffer_init = h_init;
	g_fail_index = 2;
	video_buffer *out = nullptr;
	EXPECT_EQ(-5, video_source_torv_init(&f.src, &out));
	// The failing call is recorded too; buffer 3 and the whole pre source are never reached.
	EXPECT_EQ((std::vector<std::string>{"init 0 100", "init 1 100", "init 2 100"}), g_calls);
	EXPECT_TRUE(
		log.contains(ANDROID_LOG_ERROR, "uvc source buffer torv init failed, ret:-5!\n"));

	// A source granted two buffers: only those two are offered.
	Fixture two(2, 4);
	two.funcs.torv_buffer_init = h_init;
	EXPECT_EQ(0, video_source_torv_init(&two.src, &out));
	// Two primary and four pre buffers. Building `two` emptied the records and set g_fail_index
	// back to -1; left at 2, it would have failed the pre source's third buffer.
	EXPECT_EQ(6u, g_calls.size());
	EXPECT_EQ("init 1 100", g_calls[1]);
	EXPECT_EQ("init 0 200", g_calls[2]);
}

TEST(Torv, MissingHooks)
{
	tavrix_test::LogCapture log;
	Fixture f(4, 0);
	video_buffer *out = nullptr;
	EXPECT_EQ(-1, video_source_torv_init(&f.src, &out));
	EXPECT_EQ(nullptr, out);
	EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, "uvc source torv init failed, not support!\n"));
	EXPECT_EQ(-1, video_source_torv_deinit(&f.src, nullptr));
	EXPECT_TRUE(
		log.contains(ANDROID_LOG_WARN, "uvc source torv deinit failed, not support!\n"));
	EXPECT_TRUE(g_calls.empty());
}

TEST(Torv, DeinitAlwaysReleasesTheDestination)
{
	vp::ScopedPlatform vp;
	auto heap = std::make_shared<vp::DmaHeap>();
	vp->add_device(vp::kDmaHeapPath, heap);
	// Without the hook the call reports -1, yet the destination must be released all the same.
	for (bool with_hook : {true, false}) {
		Fixture f(4, 0);
		if (with_hook)
			f.funcs.torv_buffer_deinit = h_deinit;
		// The deinit takes over the record, its format and its backing, so `dest` must not be used
		// after the call.
		auto *dest = static_cast<video_buffer *>(calloc(1, sizeof(video_buffer)));
		dest->format = static_cast<v4l2_pix_format *>(calloc(1, sizeof(v4l2_pix_format)));
		dest->backing = video_buffer_alloc(4096, true);
		ASSERT_NE(nullptr, dest->backing);
		dest->size = 4096;
		EXPECT_EQ(with_hook ? 0 : -1, video_source_torv_deinit(&f.src, dest));
		// The memory is unmapped and its descriptor closed (the heap file is closed
		// after allocation); ASan reports the records if they leak.
		EXPECT_EQ(0u, vp->mappings());
		if (with_hook) {
			// Four source buffers, then the destination, which its size of 4096 identifies.
			ASSERT_EQ(5u, g_calls.size());
			EXPECT_EQ("deinit 0 4096", g_calls.back());
		}
	}
}

TEST(Torv, ProcessCopiesIndexAndReturnsHookResult)
{
	Fixture f(4, 0);
	video_buffer in{}, out{};
	// The indexes start out different so that the copy shows.
	in.index = 3;
	out.index = 0;
	EXPECT_EQ(0, video_source_torv_process(&f.src, &in, &out)); // no hook
	EXPECT_EQ(3u, out.index);
	EXPECT_EQ(0u, out.bytesused);
	EXPECT_TRUE(g_calls.empty());

	f.funcs.torv_process = h_process;
	// A new index, so that the 3 left in `out` cannot pass for a fresh copy.
	in.index = 2;
	EXPECT_EQ(7, video_source_torv_process(&f.src, &in, &out));
	// "2->2" rather than "2->3" proves that the index is copied before the hook runs.
	EXPECT_EQ((std::vector<std::string>{"process 2->2"}), g_calls);
	EXPECT_EQ(1234u, out.bytesused);
}
