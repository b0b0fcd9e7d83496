// SPDX-License-Identifier: MIT
// The demo's controls through the kernel's own function: the library serves the lane's
// default gadget (whose processing unit, camera terminal and extension unit
// scripts/gadget-setup.sh declares where the kernel lets it) with the callbacks tavrix-demo
// registers, and uvcvideo, the host, lists the controls, sets and reads contrast and zoom
// with v4l2-ctl, and queries the vendor control on the extension unit with
// UVCIOC_CTRL_QUERY. Each value the host sets must reach the demo's state and read back.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "controls.h"
#include "gadget_case.h"
#include "lane.h"
#include "wait.h"

namespace gadget_lane
{
namespace
{

using namespace std::chrono_literals;

// The demo's vendor control: gadget-setup.sh's default extension unit "tavrix", the first
// (and only) one the function is given, which the kernel numbers 4.
constexpr uint8_t kXuUnit = 4;
const std::string kXuDir = std::string(kFunction) + "/control/extensions/tavrix";

class DemoControlsCase : public GadgetCase
{
protected:
	void SetUp() override
	{
		GadgetCase::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		if (lane::line_before("6.12"))
			LANE_NOT_ON_THIS_KERNEL("the processing unit's and camera terminal's "
						"bmControls are read-only "
						"and configfs has no extension units "
						"(control/extensions) before Linux "
						"6.12");
		demo::ControlState &s = demo::controls();
		s.verbose = false;
		s.contrast = demo::kContrast.def;
		s.zoom = demo::kZoom.def;
		s.show_counter = true;
	}
};

// `v4l2-ctl -c NAME=VALUE`, then waits for the demo's state to hold it and reads it back
// with `-C NAME`.
void round_trip(const std::string &node, const char *name, int value, std::atomic<int> &state)
{
	SCOPED_TRACE(name);
	const std::string set = std::string(name) + "=" + std::to_string(value);
	int status = -1;
	std::string out = lane::run("v4l2-ctl -d " + node + " -c " + set, &status);
	ASSERT_EQ(status, 0) << out;
	EXPECT_TRUE(tavrix_test::wait_until([&] { return state.load() == value; }, 5000ms))
		<< "the demo's callback saw " << state.load();
	out = lane::run("v4l2-ctl -d " + node + " -C " + name, &status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find(std::string(name) + ": " + std::to_string(value)), std::string::npos)
		<< out;
}

// One UVCIOC_CTRL_QUERY of the vendor control; 0 or the errno.
int xu_query(int fd, uint8_t query, uint8_t *data, uint16_t size)
{
	uvc_xu_control_query q{};
	q.unit = kXuUnit;
	q.selector = demo::kXuShowCounter;
	q.query = query;
	q.size = size;
	q.data = data;
	return ioctl(fd, UVCIOC_CTRL_QUERY, &q) == 0 ? 0 : errno;
}

TEST_F(DemoControlsCase, HostSetsAndReadsTheDemosControls)
{
	// the unit the kernel gave the demo's extension unit, as the library serves it
	EXPECT_EQ(lane::read_file(kXuDir + "/bUnitID"), std::to_string(kXuUnit) + "\n");

	session = std::make_unique<Session>(TAVRIX_ARG_SOURCE_YUYV);
	session->controls = [](uvc_source *src) {
		EXPECT_EQ(demo::extension_unit(src), kXuUnit);
		return demo::register_controls(src);
	};
	ASSERT_TRUE(session->start());
	ASSERT_TRUE(wait_host(true));
	const std::string node = lane::uvcvideo_node();
	ASSERT_FALSE(node.empty());

	int status = -1;
	const std::string list = lane::run("v4l2-ctl -d " + node + " --list-ctrls", &status);
	EXPECT_EQ(status, 0) << list;
	for (const char *name : {"brightness", "contrast", "zoom_absolute", "auto_exposure"})
		EXPECT_NE(list.find(std::string(name) + " "), std::string::npos)
			<< name << " not listed:\n"
			<< list;

	round_trip(node, "contrast", 77, demo::controls().contrast);
	round_trip(node, "zoom_absolute", 250, demo::controls().zoom);

	const int fd = ::open(node.c_str(), O_RDWR);
	ASSERT_GE(fd, 0) << node << ": " << strerror(errno);
	uint8_t len[2] = {};
	EXPECT_EQ(xu_query(fd, UVC_GET_LEN, len, sizeof(len)), 0);
	EXPECT_EQ(len[0] | len[1] << 8, 1);
	uint8_t info = 0;
	EXPECT_EQ(xu_query(fd, UVC_GET_INFO, &info, 1), 0);
	EXPECT_EQ(info, UVC_CONTROL_CAP_GET | UVC_CONTROL_CAP_SET);
	// off, then on again: each write reaches the demo and reads back
	for (const uint8_t value : {0, 1}) {
		SCOPED_TRACE(int(value));
		uint8_t data = value;
		EXPECT_EQ(xu_query(fd, UVC_SET_CUR, &data, 1), 0);
		EXPECT_TRUE(tavrix_test::wait_until(
			[value] { return demo::controls().show_counter.load() == (value != 0); },
			5000ms));
		data = 0xff;
		EXPECT_EQ(xu_query(fd, UVC_GET_CUR, &data, 1), 0);
		EXPECT_EQ(data, value);
	}
	::close(fd);
	EXPECT_EQ(session->log.count_containing("entity:UNKNOWN"), 0u);
}

} // namespace
} // namespace gadget_lane
