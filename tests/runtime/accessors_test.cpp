// SPDX-License-Identifier: MIT
// The application's accessors: routing over the primary source and the pre-source, what they
// answer between cycles, and stand-alone buffers.
#include <android/log.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sources/app_source.h"
#include "tavrix.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"

namespace
{

// A handle created with no argument flags, so its primary is an application source and no capture
// device has to exist. The log capture is a member and therefore already listening when SetUp
// creates the handle.
class Accessors : public ::testing::Test
{
protected:
	void SetUp() override
	{
		handle = uvc_source_create(0, "/dev/video3");
		ASSERT_NE(handle, nullptr);
	}
	void TearDown() override
	{
		// Release comes before destroy. It also runs after tests that never opened the sources or
		// have released them already, so it has to accept both.
		video_source_release(handle);
		uvc_source_destroy(handle);
	}
	// The chain a capture primary would have, with an application source standing in as
	// the primary.
	video_source *add_pre_source()
	{
		video_source *s = app_video_source_create();
		s->is_pre_source = true;
		handle->source->pre_source = s;
		return s;
	}

	tavrix_test::LogCapture log;
	uvc_source *handle = nullptr;
};

// The six numbers are three width and height pairs: the primary's size, its crop, and the
// pre-source's size. The handle's argument flags decide which pairs are stored.
TEST_F(Accessors, SourceSizesAreStoredOnlyForACapturePrimary)
{
	const uint32_t sizes[6] = {1920, 1080, 2000, 1500, 640, 480};
	// Without the capture flag the call succeeds but stores and logs nothing.
	handle->args = TAVRIX_ARG_SOURCE_SIZE;
	EXPECT_EQ(uvc_set_source_size(handle, sizes), 0);
	EXPECT_EQ(handle->source->width, 0u);
	EXPECT_TRUE(log.texts().empty());

	video_source *s = add_pre_source();
	// The flags are changed directly on the handle, which works because the call reads them each
	// time.
	handle->args = TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_SOURCE_SIZE | TAVRIX_ARG_CROP |
		       TAVRIX_ARG_PRE_SOURCE;
	EXPECT_EQ(uvc_set_source_size(handle, sizes), 0);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"uvc set source size: 1920x1080 \n",
							 "uvc set source size: 2000x1500 \n",
							 "uvc set source size: 640x480 \n"}));
	EXPECT_EQ(handle->source->height, 1080u);
	EXPECT_EQ(handle->source->crop_width, 2000u);
	EXPECT_EQ(s->width, 640u);

	log.clear();
	// With the crop flag alone just the middle pair, 3x4, is taken. The other two sizes keep their
	// values from the call before.
	handle->args = TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_CROP;
	const uint32_t other[6] = {1, 2, 3, 4, 5, 6};
	EXPECT_EQ(uvc_set_source_size(handle, other), 0);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"uvc set source size: 3x4 \n"}));
	EXPECT_EQ(handle->source->width, 1920u);
	EXPECT_EQ(s->width, 640u);
}

TEST_F(Accessors, BetweenCyclesThereIsNothingToRead)
{
	EXPECT_EQ(uvc_get_format(handle), nullptr);
	EXPECT_EQ(uvc_get_frame_rate(handle), 0u);
	EXPECT_FALSE(uvc_get_dma_buffer(handle));
	uvc_use_dma_buffer(handle); // no effect before the sources are open
	// An address that is not null, never dereferenced. Finding null afterwards proves that the
	// call wrote its output even though it had no buffer to give.
	video_buffer *b = reinterpret_cast<video_buffer *>(1);
	EXPECT_EQ(uvc_stream_get(handle, 0, &b), 0);
	EXPECT_EQ(b, nullptr);
	b = reinterpret_cast<video_buffer *>(1);
	EXPECT_EQ(uvc_buffer_export(handle, 16, O_NONBLOCK, &b), 0);
	EXPECT_EQ(b, nullptr);

	// Opening is what makes the accessors answer: the format and the rate appear, and the
	// dma-buffer choice, ignored before, is now kept. Releasing takes them away again.
	ASSERT_EQ(video_source_open(handle), 0);
	EXPECT_FALSE(uvc_get_dma_buffer(handle));
	EXPECT_EQ(uvc_get_frame_rate(handle), 30u); // the default commit's rate
	ASSERT_NE(uvc_get_format(handle), nullptr);
	uvc_use_dma_buffer(handle);
	EXPECT_TRUE(uvc_get_dma_buffer(handle));
	EXPECT_EQ(uvc_stream_get(handle, 0, &b), 0); // no buffers: an error, still 0
	EXPECT_EQ(b, nullptr);

	video_source_release(handle);
	EXPECT_EQ(uvc_get_format(handle), nullptr);
	EXPECT_FALSE(uvc_get_dma_buffer(handle));
}

// With a pre-source in the chain, the application's destination format, buffer exchange and
// pending limit go to it, while uvc_stream_get still reads from the primary.
TEST_F(Accessors, BufferExchangeReachesThePreSourceWhenThereIsOne)
{
	video_source *s = add_pre_source();
	EXPECT_EQ(uvc_get_dest_format(handle), nullptr); // not open yet
	ASSERT_EQ(video_source_open(handle), 0);
	video_source_init(handle, nullptr);
	ASSERT_NE(uvc_get_dest_format(handle), nullptr);
	EXPECT_NE(uvc_get_dest_format(handle), uvc_get_format(handle));
	EXPECT_EQ(uvc_get_dest_format(handle), s->ops->get_format(s));

	// One block for four slots of 64 bytes, slot i starting at 64 * i. It is declared before the
	// sources use it and must stay alive until their buffers are freed.
	std::vector<uint8_t> memory(4 * 64);
	ASSERT_EQ(video_source_alloc_buffers(handle, V4L2_MEMORY_MMAP, 4), 0);
	video_buffer_set *set = video_buffer_set_new(4);
	for (uint32_t i = 0; i < 4; i++) {
		set->buffers[i].mem = memory.data() + 64 * i;
		set->buffers[i].size = 64;
	}
	// Only the primary takes the set; give the pre-source the same memory by hand.
	ASSERT_EQ(handle->source->ops->import_buffers(handle->source, set), 0);
	ASSERT_EQ(s->ops->import_buffers(s, set), 0);
	// The set can go once both sources have imported it; the memory it pointed to belongs to the
	// vector.
	video_buffer_set_delete(set);
	ASSERT_EQ(video_source_stream_on(handle, false), 0);
	EXPECT_EQ(uvc_get_stream_on(handle), 1);

	video_buffer *slot = nullptr;
	// Passing one slot through the pre-source by hand gives a known pointer to compare with what
	// the application receives.
	ASSERT_EQ(s->ops->get_buffer(s, 1, &slot), 0);
	ASSERT_EQ(s->ops->queue_buffer(s, slot), 0);
	video_buffer *b = nullptr;
	ASSERT_EQ(uvc_buffer_export(handle, 64, O_NONBLOCK, &b), 0);
	EXPECT_EQ(b, slot); // the pre-source's buffer, not the primary's free ones
	EXPECT_EQ(uvc_buffer_submit(handle, b), 0);

	// The latency bound belongs to the source the application exchanges buffers with.
	EXPECT_EQ(uvc_set_max_pending_frames(handle, 2), 0);
	EXPECT_EQ(uvc_get_max_pending_frames(handle), 2u);
	// The new limit of 2 reached the pre-source, and the primary keeps 4. Had the call gone to the
	// primary, these two values would be swapped around.
	EXPECT_EQ(tavrix::app_source_max_pending(s), 2u);
	EXPECT_EQ(tavrix::app_source_max_pending(handle->source), 4u);
	// The smallest limit accepted is 1, so 0 is refused. A null handle gives the same error when
	// setting and 0 when reading.
	EXPECT_EQ(uvc_set_max_pending_frames(handle, 0), -EINVAL);
	EXPECT_EQ(uvc_set_max_pending_frames(nullptr, 1), -EINVAL);
	EXPECT_EQ(uvc_get_max_pending_frames(nullptr), 0u);

	video_buffer *primary = nullptr;
	EXPECT_EQ(uvc_stream_get(handle, 1, &primary), 0);
	EXPECT_NE(primary, nullptr);
	EXPECT_NE(primary, slot);

	EXPECT_EQ(video_source_stream_off(handle, false), 0);
	EXPECT_EQ(uvc_get_stream_on(handle), 0);
	EXPECT_EQ(video_source_free_buffers(handle), 0);
}

// The single entry in an otherwise empty operation table, so the test below meets missing
// operations rather than a missing table.
int only_open(video_source *)
{
	return 0;
}

TEST_F(Accessors, MissingOperationsAnswerWithAnErrorLine)
{
	// The braces set every pointer to null, which is how a source says that it lacks an operation.
	video_source_ops ops{};
	ops.open = only_open;
	video_source fake{};
	fake.ops = &ops;
	fake.priv = &fake;
	// Built on the stack without uvc_source_create, so it must not be passed to
	// uvc_source_destroy. The fixture's own handle is not used here.
	uvc_source bare{};
	bare.source = &fake;

	video_buffer *b = reinterpret_cast<video_buffer *>(1);
	EXPECT_EQ(uvc_buffer_export(&bare, 16, 0, &b), -ENOTSUP);
	EXPECT_EQ(b, nullptr);
	// The buffer is null by now, yet the answer is about the missing operation, not about the
	// argument.
	EXPECT_EQ(uvc_buffer_submit(&bare, b), -ENOTSUP);
	// Calls that return a value have no room for an error code: they answer 0 or null, and the log
	// line tells the reason.
	EXPECT_EQ(uvc_get_frame_rate(&bare), 0u);
	EXPECT_EQ(uvc_get_format(&bare), nullptr);
	EXPECT_EQ(uvc_set_max_pending_frames(&bare, 1), -ENOTSUP);
	EXPECT_EQ(uvc_get_max_pending_frames(&bare), 0u);
	for (const char *line : {"video source has no buffer_export operation\n",
				 "video source has no buffer_submit operation\n",
				 "video source has no get_frame_rate operation\n",
				 "video source has no get_format operation\n"})
		EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, line)) << line;
}

// Every call on the handle that gets none says so in one error line naming the call, and
// fails or answers "nothing" without touching a source.
TEST_F(Accessors, NullHandlesAreNamedInOneLine)
{
	uint32_t sizes[6] = {};
	video_buffer *b = reinterpret_cast<video_buffer *>(1);
	// Each call is reduced to a long so that one loop can check results of different types.
	struct Case {
		const char *call;
		std::function<long()> run;
		long expected;
	};
	// Pointer results are compared with null, so 0 stands for "none". Calls without a result yield
	// 0 through the comma operator, and for them the log line is the real check. The lambdas hold
	// b by reference, so each sees what earlier cases left in it.
	const std::vector<Case> cases = {
		{"tavrix_create", [] { return tavrix_create(nullptr); }, -1},
		{"uvc_buffer_export", [&] { return uvc_buffer_export(nullptr, 16, 0, &b); },
		 -EINVAL},
		{"uvc_buffer_submit", [&] { return uvc_buffer_submit(nullptr, b); }, -EINVAL},
		{"uvc_stream_get", [&] { return uvc_stream_get(nullptr, 0, &b); }, 0},
		{"uvc_set_source_size", [&] { return uvc_set_source_size(nullptr, sizes); },
		 -EINVAL},
		{"uvc_set_max_pending_frames",
		 [] { return uvc_set_max_pending_frames(nullptr, 2); }, -EINVAL},
		{"uvc_get_max_pending_frames",
		 [] { return long(uvc_get_max_pending_frames(nullptr)); }, 0},
		{"uvc_get_frame_rate", [] { return long(uvc_get_frame_rate(nullptr)); }, 0},
		{"uvc_get_dma_buffer", [] { return long(uvc_get_dma_buffer(nullptr)); }, 0},
		{"uvc_get_stream_on", [] { return long(uvc_get_stream_on(nullptr)); }, 0},
		{"uvc_get_format", [] { return long(uvc_get_format(nullptr) != nullptr); }, 0},
		{"uvc_get_dest_format",
		 [] { return long(uvc_get_dest_format(nullptr) != nullptr); }, 0},
		{"uvc_get_device", [] { return long(uvc_get_device(nullptr) != nullptr); }, 0},
		{"uvc_source_func_register",
		 [] {
			 // The callback is null as well, but the line expected below names the handle.
			 return uvc_source_func_register(nullptr, UVC_SOURCE_FUNC_STREAM_ON,
							 nullptr);
		 },
		 -EINVAL},
		{"uvc_source_func_unregister",
		 [] { return uvc_source_func_unregister(nullptr), 0L; }, 0},
		{"uvc_set_source_log_level",
		 [] { return uvc_set_source_log_level(nullptr, 7), 0L; }, 0},
		{"uvc_use_dma_buffer", [] { return uvc_use_dma_buffer(nullptr), 0L; }, 0},
		{"uvc_source_exit_queue", [] { return uvc_source_exit_queue(nullptr), 0L; }, 0},
		{"uvc_set_encoder_funcs",
		 [] { return uvc_set_encoder_funcs(nullptr, nullptr), 0L; }, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.call);
		// Cleared for each case, because the comparison is with the whole log: a second line would
		// fail the test just like a missing one.
		log.clear();
		EXPECT_EQ(c.run(), c.expected);
		EXPECT_EQ(log.texts(),
			  std::vector<std::string>{std::string(c.call) + ": null handle\n"});
	}
	// It started as a non-null address, so the failing calls did clear their output.
	EXPECT_EQ(b, nullptr);
	// A null handle is allowed where the call says so, and destroying none is a no-op.
	log.clear();
	uvc_source_destroy(nullptr);
	uvc_video_buffer_free(nullptr, nullptr);
	EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// Adds a virtual graphics card and a virtual DMA heap to the base fixture, so a test can see which
// of the two an allocation came from.
class StandAloneBuffers : public Accessors
{
protected:
	void SetUp() override
	{
		Accessors::SetUp();
		vp->add_device(vp::kDrmCardPath, card);
		vp->add_device(vp::kDmaHeapPath, heap);
		// Counted after the devices are added and the handle exists, so what a test leaves behind
		// shows up as a difference.
		maps = vp->mappings();
		files = vp->open_files();
	}
	void TearDown() override
	{
		// The handle goes first, as destroying it may still give back resources; the counts are
		// compared after that.
		Accessors::TearDown();
		EXPECT_EQ(vp->mappings(), maps);
		EXPECT_EQ(vp->open_files(), files);
	}

	vp::ScopedPlatform vp;
	std::shared_ptr<vp::DrmCard> card = std::make_shared<vp::DrmCard>();
	std::shared_ptr<vp::DmaHeap> heap = std::make_shared<vp::DmaHeap>();
	size_t maps = 0, files = 0;
};

TEST_F(StandAloneBuffers, KindOfMemoryFollowsTheHandle)
{
	video_buffer *b = nullptr;
	ASSERT_EQ(uvc_video_buffer_alloc(nullptr, 1000000, &b), 0);
	// At least the requested size, since an allocator may round up. The size reported in the
	// buffer is exactly the requested one.
	EXPECT_GE(heap->last_len(), 1000000u); // no handle: the DMA heap
	EXPECT_EQ(card->last_created().size, 0u);
	EXPECT_EQ(b->index, 0u);
	EXPECT_EQ(b->size, 1000000u);
	EXPECT_EQ(b->bytesused, 0u);
	EXPECT_GE(b->dmabuf, 0);
	ASSERT_NE(b->mem, nullptr);
	EXPECT_NE(b->backing, nullptr);
	// The descriptor and the mapped address must name the same memory, or what is written through
	// one would not be seen through the other.
	EXPECT_EQ(vp::Platform::memory_id(b->dmabuf), vp::Platform::memory_id_of_address(b->mem));
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "uvc video buffer alloc, size:1000000.\n"));
	// Freed with the same handle as it was allocated with, here none.
	uvc_video_buffer_free(nullptr, b);

	// uvc_use_dma_buffer was not called on this handle, so the memory comes from the card.
	ASSERT_EQ(uvc_video_buffer_alloc(handle, 4096, &b), 0); // not told to use the heap
	EXPECT_GE(card->last_created().size, 4096u);
	uvc_video_buffer_free(handle, b);
	uvc_video_buffer_free(handle, nullptr);
}

TEST_F(StandAloneBuffers, RefusedAndFailedAllocationsLeaveNothing)
{
	video_buffer *b = nullptr;
	// Where size_t has 32 bits, UINT32_MAX + 1 wraps to 0 and would not test an oversized request.
	if (sizeof(size_t) > 4) {
		EXPECT_EQ(uvc_video_buffer_alloc(nullptr, size_t{UINT32_MAX} + 1, &b), -EINVAL);
		EXPECT_EQ(b, nullptr);
	}
	// The first open of the heap fails. Its error comes back negated and the output stays null;
	// TearDown then checks that no descriptor or mapping is left.
	vp->fail(vp::Op::Open, ENOMEM, 1, 0, vp::kDmaHeapPath);
	EXPECT_EQ(uvc_video_buffer_alloc(nullptr, 4096, &b), -ENOMEM);
	EXPECT_EQ(b, nullptr);
}

} // namespace
