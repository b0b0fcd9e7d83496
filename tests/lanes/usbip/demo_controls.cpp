// SPDX-License-Identifier: MIT
// tavrix-demo exported over USB/IP as the README tells a desktop user to run it: Linux's
// vhci_hcd and uvcvideo list each control the README names, and the host's writes reach the
// demo's callbacks. Runs before the library's own USB/IP suite and leaves the vhci port free.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "h264_capture.h"
#include "lane.h"
#include "wait.h"

extern char **environ;

namespace
{

using namespace std::chrono_literals;

constexpr const char *kDemo = "/usr/bin/tavrix-demo";
constexpr const char *kDemoOut = "/tmp/demo-usbip.out";
constexpr const char *kPort = "3241";

// Output (stderr included) and exit status of a shell command.
std::pair<std::string, int> shell(const std::string &command)
{
	int status = -1;
	std::string out = lane::run(command, &status);
	return {out, status};
}

// "/dev/videoN" of the demo's camera: uvcvideo names its nodes after the product string (and
// the function's), and the first (index 0) is the video node, the second its metadata node.
std::string camera_node()
{
	for (int n = 0; n < 64; n++) {
		const std::string sys = "/sys/class/video4linux/video" + std::to_string(n);
		if (lane::read_file(sys + "/name").rfind("Tavrix Virtual Camera", 0) == 0 &&
		    lane::read_file(sys + "/index") == "0\n")
			return "/dev/video" + std::to_string(n);
	}
	return {};
}

class DemoOverUsbip : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(access(kDemo, X_OK), 0) << kDemo << " is not in the VM";
		lane::run("ip link set lo up || ifconfig lo 127.0.0.1 up");
		// usbip records the attached port below /var/run
		mkdir("/var", 0755);
		mkdir("/var/run", 0755);
		mkdir("/var/run/vhci_hcd", 0755);

		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kDemoOut,
						 O_WRONLY | O_CREAT | O_TRUNC, 0644);
		posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
		const char *argv[] = {kDemo,   "--usbip",	  kPort,  "--seconds", "240",
				      "--out", "/tmp/demo-usbip", nullptr};
		const int rc = posix_spawn(&pid_, kDemo, &actions, nullptr,
					   const_cast<char **>(argv), environ);
		posix_spawn_file_actions_destroy(&actions);
		ASSERT_EQ(rc, 0) << strerror(rc);
		ASSERT_TRUE(tavrix_test::wait_until(
			[] { return output().find("USB/IP server on") != std::string::npos; },
			20000ms))
			<< output();

		auto [out, status] = shell(std::string("usbip --tcp-port ") + kPort +
					   " attach -r 127.0.0.1 -b 1-1");
		ASSERT_EQ(status, 0) << out;
		attached_ = true;
		// devtmpfs makes the node a moment after sysfs lists it
		ASSERT_TRUE(tavrix_test::wait_until(
			[this] {
				node_ = camera_node();
				return !node_.empty() && access(node_.c_str(), R_OK | W_OK) == 0;
			},
			60000ms))
			<< lane::run("dmesg | tail -n 30") << output();
	}

	void TearDown() override
	{
		stop_demo();
		if (HasFailure())
			fprintf(stderr, "--- tavrix-demo:\n%s\n", output().c_str());
	}

	// Unplugs the camera and ends the demo, which then prints its closing lines.
	void stop_demo()
	{
		if (attached_) {
			attached_ = false;
			auto [out, status] = shell("usbip detach -p 0");
			EXPECT_EQ(status, 0) << out;
			// The next suite attaches again and finds the camera by driver.
			EXPECT_TRUE(tavrix_test::wait_until([] { return camera_node().empty(); },
							    20000ms));
		}
		if (pid_ > 0) {
			kill(pid_, SIGINT);
			int status = -1;
			EXPECT_TRUE(tavrix_test::wait_until(
				[&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20000ms))
				<< output();
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
				<< "tavrix-demo ended with status " << status << ":\n"
				<< output();
			pid_ = -1;
		}
	}

	static std::string output() { return lane::read_file(kDemoOut); }

	pid_t pid_ = -1;
	bool attached_ = false;
	std::string node_;
};

TEST_F(DemoOverUsbip, HostListsAndSetsEveryControlTheReadmeNames)
{
	auto [list, status] = shell("v4l2-ctl -d " + node_ + " --list-ctrls-menus");
	fprintf(stderr, "%s\n", list.c_str());
	ASSERT_EQ(status, 0) << list;
	// brightness, contrast, zoom and auto-exposure mode with its two menu entries; 5.10's
	// uvcvideo names V4L2_CID_EXPOSURE_AUTO "Exposure, Auto" itself (V4L2's own name since)
	const std::string ae = lane::line_before("6.1") ? "exposure_auto" : "auto_exposure";
	for (const std::string &name :
	     {std::string("brightness "), std::string("contrast "), std::string("zoom_absolute "),
	      ae + " ", std::string(": Manual Mode"), std::string(": Aperture Priority Mode")})
		EXPECT_NE(list.find(name), std::string::npos) << "the host lists no " << name;

	// V4L2's menu index 1 is the manual mode (UVC bit 0x01).
	auto [set, set_status] = shell("v4l2-ctl -d " + node_ +
				       " -c contrast=40 -c zoom_absolute=250 -c " + ae + "=1");
	EXPECT_EQ(set_status, 0) << set;
	auto [got, got_status] =
		shell("v4l2-ctl -d " + node_ + " -C contrast -C zoom_absolute -C " + ae);
	EXPECT_EQ(got_status, 0) << got;
	for (const std::string &value :
	     {std::string("contrast: 40"), std::string("zoom_absolute: 250"), ae + ": 1"})
		EXPECT_NE(got.find(value), std::string::npos) << got;
	// The demo's callbacks took each write.
	EXPECT_TRUE(tavrix_test::wait_until(
		[] {
			const std::string out = output();
			return out.find("contrast set to 40 by the host") != std::string::npos &&
			       out.find("zoom set to 250 by the host") != std::string::npos &&
			       out.find("auto-exposure mode set to 0x01 by the host") !=
				       std::string::npos;
		},
		5000ms))
		<< output();
}

// The demo's virtual gadget declares its vendor control's unit as a Linux 6.12 board does, so
// it is unit 4: uvcvideo finds it in the descriptors and its queries reach the demo's
// callback.
TEST_F(DemoOverUsbip, ExtensionUnitQueryRoundTripsToTheDemosCallback)
{
	const int fd = open(node_.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0) << node_ << ": " << strerror(errno);
	auto query = [fd](uint8_t unit, uint8_t code, std::vector<uint8_t> &data) {
		uvc_xu_control_query q{};
		q.unit = unit;
		q.selector = 1; // the frame counter overlay
		q.query = code;
		q.size = static_cast<uint16_t>(data.size());
		q.data = data.data();
		return ioctl(fd, UVCIOC_CTRL_QUERY, &q) == 0 ? 0 : errno;
	};
	std::vector<uint8_t> len(2), info(1), cur(1), off{0};
	EXPECT_EQ(query(4, UVC_GET_LEN, len), 0) << strerror(errno);
	EXPECT_EQ(len, (std::vector<uint8_t>{0x01, 0x00}));
	EXPECT_EQ(query(4, UVC_GET_INFO, info), 0);
	EXPECT_EQ(info, std::vector<uint8_t>{0x03});
	EXPECT_EQ(query(4, UVC_GET_CUR, cur), 0);
	EXPECT_EQ(cur, std::vector<uint8_t>{0x01}); // on by default
	EXPECT_EQ(query(4, UVC_SET_CUR, off), 0);
	EXPECT_EQ(query(4, UVC_GET_CUR, cur), 0);
	EXPECT_EQ(cur, std::vector<uint8_t>{0x00});
	EXPECT_TRUE(tavrix_test::wait_until(
		[] {
			return output().find("frame counter overlay off by the host") !=
			       std::string::npos;
		},
		5000ms))
		<< output();
	// There is no unit 6 on this function.
	EXPECT_EQ(query(6, UVC_GET_CUR, cur), ENOENT);
	close(fd);
}

// What the README promises a desktop user for H.264: tavrix-demo over USB/IP, the desktop's
// uvcvideo as its host, and every frame a decoder reads. The host loses none of the demo's
// frames (uvcvideo's sequence numbers have no gap) and every one it got decodes.
TEST_F(DemoOverUsbip, H264FramesOfTheDemoDecode)
{
	constexpr int kFrames = 90;
	const lane_usbip::H264Result r = lane_usbip::capture_h264(node_, 640, 480, kFrames);
	stop_demo();
	// "... frames encoded (... failed, ... keyframes), N us of encoder CPU per frame"
	const std::string out = output();
	const size_t cpu = out.find(" us of encoder CPU per frame");
	const size_t from = out.rfind(' ', cpu == std::string::npos ? 0 : cpu - 1);
	const std::string encoder_us = cpu == std::string::npos || from == std::string::npos
					       ? std::string("?")
					       : out.substr(from + 1, cpu - from - 1);
	fprintf(stderr,
		"TAVRIX-LANE-BENCHMARK tavrix-demo over usbip h264 640x480: %d frames, %d decoded, "
		"%d decoder errors, %d lost, %.1f fps, %.0f kbit/s, %s us encoder CPU per frame "
		"(%u buffers)\n",
		r.frames, r.decoded, r.errors, r.lost,
		r.seconds > 0 && r.frames > 1 ? (r.frames - 1) / r.seconds : 0.0,
		r.seconds > 0 ? double(r.bytes) * 8 / r.seconds / 1000 : 0.0, encoder_us.c_str(),
		r.buffers);
	EXPECT_EQ(r.frames, kFrames) << r.error;
	EXPECT_EQ(r.lost, 0) << "sequence:bytes of every frame: " << r.describe();
	EXPECT_EQ(r.repeated, 0) << r.describe();
	EXPECT_EQ(r.decoded, r.frames) << r.error << "\n" << r.describe();
	EXPECT_EQ(r.flagged, 0) << r.describe();
	EXPECT_NE(cpu, std::string::npos) << "the demo gave no encoder figures:\n" << out;
}

} // namespace
