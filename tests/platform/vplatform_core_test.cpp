// SPDX-License-Identifier: MIT
// The virtual platform's core: descriptors, select() readiness, fault injection, mappings.
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "vplatform/platform.h"

namespace
{

// A file whose readiness is whatever the test stores in mask. Its ioctl returns the request
// number, so a result of 42 for request 42 proves that the call arrived. The mask is atomic
// because one thread sets it while another may be polling it in select().
class FlagFile : public vp::File
{
public:
	std::atomic<unsigned> mask{0};
	unsigned poll() override { return mask; }
	int ioctl(unsigned long request, void *) override { return static_cast<int>(request); }
};

// Keeps the most recently opened file within the test's reach. That is also a reference: a test
// that checks when a file is released has to reset it first.
class FlagDevice : public vp::Device
{
public:
	std::shared_ptr<FlagFile> last;
	std::shared_ptr<vp::File> open(int, int *) override
	{
		last = std::make_shared<FlagFile>();
		return last;
	}
};

TEST(VirtualPlatform, DevicesOpenThroughTheSeamAndCloseCleanly)
{
	vp::ScopedPlatform vp;
	auto dev = std::make_shared<FlagDevice>();
	vp->add_device("/dev/flag0", dev);
	// Taken after the device is added and before the open, so the difference is the open file
	// alone.
	size_t before = vp->open_files();

	int fd = tavrix::sys::open("/dev/flag0", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(vp->open_files(), before + 1);
	EXPECT_EQ(tavrix::sys::ioctl(fd, 42, nullptr), 42);
	int copy = tavrix::sys::dup(fd);
	ASSERT_GE(copy, 0);
	EXPECT_NE(copy, fd);
	// Both descriptors lead to one file object, and closing the first leaves the second valid, as
	// the successful second close shows.
	EXPECT_EQ(vp->file(copy), vp->file(fd));
	EXPECT_EQ(tavrix::sys::close(fd), 0);
	EXPECT_EQ(tavrix::sys::close(copy), 0);
	EXPECT_EQ(vp->open_files(), before);

	errno = 0;
	EXPECT_LT(tavrix::sys::open("/dev/none", O_RDWR), 0);
	EXPECT_EQ(errno, ENOENT);
}

// Three waits on the same pair, a real pipe for reading and a virtual file for exceptions: one
// that times out, one woken from another thread, and one with both ready.
TEST(VirtualPlatform, SelectMixesVirtualAndRealDescriptorsAndWakesOnNotify)
{
	vp::ScopedPlatform vp;
	auto dev = std::make_shared<FlagDevice>();
	vp->add_device("/dev/flag0", dev);
	int fd = tavrix::sys::open("/dev/flag0", O_RDWR);
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);

	fd_set r, e;
	FD_ZERO(&r);
	FD_ZERO(&e);
	FD_SET(pipefd[0], &r);
	FD_SET(fd, &e);
	struct timeval tv = {0, 20000};
	// Neither is ready, so the 20 ms pass and the answer is 0.
	EXPECT_EQ(tavrix::sys::select(std::max(fd, pipefd[0]) + 1, &r, nullptr, &e, &tv), 0);

	// The delay gives the main thread time to be waiting already. The mask is set before notify(),
	// otherwise the woken select() could poll the old value and go back to sleep.
	std::thread t([&] {
		usleep(20000);
		dev->last->mask = vp::kException;
		vp->notify();
	});
	// select() leaves just the ready descriptors in the sets, and Linux may also change the
	// timeout, so both are filled in again before each wait.
	FD_ZERO(&r);
	FD_ZERO(&e);
	FD_SET(pipefd[0], &r);
	FD_SET(fd, &e);
	// An upper limit, not the expected wait: notify() should end it after about 20 ms.
	tv = {5, 0};
	EXPECT_EQ(tavrix::sys::select(std::max(fd, pipefd[0]) + 1, &r, nullptr, &e, &tv), 1);
	EXPECT_TRUE(FD_ISSET(fd, &e));
	EXPECT_FALSE(FD_ISSET(pipefd[0], &r));
	t.join();

	ASSERT_EQ(write(pipefd[1], "x", 1), 1);
	FD_ZERO(&r);
	FD_ZERO(&e);
	FD_SET(pipefd[0], &r);
	FD_SET(fd, &e);
	tv = {1, 0};
	// The mask still holds the exception and the pipe now has a byte. The result counts one bit in
	// each set, 1 + 1 = 2.
	EXPECT_EQ(tavrix::sys::select(std::max(fd, pipefd[0]) + 1, &r, nullptr, &e, &tv), 2);
	EXPECT_TRUE(FD_ISSET(pipefd[0], &r));
	close(pipefd[0]);
	close(pipefd[1]);
	tavrix::sys::close(fd);
}

TEST(VirtualPlatform, FaultsHitTheNthCallOnly)
{
	vp::ScopedPlatform vp;
	vp->add_device("/dev/flag0", std::make_shared<FlagDevice>());
	int fd = tavrix::sys::open("/dev/flag0", O_RDWR);
	// Fail the second ioctl whose request is 7. The first 7 passes, 8 is not counted, the next 7
	// gets EIO, and the one after passes because the fault is used up.
	vp->fail(vp::Op::Ioctl, EIO, 2, 7);
	EXPECT_EQ(tavrix::sys::ioctl(fd, 7, nullptr), 7);
	EXPECT_EQ(tavrix::sys::ioctl(fd, 8, nullptr), 8); // other requests do not count
	errno = 0;
	EXPECT_EQ(tavrix::sys::ioctl(fd, 7, nullptr), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(tavrix::sys::ioctl(fd, 7, nullptr), 7);

	// The library's seam issues an interrupted ioctl again.
	vp->fail(vp::Op::Ioctl, EINTR, 1, 7);
	vp->fail(vp::Op::Ioctl, EINTR, 1, 7); // counts from the call after the first fault
	const uint64_t calls = vp->calls(vp::Op::Ioctl);
	EXPECT_EQ(tavrix::sys::ioctl(fd, 7, nullptr), 7);
	// One call by the user, three on the platform: two interrupted attempts and the one that
	// succeeds.
	EXPECT_EQ(vp->calls(vp::Op::Ioctl), calls + 3);
	tavrix::sys::close(fd);
}

// As on Linux, a close() that reports an error has released the descriptor all the same.
TEST(VirtualPlatform, FailingCloseStillReleasesTheDescriptor)
{
	vp::ScopedPlatform vp;
	auto dev = std::make_shared<FlagDevice>();
	vp->add_device("/dev/flag0", dev);
	const size_t before = vp->open_files();
	// EINTR matters here because the seam repeats an interrupted ioctl but must not repeat a
	// close. A repeat would find the descriptor gone and report EBADF instead of EINTR.
	for (int err : {EINTR, EIO}) {
		int fd = tavrix::sys::open("/dev/flag0", O_RDWR);
		ASSERT_GE(fd, 0);
		// A weak pointer watches the file without holding it. The device's own reference is
		// dropped next, so the descriptor is the last thing keeping the file alive.
		std::weak_ptr<FlagFile> file = dev->last;
		dev->last.reset();
		vp->fail(vp::Op::Close, err);
		errno = 0;
		EXPECT_EQ(tavrix::sys::close(fd), -1);
		EXPECT_EQ(errno, err);
		EXPECT_EQ(vp->open_files(), before);
		EXPECT_TRUE(file.expired()) << "the file was released";
		EXPECT_EQ(tavrix::sys::close(fd), -1) << "nothing left to close";
		EXPECT_EQ(errno, EBADF);
	}
}

TEST(VirtualPlatform, DmaBufsAreRealSharedMemory)
{
	vp::ScopedPlatform vp;
	int fd = vp->create_dmabuf(4096, O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	// F_GETFL may return other status bits as well, so the access mode is masked out before
	// comparing.
	EXPECT_EQ(tavrix::sys::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
	EXPECT_TRUE(tavrix::sys::fcntl(fd, F_GETFD) & FD_CLOEXEC);
	int copy = tavrix::sys::dup(fd);
	auto *a = static_cast<char *>(
		tavrix::sys::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	auto *b = static_cast<char *>(
		tavrix::sys::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, copy, 0));
	ASSERT_NE(a, MAP_FAILED);
	ASSERT_NE(b, MAP_FAILED);
	// The platform is new in this test, so its count starts from zero and the two mappings are
	// these.
	EXPECT_EQ(vp->mappings(), 2u);
	a[100] = 'z';
	EXPECT_EQ(b[100], 'z');
	EXPECT_EQ(vp::Platform::memory_id(fd), vp::Platform::memory_id(copy));
	EXPECT_EQ(vp::Platform::memory_id_of_address(a), vp::Platform::memory_id(fd));
	tavrix::sys::munmap(a, 4096);
	tavrix::sys::munmap(b, 4096);
	EXPECT_EQ(vp->mappings(), 0u);
	tavrix::sys::close(fd);
	tavrix::sys::close(copy);

	// The opposite flags, read-only and without O_CLOEXEC, show that the descriptor follows what
	// was asked for.
	int ro = vp->create_dmabuf(4096, O_RDONLY);
	ASSERT_GE(ro, 0);
	EXPECT_EQ(tavrix::sys::fcntl(ro, F_GETFL) & O_ACCMODE, O_RDONLY);
	EXPECT_FALSE(tavrix::sys::fcntl(ro, F_GETFD) & FD_CLOEXEC);
	tavrix::sys::close(ro);
}

// The mapping count follows Linux's areas: MAP_FIXED over a mapping replaces it at the same
// address (no new mapping), over part of one leaves the rest, and munmap of a part of one
// cuts it.
TEST(VirtualPlatform, FixedMappingsAndPartialUnmapsCountAsLinuxDoes)
{
	vp::ScopedPlatform vp;
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	int fd = vp->create_dmabuf(4 * page, O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	auto *a = static_cast<char *>(
		tavrix::sys::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	ASSERT_NE(a, MAP_FAILED);
	// A mark in the shared memory: reading 0 at the same address later proves that the mapping was
	// replaced.
	a[0] = 'z';
	EXPECT_EQ(vp->mappings(), 1u);
	// The whole mapping replaced by anonymous memory, at the same address, not page-sized.
	void *fixed = tavrix::sys::mmap(a, 4 * page - 100, PROT_READ | PROT_WRITE,
					MAP_FIXED | MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
	ASSERT_EQ(fixed, a);
	EXPECT_EQ(vp->mappings(), 1u);
	EXPECT_EQ(a[0], 0) << "fresh anonymous memory";
	// The kernel maps whole pages. With pages of 4096, 16284 bytes were asked for, yet byte 16383
	// is still inside the mapping.
	a[4 * page - 1] = 'y';
	// Its middle page replaced: three areas.
	ASSERT_EQ(tavrix::sys::mmap(a + page, page, PROT_READ | PROT_WRITE,
				    MAP_FIXED | MAP_ANONYMOUS | MAP_PRIVATE, -1, 0),
		  a + page);
	// Page 0, page 1, and pages 2 and 3 together.
	EXPECT_EQ(vp->mappings(), 3u);
	// The last page unmapped: the first, the middle and the third pages stay.
	ASSERT_EQ(tavrix::sys::munmap(a + 3 * page, page), 0);
	// The third area shrinks from two pages to one, so the count does not change.
	EXPECT_EQ(vp->mappings(), 3u);
	// A range across the first two areas cut at page boundaries.
	ASSERT_EQ(tavrix::sys::munmap(a, page + 1), 0);
	// One byte more than a page rounds up to two, so pages 0 and 1 go and page 2 is left.
	EXPECT_EQ(vp->mappings(), 1u);
	// The range covers pages already unmapped; munmap accepts such holes and removes what is left.
	ASSERT_EQ(tavrix::sys::munmap(a, 4 * page), 0);
	EXPECT_EQ(vp->mappings(), 0u);
	tavrix::sys::close(fd);
}

TEST(VirtualPlatform, PathMapsRedirectOnlyTheirTrees)
{
	vp::ScopedPlatform vp;
	vp->map_path("/sys/class/udc", "/tmp/x/udc");
	EXPECT_EQ(tavrix::sys::path("/sys/class/udc/foo/bar"), "/tmp/x/udc/foo/bar");
	// A shared prefix is not enough: the match has to end at a path separator, so udcx is left
	// alone while udc/foo/bar is redirected.
	EXPECT_EQ(tavrix::sys::path("/sys/class/udcx"), "/sys/class/udcx");
	EXPECT_EQ(tavrix::sys::path("/proc/mounts"), "/proc/mounts");
}

} // namespace
