// SPDX-License-Identifier: MIT
// The function's life as a host and a board live it: controls, a format switch, the host
// closing and opening again (also while the application holds an MMAP buffer), a UDC
// unbind and rebind, a forced stop while streaming, and a host that probes but never
// streams.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <future>
#include <linux/usbdevice_fs.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gadget_case.h"
#include "lane.h"
#include "wait.h"

namespace gadget_lane
{
namespace
{

using namespace std::chrono_literals;

FrameCheck pattern_of(uint32_t bytes)
{
	return [bytes](const uint8_t *p, uint32_t n, uint32_t *k) {
		*k = lane::pattern_number(p);
		return n == bytes && lane::matches_pattern(p, n);
	};
}

constexpr uint32_t kVga = 640 * 480 * 2;

TEST_F(GadgetCase, BrightnessSetByTheHostReachesTheCallbackAndReadsBack)
{
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	int status = -1;
	std::string out = lane::run("v4l2-ctl -d " + node + " -c brightness=77", &status);
	ASSERT_EQ(status, 0) << out;
	EXPECT_TRUE(tavrix_test::wait_until(
		[this] {
			const auto sets = session->brightness_sets();
			return !sets.empty() && sets.back() == 77;
		},
		5000ms));
	out = lane::run("v4l2-ctl -d " + node + " -C brightness", &status);
	EXPECT_EQ(status, 0);
	EXPECT_NE(out.find("brightness: 77"), std::string::npos) << out;
}

TEST_F(GadgetCase, FormatSwitchBetweenStreams)
{
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	Capture c = capture(node, V4L2_PIX_FMT_YUYV, 640, 480, 30, 10, pattern_of(kVga));
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 10u);
	EXPECT_EQ(c.bad, 0u);
	// the next stream commits another frame size: the source's frames follow it
	c = capture(node, V4L2_PIX_FMT_YUYV, 1280, 720, 5, 5, pattern_of(1280 * 720 * 2));
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 5u);
	EXPECT_EQ(c.errors, 0u);
	EXPECT_EQ(c.bad, 0u);
}

TEST_F(GadgetCase, HostClosesAndOpensAgain)
{
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	uint32_t last = 0;
	for (int round = 0; round < 2; round++) {
		uint32_t first = 0;
		const Capture c = capture(node, V4L2_PIX_FMT_YUYV, 640, 480, 30, 10,
					  [&](const uint8_t *p, uint32_t n, uint32_t *k) {
						  *k = lane::pattern_number(p);
						  if (!first)
							  first = *k;
						  last = std::max(last, *k);
						  return n == kVga && lane::matches_pattern(p, n);
					  });
		EXPECT_EQ(c.error, "") << "round " << round;
		EXPECT_EQ(c.frames, 10u) << "round " << round;
		EXPECT_EQ(c.errors + c.bad, 0u) << "round " << round;
	}
	EXPECT_GE(last, 20u); // the second stream carried new frames
}

// The inode of the file mapped at `addr` (0: anonymous memory, or no mapping).
unsigned long mapped_inode(const void *addr)
{
	FILE *maps = std::fopen("/proc/self/maps", "r");
	if (!maps)
		return 0;
	char line[512];
	unsigned long inode = 0;
	const auto a = reinterpret_cast<uintptr_t>(addr);
	while (std::fgets(line, sizeof(line), maps)) {
		unsigned long start, end, offset, ino;
		char perms[8], dev[16];
		if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu", &start, &end, perms, &offset, dev,
				&ino) == 6 &&
		    a >= start && a < end) {
			inode = ino;
			break;
		}
	}
	std::fclose(maps);
	return inode;
}

// With the MMAP exchange the memory the application fills is the function's own buffer,
// mapped. The host stops streaming while the application holds one: anonymous memory
// takes the place of that mapping, the application writes the whole buffer and hands it
// back, and is told that the stream ended; the next stream runs.
TEST_F(GadgetCase, MmapBufferHeldWhenTheHostStopsStaysWritable)
{
	const std::string node = serve(TAVRIX_ARG_MMAP | TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		// A held buffer holds back the frames after it: the application starts holding
		// one with two frames still to come, and the host stops after them.
		uint32_t seen = 0;
		const Capture c = capture(
			node, V4L2_PIX_FMT_YUYV, 640, 480, 30, 6,
			[&](const uint8_t *p, uint32_t n, uint32_t *k) {
				if (++seen == 4)
					session->hold_one = true;
				*k = lane::pattern_number(p);
				return n == kVga && lane::matches_pattern(p, n);
			},
			20s);
		EXPECT_EQ(c.error, "");
		EXPECT_EQ(c.frames, 6u);
		EXPECT_EQ(c.errors + c.bad, 0u);
		ASSERT_TRUE(tavrix_test::wait_until([&] { return session->held.load() != nullptr; },
						    2000ms));
		video_buffer *b = session->held.exchange(nullptr);
		ASSERT_GE(b->size, kVga);
		// The host closed its node (STREAMOFF): the function's buffer goes, anonymous
		// memory stays at the application's address.
		ASSERT_TRUE(tavrix_test::wait_until([&] { return mapped_inode(b->mem) == 0; },
						    10000ms));
		memset(b->mem, 0x5a, b->size);
		// (The feeder may have been filling a buffer of its own at the stop as well.)
		const std::string ended =
			"stream ended, buffer[" + std::to_string(b->index) + "] released";
		const size_t before = session->log.count_containing(ended);
		EXPECT_EQ(uvc_buffer_submit(session->src, b), -EPIPE);
		EXPECT_EQ(session->log.count_containing(ended), before + 1);
	}
	EXPECT_EQ(session->log.count_containing("MAP_FIXED"), 0u);
}

// The worker's restart switch, on for one case.
struct RestartsOn {
	RestartsOn() { tavrix_fixed_function(1); }
	~RestartsOn() { tavrix_fixed_function(0); }
};

// The USB device of uvcvideo's `node` in sysfs ("" when there is none).
std::string usb_device_of(const std::string &node)
{
	// videoN/device is the streaming interface; its parent the USB device
	char device[PATH_MAX] = {};
	const std::string sys = "/sys/class/video4linux/" + node.substr(5) + "/device/..";
	return realpath(sys.c_str(), device) ? device : "";
}

std::string device_number(const std::string &usb_device)
{
	std::string n = lane::read_file(usb_device + "/devnum");
	while (!n.empty() && (n.back() == '\n' || n.back() == ' '))
		n.pop_back();
	return n;
}

// USBDEVFS_RESET: the host resets the port and enumerates the device again at its address.
bool reset_port(const std::string &usb_device)
{
	const std::string bus = lane::read_file(usb_device + "/busnum");
	char path[64];
	std::snprintf(path, sizeof(path), "/dev/bus/usb/%03d/%03d", std::atoi(bus.c_str()),
		      std::atoi(device_number(usb_device).c_str()));
	int fd = open(path, O_RDWR);
	if (fd < 0)
		return false;
	const bool ok = ioctl(fd, USBDEVFS_RESET, 0) == 0;
	close(fd);
	return ok;
}

// The host de-configures the device (`authorized` 0, as a host that disables the camera or
// unbinds its driver), authorizes it again, then resets its port. For the function each is
// a disconnect, and with restarts on a new cycle follows; the device never leaves the bus,
// so the host keeps its device number, uvcvideo binds again and the controls answer.
TEST_F(GadgetCase, HostDeconfigurationAndResetKeepTheDeviceOnTheBus)
{
	RestartsOn restarts;
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	Capture c = capture(node, V4L2_PIX_FMT_YUYV, 640, 480, 30, 5, pattern_of(kVga));
	EXPECT_EQ(c.frames, 5u) << c.error;
	const std::string usb = usb_device_of(node);
	ASSERT_FALSE(usb.empty());
	const std::string number = device_number(usb);
	const uint32_t cycles = session->src->cycles;
	std::printf("TAVRIX-LANE-RESULT device %s number %s before\n", usb.c_str(), number.c_str());

	ASSERT_TRUE(lane::write_file(usb + "/authorized", "0\n"));
	EXPECT_TRUE(wait_host(false));
	EXPECT_TRUE(tavrix_test::wait_until(
		[&] { return __atomic_load_n(&session->src->cycles, __ATOMIC_ACQUIRE) > cycles; },
		20000ms))
		<< session->log.dump();
	ASSERT_TRUE(lane::write_file(usb + "/authorized", "1\n"));
	ASSERT_TRUE(wait_host(true)) << session->log.dump();
	EXPECT_EQ(device_number(usb), number) << "the host saw a new device";
	std::printf("TAVRIX-LANE-RESULT authorized 0/1: number %s\n", device_number(usb).c_str());
	int status = -1;
	std::string out =
		lane::run("v4l2-ctl -d " + lane::uvcvideo_node() + " -C brightness", &status);
	EXPECT_EQ(status, 0) << out;
	c = capture(lane::uvcvideo_node(), V4L2_PIX_FMT_YUYV, 640, 480, 30, 5, pattern_of(kVga));
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 5u);
	EXPECT_EQ(c.errors + c.bad, 0u);

	// The reset disconnects the function, which ends the cycle: the next one serves the
	// host's enumeration.
	const uint32_t before_reset = __atomic_load_n(&session->src->cycles, __ATOMIC_ACQUIRE);
	ASSERT_TRUE(reset_port(usb));
	EXPECT_TRUE(tavrix_test::wait_until(
		[&] {
			return __atomic_load_n(&session->src->cycles, __ATOMIC_ACQUIRE) >
			       before_reset;
		},
		20000ms))
		<< session->log.dump();
	ASSERT_TRUE(wait_host(true)) << session->log.dump();
	EXPECT_EQ(device_number(usb), number) << "the host saw a new device";
	std::printf("TAVRIX-LANE-RESULT port reset: number %s\n", device_number(usb).c_str());
	c = capture(lane::uvcvideo_node(), V4L2_PIX_FMT_YUYV, 640, 480, 30, 5, pattern_of(kVga));
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 5u);
	EXPECT_EQ(c.errors + c.bad, 0u);
	// The node was opened once: no cycle closed it.
	EXPECT_EQ(session->log.count_containing("opened: dummy_udc"), 1u) << session->log.dump();
	EXPECT_EQ(__atomic_load_n(&session->src->state, __ATOMIC_ACQUIRE), TAVRIX_STATE_RUNNING);
}

// Unbinding the UDC takes the function's node away: for the library a disconnect (with
// restarts off the worker ends with state 2); bound again, the function serves the next
// application.
TEST_F(GadgetCase, UdcUnbindIsADisconnectAndTheRebindServesAgain)
{
	if (std::string why = lane::udc_unbind_missing(); !why.empty())
		LANE_NOT_ON_THIS_KERNEL(why);
	std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	Capture c = capture(node, V4L2_PIX_FMT_YUYV, 640, 480, 30, 5, pattern_of(kVga));
	EXPECT_EQ(c.frames, 5u) << c.error;
	const std::string udc = std::string(kGadget) + "/UDC";
	ASSERT_TRUE(lane::write_file(udc, "\n"));
	EXPECT_TRUE(wait_host(false));
	auto ended = std::async(std::launch::async,
				[this] { return tavrix_wait_complete(session->src, 0); });
	ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << session->log.dump();
	EXPECT_EQ(ended.get(), 1); // ended by the disconnect
	session->stop();
	ASSERT_TRUE(lane::write_file(udc, std::string(kUdc) + "\n"));
	node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	c = capture(node, V4L2_PIX_FMT_YUYV, 640, 480, 30, 5, pattern_of(kVga));
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 5u);
	EXPECT_EQ(c.errors + c.bad, 0u);
}

TEST_F(GadgetCase, ForcedStopWhileStreamingEndsWorkerAndHost)
{
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	std::atomic<uint32_t> seen{0};
	auto host = std::async(std::launch::async, [&] {
		return capture(
			node, V4L2_PIX_FMT_YUYV, 640, 480, 30, 100000,
			[&](const uint8_t *p, uint32_t n, uint32_t *k) {
				seen++;
				*k = lane::pattern_number(p);
				return n == kVga;
			},
			30s);
	});
	ASSERT_TRUE(tavrix_test::wait_until([&] { return seen.load() >= 10; }, 20000ms));
	auto stop = std::async(std::launch::async, [this] { return session->stop(); });
	ASSERT_EQ(stop.wait_for(20s), std::future_status::ready) << "the forced stop hangs";
	EXPECT_TRUE(stop.get());
	// the host's stream ends with the device: DQBUF fails, or no frame comes any more
	ASSERT_EQ(host.wait_for(40s), std::future_status::ready);
	const Capture c = host.get();
	EXPECT_NE(c.error, "");
	EXPECT_EQ(c.bad, 0u);
	EXPECT_TRUE(wait_host(false));
}

// On this kernel VIDIOC_REQBUFS on the function's node before the host ever selected the
// streaming alternate setting divides by zero in the kernel and hangs the caller for
// good. A host that enumerates and probes but never streams must leave the library with
// no buffer request, and a worker that stops; the next session streams.
TEST_F(GadgetCase, HostThatOnlyProbesGetsNoBufferRequest)
{
	std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	int status = -1;
	std::string out = lane::run(
		"v4l2-ctl -d " + node + " --set-fmt-video=width=640,height=480,pixelformat=YUYV",
		&status);
	ASSERT_EQ(status, 0) << out;
	EXPECT_GE(session->log.count_containing("setting probe control"), 1u);
	EXPECT_EQ(session->log.count_containing("buffers requested"), 0u) << session->log.dump();
	auto stop = std::async(std::launch::async, [this] { return session->stop(); });
	ASSERT_EQ(stop.wait_for(20s), std::future_status::ready) << "the stop hangs";
	EXPECT_TRUE(stop.get());
	EXPECT_TRUE(wait_host(false));

	node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	const Capture c = capture(node, V4L2_PIX_FMT_YUYV, 640, 480, 30, 5, pattern_of(kVga));
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 5u);
	EXPECT_EQ(c.errors + c.bad, 0u);
}

} // namespace
} // namespace gadget_lane

namespace gadget_lane
{
namespace
{

// An application killed mid-stream (SIGKILL: no stop, no close of its own) and another one
// started after it. The kernel closes the dead process's node, which takes the function off
// the bus and frees its buffers; the successor then finds the function as a first start
// does and the host streams from it.
TEST_F(GadgetCase, ApplicationKilledMidStreamIsSucceededByAnother)
{
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		Session s(TAVRIX_ARG_SOURCE_YUYV);
		if (!s.start())
			_exit(1);
		for (;;)
			pause();
	}
	ASSERT_TRUE(wait_host(true));
	uint32_t seen = 0;
	const Capture killed = capture(
		lane::uvcvideo_node(), V4L2_PIX_FMT_YUYV, 640, 480, 30, 30,
		[&](const uint8_t *p, uint32_t n, uint32_t *k) {
			*k = lane::pattern_number(p);
			if (++seen == 3)
				kill(child, SIGKILL);
			return n == kVga && lane::matches_pattern(p, n);
		},
		20s);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	std::printf("TAVRIX-LANE-RESULT killed application: host got %u frames, then \"%s\"\n",
		    killed.frames, killed.error.c_str());
	// The dead process's node was closed: the host lost the device.
	EXPECT_TRUE(wait_host(false));

	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty()) << "the successor did not get the gadget";
	const Capture c = capture(node, V4L2_PIX_FMT_YUYV, 640, 480, 30, 10, pattern_of(kVga));
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 10u);
	EXPECT_EQ(c.errors + c.bad, 0u);
	// The feeder may still submit a buffer it took before the capture's stream-off: the
	// library answers that the stream ended (its documented answer), which is no fault.
	std::vector<std::string> errors;
	for (const std::string &t : session->log.texts(6))
		if (t.rfind("app buffer submit: stream ended", 0) != 0)
			errors.push_back(t);
	std::printf("TAVRIX-LANE-RESULT successor: %zu frames, %zu error lines%s\n",
		    static_cast<size_t>(c.frames), errors.size(),
		    errors.empty() ? "" : (", first: " + errors[0]).c_str());
	EXPECT_TRUE(errors.empty());
}

} // namespace
} // namespace gadget_lane
