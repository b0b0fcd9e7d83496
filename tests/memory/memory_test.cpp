// SPDX-License-Identifier: MIT
// Frame memory: DRM dumb buffers and DMA-heap buffers on the virtual card and heap.
#include <algorithm>
#include <android/log.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <drm.h>
#include <drm_mode.h>

#include "heap_cases.h"
#include "log_capture.h"
#include "platform/platform.h"
#include "tavrix.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"

namespace
{

// Sits in front of the virtual platform to see the mappings and sync requests the library
// makes, and to make a PRIME export answer with a negative descriptor.
class Recorder
{
public:
	// An entry is added before the call is forwarded, so a mapping that the platform then refuses
	// is listed too.
	struct Map {
		size_t length;
		int prot;
	};
	// The recorded state is static because the replacement table entries are lambdas without
	// captures, which cannot reach an instance.
	static inline std::vector<Map> maps;
	static inline std::vector<uint64_t> syncs;
	static inline bool negative_prime = false;

	// Only one Recorder may be alive at a time: a second would take the first one's table as
	// inner_, and the shared lambdas would then forward to themselves without end.
	Recorder()
	{
		inner_ = tavrix_get_platform();
		// Copying the whole table keeps every entry that is not replaced below, and the context
		// those entries expect.
		table_ = *inner_;
		maps.clear();
		syncs.clear();
		negative_prime = false;
		table_.mmap = [](void *, void *a, size_t l, int p, int f, int fd, off_t o) {
			maps.push_back({l, p});
			return inner_->mmap(inner_->ctx, a, l, p, f, fd, o);
		};
		table_.ioctl = [](void *, int fd, unsigned long r, void *arg) {
			// The flags are noted before forwarding, so an attempt that fails is recorded as well.
			if (r == DMA_BUF_IOCTL_SYNC)
				syncs.push_back(static_cast<dma_buf_sync *>(arg)->flags);
			int ret = inner_->ioctl(inner_->ctx, fd, r, arg);
			// Only a successful export is altered. The real descriptor is closed first, since the
			// library never learns its number and expect_nothing_held() would count it as left
			// open.
			if (ret == 0 && r == DRM_IOCTL_PRIME_HANDLE_TO_FD && negative_prime) {
				auto *prime = static_cast<drm_prime_handle *>(arg);
				inner_->close(inner_->ctx, prime->fd);
				prime->fd = -1;
			}
			return ret;
		};
		tavrix_set_platform(&table_);
	}
	// The library holds a pointer to table_, so the former platform has to be back in place before
	// this object goes away.
	~Recorder() { tavrix_set_platform(inner_); }

private:
	static inline const tavrix_platform *inner_ = nullptr;
	tavrix_platform table_;
};

class MemoryTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		card = std::make_shared<vp::DrmCard>();
		heap = std::make_shared<vp::DmaHeap>();
		vp->add_device(vp::kDrmCardPath, card);
		vp->add_device(vp::kDmaHeapPath, heap);
		// The baselines are taken once both devices are registered. Tests compare against them
		// instead of zero, so whatever the platform holds by itself does not matter.
		files = vp->open_files();
		maps = vp->mappings();
	}

	// Nothing the allocation obtained is left behind.
	void expect_nothing_held()
	{
		EXPECT_EQ(vp->open_files(), files);
		EXPECT_EQ(vp->mappings(), maps);
		// Handles can be compared with zero because each test gets a card of its own.
		EXPECT_EQ(card->handles(), 0u);
	}

	// Works for both kinds of flag query: F_GETFD with FD_CLOEXEC, or F_GETFL with a status flag.
	// Every bit of flag has to be set.
	static bool fd_flag(int fd, int cmd, int flag)
	{
		return (tavrix::sys::fcntl(fd, cmd) & flag) == flag;
	}

	// Declared first, so it is built before the log and the devices and destroyed after them.
	vp::ScopedPlatform vp;
	tavrix_test::LogCapture log;
	std::shared_ptr<vp::DrmCard> card;
	std::shared_ptr<vp::DmaHeap> heap;
	size_t files = 0, maps = 0;
};

// At 8 bits per pixel and one row, the width is the byte count rounded up to 16, and the card
// rounds that up to pages. A request for 1000 gives width 1008 and one 4096-byte page; 4097 gives
// width 4112 and needs two pages, 8192.
TEST_F(MemoryTest, DumbBufferIsOneRowRoundedTo16AndMapsTheRequestedSize)
{
	struct Case {
		uint32_t size, width;
		uint64_t gem_size;
	} cases[] = {{1, 16, 4096}, {1000, 1008, 4096}, {4096, 4096, 4096}, {4097, 4112, 8192}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		// A new Recorder for each size empties the list, so the single entry checked below belongs
		// to this allocation.
		Recorder rec;
		video_drm *drm = video_drm_alloc(c.size);
		ASSERT_NE(drm, nullptr);
		vp::DrmCard::Geometry g = card->last_created();
		EXPECT_EQ(g.width, c.width);
		EXPECT_EQ(g.height, 1u);
		EXPECT_EQ(g.bpp, 8u);
		EXPECT_EQ(g.size, c.gem_size);
		EXPECT_EQ(drm->size, c.size);
		ASSERT_EQ(rec.maps.size(), 1u);
		// The mapping has the length the caller asked for, 1000 for instance, not the rounded
		// width 1008 or the page size 4096.
		EXPECT_EQ(rec.maps[0].length, c.size);
		EXPECT_EQ(rec.maps[0].prot, PROT_READ | PROT_WRITE);

		// The CPU mapping and the exported dma-buf are the same memory.
		EXPECT_EQ(vp::Platform::memory_id_of_address(drm->addr),
			  vp::Platform::memory_id(drm->dmabuf));
		// The bytes are written through the library's mapping and the last one is read back
		// through a second mapping of the exported descriptor, which works only if both show the
		// same pages.
		std::memset(drm->addr, 0x5a, c.size);
		void *other = mmap(nullptr, c.size, PROT_READ, MAP_SHARED, drm->dmabuf, 0);
		ASSERT_NE(other, MAP_FAILED);
		EXPECT_EQ(static_cast<unsigned char *>(other)[c.size - 1], 0x5a);
		munmap(other, c.size);

		EXPECT_EQ(video_drm_free(drm), 0);
		expect_nothing_held();
	}
	EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(MemoryTest, DumbBufferExportIsReadWriteAndInheritedAcrossExec)
{
	video_drm *drm = video_drm_alloc(64);
	ASSERT_NE(drm, nullptr);
	EXPECT_EQ(tavrix::sys::fcntl(drm->dmabuf, F_GETFL) & O_ACCMODE, O_RDWR);
	// With FD_CLOEXEC clear the descriptor survives an exec, unlike that of a heap buffer, which
	// the heap test below expects to have the flag.
	EXPECT_FALSE(fd_flag(drm->dmabuf, F_GETFD, FD_CLOEXEC));
	EXPECT_NE(drm->handle, 0u);
	video_drm_free(drm);
	expect_nothing_held();
}

TEST_F(MemoryTest, InterruptedOrRepeatedDrmRequestsAreIssuedAgain)
{
	for (unsigned long request :
	     {DRM_IOCTL_MODE_CREATE_DUMB, DRM_IOCTL_PRIME_HANDLE_TO_FD, DRM_IOCTL_MODE_MAP_DUMB}) {
		SCOPED_TRACE(request);
		// Each fault fires once, so the request under test is refused three times in a row, with
		// both error codes that call for a repeat, before it goes through.
		vp->fail(vp::Op::Ioctl, EINTR, 1, request);
		vp->fail(vp::Op::Ioctl, EAGAIN, 1, request);
		vp->fail(vp::Op::Ioctl, EINTR, 1, request);
		// The counter runs on through all rounds of the loop, so only the difference belongs to
		// this allocation.
		uint64_t before = vp->calls(vp::Op::Ioctl);
		video_drm *drm = video_drm_alloc(100);
		ASSERT_NE(drm, nullptr);
		// Three requests, three refused attempts.
		EXPECT_EQ(vp->calls(vp::Op::Ioctl) - before, 6u);
		// The destroy request is repeated as well: the handle goes away.
		vp->fail(vp::Op::Ioctl, EAGAIN, 1, DRM_IOCTL_MODE_DESTROY_DUMB);
		vp->fail(vp::Op::Ioctl, EINTR, 1, DRM_IOCTL_MODE_DESTROY_DUMB);
		video_drm_free(drm);
		EXPECT_EQ(card->handles(), 0u);
		expect_nothing_held();
	}
	EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(MemoryTest, FailedDumbBufferReleasesEverythingAndSaysWhy)
{
	// The library's messages include the system's error text, so the expected lines are built from
	// strerror() and do not depend on the C library's wording.
	const std::string nomem = std::strerror(ENOMEM);
	// Each row makes one step of the allocation fail. Op::Count means that no fault is injected:
	// that row fails through the Recorder's negative descriptor instead. An empty error list means
	// the step fails without a log line.
	struct Case {
		const char *what;
		vp::Op op;
		unsigned long request;
		bool negative_prime;
		std::vector<std::string> errors;
	} cases[] = {
		{"card", vp::Op::Open, 0, false, {"open /dev/dri/card0 failed!\n"}},
		{"create", vp::Op::Ioctl, DRM_IOCTL_MODE_CREATE_DUMB, false, {}},
		{"export", vp::Op::Ioctl, DRM_IOCTL_PRIME_HANDLE_TO_FD, false, {}},
		{"negative fd", vp::Op::Count, 0, true, {"map ioctl returned negative fd\n"}},
		{"map request",
		 vp::Op::Ioctl,
		 DRM_IOCTL_MODE_MAP_DUMB,
		 false,
		 {"map_dumb failed: " + nomem + "\n", "drm map buffer fail.\n"}},
		{"mmap",
		 vp::Op::Mmap,
		 0,
		 false,
		 {"mmap failed: " + nomem + "\n", "drm map buffer fail.\n"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Recorder rec;
		// This has to follow the construction, because the constructor resets the switch.
		rec.negative_prime = c.negative_prime;
		log.clear();
		// The open fault is tied to the card's path, the others to an operation and, for an ioctl,
		// its request number.
		if (c.op == vp::Op::Open)
			vp->fail(vp::Op::Open, ENOENT, 1, 0, vp::kDrmCardPath);
		else if (c.op != vp::Op::Count)
			vp->fail(c.op, ENOMEM, 1, c.request);
		EXPECT_EQ(video_drm_alloc(4000), nullptr);
		EXPECT_EQ(log.texts(ANDROID_LOG_ERROR), c.errors);
		// Comparing the total as well shows that nothing was logged at any other priority.
		EXPECT_EQ(log.texts().size(), c.errors.size()) << log.dump();
		expect_nothing_held();
		// A fault that was not used up would otherwise strike in the next row.
		vp->clear_faults();
	}
}

TEST_F(MemoryTest, ImpossibleDumbBufferSizesFailQuietly)
{
	// The two ends of the range: no bytes at all, and a size whose rounding up to 16, 4294967296,
	// no longer fits in 32 bits.
	for (uint32_t size : {0u, UINT32_MAX}) {
		SCOPED_TRACE(size);
		EXPECT_EQ(video_drm_alloc(size), nullptr);
		expect_nothing_held();
	}
	EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(MemoryTest, HeapBufferIsReadWriteCloseOnExecAndTheNodeIsClosed)
{
	Recorder rec;
	dma_buf *buf = dma_buf_alloc(5000);
	ASSERT_NE(buf, nullptr);
	EXPECT_EQ(buf->size, 5000u);
	// The heap is asked for the caller's exact length; the library does not round 5000 up to a
	// page first.
	EXPECT_EQ(heap->last_len(), 5000u);
	// Only the buffer's descriptor is left open, not the heap node.
	EXPECT_EQ(vp->open_files(), files + 1);
	EXPECT_NE(vp->file_as<vp::DmaBuf>(buf->fd), nullptr);
	EXPECT_EQ(tavrix::sys::fcntl(buf->fd, F_GETFL) & O_ACCMODE, O_RDWR);
	EXPECT_TRUE(fd_flag(buf->fd, F_GETFD, FD_CLOEXEC));
	ASSERT_EQ(rec.maps.size(), 1u);
	EXPECT_EQ(rec.maps[0].length, 5000u);
	EXPECT_EQ(rec.maps[0].prot, PROT_READ | PROT_WRITE);
	EXPECT_EQ(vp::Platform::memory_id_of_address(buf->addr), vp::Platform::memory_id(buf->fd));
	// Writing the last requested byte proves that the mapping is writable up to its end.
	static_cast<char *>(buf->addr)[4999] = 7;

	dma_buf_free(buf);
	expect_nothing_held();
	EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(MemoryTest, ReadOnlyHeapBufferIsMappedReadOnly)
{
	// Set before the allocation, so that the buffer's descriptor comes back read-only and the
	// library has to leave PROT_WRITE out of the mapping.
	heap->set_read_only(true);
	Recorder rec;
	dma_buf *buf = dma_buf_alloc(4096);
	ASSERT_NE(buf, nullptr);
	ASSERT_EQ(rec.maps.size(), 1u);
	EXPECT_EQ(rec.maps[0].prot, PROT_READ);
	// The volatile access forces a real load from the mapping; fresh heap memory reads as zero.
	EXPECT_EQ(static_cast<volatile char *>(buf->addr)[0], 0);
	dma_buf_free(buf);
	expect_nothing_held();
}

TEST_F(MemoryTest, FailedHeapBufferReleasesEverythingAndSaysWhy)
{
	struct Case {
		const char *what;
		vp::Op op;
		unsigned long request;
		int err;
		// The value __dma_buf_alloc() returns: -1 when the node or the allocation fails, but the
		// negative errno when the mapping fails.
		int result;
		std::string error;
	} cases[] = {
		{"node", vp::Op::Open, 0, ENOENT, -1,
		 "open " + std::string(vp::kDmaHeapPath) + " fail!\n"},
		{"alloc", vp::Op::Ioctl, DMA_HEAP_IOCTL_ALLOC, ENOMEM, -1,
		 "QUENDA_DMA_HEAP_ALLOC_BUFFER failed\n"},
		{"mmap", vp::Op::Mmap, 0, ENOMEM, -ENOMEM,
		 "mmap failed: " + std::string(std::strerror(ENOMEM)) + "\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Every failure is run twice: through __dma_buf_alloc(), where the code and the output
		// arguments can be checked, and through dma_buf_alloc(), which reports only null.
		for (bool wrapped : {false, true}) {
			log.clear();
			if (c.op == vp::Op::Open)
				vp->fail(c.op, c.err, 1, 0, vp::kDmaHeapPath);
			else
				vp->fail(c.op, c.err, 1, c.request);
			if (wrapped) {
				EXPECT_EQ(dma_buf_alloc(8192), nullptr);
			} else {
				// Both outputs start with values that no successful call would store, so any write
				// to them shows up below.
				int fd = -7;
				void *addr = &fd;
				EXPECT_EQ(__dma_buf_alloc(vp::kDmaHeapPath, 8192, &fd, &addr),
					  c.result);
				// Nothing is handed out on failure.
				EXPECT_EQ(fd, -7);
				EXPECT_EQ(addr, &fd);
			}
			EXPECT_EQ(log.texts(ANDROID_LOG_ERROR), std::vector<std::string>{c.error});
			EXPECT_EQ(log.texts().size(), 1u) << log.dump();
			expect_nothing_held();
			vp->clear_faults();
		}
	}
}

TEST_F(MemoryTest, SyncBracketsCpuAccess)
{
	Recorder rec;
	dma_buf *buf = dma_buf_alloc(4096);
	ASSERT_NE(buf, nullptr);
	EXPECT_EQ(dma_sync_device_to_cpu(buf->fd), 0);
	EXPECT_EQ(dma_sync_cpu_to_device(buf->fd), 0);
	// Access by the CPU opens with START and closes with END, and both name reading and writing.
	EXPECT_EQ(rec.syncs, (std::vector<uint64_t>{DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW,
						    DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW}));
	EXPECT_EQ(vp->file_as<vp::DmaBuf>(buf->fd)->syncs(), 2);

	// A failing request is the result, nothing retried or logged; an interrupted one is
	// issued again, as every ioctl of the library is.
	vp->fail(vp::Op::Ioctl, EIO, 1, DMA_BUF_IOCTL_SYNC);
	// Cleared first, so that the EIO seen below must come from this call.
	errno = 0;
	EXPECT_EQ(dma_sync_cpu_to_device(buf->fd), -1);
	EXPECT_EQ(errno, EIO);
	vp->fail(vp::Op::Ioctl, EINTR, 1, DMA_BUF_IOCTL_SYNC);
	EXPECT_EQ(dma_sync_cpu_to_device(buf->fd), 0);
	// The model counts completed requests only: two from above, none for the EIO failure, and one
	// for the interrupted request however often it was issued.
	EXPECT_EQ(vp->file_as<vp::DmaBuf>(buf->fd)->syncs(), 3);
	EXPECT_TRUE(log.texts().empty()) << log.dump();
	dma_buf_free(buf);
}

TEST_F(MemoryTest, SyncOfNoDescriptorGivesTheKernelsAnswer)
{
	// qemu's user-mode emulation does not pass DMA_BUF_IOCTL_SYNC on to the kernel: it
	// answers ENOSYS for any descriptor, where a kernel answers EBADF.
	dma_buf_sync probe = {};
	errno = 0;
	// The probe goes straight to the system instead of through the virtual platform, as the
	// question is what the surrounding system answers.
	if (::ioctl(-1, DMA_BUF_IOCTL_SYNC, &probe) == -1 && errno == ENOSYS)
		GTEST_SKIP() << "this emulator answers DMA_BUF_IOCTL_SYNC with ENOSYS";
	errno = 0;
	EXPECT_EQ(dma_sync_device_to_cpu(-1), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// The flag selects the kind, true for the DMA heap and false for a dumb buffer. Only the matching
// inner pointer is set, and fd and mem repeat that inner buffer's descriptor and address.
TEST_F(MemoryTest, BufferMemoryOfEitherKind)
{
	video_buffer_mem *dma = video_buffer_alloc(3000, true);
	ASSERT_NE(dma, nullptr);
	ASSERT_NE(dma->dma, nullptr);
	EXPECT_EQ(dma->drm, nullptr);
	EXPECT_EQ(dma->fd, dma->dma->fd);
	EXPECT_EQ(dma->mem, dma->dma->addr);
	EXPECT_EQ(dma->size, 3000u);

	video_buffer_mem *drm = video_buffer_alloc(3000, false);
	ASSERT_NE(drm, nullptr);
	ASSERT_NE(drm->drm, nullptr);
	EXPECT_EQ(drm->dma, nullptr);
	EXPECT_EQ(drm->fd, drm->drm->dmabuf);
	EXPECT_EQ(drm->mem, drm->drm->addr);
	EXPECT_EQ(drm->size, 3000u);
	EXPECT_EQ(card->handles(), 1u);

	EXPECT_EQ(video_buffer_free(dma), 0);
	EXPECT_EQ(video_buffer_free(drm), 0);
	// Freeing null is accepted and counts as success.
	EXPECT_EQ(video_buffer_free(nullptr), 0);
	expect_nothing_held();
}

TEST_F(MemoryTest, BufferMemoryFailureLeavesNothing)
{
	vp->fail(vp::Op::Ioctl, ENOMEM, 1, DMA_HEAP_IOCTL_ALLOC);
	EXPECT_EQ(video_buffer_alloc(4096, true), nullptr);
	expect_nothing_held();
	vp->fail(vp::Op::Ioctl, ENOMEM, 1, DRM_IOCTL_MODE_MAP_DUMB);
	EXPECT_EQ(video_buffer_alloc(4096, false), nullptr);
	expect_nothing_held();
	vp->remove_device(vp::kDmaHeapPath);
	EXPECT_EQ(video_buffer_alloc(4096, true), nullptr);
	expect_nothing_held();
	// One line for the refused heap allocation, two for the failed map request (the request itself
	// and the mapping step), and one for the heap node that cannot be opened: 1 + 2 + 1 = 4.
	EXPECT_EQ(log.texts().size(), 4u) << log.dump();
}

// The models refuse what the kernel refuses, so the library cannot rely on leniency.
TEST_F(MemoryTest, VirtualCardAndHeapFollowTheKernelRules)
{
	int card_fd = tavrix::sys::open(vp::kDrmCardPath, O_RDWR);
	ASSERT_GE(card_fd, 0);
	drm_mode_create_dumb create = {};
	create.height = 1;
	create.width = 1008;
	create.bpp = 8;
	ASSERT_EQ(tavrix::sys::ioctl(card_fd, DRM_IOCTL_MODE_CREATE_DUMB, &create), 0);
	EXPECT_EQ(create.pitch, 1008u);
	EXPECT_EQ(create.size, 4096u);

	drm_prime_handle prime = {create.handle, 0x1234, -1};
	EXPECT_EQ(tavrix::sys::ioctl(card_fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime), -1);
	EXPECT_EQ(errno, EINVAL);
	// The flags are valid this time and the handle was never given out, so the error changes from
	// EINVAL to ENOENT.
	prime = {create.handle + 1, DRM_RDWR, -1};
	EXPECT_EQ(tavrix::sys::ioctl(card_fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime), -1);
	EXPECT_EQ(errno, ENOENT);

	drm_mode_map_dumb map = {};
	map.handle = create.handle;
	ASSERT_EQ(tavrix::sys::ioctl(card_fd, DRM_IOCTL_MODE_MAP_DUMB, &map), 0);
	EXPECT_EQ(map.offset % 4096, 0u);
	// Three mappings that each break one rule: starting a page past the object, running beyond its
	// 4096 bytes, and being private instead of shared.
	EXPECT_EQ(tavrix::sys::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, card_fd,
				    static_cast<off_t>(map.offset + 4096)),
		  MAP_FAILED);
	EXPECT_EQ(tavrix::sys::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, card_fd,
				    static_cast<off_t>(map.offset)),
		  MAP_FAILED);
	EXPECT_EQ(tavrix::sys::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, card_fd,
				    static_cast<off_t>(map.offset)),
		  MAP_FAILED);
	EXPECT_EQ(card->handles(), 1u);
	// Closing the card drops its handles.
	tavrix::sys::close(card_fd);
	EXPECT_EQ(card->handles(), 0u);

	expect_nothing_held();
}

// The heap model answers every case as Linux's own heaps do (the lane runs the same table
// against them).
TEST_F(MemoryTest, VirtualHeapAnswersTheHeapCases)
{
	tavrix_test::expect_heap_cases(vp::kDmaHeapPath);
	expect_nothing_held();
}

// The model takes every page at once and has a limit, so a length it cannot hold fails at
// the allocation, as on a kernel; the library asks no heap for more than a buffer may have.
TEST_F(MemoryTest, HeapMemoryIsTakenAtOnceAndSizesAreBoundedFirst)
{
	// With the limit at 1 MiB, 1048577 bytes fail in the heap itself while exactly 1048576
	// succeed.
	heap->set_max_len(1 << 20);
	int fd = -1;
	void *addr = nullptr;
	EXPECT_EQ(__dma_buf_alloc(vp::kDmaHeapPath, (1 << 20) + 1, &fd, &addr), -1);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "QUENDA_DMA_HEAP_ALLOC_BUFFER failed\n"));
	ASSERT_EQ(__dma_buf_alloc(vp::kDmaHeapPath, 1 << 20, &fd, &addr), 0);
	EXPECT_EQ(lseek(fd, 0, SEEK_END), 1 << 20);
	struct stat st {
	};
	ASSERT_EQ(fstat(fd, &st), 0);
	// st_blocks counts units of 512 bytes, so 1 MiB fully backed by pages needs at least 2048 of
	// them.
	EXPECT_GE(st.st_blocks * 512, 1 << 20) << "the pages are committed, not sparse";
	// __dma_buf_alloc() hands out a bare address and descriptor, so the caller has to unmap and
	// close them itself.
	tavrix::sys::munmap(addr, 1 << 20);
	tavrix::sys::close(fd);

	// Raising the limit again and noting the allocation count makes sure that the refusals below
	// come from the library, before the heap is asked.
	heap->set_max_len(vp::DmaHeap::kDefaultMaxLen);
	const uint64_t asked = heap->allocations();
	log.clear();
	const uint64_t absurd[] = {uint64_t{TAVRIX_MAX_BUFFER_BYTES} + 1, 2ull << 30, UINT64_MAX};
	for (uint64_t size : absurd) {
		SCOPED_TRACE(size);
		EXPECT_EQ(dma_buf_alloc(size), nullptr);
		EXPECT_EQ(__dma_buf_alloc(vp::kDmaHeapPath, size, &fd, &addr), -EINVAL);
		// This function takes a 32-bit size, so larger values are clamped to UINT32_MAX.
		EXPECT_EQ(
			video_buffer_alloc(
				static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)), true),
			nullptr);
		video_buffer *b = nullptr;
		EXPECT_EQ(uvc_video_buffer_alloc(nullptr, static_cast<size_t>(size), &b), -EINVAL);
		EXPECT_EQ(b, nullptr);
	}
	EXPECT_EQ(heap->allocations(), asked) << "no absurd size reached the heap";
	const std::string line = "dma heap buffer of " +
				 std::to_string(uint64_t{TAVRIX_MAX_BUFFER_BYTES} + 1) +
				 " bytes refused: a buffer has at most " +
				 std::to_string(TAVRIX_MAX_BUFFER_BYTES) + " bytes\n";
	// The message contains the size, so only refusals of the first absurd size match this line.
	EXPECT_EQ(log.count(line), 3u) << log.dump();
	expect_nothing_held();
}

} // namespace

// Releasing memory whose unmapping fails still releases the rest, and says so: a mapping
// left behind is memory the process keeps.
TEST_F(MemoryTest, FailedUnmapOfBufferMemoryIsLogged)
{
	for (bool heap_buffer : {false, true}) {
		SCOPED_TRACE(heap_buffer ? "DMA heap" : "DRM dumb buffer");
		log.clear();
		// The address is saved before the free, because the buffer's own record cannot be used
		// afterwards.
		void *addr = nullptr;
		if (heap_buffer) {
			dma_buf *buf = dma_buf_alloc(4096);
			ASSERT_NE(buf, nullptr);
			addr = buf->addr;
			vp->fail(vp::Op::Munmap, EINVAL, 1);
			dma_buf_free(buf);
		} else {
			video_drm *drm = video_drm_alloc(4000);
			ASSERT_NE(drm, nullptr);
			addr = drm->addr;
			// Armed only after the allocation, so the fault meets the unmapping done by the free.
			vp->fail(vp::Op::Munmap, EINVAL, 1);
			video_drm_free(drm);
		}
		vp->clear_faults();
		auto errors = log.texts(ANDROID_LOG_ERROR);
		ASSERT_EQ(1u, errors.size()) << log.dump();
		EXPECT_NE(std::string::npos, errors[0].find("unable to unmap")) << errors[0];
		// 22 is the value of EINVAL on Linux, the error injected above.
		EXPECT_NE(std::string::npos, errors[0].find("(22)")) << errors[0];
		// What the failed call left is the test's to give back.
		tavrix::sys::munmap(addr, 4096);
		// This holds only if the free went on to release the descriptor and the handle after the
		// unmapping had failed.
		expect_nothing_held();
	}
}
