// SPDX-License-Identifier: MIT
// The capture source on the virtual camera: open, buffer sharing, stream start and stop,
// frame delivery from the event loop and queue-back by index.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "sources/v4l2_source.h"
#include "tavrix.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/v4l2_devices.h"

namespace
{

constexpr const char *kCamera = "/dev/video0";
constexpr const char *kOutput = "/dev/video1";

// Runs a capture source against virtual devices. Each test starts with a created, initialised but
// unopened source, and TearDown checks that open files and mappings are back at their starting
// counts, so every test is also a leak check.
class CaptureSourceTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		camera = vp::CameraDevice::create();
		vp->add_device(kCamera, camera);
		vp->add_device(kOutput, vp::OutputDevice::create());
		vp->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
		vp->add_device(vp::kDmaHeapPath, std::make_shared<vp::DmaHeap>());
		// The baseline is taken before the loop and the source exist. TearDown compares only after
		// both are gone, so whatever they open has to be closed by then.
		files = vp->open_files();
		maps = vp->mappings();
		loop = events_init();
		ASSERT_NE(loop, nullptr);
		s = v4l2_video_source_create();
		ASSERT_NE(s, nullptr);
		s->device = kCamera;
		ops = s->ops;
		// Hands the loop to the source before any open; the tests later look in this loop's read
		// set for the device descriptor.
		ops->init(s, loop);
	}

	void TearDown() override
	{
		// Release comes before destroy, and the loop goes last because the source works with it
		// until then. Some tests have already released the source, so this may be a second
		// release.
		ops->release(s);
		ops->destroy(s);
		events_cleanup(loop);
		EXPECT_EQ(vp->open_files(), files);
		EXPECT_EQ(vp->mappings(), maps);
	}

	// Null while no device is open. The pointer must not be kept across release().
	v4l2_dev *dev() const { return static_cast<v4l2_dev *>(s->priv); }

	// Tests for a device first, since without one there is no descriptor to look up in the loop's
	// read set.
	bool watched() const { return dev() && FD_ISSET(dev()->fd, &loop->rfds); }

	// Open with YUYV 640x480 and `count` buffers of `memory`.
	void open_with_buffers(uint32_t memory, uint32_t count = 4)
	{
		ASSERT_EQ(ops->open(s), 0);
		v4l2_pix_format fmt = {};
		fmt.width = 640;
		fmt.height = 480;
		fmt.pixelformat = V4L2_PIX_FMT_YUYV;
		// YUYV takes two bytes per pixel: 640 * 480 * 2 = 614400 bytes a frame.
		fmt.sizeimage = 640 * 480 * 2;
		ASSERT_EQ(ops->set_format(s, &fmt), 0);
		// A count of 0 is used by tests that want a configured format but no buffers.
		ASSERT_EQ(ops->alloc_buffers(s, memory, count), 0);
	}

	// One captured frame through the loop's handler; the buffer's index, or -1.
	int deliver_one()
	{
		// Clears earlier records, so a test that needs one afterwards has to copy it first.
		delivered.clear();
		if (!camera->capture())
			return -1;
		// Calls the handler directly instead of running the loop, so the frame has been delivered
		// by the time this returns. It needs keep() installed as the buffer handler with this
		// fixture as its argument.
		v4l2_source_video_process(s);
		return delivered.empty() ? -1 : static_cast<int>(delivered.back().index);
	}

	static void keep(void *arg, video_source *, video_buffer *b)
	{
		// Stores a copy of the record, which lets a test hand the buffer back later.
		static_cast<CaptureSourceTest *>(arg)->delivered.push_back(*b);
	}

	vp::ScopedPlatform vp;
	tavrix_test::LogCapture log;
	std::shared_ptr<vp::CameraDevice> camera;
	size_t files = 0, maps = 0;
	events *loop = nullptr;
	video_source *s = nullptr;
	const video_source_ops *ops = nullptr;
	std::vector<video_buffer> delivered;
};

TEST_F(CaptureSourceTest, RefusesANodeThatIsNotForCapture)
{
	s->device = kOutput;
	EXPECT_EQ(ops->open(s), -1);
	EXPECT_TRUE(log.contains(6, "Device /dev/video1 is not video capture device\n"))
		<< log.dump();
	EXPECT_EQ(s->priv, nullptr);
	// The descriptor opened to examine the node must have been closed again.
	EXPECT_EQ(vp->open_files(), files);
	// Nothing of the refused node is reachable afterwards.
	EXPECT_EQ(ops->get_format(s), nullptr);
	EXPECT_EQ(ops->stream_on(s, false), -EINVAL);
}

TEST_F(CaptureSourceTest, DmaHeapChoiceLivesWithTheOpenDevice)
{
	// Without an open device there is nowhere to keep the choice, so this call has no effect on
	// the open that follows.
	ops->use_dma_buffer(s);
	ASSERT_EQ(ops->open(s), 0);
	EXPECT_FALSE(ops->get_dma_buffer(s));
	ops->use_dma_buffer(s);
	EXPECT_TRUE(ops->get_dma_buffer(s));
	// Release discards the choice together with the device; a reopened device starts with it off
	// again.
	ops->release(s);
	EXPECT_FALSE(ops->get_dma_buffer(s));
	ASSERT_EQ(ops->open(s), 0);
	EXPECT_FALSE(ops->get_dma_buffer(s));
}

TEST_F(CaptureSourceTest, GetFormatKeepsTheLastKnownFormatWhenTheReadFails)
{
	open_with_buffers(V4L2_MEMORY_MMAP, 0);
	// Makes the next format read fail once with EIO, which is the 5 in the message expected below.
	vp->fail(vp::Op::Ioctl, EIO, 1, VIDIOC_G_FMT);
	v4l2_pix_format *fmt = ops->get_format(s);
	ASSERT_NE(fmt, nullptr);
	// The result points into the open device's own state and is no copy, so it is valid only until
	// release.
	EXPECT_EQ(fmt, &dev()->format);
	EXPECT_EQ(fmt->width, 640u);
	EXPECT_EQ(fmt->height, 480u);
	EXPECT_EQ(fmt->pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
	EXPECT_TRUE(log.contains(6, "/dev/video0: unable to get format (5).\n")) << log.dump();
}

TEST_F(CaptureSourceTest, StreamOnQueuesEveryBufferAndWatchesTheNode)
{
	// The same session runs twice, once without and once with the trace bit, to show that the bit
	// changes the log and not the streaming.
	for (bool trace : {false, true}) {
		SCOPED_TRACE(trace);
		log.clear();
		s->log_level = trace ? 0x4 : 0;
		open_with_buffers(V4L2_MEMORY_MMAP);
		ops->set_buffer_handler(s, keep, this);
		ASSERT_EQ(ops->stream_on(s, false), 0);
		EXPECT_TRUE(s->streaming);
		EXPECT_TRUE(camera->queue().streaming());
		EXPECT_EQ(camera->queue().queued(), 4u);
		EXPECT_TRUE(watched());

		// One dequeue and one queue-back, so that the traced round also covers the messages
		// outside stream start.
		ASSERT_GE(deliver_one(), 0);
		ASSERT_EQ(ops->queue_buffer(s, &delivered.back()), 0);

		std::vector<std::string> expected;
		if (trace)
			expected = {"v4l2 source queue buffer[0](stream on).\n",
				    "v4l2 source queue buffer[1](stream on).\n",
				    "v4l2 source queue buffer[2](stream on).\n",
				    "v4l2 source queue buffer[3](stream on).\n",
				    "v4l2 source dequeue buffer[0].\n",
				    "v4l2 source queue buffer[0].\n"};
		// Priority 3 is debug. In the untraced round expected stays empty, so a single stray debug
		// line fails the test.
		EXPECT_EQ(log.texts(3), expected);

		EXPECT_EQ(ops->stream_off(s, false), 0);
		EXPECT_FALSE(s->streaming);
		EXPECT_FALSE(camera->queue().streaming());
		EXPECT_FALSE(watched());
		EXPECT_EQ(ops->free_buffers(s), 0);
		// The next round opens the source again, so this one has to end fully closed.
		ops->release(s);
	}
}

TEST_F(CaptureSourceTest, StreamOnWithoutBuffersQueuesNothing)
{
	open_with_buffers(V4L2_MEMORY_MMAP, 0);
	// Nothing to queue; the driver then refuses the start, so nothing is watched.
	EXPECT_EQ(ops->stream_on(s, false), -EINVAL);
	EXPECT_EQ(camera->queue().queued(), 0u);
	EXPECT_FALSE(s->streaming);
	EXPECT_FALSE(watched());
	// The absence of this message shows that the failure came from starting the stream and not
	// from queueing.
	EXPECT_FALSE(log.contains(6, "v4l2 source queue buffer failed(stream on)!\n"));
}

TEST_F(CaptureSourceTest, FailedPreQueueLeavesEarlierBuffersQueuedAndTheStreamOff)
{
	open_with_buffers(V4L2_MEMORY_MMAP);
	// The third queue request fails: buffers 0 and 1 are already in the driver, which gives the 2
	// expected below.
	vp->fail(vp::Op::Ioctl, EIO, 3, VIDIOC_QBUF);
	EXPECT_EQ(ops->stream_on(s, false), -EIO);
	EXPECT_TRUE(log.contains(6, "v4l2 source queue buffer failed(stream on)!\n")) << log.dump();
	EXPECT_EQ(camera->queue().queued(), 2u);
	EXPECT_FALSE(camera->queue().streaming());
	EXPECT_FALSE(s->streaming);
	EXPECT_FALSE(watched());

	// A new start queues only what is not in the driver yet.
	log.clear();
	EXPECT_EQ(ops->stream_on(s, false), 0);
	EXPECT_EQ(camera->queue().queued(), 4u);
	EXPECT_TRUE(log.texts(6).empty()) << log.dump();
	EXPECT_EQ(ops->stream_off(s, false), 0);
}

TEST_F(CaptureSourceTest, ResumeRequeuesOnlyTheBuffersTheSourceHolds)
{
	open_with_buffers(V4L2_MEMORY_MMAP);
	ops->set_buffer_handler(s, keep, this);
	ASSERT_EQ(ops->stream_on(s, true), 0);
	int held = deliver_one();
	ASSERT_GE(held, 0);
	// A copy, because the next deliver_one() clears the vector.
	video_buffer with_sink = delivered.back();
	// Of four buffers one is now held outside the camera, which leaves 4 - 1 = 3.
	EXPECT_EQ(camera->queue().queued(), 3u);

	// A pause and a resume: the buffer the gadget still has stays out of the camera.
	ASSERT_EQ(ops->stream_off(s, true), 0);
	ASSERT_EQ(ops->stream_on(s, true), 0);
	EXPECT_EQ(camera->queue().queued(), 3u);
	// It comes back when the gadget is done with it.
	EXPECT_EQ(ops->queue_buffer(s, &with_sink), 0);
	EXPECT_EQ(camera->queue().queued(), 4u);

	// Given back while paused, it is in the driver already at the resume.
	ASSERT_GE(deliver_one(), 0);
	with_sink = delivered.back();
	ASSERT_EQ(ops->stream_off(s, true), 0);
	EXPECT_EQ(ops->queue_buffer(s, &with_sink), 0);
	EXPECT_EQ(ops->stream_on(s, true), 0);
	EXPECT_EQ(camera->queue().queued(), 4u);
	EXPECT_TRUE(log.texts(6).empty()) << log.dump();
	EXPECT_EQ(ops->stream_off(s, false), 0);
}

TEST_F(CaptureSourceTest, FramesComeFromTheLoopAndGoBackByIndex)
{
	open_with_buffers(V4L2_MEMORY_MMAP);
	video_buffer_set *set = nullptr;
	ASSERT_EQ(ops->export_buffers(s, &set), 0);

	// Carries the test's state through the handler's void pointer, since a lambda that captures
	// could not be converted to the plain function pointer.
	struct Sink {
		video_source *s;
		events *loop;
		video_buffer_set *set;
		std::vector<uint32_t> indexes;
		bool same_memory = true;
		bool own_record = true;
	} sink{s, loop, set, {}, true, true};
	ops->set_buffer_handler(
		s,
		[](void *arg, video_source *src, video_buffer *b) {
			auto *k = static_cast<Sink *>(arg);
			k->indexes.push_back(b->index);
			// The flags are combined with &=, so one bad frame keeps them false whatever the later
			// frames look like.
			k->same_memory &= b->dmabuf == k->set->buffers[b->index].dmabuf &&
					  b->bytesused == 640 * 480 * 2;
			video_buffer *own = nullptr;
			k->own_record &= src->ops->get_buffer(src, b->index, &own) == 0 && own &&
					 own->index == b->index;
			// The gadget would queue it back once sent; here at once, by index only.
			video_buffer back = {};
			// Everything but the index is left zero, so the source has to find the memory from its
			// own record.
			back.index = b->index;
			src->ops->queue_buffer(src, &back);
			// Stops the loop from inside its own handler after 12 frames, which is three passes
			// over the four buffers.
			if (k->indexes.size() == 12)
				events_stop(k->loop, TAVRIX_STOP_FORCED);
		},
		&sink);
	ASSERT_EQ(ops->stream_on(s, false), 0);

	camera->start_capturing(200);
	std::atomic<bool> done{false};
	// Keeps a stalled stream from hanging the test: after ten seconds it forces the loop to stop,
	// and the count check below then fails. It makes the same stop call when it ends early because
	// done was set.
	std::thread watchdog([&] {
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!done && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		events_stop(loop, TAVRIX_STOP_FORCED);
		vp->notify();
	});
	events_loop(loop);
	// Must be set before the join, or the join would last until the ten-second deadline.
	done = true;
	watchdog.join();
	camera->stop_capturing();

	// More frames than buffers: every one came back to the camera.
	ASSERT_EQ(sink.indexes.size(), 12u);
	// Buffers return in the order they left, so the indexes run 0, 1, 2, 3, 0 and so on.
	for (size_t i = 0; i < sink.indexes.size(); i++)
		EXPECT_EQ(sink.indexes[i], i % 4);
	EXPECT_TRUE(sink.same_memory);
	EXPECT_TRUE(sink.own_record);

	EXPECT_EQ(ops->stream_off(s, false), 0);
	video_buffer_set_delete(set);
	EXPECT_EQ(ops->free_buffers(s), 0);
}

TEST_F(CaptureSourceTest, ExportHandsOutTheMemoryAllocatedOnImport)
{
	for (bool heap : {false, true}) {
		SCOPED_TRACE(heap);
		ASSERT_EQ(ops->open(s), 0);
		// Chosen after open, because the setting belongs to the open device and an earlier call
		// would be lost.
		if (heap)
			ops->use_dma_buffer(s);
		v4l2_pix_format fmt = {};
		fmt.width = 640;
		fmt.height = 480;
		fmt.pixelformat = V4L2_PIX_FMT_YUYV;
		fmt.sizeimage = 640 * 480 * 2;
		ASSERT_EQ(ops->set_format(s, &fmt), 0);
		ASSERT_EQ(ops->alloc_buffers(s, V4L2_MEMORY_DMABUF, 4), 0);
		// With null there is no foreign memory to import, so the source allocates its own for each
		// buffer.
		ASSERT_EQ(ops->import_buffers(s, nullptr), 0);

		video_buffer_set *set = nullptr;
		ASSERT_EQ(ops->export_buffers(s, &set), 0);
		ASSERT_NE(set, nullptr);
		ASSERT_EQ(set->count, 4u);
		for (uint32_t i = 0; i < 4; i++) {
			SCOPED_TRACE(i);
			video_buffer_mem *mem = dev()->mem[i];
			ASSERT_NE(mem, nullptr);
			EXPECT_EQ(heap, mem->dma != nullptr);
			// The memory object's own descriptor and size, not copies.
			EXPECT_EQ(set->buffers[i].dmabuf, mem->fd);
			EXPECT_EQ(set->buffers[i].size, dev()->buffer_size);
			// Compares the identity of the memory behind the exported descriptor with that behind
			// the mapped address, so a descriptor for some other memory of equal size would fail.
			EXPECT_EQ(vp::Platform::memory_id(set->buffers[i].dmabuf),
				  vp::Platform::memory_id_of_address(mem->mem));
		}
		// Only the set goes away; the device still holds the memory, and the camera fills it
		// below.
		video_buffer_set_delete(set);

		// The camera fills that memory.
		ASSERT_EQ(ops->stream_on(s, false), 0);
		// Installing the handler after the start loses nothing, because no frame is captured
		// before deliver_one().
		ops->set_buffer_handler(s, keep, this);
		int index = deliver_one();
		ASSERT_GE(index, 0);
		EXPECT_EQ(delivered.back().mem, dev()->mem[index]->mem);
		EXPECT_EQ(ops->stream_off(s, false), 0);
		EXPECT_EQ(ops->free_buffers(s), 0);
		ops->release(s);
	}
}

TEST_F(CaptureSourceTest, ReleaseWhileStreamingStopsWatchingAndGivesEverythingBack)
{
	open_with_buffers(V4L2_MEMORY_MMAP);
	video_buffer_set *set = nullptr;
	ASSERT_EQ(ops->export_buffers(s, &set), 0);
	video_buffer_set_delete(set);
	ASSERT_EQ(ops->stream_on(s, false), 0);
	// Saved now because the device record is gone after release, while its bit in the loop's read
	// set still has to be checked.
	int fd = dev()->fd;
	ops->release(s);
	EXPECT_EQ(s->priv, nullptr);
	EXPECT_FALSE(FD_ISSET(fd, &loop->rfds));
	EXPECT_FALSE(s->streaming);
	EXPECT_EQ(vp->open_files(), files);
	// The loop's handler finds no device and does nothing.
	v4l2_source_video_process(s);
}

} // namespace
