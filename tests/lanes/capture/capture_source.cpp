// SPDX-License-Identifier: MIT
// The V4L2 capture source on vivid: frames dequeued in the event loop reach the buffer
// handler and go back to the camera by index.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lane.h"
#include "log_capture.h"
#include "tavrix.h"

namespace
{

constexpr uint32_t kWidth = 640, kHeight = 360, kImage = kWidth * kHeight * 2;
constexpr int kFrames = 8;

bool has_picture(const void *mem, size_t size)
{
	const auto *p = static_cast<const uint8_t *>(mem);
	size_t nonzero = 0;
	for (size_t i = 0; i < size; i += 64)
		nonzero += p[i] != 0;
	return nonzero > size / 64 / 4;
}

struct Delivery {
	video_source *source = nullptr;
	events *loop = nullptr;
	// CPU view of each buffer index (the exported descriptors mapped by the test, or the
	// memory the source allocated)
	std::vector<void *> cpu;
	// clear each frame after checking it, so that the next one must be new (only where
	// the memory is writable: descriptors exported by the camera are read-only)
	bool clear = false;
	int frames = 0;
	int bad_index = 0;
	int bad_size = 0;
	int no_picture = 0;
	int queue_failures = 0;
	std::vector<uint32_t> indexes;
};

void on_frame(void *arg, video_source *s, video_buffer *b)
{
	auto *d = static_cast<Delivery *>(arg);
	if (s != d->source || b->index >= d->cpu.size()) {
		d->bad_index++;
	} else {
		d->indexes.push_back(b->index);
		if (b->bytesused != kImage)
			d->bad_size++;
		void *mem = d->cpu[b->index] ? d->cpu[b->index] : b->mem;
		if (!mem || !has_picture(mem, kImage))
			d->no_picture++;
		if (mem && d->clear)
			memset(mem, 0, kImage);
	}
	if (s->ops->queue_buffer(s, b) != 0)
		d->queue_failures++;
	if (++d->frames == kFrames)
		events_stop(d->loop, 0);
}

class CaptureSource : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fds_before = lane::open_fd_count();
		path = lane::video_node(lane::kVividCapture);
		ASSERT_FALSE(path.empty());
		loop = events_init();
		ASSERT_NE(loop, nullptr);
		src = v4l2_video_source_create();
		ASSERT_NE(src, nullptr);
		src->device = path.c_str();
		d.source = src;
		d.loop = loop;
	}

	void TearDown() override
	{
		if (src) {
			src->ops->stream_off(src, false);
			src->ops->free_buffers(src);
			src->ops->release(src);
			EXPECT_EQ(src->priv, nullptr);
			src->ops->destroy(src);
		}
		if (loop)
			events_cleanup(loop);
		EXPECT_EQ(lane::open_fd_count(), fds_before) << "a descriptor leaked";
	}

	void open_and_format()
	{
		ASSERT_EQ(src->ops->open(src), 0) << log.dump();
		ASSERT_NE(src->priv, nullptr);
		src->ops->init(src, loop);
		src->ops->set_buffer_handler(src, on_frame, &d);
		v4l2_pix_format fmt{};
		fmt.width = kWidth;
		fmt.height = kHeight;
		fmt.pixelformat = V4L2_PIX_FMT_YUYV;
		ASSERT_EQ(src->ops->set_format(src, &fmt), 0) << log.dump();
		ASSERT_EQ(fmt.sizeimage, kImage);
		v4l2_pix_format *cur = src->ops->get_format(src);
		ASSERT_NE(cur, nullptr);
		EXPECT_EQ(cur->width, kWidth);
		EXPECT_EQ(cur->pixelformat, V4L2_PIX_FMT_YUYV);
		ASSERT_EQ(src->ops->set_frame_rate(src, 30), 0) << log.dump();
	}

	// Runs the event loop until the handler has seen kFrames frames; a watchdog stops it
	// after ten seconds if vivid stops delivering.
	void run_loop()
	{
		std::atomic<bool> finished{false};
		std::thread watchdog([&] {
			auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
			while (!finished && std::chrono::steady_clock::now() < deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			if (!finished)
				events_stop(loop, 1);
		});
		events_loop(loop);
		finished = true;
		watchdog.join();
		EXPECT_EQ(events_stop_type(loop), 0) << "the watchdog stopped the loop";
	}

	void expect_frames()
	{
		EXPECT_EQ(d.frames, kFrames) << log.dump();
		EXPECT_EQ(d.bad_index, 0);
		EXPECT_EQ(d.bad_size, 0);
		EXPECT_EQ(d.no_picture, 0) << "a frame did not land in the shared memory";
		EXPECT_EQ(d.queue_failures, 0) << log.dump();
		// with four buffers the camera must have cycled through them
		std::vector<bool> seen(d.cpu.size());
		for (uint32_t i : d.indexes)
			seen[i] = true;
		for (size_t i = 0; i < seen.size(); i++)
			EXPECT_TRUE(seen[i]) << "buffer " << i << " never came back";
	}

	int fds_before = 0;
	std::string path;
	events *loop = nullptr;
	video_source *src = nullptr;
	Delivery d;
	tavrix_test::LogCapture log;
};

// The sharing the stream engine sets up for an MMAP camera: its buffers are exported, the
// sink side maps (here: the test) the descriptors, and the frames arrive in them.
TEST_F(CaptureSource, ExportedMmapBuffersDeliverFramesThroughTheLoop)
{
	open_and_format();
	src->ops->set_log_level(src, TAVRIX_LOG_BUFFERS);
	ASSERT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_MMAP, 4), 0) << log.dump();
	video_buffer_set *set = nullptr;
	ASSERT_EQ(src->ops->export_buffers(src, &set), 0) << log.dump();
	ASSERT_NE(set, nullptr);
	ASSERT_EQ(set->count, 4u);
	for (uint32_t i = 0; i < 4; i++) {
		ASSERT_GE(set->buffers[i].dmabuf, 0);
		EXPECT_EQ(set->buffers[i].size, kImage);
		void *p = mmap(nullptr, kImage, PROT_READ, MAP_SHARED, set->buffers[i].dmabuf, 0);
		ASSERT_NE(p, MAP_FAILED) << strerror(errno);
		d.cpu.push_back(p);
	}

	ASSERT_EQ(src->ops->stream_on(src, false), 0) << log.dump();
	EXPECT_TRUE(src->streaming);
	run_loop();
	expect_frames();
	EXPECT_EQ(log.count("v4l2 source queue buffer[0](stream on).\n"), 1u) << log.dump();
	EXPECT_GE(log.count_containing("v4l2 source dequeue buffer["), size_t{kFrames});

	ASSERT_EQ(src->ops->stream_off(src, false), 0) << log.dump();
	EXPECT_FALSE(src->streaming);
	for (void *p : d.cpu)
		munmap(p, kImage);
	video_buffer_set_delete(set);
	ASSERT_EQ(src->ops->free_buffers(src), 0) << log.dump();
}

// DMABUF buffers backed by DRM dumb buffers the source allocates on import: vivid writes
// into vgem memory; the exported set hands out those memory objects' descriptors.
TEST_F(CaptureSource, DumbBufferBackedCaptureDeliversFrames)
{
	open_and_format();
	EXPECT_FALSE(src->ops->get_dma_buffer(src));
	ASSERT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_DMABUF, 4), 0) << log.dump();
	ASSERT_EQ(src->ops->import_buffers(src, nullptr), 0) << log.dump();
	video_buffer_set *set = nullptr;
	ASSERT_EQ(src->ops->export_buffers(src, &set), 0) << log.dump();
	auto *dev = static_cast<v4l2_dev *>(src->priv);
	for (uint32_t i = 0; i < 4; i++) {
		ASSERT_NE(dev->mem[i], nullptr);
		EXPECT_EQ(set->buffers[i].dmabuf, dev->mem[i]->fd);
		EXPECT_EQ(set->buffers[i].size, kImage);
		d.cpu.push_back(nullptr); // the handler uses the record's own mapping
	}
	d.clear = true;
	video_buffer_set_delete(set);

	ASSERT_EQ(src->ops->stream_on(src, false), 0) << log.dump();
	run_loop();
	expect_frames();
	EXPECT_TRUE(log.texts(3).empty()) << "debug traces without the buffer trace bit";
	ASSERT_EQ(src->ops->stream_off(src, false), 0);
}

// A source switched to heap memory backs its DMABUF buffers with the DMA heap (the lane's
// dma_heap module): the camera fills them and the frames reach the handler.
TEST_F(CaptureSource, HeapMemoryBacksTheCapturedFrames)
{
	if (std::string why = lane::heap_module_missing(); !why.empty())
		LANE_NOT_ON_THIS_KERNEL(why);
	src->ops->use_dma_buffer(src);
	EXPECT_FALSE(src->ops->get_dma_buffer(src)) << "no effect before open";
	open_and_format();
	src->ops->use_dma_buffer(src);
	EXPECT_TRUE(src->ops->get_dma_buffer(src));
	ASSERT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_DMABUF, 4), 0) << log.dump();
	EXPECT_TRUE(log.contains(4, path + ": 4 buffers requested (DMA).\n")) << log.dump();
	ASSERT_EQ(src->ops->import_buffers(src, nullptr), 0) << log.dump();
	auto *dev = static_cast<v4l2_dev *>(src->priv);
	for (uint32_t i = 0; i < 4; i++) {
		ASSERT_NE(dev->mem[i], nullptr);
		ASSERT_NE(dev->mem[i]->dma, nullptr) << "buffer " << i << " is not heap memory";
		EXPECT_EQ(lane::dmabuf_exporter(dev->mem[i]->fd), "system-uncached-dma32");
		d.cpu.push_back(nullptr); // the handler uses the record's own mapping
	}
	d.clear = true;

	ASSERT_EQ(src->ops->stream_on(src, false), 0) << log.dump();
	run_loop();
	expect_frames();
	ASSERT_EQ(src->ops->stream_off(src, false), 0);
	ASSERT_EQ(src->ops->free_buffers(src), 0) << log.dump();
}

TEST_F(CaptureSource, OutputNodeIsNotACamera)
{
	std::string out = lane::video_node(lane::kVividOutput);
	src->device = out.c_str();
	EXPECT_EQ(src->ops->open(src), -1);
	EXPECT_EQ(src->priv, nullptr);
	EXPECT_TRUE(log.contains(6, "Device " + out + " is not video capture device\n"))
		<< log.dump();
	src->device = path.c_str();
}

// The source's crop is the selection of the camera node; vivid crops on its TV input.
TEST_F(CaptureSource, CropGoesToTheCamerasSelection)
{
	open_and_format();
	auto *dev = static_cast<v4l2_dev *>(src->priv);
	int input = 1;
	ASSERT_EQ(ioctl(dev->fd, VIDIOC_S_INPUT, &input), 0);
	v4l2_rect r{11, 9, 333, 201};
	ASSERT_EQ(src->ops->set_crop(src, &r), 0) << log.dump();
	v4l2_rect got{};
	ASSERT_EQ(src->ops->get_crop(src, &got), 0) << log.dump();
	EXPECT_EQ(got.left, r.left);
	EXPECT_EQ(got.top, r.top);
	EXPECT_EQ(got.width, r.width);
	EXPECT_EQ(got.height, r.height);
	EXPECT_NE(r.width, 333u) << "the driver's aligned rectangle came back";
	input = 0;
	ioctl(dev->fd, VIDIOC_S_INPUT, &input);
}

} // namespace
