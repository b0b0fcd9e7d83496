// SPDX-License-Identifier: MIT
// The VM itself: the library's platform seam is the real system and reaches the drivers
// the other lane tests rely on.
#include <libdrm/drm.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "lane.h"
#include "platform/platform.h"

namespace
{

TEST(LaneVm, SeamReachesVividThroughTheRealPlatform)
{
	std::string node = lane::video_node("vivid-000-vid-cap");
	ASSERT_FALSE(node.empty()) << "vivid did not create its capture node";

	// The tests call the `tavrix::sys` wrappers and not libc directly, so a pass shows that the
	// library's own route reaches the driver.
	int fd = tavrix::sys::open(node.c_str(), O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0) << node << ": " << strerror(errno);
	v4l2_capability cap{};
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_QUERYCAP, &cap), 0) << strerror(errno);
	EXPECT_STREQ(reinterpret_cast<const char *>(cap.driver), "vivid");
	// `device_caps` describes this one node, while `capabilities` covers the whole device and
	// could report capture for a sibling node.
	EXPECT_TRUE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE);
	EXPECT_EQ(tavrix::sys::close(fd), 0);
	// a closed descriptor is really closed
	EXPECT_EQ(tavrix::sys::ioctl(fd, VIDIOC_QUERYCAP, &cap), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST(LaneVm, SeamReachesVgem)
{
	int fd = tavrix::sys::open("/dev/dri/card0", O_RDWR);
	ASSERT_GE(fd, 0) << strerror(errno);
	char name[32] = {};
	drm_version v{};
	v.name = name;
	// The driver copies the name without a terminator; holding back one byte of the zeroed array
	// keeps `name` a valid C string for the comparison below.
	v.name_len = sizeof(name) - 1;
	ASSERT_EQ(tavrix::sys::ioctl(fd, DRM_IOCTL_VERSION, &v), 0) << strerror(errno);
	EXPECT_STREQ(name, "vgem");
	tavrix::sys::close(fd);
}

TEST(LaneVm, ConfigfsHoldsTheGadgetTreeAndPathsAreNotMapped)
{
	// The path must come back unchanged: a prefix added here would send gadget set-up to another
	// tree.
	EXPECT_EQ(tavrix::sys::path("/sys/kernel/config"), "/sys/kernel/config");
	EXPECT_NE(lane::read_file("/proc/mounts").find("none /sys/kernel/config configfs"),
		  std::string::npos);
	struct stat st {
	};
	EXPECT_EQ(stat("/sys/kernel/config/usb_gadget", &st), 0) << strerror(errno);
}

} // namespace
