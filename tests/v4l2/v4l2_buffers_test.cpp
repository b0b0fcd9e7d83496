// SPDX-License-Identifier: MIT
// The buffer life cycle of a node: request, map, export, import, queue, dequeue, release.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>

#include "platform/platform.h"
#include "v4l2_fixture.h"
#include "vplatform/memory.h"

namespace
{

using namespace v4l2_test;

// Runs the V4L2 buffer functions against virtual camera and output nodes and checks results, log
// lines, buffer records and resource counts at each stage. Buffers are requested first, then
// mapped, exported or imported, queued, streamed, dequeued and finally released. Errors are
// injected into the virtual platform by operation, errno and call number, so a test can choose
// which buffer fails. Open files and mappings are compared with the fixture's starting counts to
// find leaks. Two later tests add real threads and wait with select as a caller would.
constexpr int E = ANDROID_LOG_ERROR, I = ANDROID_LOG_INFO, D = ANDROID_LOG_DEBUG;
constexpr uint32_t kFrame = 640 * 480 * 2; // the camera's YUYV 640x480 buffers

class BufferTest : public V4l2Test
{
protected:
	// Opens the camera under test and drops the messages of opening, so log checks start from an
	// empty log. A failed assertion here leaves only this helper, not the calling test.
	void open_camera(vp::NodeConfig cfg = vp::CameraDevice::default_config())
	{
		add_camera(std::move(cfg));
		dev_ = v4l2_open(kNode);
		ASSERT_NE(dev_, nullptr);
		log_.clear();
	}
	void TearDown() override
	{
		// Buffers are released before the node is closed, because the release still needs its
		// descriptor. A test that never opened a device leaves dev_ null and skips both.
		if (dev_) {
			EXPECT_EQ(v4l2_free_buffers(dev_), 0);
			v4l2_close(dev_);
		}
		V4l2Test::TearDown();
	}
	// Queues every buffer, streams on and captures `frames` frames.
	void stream(uint32_t frames)
	{
		for (uint32_t i = 0; i < dev_->buffers.count; i++) {
			video_buffer b{};
			b.index = i;
			ASSERT_EQ(v4l2_queue_buffer(dev_, &b), 0);
		}
		// Streaming starts after queueing, so the camera has a buffer ready for the first capture.
		ASSERT_EQ(v4l2_stream_on(dev_), 0);
		for (uint32_t i = 0; i < frames; i++)
			ASSERT_TRUE(camera_->capture());
	}
	v4l2_dev *dev_ = nullptr;
};

// The memory label depends on the heap flag only for DMABUF: with the flag it reads DMA, without
// it DRM. For MMAP the flag changes nothing.
TEST_F(BufferTest, RequestLabelsTheMemoryAndRefusesASecondRequest)
{
	struct Case {
		uint32_t memtype;
		bool dma_heap;
		const char *message;
	};
	const Case cases[] = {
		{V4L2_MEMORY_MMAP, false, "/dev/video0: 4 buffers requested (MMAP).\n"},
		{V4L2_MEMORY_MMAP, true, "/dev/video0: 4 buffers requested (MMAP).\n"},
		{V4L2_MEMORY_DMABUF, true, "/dev/video0: 4 buffers requested (DMA).\n"},
		{V4L2_MEMORY_DMABUF, false, "/dev/video0: 4 buffers requested (DRM).\n"},
	};
	open_camera();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		log_.clear();
		dev_->use_dma_heap = c.dma_heap;
		ASSERT_EQ(v4l2_alloc_buffers(dev_, c.memtype, 4), 0);
		EXPECT_EQ(log_.texts(I), std::vector<std::string>{c.message});
		EXPECT_EQ(dev_->memtype, c.memtype);
		ASSERT_EQ(dev_->buffers.count, 4u);
		for (uint32_t i = 0; i < 4; i++) {
			const video_buffer &b = dev_->buffers.buffers[i];
			// A new record starts with no descriptor (-1, as 0 is a valid one), no mapping and the
			// driver as its owner.
			EXPECT_EQ(b.index, i);
			EXPECT_EQ(b.dmabuf, -1);
			EXPECT_EQ(b.mem, nullptr);
			EXPECT_FALSE(b.dequeued);
		}
		// A second request while buffers exist must fail with -EBUSY and leave the same array in
		// place, since callers may hold pointers into it.
		video_buffer *array = dev_->buffers.buffers;
		EXPECT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 2), -EBUSY);
		EXPECT_EQ(dev_->buffers.buffers, array);
		EXPECT_EQ(dev_->buffers.count, 4u);
		ASSERT_EQ(v4l2_free_buffers(dev_), 0);
		EXPECT_EQ(camera_->queue().count(), 0u);
	}
	// User pointer memory is refused, and the refusal must not change the memory type already
	// stored.
	EXPECT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_USERPTR, 4), -EINVAL);
	EXPECT_EQ(dev_->memtype, V4L2_MEMORY_DMABUF) << "kept from the last request";

	// The third argument picks which matching call fails, counted from here: 1 is the next
	// REQBUFS.
	vp_->fail(vp::Op::Ioctl, ENOMEM, 1, VIDIOC_REQBUFS);
	EXPECT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 4), -ENOMEM);
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to request buffers (%d).\n", ENOMEM)));
}

// A driver may grant a different number than was asked. With 4 requested, a grant of 3 is accepted
// and becomes the count, while a grant of 5 fails with -E2BIG and leaves no records behind.
TEST_F(BufferTest, SmallerGrantsAreTakenLargerOnesRefused)
{
	vp::NodeConfig cfg = vp::CameraDevice::default_config();
	cfg.return_count = true; // a positive REQBUFS result is a success
	cfg.knobs.grant_delta = -1;
	open_camera(cfg);
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 4), 0);
	EXPECT_EQ(dev_->buffers.count, 3u);
	EXPECT_TRUE(logged(I, "/dev/video0: 3 buffers requested (MMAP).\n"));
	ASSERT_EQ(v4l2_free_buffers(dev_), 0);

	vp::NodeKnobs k = camera_->knobs();
	k.grant_delta = 1;
	camera_->set_knobs(k);
	EXPECT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 4), -E2BIG);
	EXPECT_TRUE(logged(E, "/dev/video0: driver needs more buffers (5) than available (4).\n"));
	EXPECT_EQ(dev_->buffers.count, 0u);
	EXPECT_EQ(dev_->buffers.buffers, nullptr);
	EXPECT_EQ(camera_->queue().count(), 0u) << "the driver's buffers are given back";
}

TEST_F(BufferTest, MmapBuffersAreMappedExportedAndStreamed)
{
	open_camera();
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 4), 0);
	ASSERT_EQ(v4l2_mmap_buffers(dev_), 0);
	ASSERT_EQ(v4l2_export_buffers(dev_), 0);
	for (uint32_t i = 0; i < 4; i++) {
		const video_buffer &b = dev_->buffers.buffers[i];
		ASSERT_NE(b.mem, nullptr);
		EXPECT_EQ(b.size, kFrame);
		ASSERT_GE(b.dmabuf, 0);
		// The exported descriptor and the mapping must lead to the same memory, not to a copy.
		EXPECT_EQ(vp::Platform::memory_id(b.dmabuf),
			  vp::Platform::memory_id_of_address(b.mem));
		EXPECT_TRUE(logged(I, line("/dev/video0: buffer %u mapped at address %p size:%d.\n",
					   i, b.mem, kFrame)));
		EXPECT_TRUE(logged(I, line("/dev/video0: buffer %u exported with fd %u size:%d.\n",
					   i, b.dmabuf, kFrame)));
	}
	// One mapping per buffer is added; exporting adds descriptors but no mappings.
	EXPECT_EQ(vp_->mappings(), maps_ + 4);

	// Two of the four queued buffers are filled, and they come back in the order they were queued,
	// 0 and then 1.
	stream(2);
	EXPECT_TRUE(logged(I, "Device /dev/video0 stream on. \n"));
	video_buffer out{};
	out.link.next = &out.link; // fields the dequeue does not own stay as they were
	ASSERT_EQ(v4l2_dequeue_buffer(dev_, &out), 0);
	EXPECT_EQ(out.index, 0u);
	EXPECT_EQ(out.bytesused, kFrame);
	EXPECT_FALSE(out.error);
	// The dequeued flag means the library holds the buffer and the driver does not. It is set in
	// the caller's copy and in the node's own record.
	EXPECT_TRUE(out.dequeued);
	EXPECT_EQ(out.mem, dev_->buffers.buffers[0].mem);
	EXPECT_EQ(out.dmabuf, dev_->buffers.buffers[0].dmabuf);
	EXPECT_EQ(out.size, kFrame);
	EXPECT_EQ(out.link.next, &out.link);
	EXPECT_TRUE(out.timestamp.tv_sec || out.timestamp.tv_usec);
	EXPECT_TRUE(dev_->buffers.buffers[0].dequeued);
	EXPECT_EQ(dev_->buffers.buffers[0].bytesused, kFrame);
	std::vector<uint8_t> expected(kFrame);
	// Recreates the pattern of frame 0 to show that the dequeued buffer holds the first captured
	// image in full.
	vp::CameraDevice::fill_pattern(camera_->format(), 0, expected.data(), kFrame);
	EXPECT_EQ(std::memcmp(out.mem, expected.data(), kFrame), 0);

	video_buffer second{};
	ASSERT_EQ(v4l2_dequeue_buffer(dev_, &second), 0);
	EXPECT_EQ(second.index, 1u);
	EXPECT_NE(std::memcmp(second.mem, out.mem, kFrame), 0) << "the pattern moves";

	// Queueing hands the buffer back to the driver, which clears the flag in the node's record.
	ASSERT_EQ(v4l2_queue_buffer(dev_, &out), 0);
	EXPECT_FALSE(dev_->buffers.buffers[0].dequeued);
	ASSERT_EQ(v4l2_stream_off(dev_), 0);
	EXPECT_TRUE(logged(I, "Device /dev/video0 stream off. \n"));

	ASSERT_EQ(v4l2_free_buffers(dev_), 0);
	EXPECT_EQ(dev_->buffers.count, 0u);
	EXPECT_EQ(dev_->buffers.buffers, nullptr);
	// Release undoes the mappings and closes the exported descriptors, which brings both counts
	// back to where they were after opening.
	EXPECT_EQ(vp_->mappings(), maps_);
	EXPECT_EQ(vp_->open_files(), files_ + 1) << "only the node itself stays open";
	// A released node accepts a new request, unlike one that still has its buffers.
	EXPECT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 4), 0);
}

// An empty queue is normal on a non-blocking node and is logged at debug priority only, while
// other failures are logged as errors. A frame marked bad by the driver is still delivered, with
// its error flag set.
TEST_F(BufferTest, DequeueReportsEmptyQueuesErrorBuffersAndDriverFaults)
{
	open_camera();
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 2), 0);
	video_buffer b{};
	EXPECT_EQ(v4l2_dequeue_buffer(dev_, &b), -EINVAL) << "not streaming";
	EXPECT_TRUE(
		logged(E, line("/dev/video0: unable to dequeue buffer index 0/2 (%d)\n", EINVAL)))
		<< "a real failure stays an error";
	// Queues both buffers and streams on without capturing, so the queue is running but has
	// nothing finished.
	stream(0);
	log_.clear();
	// Nothing done yet on the non-blocking node: the caller looks again, no failure.
	EXPECT_EQ(v4l2_dequeue_buffer(dev_, &b), -EAGAIN);
	const std::string empty =
		line("/dev/video0: unable to dequeue buffer index 0/2 (%d)\n", EAGAIN);
	EXPECT_TRUE(logged(D, empty)) << log_.dump();
	EXPECT_TRUE(log_.texts(E).empty()) << log_.dump();
	EXPECT_TRUE(log_.texts(ANDROID_LOG_WARN).empty()) << log_.dump();

	// The argument makes the camera finish this buffer with the error flag; the dequeue itself
	// succeeds.
	ASSERT_TRUE(camera_->capture(true));
	ASSERT_EQ(v4l2_dequeue_buffer(dev_, &b), 0);
	EXPECT_TRUE(b.error);
	EXPECT_EQ(b.index, 0u);

	vp::NodeKnobs k = camera_->knobs();
	// The camera's next buffer is 1, so with an offset of 2 the driver reports index 3, beyond the
	// node's two records. The library must check the index before it uses it on the array.
	k.dqbuf_index_offset = 2;
	camera_->set_knobs(k);
	ASSERT_TRUE(camera_->capture());
	video_buffer c{};
	// A marker value that shows the caller's buffer is not written when the dequeue is refused.
	c.index = 99;
	EXPECT_EQ(v4l2_dequeue_buffer(dev_, &c), -EINVAL);
	EXPECT_TRUE(logged(E, "/dev/video0: driver returned buffer index 3, the node has 2 "
			      "buffers.\n"));
	EXPECT_EQ(c.index, 99u);
	EXPECT_EQ(v4l2_stream_off(dev_), 0);
}

// An index inside the array is not enough: the record must also be one the driver holds. Otherwise
// two holders could end up with the same memory.
TEST_F(BufferTest, DequeueRefusesABufferThatIsNotQueued)
{
	open_camera();
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 2), 0);
	stream(2);
	video_buffer held{};
	ASSERT_EQ(v4l2_dequeue_buffer(dev_, &held), 0);
	ASSERT_EQ(held.index, 0u);
	// The camera's next buffer (1) comes back under the index the library holds.
	vp::NodeKnobs k = camera_->knobs();
	// Adding UINT32_MAX wraps around to subtracting one, so the camera's buffer 1 is reported as
	// index 0.
	k.dqbuf_index_offset = UINT32_MAX;
	camera_->set_knobs(k);
	log_.clear();
	video_buffer again{};
	again.index = 99;
	EXPECT_EQ(v4l2_dequeue_buffer(dev_, &again), -EINVAL);
	EXPECT_EQ(log_.texts(E), std::vector<std::string>{"/dev/video0: driver returned buffer "
							  "index 0, which is not queued.\n"});
	EXPECT_EQ(again.index, 99u);
	EXPECT_TRUE(dev_->buffers.buffers[0].dequeued) << "still the library's";
	// Queued again, the same index is taken as usual.
	k.dqbuf_index_offset = 0;
	camera_->set_knobs(k);
	// Buffer 0 goes back to the driver, so its next return is valid. The refused dequeue had
	// already taken buffer 1 out of the camera's queue, which leaves 0 as the one to be filled.
	ASSERT_EQ(v4l2_queue_buffer(dev_, &held), 0);
	ASSERT_TRUE(camera_->capture());
	ASSERT_EQ(v4l2_dequeue_buffer(dev_, &again), 0);
	EXPECT_EQ(again.index, 0u);
	EXPECT_EQ(v4l2_stream_off(dev_), 0);
}

// Valid indexes run from 0 to count - 1, so with three buffers 3 is the first bad one and 2 the
// last good one.
TEST_F(BufferTest, QueueAndLookUpRefuseIndexesAtTheCount)
{
	open_camera();
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 3), 0);
	// The call counter shows whether an index was refused by the library itself or by the driver.
	const uint64_t ioctls = vp_->calls(vp::Op::Ioctl);
	video_buffer b{};
	b.index = 3;
	EXPECT_EQ(v4l2_queue_buffer(dev_, &b), -EINVAL);
	EXPECT_EQ(vp_->calls(vp::Op::Ioctl), ioctls) << "no ioctl for a bad index";

	// Starting from a non-null pointer shows that a failed lookup writes null instead of leaving
	// the old value.
	video_buffer *out = &b;
	EXPECT_EQ(v4l2_get_buffer(dev_, 3, &out), -EINVAL);
	EXPECT_EQ(out, nullptr);
	ASSERT_EQ(v4l2_get_buffer(dev_, 2, &out), 0);
	EXPECT_EQ(out, &dev_->buffers.buffers[2]);

	b.index = 1;
	ASSERT_EQ(v4l2_queue_buffer(dev_, &b), 0);
	EXPECT_EQ(v4l2_queue_buffer(dev_, &b), -EINVAL) << "already queued";
	EXPECT_TRUE(
		logged(E, line("/dev/video0: unable to queue buffer index 1/3 (%d)\n", EINVAL)));
	// A camera that answers ENODEV is gone: an error.
	vp_->fail(vp::Op::Ioctl, ENODEV, 1, VIDIOC_QBUF);
	b.index = 0;
	EXPECT_EQ(v4l2_queue_buffer(dev_, &b), -ENODEV);
	EXPECT_TRUE(
		logged(E, line("/dev/video0: unable to queue buffer index 0/3 (%d)\n", ENODEV)));
}

// Import on a node with MMAP buffers and export on one with DMABUF buffers return 0 without doing
// anything. Without buffers both fail with -EINVAL, and mapping is refused on a multi-planar node.
TEST_F(BufferTest, OperationsOfTheOtherMemoryTypeDoNothing)
{
	add_camera(vp::CameraDevice::default_config(true));
	dev_ = v4l2_open(kNode);
	ASSERT_NE(dev_, nullptr);
	EXPECT_EQ(v4l2_export_buffers(dev_), -EINVAL) << "no buffers";
	EXPECT_EQ(v4l2_import_buffers(dev_, nullptr), -EINVAL) << "no buffers";
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 2), 0);
	EXPECT_EQ(v4l2_mmap_buffers(dev_), -EINVAL) << "multi-planar";
	const uint64_t ioctls = vp_->calls(vp::Op::Ioctl);
	// A null set would mean allocating memory on a DMABUF node; here the memory type is checked
	// first and no ioctl is made.
	EXPECT_EQ(v4l2_import_buffers(dev_, nullptr), 0);
	EXPECT_EQ(vp_->calls(vp::Op::Ioctl), ioctls);
	ASSERT_EQ(v4l2_export_buffers(dev_), 0) << "multi-planar export takes plane 0";
	EXPECT_EQ(dev_->buffers.buffers[1].size, kFrame);
	ASSERT_EQ(v4l2_free_buffers(dev_), 0);

	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_DMABUF, 2), 0);
	EXPECT_EQ(v4l2_mmap_buffers(dev_), -EINVAL);
	EXPECT_EQ(v4l2_export_buffers(dev_), 0);
	EXPECT_EQ(dev_->buffers.buffers[0].dmabuf, -1);
}

// A source's buffer set of dma-bufs, as another node or an allocator exports them.
class ExportedSet
{
public:
	// Creates real dma-bufs of the given size. The size is also stored in the record, where a test
	// can change it without changing the memory.
	ExportedSet(vp::Platform &p, uint32_t count, uint32_t size)
	    : set_(video_buffer_set_new(count))
	{
		for (uint32_t i = 0; i < count; i++) {
			set_->buffers[i].dmabuf = p.create_dmabuf(size, O_RDWR | O_CLOEXEC);
			set_->buffers[i].size = size;
		}
	}
	~ExportedSet()
	{
		close_all();
		video_buffer_set_delete(set_);
	}
	// Safe to call more than once: a closed descriptor is set to -1, so the destructor does not
	// close a number that may since belong to another file.
	void close_all()
	{
		for (uint32_t i = 0; i < set_->count; i++) {
			if (set_->buffers[i].dmabuf >= 0)
				tavrix::sys::close(set_->buffers[i].dmabuf);
			set_->buffers[i].dmabuf = -1;
		}
	}
	video_buffer_set *get() { return set_; }

private:
	video_buffer_set *set_;
};

// The import must check the set before relying on it, and must take its own descriptors so that
// the exporter may close its side at any time afterwards.
TEST_F(BufferTest, ImportChecksSizesAndKeepsDuplicatesThatOutliveTheExporter)
{
	open_camera();
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_DMABUF, 2), 0);
	{
		ExportedSet small(*vp_, 2, kFrame);
		// Only the recorded size is one byte short; the dma-buf itself is large enough. The check
		// therefore works on the size given in the set.
		small.get()->buffers[1].size = kFrame - 1;
		EXPECT_EQ(v4l2_import_buffers(dev_, small.get()), -EINVAL);
		EXPECT_TRUE(logged(E, line("/dev/video0: buffer 1 too small (%u bytes required, %u "
					   "bytes available).\n",
					   kFrame, kFrame - 1)));
		ExportedSet one(*vp_, 1, kFrame);
		EXPECT_EQ(v4l2_import_buffers(dev_, one.get()), -EINVAL) << "fewer than the node's";
		// Drops what the refused imports may have left, so the import below starts from new
		// records.
		ASSERT_EQ(v4l2_free_buffers(dev_), 0);
	}
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_DMABUF, 2), 0);

	ExportedSet set(*vp_, 2, kFrame);
	// This mapping is made through the exporter's descriptor and stays valid after that descriptor
	// is closed, which lets the test look at the memory at the end.
	void *view = tavrix::sys::mmap(nullptr, kFrame, PROT_READ, MAP_SHARED,
				       set.get()->buffers[0].dmabuf, 0);
	ASSERT_NE(view, MAP_FAILED);
	const uint64_t id = vp::Platform::memory_id(set.get()->buffers[0].dmabuf);
	ASSERT_EQ(v4l2_import_buffers(dev_, set.get()), 0);
	for (uint32_t i = 0; i < 2; i++) {
		const video_buffer &b = dev_->buffers.buffers[i];
		EXPECT_NE(b.dmabuf, set.get()->buffers[i].dmabuf) << "a duplicate";
		EXPECT_EQ(b.size, kFrame);
		// Importing does not map the memory, so a CPU user has to map the descriptor itself.
		EXPECT_EQ(b.mem, nullptr);
		EXPECT_EQ(b.format, &dev_->format);
		EXPECT_TRUE(
			logged(I, line("/dev/video0: buffer[%u] import. 640x480 YUYV (size:%d).\n",
				       i, kFrame)));
	}
	// From here on the node's duplicates are the only descriptors for this memory, and streaming
	// has to work with them alone.
	set.close_all();
	EXPECT_EQ(vp::Platform::memory_id(dev_->buffers.buffers[0].dmabuf), id);
	void *dup_view = tavrix::sys::mmap(nullptr, kFrame, PROT_READ, MAP_SHARED,
					   dev_->buffers.buffers[0].dmabuf, 0);
	ASSERT_NE(dup_view, MAP_FAILED) << "the duplicate still maps";
	EXPECT_EQ(tavrix::sys::munmap(dup_view, kFrame), 0);

	stream(1);
	video_buffer b{};
	ASSERT_EQ(v4l2_dequeue_buffer(dev_, &b), 0);
	EXPECT_EQ(b.index, 0u);
	std::vector<uint8_t> expected(kFrame);
	vp::CameraDevice::fill_pattern(camera_->format(), 0, expected.data(), kFrame);
	EXPECT_EQ(std::memcmp(view, expected.data(), kFrame), 0) << "the camera wrote the memory";
	EXPECT_EQ(v4l2_stream_off(dev_), 0);
	EXPECT_EQ(tavrix::sys::munmap(view, kFrame), 0);
}

// Buffers are imported in index order and the first failure ends the import. What came before
// stays in the records, so the normal release can close it.
TEST_F(BufferTest, ImportFailuresStopAndLeaveTheRestForRelease)
{
	open_camera();
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_DMABUF, 3), 0);
	ExportedSet set(*vp_, 3, kFrame);
	// The second duplication belongs to buffer 1, so buffer 0 is already imported and buffer 1
	// still has -1.
	vp_->fail(vp::Op::Dup, EMFILE, 2);
	EXPECT_EQ(v4l2_import_buffers(dev_, set.get()), -EMFILE);
	EXPECT_TRUE(logged(E, line("/dev/video0: failed to duplicate dmabuf fd %d.\n",
				   set.get()->buffers[1].dmabuf)));
	EXPECT_GE(dev_->buffers.buffers[0].dmabuf, 0);
	EXPECT_EQ(dev_->buffers.buffers[1].dmabuf, -1);

	// Each buffer is queried once per import, so the third query belongs to buffer 2. Buffers 0
	// and 1 are imported again by then, and buffer 0's older duplicate must not leak.
	vp_->fail(vp::Op::Ioctl, EIO, 3, VIDIOC_QUERYBUF);
	EXPECT_EQ(v4l2_import_buffers(dev_, set.get()), -EIO) << "re-import closes earlier dups";
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to query buffer 2 (%d).\n", EIO)));
	// TearDown releases what was imported and finds no leak.
}

// With no source set the node allocates the memory itself, from the DRM card or the DMA heap
// depending on use_dma_heap. Both devices are registered so that one test can cover both.
TEST_F(BufferTest, ImportWithoutASetAllocatesBufferSizeBytesEach)
{
	vp_->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
	vp_->add_device(vp::kDmaHeapPath, std::make_shared<vp::DmaHeap>());
	open_camera();
	for (bool heap : {false, true}) {
		SCOPED_TRACE(heap);
		v4l2_pix_format f{};
		f.pixelformat = V4L2_PIX_FMT_YUYV;
		f.width = 640;
		f.height = 480;
		// The extra 4096 bytes make the requested image size differ from the plain frame size, so
		// the checks show that allocation follows buffer_size.
		f.sizeimage = kFrame + 4096;
		ASSERT_EQ(v4l2_set_format(dev_, &f), 0);
		ASSERT_EQ(dev_->buffer_size, kFrame + 4096);
		dev_->use_dma_heap = heap;
		ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_DMABUF, 4), 0);
		ASSERT_EQ(v4l2_import_buffers(dev_, nullptr), 0);
		for (uint32_t i = 0; i < 4; i++) {
			const video_buffer &b = dev_->buffers.buffers[i];
			ASSERT_NE(dev_->mem[i], nullptr);
			EXPECT_EQ(dev_->mem[i]->dma != nullptr, heap);
			EXPECT_EQ(b.size, kFrame + 4096);
			// The record borrows the mapping and the descriptor of the allocation in dev_->mem;
			// the equal descriptor shows there is no duplicate to close separately.
			EXPECT_EQ(b.mem, dev_->mem[i]->mem);
			EXPECT_EQ(b.dmabuf, dev_->mem[i]->fd);
		}
		stream(1);
		video_buffer b{};
		ASSERT_EQ(v4l2_dequeue_buffer(dev_, &b), 0);
		EXPECT_EQ(b.mem, dev_->mem[0]->mem);
		EXPECT_EQ(static_cast<uint8_t *>(b.mem)[0], 235) << "the camera wrote into it";
		ASSERT_EQ(v4l2_stream_off(dev_), 0);
		ASSERT_EQ(v4l2_free_buffers(dev_), 0);
		// Release must also clear the allocation slots, or the next round would find pointers to
		// freed memory.
		for (video_buffer_mem *m : dev_->mem)
			EXPECT_EQ(m, nullptr);
	}
}

TEST_F(BufferTest, ImportWithoutMemoryStopsWithENOMEM)
{
	open_camera(); // no DRM card: every allocation fails
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_DMABUF, 2), 0);
	EXPECT_EQ(v4l2_import_buffers(dev_, nullptr), -ENOMEM);
	EXPECT_TRUE(logged(E, "/dev/video0: unable to allocate memory for buffer 0.\n"));
	// Releasing must work after an import that stopped at the first buffer.
	ASSERT_EQ(v4l2_free_buffers(dev_), 0);

	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_DMABUF, 5), 0);
	EXPECT_EQ(v4l2_import_buffers(dev_, nullptr), -EINVAL) << "only four memory slots";
}

// The number given to fail selects the buffer, because the calls are made in index order: the
// second query is buffer 1 and the third mapping is buffer 2.
TEST_F(BufferTest, MapAndExportFailuresNameTheBuffer)
{
	open_camera();
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 3), 0);
	vp_->fail(vp::Op::Ioctl, EIO, 2, VIDIOC_QUERYBUF);
	EXPECT_EQ(v4l2_mmap_buffers(dev_), -EIO);
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to query buffer 1 (%d).\n", EIO)));
	EXPECT_NE(dev_->buffers.buffers[0].mem, nullptr) << "mapped before the failure";
	// The third mmap being buffer 2 also shows that a repeated call starts over at buffer 0,
	// although that one was mapped before.
	vp_->fail(vp::Op::Mmap, ENOMEM, 3);
	EXPECT_EQ(v4l2_mmap_buffers(dev_), -ENOMEM);
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to map buffer 2 (%d)\n", ENOMEM)));
	vp_->fail(vp::Op::Ioctl, EINVAL, 2, VIDIOC_EXPBUF);
	EXPECT_EQ(v4l2_export_buffers(dev_), -EINVAL);
	EXPECT_TRUE(logged(E, "Failed to export buffer 1.\n"));
	// Export queries each buffer before exporting it, so a failing query stops it at buffer 0.
	vp_->fail(vp::Op::Ioctl, EIO, 1, VIDIOC_QUERYBUF);
	EXPECT_EQ(v4l2_export_buffers(dev_), -EIO);
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to query buffer 0 (%d).\n", EIO)));
}

// A failing step of the release does not keep the other steps from running: every mapping
// and descriptor goes, the driver is asked to drop its buffers, the records are freed, and
// the first error is the result.
TEST_F(BufferTest, ReleaseFailuresReleaseEverythingAndReportTheFirstError)
{
	open_camera();
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 3), 0);
	ASSERT_EQ(v4l2_mmap_buffers(dev_), 0);
	ASSERT_EQ(v4l2_export_buffers(dev_), 0);
	// The node plus three exported descriptors.
	ASSERT_EQ(vp_->open_files(), files_ + 4);
	// The release frees the records, so the address and size are saved to remove the surviving
	// mapping by hand later.
	void *kept = dev_->buffers.buffers[0].mem;
	const size_t kept_size = dev_->buffers.buffers[0].size;
	// Two steps are made to fail, the unmap of buffer 0 and then the driver's release. The result
	// must be the earlier -EINVAL, while both messages are logged.
	vp_->fail(vp::Op::Munmap, EINVAL, 1);
	vp_->fail(vp::Op::Ioctl, EIO, 1, VIDIOC_REQBUFS);
	EXPECT_EQ(v4l2_free_buffers(dev_), -EINVAL);
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to unmap buffer 0 (%d)\n", EINVAL)));
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to release buffers (%d)\n", EIO)));
	EXPECT_EQ(dev_->buffers.count, 0u);
	EXPECT_EQ(dev_->buffers.buffers, nullptr);
	EXPECT_EQ(vp_->open_files(), files_ + 1) << "only the node itself stays open";
	EXPECT_EQ(vp_->mappings(), maps_ + 1) << "all but the mapping whose unmap failed";
	// Removes the mapping that was kept on purpose, so the mapping count returns to its starting
	// value.
	tavrix::sys::munmap(kept, kept_size);

	// The driver's buffers go even when an unmap fails.
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 2), 0);
	ASSERT_EQ(v4l2_mmap_buffers(dev_), 0);
	kept = dev_->buffers.buffers[1].mem;
	// The second unmap is buffer 1, so this time the failure comes after a successful step. The
	// size saved above still applies because the format has not changed.
	vp_->fail(vp::Op::Munmap, EINVAL, 2);
	EXPECT_EQ(v4l2_free_buffers(dev_), -EINVAL);
	EXPECT_EQ(camera_->queue().count(), 0u);
	tavrix::sys::munmap(kept, kept_size);
}

// Without buffers the driver itself refuses the stream-on, and the library passes on the negative
// errno. The stream-off failure is injected.
TEST_F(BufferTest, StreamFailuresAreLogged)
{
	open_camera();
	EXPECT_EQ(v4l2_stream_on(dev_), -EINVAL) << "no buffers";
	EXPECT_TRUE(logged(E, line("/dev/video0 stream on fail: %d.\n", EINVAL)));
	vp_->fail(vp::Op::Ioctl, EIO, 1, VIDIOC_STREAMOFF);
	EXPECT_EQ(v4l2_stream_off(dev_), -EIO);
	EXPECT_TRUE(logged(E, line("/dev/video0 stream off fail: %d.\n", EIO)));
}

// On an output node the caller says how many bytes are valid, and that number must reach the
// consumer: 1000 bytes of a much larger buffer.
TEST_F(V4l2Test, OutputNodesQueueTheCallersBytesused)
{
	auto out = vp::OutputDevice::create();
	vp_->add_device(kNode, out);
	v4l2_dev *dev = v4l2_open(kNode);
	ASSERT_NE(dev, nullptr);
	ASSERT_EQ(dev->type, V4L2_BUF_TYPE_VIDEO_OUTPUT);
	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_MMAP, 2), 0);
	ASSERT_EQ(v4l2_mmap_buffers(dev), 0);
	video_buffer b{};
	b.index = 1;
	b.bytesused = 1000;
	std::memset(dev->buffers.buffers[1].mem, 0x42, 1000);
	ASSERT_EQ(v4l2_queue_buffer(dev, &b), 0);
	ASSERT_EQ(v4l2_stream_on(dev), 0);
	size_t seen = 0;
	uint8_t first = 0;
	// The callback copies the length and the first byte out, and these are checked after the
	// consumer is done.
	ASSERT_TRUE(out->consume([&](const uint8_t *d, size_t n, uint64_t) {
		seen = n;
		first = d[0];
	}));
	EXPECT_EQ(seen, 1000u);
	EXPECT_EQ(first, 0x42);
	video_buffer done{};
	ASSERT_EQ(v4l2_dequeue_buffer(dev, &done), 0);
	EXPECT_EQ(done.index, 1u);
	EXPECT_EQ(done.bytesused, 1000u);
	// An output queue refuses buffers with ENODEV between the host's stop and the stream-off
	// that follows: an ordinary end of a stream, said at info priority. Other refusals are
	// errors.
	log_.clear();
	vp_->fail(vp::Op::Ioctl, ENODEV, 1, VIDIOC_QBUF);
	EXPECT_EQ(v4l2_queue_buffer(dev, &b), -ENODEV);
	EXPECT_TRUE(logged(ANDROID_LOG_INFO,
			   line("/dev/video0: unable to queue buffer index 1/2 (%d)\n", ENODEV)));
	vp_->fail(vp::Op::Ioctl, EIO, 1, VIDIOC_QBUF);
	EXPECT_EQ(v4l2_queue_buffer(dev, &b), -EIO);
	EXPECT_TRUE(logged(E, line("/dev/video0: unable to queue buffer index 1/2 (%d)\n", EIO)));
	// Only the EIO refusal counts as an error, so the ENODEV line above must not appear at this
	// priority.
	EXPECT_EQ(log_.texts(E).size(), 1u);
	ASSERT_EQ(v4l2_stream_off(dev), 0);
	ASSERT_EQ(v4l2_free_buffers(dev), 0);
	v4l2_close(dev);
}

TEST_F(V4l2Test, QueueingFromOtherThreadsWhileTheWorkerDequeues)
{
	// The gadget's arrangement: timer threads queue, the worker dequeues, the driver
	// completes; the bookkeeping stays consistent (run it under ThreadSanitizer).
	auto out = vp::OutputDevice::create();
	vp_->add_device(kNode, out);
	v4l2_dev *dev = v4l2_open(kNode);
	ASSERT_NE(dev, nullptr);
	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_MMAP, 4), 0);
	ASSERT_EQ(v4l2_stream_on(dev), 0);
	for (uint32_t i = 0; i < 4; i++)
		dev->buffers.buffers[i].dequeued = true; // held by the library

	constexpr int kFrames = 400;
	// Nobody spins: the timers wait for a buffer the worker gave back, the driver for one
	// a timer queued (under ThreadSanitizer on two cores, spinning threads starved the
	// worker).
	std::mutex mutex;
	// One mutex guards the list and the counters, with one condition per kind of waiter: held_cv
	// wakes the timers and queued_cv the driver.
	std::condition_variable held_cv, queued_cv;
	bool stop = false;
	int queued = 0, completed = 0;
	// Matches the four records marked as held above, so the timers can begin before anything has
	// been dequeued.
	std::vector<uint32_t> held = {0, 1, 2, 3};
	// Consumes one frame at a time while more have been queued than completed. A consume that
	// returns false is not counted, so the condition stays true and it is tried again.
	std::thread driver([&] {
		std::unique_lock<std::mutex> lock(mutex);
		for (;;) {
			queued_cv.wait(lock, [&] { return stop || queued > completed; });
			if (stop)
				return;
			// The mutex is dropped around the call so that completion really overlaps with
			// queueing and dequeueing; holding it would hide the races this test looks for.
			lock.unlock();
			const bool done = out->consume();
			lock.lock();
			if (done)
				completed++;
		}
	});
	// Taking the index off the list under the lock makes one timer its only holder, so the two
	// threads never queue the same buffer at once.
	auto timer = [&] {
		std::unique_lock<std::mutex> lock(mutex);
		for (;;) {
			held_cv.wait(lock, [&] { return stop || !held.empty(); });
			if (stop)
				return;
			const uint32_t index = held.back();
			held.pop_back();
			lock.unlock();
			video_buffer b{};
			b.index = index;
			b.bytesused = 100;
			// The pointer itself is not used; the lookup is there to read the shared records while
			// other threads change them.
			video_buffer *own = nullptr;
			EXPECT_EQ(v4l2_get_buffer(dev, index, &own), 0);
			EXPECT_EQ(v4l2_queue_buffer(dev, &b), 0);
			lock.lock();
			// Counted only after the queue call has returned, so the driver is not woken for a
			// buffer that is not there yet.
			queued++;
			queued_cv.notify_one();
		}
	};
	std::thread t1(timer), t2(timer);
	int dequeued = 0;
	// A time limit turns a lost wakeup or a stuck buffer into a failed count at the end instead of
	// a test that hangs.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (dequeued < kFrames && std::chrono::steady_clock::now() < deadline) {
		fd_set w;
		FD_ZERO(&w);
		FD_SET(dev->fd, &w);
		struct timeval tv = {0, 100000};
		// Finished output buffers make the node writable, so it is watched in the write set. The
		// 100 ms timeout lets the loop look at the deadline again.
		if (tavrix::sys::select(dev->fd + 1, nullptr, &w, nullptr, &tv) <= 0)
			continue;
		video_buffer b{};
		if (v4l2_dequeue_buffer(dev, &b) != 0)
			continue;
		EXPECT_TRUE(b.dequeued);
		dequeued++;
		std::lock_guard<std::mutex> lock(mutex);
		// The index goes back on the list only after the dequeue has marked the record as held, so
		// a timer can queue it at once.
		held.push_back(b.index);
		held_cv.notify_one();
	}
	{
		// The flag is set under the mutex, so a thread between its check and its wait cannot miss
		// the notification that follows.
		std::lock_guard<std::mutex> lock(mutex);
		stop = true;
	}
	held_cv.notify_all();
	queued_cv.notify_all();
	// The threads use the node and local variables of this test, so they are joined before the
	// stream is stopped and the buffers are freed.
	t1.join();
	t2.join();
	driver.join();
	EXPECT_EQ(dequeued, kFrames);
	ASSERT_EQ(v4l2_stream_off(dev), 0);
	ASSERT_EQ(v4l2_free_buffers(dev), 0);
	v4l2_close(dev);
}

} // namespace

namespace
{

using namespace v4l2_test;

// The camera fills buffers on its own thread while this one waits in select, so frames arrive
// without the test calling capture.
TEST_F(BufferTest, TheCameraCapturesAtItsRateOnItsOwnThread)
{
	open_camera();
	ASSERT_EQ(v4l2_alloc_buffers(dev_, V4L2_MEMORY_MMAP, 2), 0);
	stream(0);
	camera_->start_capturing(200);
	int frames = 0;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (frames < 5 && std::chrono::steady_clock::now() < deadline) {
		fd_set r;
		FD_ZERO(&r);
		FD_SET(dev_->fd, &r);
		struct timeval tv = {0, 200000};
		// A filled capture buffer makes the node readable, unlike the output node above, which
		// becomes writable. A timeout only leads back to the deadline check.
		if (tavrix::sys::select(dev_->fd + 1, &r, nullptr, nullptr, &tv) <= 0)
			continue;
		video_buffer b{};
		ASSERT_EQ(v4l2_dequeue_buffer(dev_, &b), 0);
		EXPECT_EQ(b.bytesused, kFrame);
		// There are only two buffers for five frames, so each has to go back to the camera before
		// it can capture further.
		ASSERT_EQ(v4l2_queue_buffer(dev_, &b), 0);
		frames++;
	}
	// The capture thread is stopped before streaming ends, so it does not work on a queue that is
	// being shut down.
	camera_->stop_capturing();
	EXPECT_EQ(frames, 5);
	// The camera may have captured more frames than were dequeued before it was stopped, so this
	// is a lower bound.
	EXPECT_GE(camera_->frames(), 5u);
	EXPECT_EQ(v4l2_stream_off(dev_), 0);
}

} // namespace
