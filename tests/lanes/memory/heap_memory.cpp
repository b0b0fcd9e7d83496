// SPDX-License-Identifier: MIT
// Frame memory from the kernel's own DMA-BUF heaps (the lane's dma_heap module, built from
// Linux's dma-heap.c and system_heap.c): the table of heap cases the model answers too, the
// library's heap path, an application-fed source streaming heap buffers into vivid's output
// node, and the library's error once the module is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "heap_cases.h"
#include "lane.h"
#include "log_capture.h"
#include "tavrix.h"
#include "wait.h"

namespace
{

using namespace std::chrono_literals;

constexpr const char *kDma32 = "/dev/dma_heap/system-uncached-dma32";
constexpr const char *kSystem = "/dev/dma_heap/system";
constexpr const char *kModule = "dma_heap";
constexpr const char *kModuleFile = "/lib/modules/dma_heap.ko";

uint64_t page_rounded(uint64_t n)
{
	return (n + 4095) / 4096 * 4096;
}

// What the library's memory left behind: descriptors and mappings.
struct Level {
	int fds = lane::open_fd_count();
	int maps = lane::dmabuf_mappings();
	void expect_same() const
	{
		EXPECT_EQ(lane::open_fd_count(), fds) << "a descriptor stayed open";
		EXPECT_EQ(lane::dmabuf_mappings(), maps) << "a dma-buf stayed mapped";
	}
};

TEST(HeapMemory, BothHeapsAnswerTheHeapCases)
{
	if (std::string why = lane::heap_module_missing(); !why.empty())
		LANE_NOT_ON_THIS_KERNEL(why);
	for (const char *heap : {kDma32, kSystem}) {
		SCOPED_TRACE(heap);
		tavrix_test::expect_heap_cases(heap);
	}
}

// dma_buf_alloc takes the dma32 heap, __dma_buf_alloc any heap; the mapping and the
// descriptor are one buffer, bracketed by the sync calls.
TEST(HeapMemory, LibraryAllocatesMapsAndSyncsHeapBuffers)
{
	if (std::string why = lane::heap_module_missing(); !why.empty())
		LANE_NOT_ON_THIS_KERNEL(why);
	tavrix_test::LogCapture log;
	const Level level;
	for (uint64_t size :
	     {uint64_t{1}, uint64_t{4097}, uint64_t{614400}, uint64_t{1920 * 1080 * 3 / 2}}) {
		SCOPED_TRACE(size);
		dma_buf *buf = dma_buf_alloc(size);
		ASSERT_NE(buf, nullptr) << log.dump();
		EXPECT_EQ(buf->size, size);
		EXPECT_EQ(lane::dmabuf_exporter(buf->fd), "system-uncached-dma32");
		EXPECT_GT(lane::dmabuf_mappings(), level.maps) << "the mapping shows in the maps";
		EXPECT_EQ(lseek(buf->fd, 0, SEEK_END), static_cast<off_t>(page_rounded(size)));
		EXPECT_EQ(fcntl(buf->fd, F_GETFL) & O_ACCMODE, O_RDWR);
		EXPECT_NE(fcntl(buf->fd, F_GETFD) & FD_CLOEXEC, 0);

		auto *cpu = static_cast<uint8_t *>(buf->addr);
		EXPECT_EQ(dma_sync_device_to_cpu(buf->fd), 0) << strerror(errno);
		for (uint64_t i = 0; i < size; i++)
			cpu[i] = static_cast<uint8_t>(i * 7 + 3);
		EXPECT_EQ(dma_sync_cpu_to_device(buf->fd), 0) << strerror(errno);
		void *other = mmap(nullptr, size, PROT_READ, MAP_SHARED, buf->fd, 0);
		ASSERT_NE(other, MAP_FAILED) << strerror(errno);
		EXPECT_EQ(memcmp(other, cpu, size), 0);
		munmap(other, size);
		dma_buf_free(buf);
	}

	int fd = -1;
	void *addr = nullptr;
	ASSERT_EQ(__dma_buf_alloc(kSystem, 8192, &fd, &addr), 0) << log.dump();
	EXPECT_EQ(lane::dmabuf_exporter(fd), "system");
	static_cast<uint8_t *>(addr)[8191] = 1;
	munmap(addr, 8192);
	close(fd);

	// The sources' memory of the heap kind, and a stand-alone buffer without a handle.
	video_buffer_mem *mem = video_buffer_alloc(614400, true);
	ASSERT_NE(mem, nullptr) << log.dump();
	ASSERT_NE(mem->dma, nullptr);
	EXPECT_EQ(mem->drm, nullptr);
	EXPECT_EQ(mem->fd, mem->dma->fd);
	EXPECT_EQ(mem->mem, mem->dma->addr);
	memset(mem->mem, 0x5a, 614400);
	EXPECT_EQ(video_buffer_free(mem), 0);
	video_buffer *b = nullptr;
	ASSERT_EQ(uvc_video_buffer_alloc(nullptr, 1000000, &b), 0) << log.dump();
	EXPECT_EQ(b->index, 0u);
	EXPECT_EQ(b->size, 1000000u);
	EXPECT_EQ(b->bytesused, 0u);
	EXPECT_EQ(lane::dmabuf_exporter(b->dmabuf), "system-uncached-dma32");
	static_cast<uint8_t *>(b->mem)[999999] = 1;
	uvc_video_buffer_free(nullptr, b);

	EXPECT_TRUE(log.texts(6).empty()) << log.dump();
	level.expect_same();
}

// A size no frame needs is refused at once with an error line: the heap, which takes
// every page before it answers, never sees it.
TEST(HeapMemory, AbsurdSizesNeverReachTheHeap)
{
	if (std::string why = lane::heap_module_missing(); !why.empty())
		LANE_NOT_ON_THIS_KERNEL(why);
	tavrix_test::LogCapture log;
	const Level level;
	EXPECT_EQ(dma_buf_alloc(2ull << 30), nullptr);
	EXPECT_TRUE(log.contains(6, "dma heap buffer of 2147483648 bytes refused: a buffer has at "
				    "most 134217728 bytes\n"))
		<< log.dump();
	video_buffer *b = nullptr;
	EXPECT_EQ(uvc_video_buffer_alloc(nullptr, size_t{3} << 30, &b), -EINVAL);
	EXPECT_EQ(b, nullptr);
	level.expect_same();
}

// The application-fed source with heap memory (what uvc_use_dma_buffer chooses) streaming
// into vivid's output node: the node imports the heap's dma-bufs, the application fills
// them, the source's ticks queue them, and every frame comes back to the source by index.
struct Pipe {
	std::mutex mutex;
	v4l2_dev *out = nullptr;
	bool streaming = false;
	int queued = 0, failures = 0;
};

void to_output(void *arg, video_source *, video_buffer *buf)
{
	auto *p = static_cast<Pipe *>(arg);
	std::lock_guard<std::mutex> g(p->mutex);
	if (v4l2_queue_buffer(p->out, buf) != 0) {
		p->failures++;
		return;
	}
	p->queued++;
	if (!p->streaming && v4l2_stream_on(p->out) == 0)
		p->streaming = true;
}

bool output_streaming(Pipe &p)
{
	std::lock_guard<std::mutex> g(p.mutex);
	return p.streaming;
}

TEST(HeapMemory, AppSourceStreamsHeapBuffersIntoAnOutputNode)
{
	if (std::string why = lane::heap_module_missing(); !why.empty())
		LANE_NOT_ON_THIS_KERNEL(why);
	constexpr uint32_t kW = 640, kH = 480, kFrame = kW * kH * 2;
	tavrix_test::LogCapture log;
	const Level level;
	Pipe pipe;
	const std::string out_path = lane::video_node(lane::kVividOutput);
	pipe.out = v4l2_open(out_path.c_str());
	ASSERT_NE(pipe.out, nullptr) << log.dump();
	v4l2_pix_format fmt{};
	fmt.width = kW;
	fmt.height = kH;
	fmt.pixelformat = V4L2_PIX_FMT_YUYV;
	ASSERT_EQ(v4l2_set_format(pipe.out, &fmt), 0) << log.dump();
	ASSERT_EQ(fmt.sizeimage, kFrame);

	video_source *src = app_video_source_create();
	ASSERT_NE(src, nullptr);
	ASSERT_EQ(src->ops->open(src), 0);
	src->ops->init(src, nullptr);
	src->ops->use_dma_buffer(src);
	ASSERT_TRUE(src->ops->get_dma_buffer(src));
	src->ops->set_buffer_handler(src, to_output, &pipe);
	ASSERT_EQ(src->ops->set_format(src, &fmt), 0) << log.dump();
	ASSERT_EQ(src->ops->alloc_buffers(src, V4L2_MEMORY_DMABUF, 4), 0) << log.dump();
	ASSERT_EQ(src->ops->import_buffers(src, nullptr), 0) << log.dump();
	video_buffer_set *set = nullptr;
	ASSERT_EQ(src->ops->export_buffers(src, &set), 0) << log.dump();
	for (uint32_t i = 0; i < set->count; i++)
		EXPECT_EQ(lane::dmabuf_exporter(set->buffers[i].dmabuf), "system-uncached-dma32");
	ASSERT_EQ(v4l2_alloc_buffers(pipe.out, V4L2_MEMORY_DMABUF, 4), 0) << log.dump();
	ASSERT_EQ(v4l2_import_buffers(pipe.out, set), 0) << log.dump();
	video_buffer_set_delete(set);

	ASSERT_EQ(src->ops->stream_on(src, false), 0) << log.dump();
	std::atomic<bool> feeding{true};
	std::atomic<uint32_t> submitted{0};
	std::thread app([&] {
		for (uint32_t k = 1; feeding; k++) {
			video_buffer *b = nullptr;
			if (src->ops->buffer_export(src, kFrame, O_NONBLOCK, &b) != 0 || !b) {
				std::this_thread::sleep_for(1ms); // no buffer free yet
				continue;
			}
			memset(b->mem, static_cast<int>(k), kFrame);
			b->bytesused = kFrame;
			if (src->ops->buffer_submit(src, b) == 0)
				submitted++;
		}
	});
	int returned = 0;
	std::vector<bool> seen(4);
	// an output queue that is not streaming polls as an error: wait for the first tick
	EXPECT_TRUE(tavrix_test::wait_until([&] { return output_streaming(pipe); }, 5000ms))
		<< log.dump();
	const auto deadline = std::chrono::steady_clock::now() + 20s;
	while (output_streaming(pipe) && returned < 12 &&
	       std::chrono::steady_clock::now() < deadline) {
		pollfd p{pipe.out->fd, POLLOUT, 0};
		if (poll(&p, 1, 200) <= 0)
			continue;
		// an output queue without done buffers polls writable too; only a dequeue tells
		video_buffer done{};
		if (v4l2_dequeue_buffer(pipe.out, &done) != 0)
			continue;
		ASSERT_LT(done.index, 4u);
		EXPECT_EQ(done.bytesused, kFrame);
		seen[done.index] = true;
		returned++;
		ASSERT_EQ(src->ops->queue_buffer(src, &done), 0) << log.dump();
	}
	feeding = false;
	src->ops->exit_queue(src);
	app.join();
	EXPECT_EQ(returned, 12) << log.dump();
	EXPECT_EQ(pipe.failures, 0) << log.dump();
	for (uint32_t i = 0; i < 4; i++)
		EXPECT_TRUE(seen[i]) << "buffer " << i << " never went round";
	EXPECT_GE(submitted.load(), 12u);

	ASSERT_EQ(src->ops->stream_off(src, false), 0) << log.dump();
	EXPECT_EQ(v4l2_stream_off(pipe.out), 0);
	EXPECT_EQ(v4l2_free_buffers(pipe.out), 0);
	v4l2_close(pipe.out);
	EXPECT_EQ(src->ops->free_buffers(src), 0);
	src->ops->release(src);
	src->ops->destroy(src);
	// nothing failed: a dequeue that found no frame done yet (EAGAIN) is no error line
	EXPECT_TRUE(log.texts(6).empty()) << log.dump();
	level.expect_same();
}

int unload_heaps()
{
	return static_cast<int>(syscall(SYS_delete_module, kModule, O_NONBLOCK));
}

// Last: the module goes (it refuses while a buffer lives: a heap cannot be removed under
// its buffers), the library says the node is missing, and the module comes back.
TEST(HeapMemory, MissingHeapNodeGivesTheClearError)
{
	if (std::string why = lane::heap_module_missing(); !why.empty())
		LANE_NOT_ON_THIS_KERNEL(why);
	tavrix_test::LogCapture log;
	dma_buf *held = dma_buf_alloc(4096);
	ASSERT_NE(held, nullptr) << log.dump();
	EXPECT_EQ(unload_heaps(), -1);
	EXPECT_EQ(errno, EWOULDBLOCK) << "the module went while a buffer of it lived";
	dma_buf_free(held);

	ASSERT_EQ(unload_heaps(), 0) << strerror(errno);
	EXPECT_TRUE(tavrix_test::wait_until([] { return access(kDma32, F_OK) != 0; }, 5000ms))
		<< "devtmpfs kept the node";
	const Level level;
	EXPECT_EQ(dma_buf_alloc(4096), nullptr);
	EXPECT_EQ(video_buffer_alloc(4096, true), nullptr);
	video_buffer *b = nullptr;
	EXPECT_EQ(uvc_video_buffer_alloc(nullptr, 4096, &b), -ENOMEM);
	EXPECT_EQ(log.count("open /dev/dma_heap/system-uncached-dma32 fail!\n"), 3u) << log.dump();
	level.expect_same();

	const int ko = open(kModuleFile, O_RDONLY | O_CLOEXEC);
	ASSERT_GE(ko, 0) << kModuleFile << ": " << strerror(errno);
	EXPECT_EQ(syscall(SYS_finit_module, ko, "", 0), 0) << strerror(errno);
	close(ko);
	ASSERT_TRUE(tavrix_test::wait_until([] { return access(kDma32, F_OK) == 0; }, 5000ms))
		<< "the heap did not come back";
	dma_buf *again = dma_buf_alloc(4096);
	EXPECT_NE(again, nullptr) << log.dump();
	if (again)
		dma_buf_free(again);
}

} // namespace
