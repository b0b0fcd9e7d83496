// SPDX-License-Identifier: MIT
// Gadgets other than the lane's default, as boards build them: the UVC function behind an
// ACM function (its interfaces 2 and 3), behind a generic serial function (1 and 2: the
// layout in which the two ways kernels number the interface byte of a request disagree),
// and the default function at super speed carrying what high speed cannot (YUYV 1280x720
// at 30 fps). Each case sets its gadget up with scripts/gadget-setup.sh, checks how the host
// enumerates it, streams 60 frames byte for byte and sets a control, then puts the lane's
// default gadget back.
#include <cstdio>
#include <linux/videodev2.h>

#include "gadget_case.h"
#include "lane.h"
#include "wait.h"

namespace gadget_lane
{
namespace
{

using namespace std::chrono_literals;

struct Layout {
	const char *name;
	const char *options; // for gadget-setup.sh up
	int control;	     // the host's number of the UVC control interface
	bool super;	     // dummy_hcd reloaded with is_super_speed=1
	uint32_t width, height;
};

const Layout kLayouts[] = {
	{"AcmFirst", "--with acm", 2, false, 640, 480},
	{"SerialFirst", "--before gser.0", 1, false, 640, 480},
	{"SuperSpeed", "--speed super", 0, true, 1280, 720},
};

// The VM's script binds the lane's gadget so (tests/lanes/run.sh).
const std::string kDefaultUp = kSetup + "up --udc " + kUdc;
constexpr const char *kDummyHcd = "/lib/modules/dummy_hcd.ko";

// dummy_hcd again, at high or super speed, with the two UDCs the lane's cases use.
::testing::AssertionResult reload_dummy_hcd(bool super)
{
	auto r = sh("rmmod dummy_hcd");
	if (!r)
		return r;
	return sh(std::string("insmod ") + kDummyHcd + " num=2" +
		  (super ? " is_super_speed=1" : ""));
}

class LayoutCase : public GadgetCase, public ::testing::WithParamInterface<Layout>
{
protected:
	void SetUp() override
	{
		GadgetCase::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		// another gadget takes the lane's one's place: the UDC lets the function go
		if (std::string why = lane::udc_unbind_missing(); !why.empty())
			LANE_NOT_ON_THIS_KERNEL(why);
		const Layout &l = GetParam();
		ASSERT_TRUE(sh(kSetup + "down"));
		relaid_ = true;
		if (l.super) {
			ASSERT_TRUE(reload_dummy_hcd(true));
		}
		ASSERT_TRUE(sh(kSetup + "up --udc " + kUdc + " " + l.options));
	}

	void TearDown() override
	{
		GadgetCase::TearDown();
		if (!relaid_)
			return;
		// the lane's default gadget for the cases after this one
		EXPECT_TRUE(sh(kSetup + "down"));
		if (GetParam().super) {
			EXPECT_TRUE(reload_dummy_hcd(false));
		}
		EXPECT_TRUE(sh(kDefaultUp));
	}

private:
	bool relaid_ = false;
};

// The interface of the host's device that uvcvideo's capture node belongs to, as sysfs
// names it ("2-1:1.2"), and the device's speed in Mb/s.
std::string node_interface(const std::string &node)
{
	const std::string name = node.substr(node.rfind('/') + 1);
	std::string link = lane::run("readlink -f /sys/class/video4linux/" + name + "/device");
	while (!link.empty() && link.back() == '\n')
		link.pop_back();
	return link.substr(link.rfind('/') + 1);
}

std::string device_speed(const std::string &interface)
{
	const std::string device = interface.substr(0, interface.find(':'));
	std::string speed = lane::read_file("/sys/bus/usb/devices/" + device + "/speed");
	while (!speed.empty() && speed.back() == '\n')
		speed.pop_back();
	return speed;
}

TEST_P(LayoutCase, EnumeratesStreamsAndTakesControls)
{
	const Layout &l = GetParam();
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());

	// enumeration: uvcvideo took the UVC function where the layout puts it, at its speed
	const std::string interface = node_interface(node);
	EXPECT_EQ(interface.substr(interface.find('.') + 1), std::to_string(l.control))
		<< interface;
	EXPECT_EQ(device_speed(interface), l.super ? "5000" : "480");
	int status = -1;
	const std::string formats =
		lane::run("v4l2-ctl -d " + node + " --list-formats-ext", &status);
	EXPECT_EQ(status, 0);
	const std::string size = std::to_string(l.width) + "x" + std::to_string(l.height);
	EXPECT_NE(formats.find("'YUYV'"), std::string::npos) << formats;
	EXPECT_NE(formats.find("Size: Discrete " + size), std::string::npos) << formats;

	// 60 frames at 30 fps, each the application's frame byte for byte
	const uint32_t bytes = l.width * l.height * 2;
	const Capture c = capture(node, V4L2_PIX_FMT_YUYV, l.width, l.height, 30, 60,
				  [bytes](const uint8_t *p, uint32_t n, uint32_t *k) {
					  *k = lane::pattern_number(p);
					  return n == bytes && lane::matches_pattern(p, n);
				  });
	fprintf(stderr,
		"TAVRIX-LANE-BENCHMARK gadget %s yuyv %s@30: %u frames in %.1f s: %.2f fps, %u "
		"error buffers, %u bad frames, %u dropped\n",
		l.name, size.c_str(), c.frames, c.seconds, c.fps, c.errors, c.bad, c.dropped);
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 60u);
	EXPECT_EQ(c.errors, 0u);
	EXPECT_EQ(c.bad, 0u);
	EXPECT_EQ(c.dropped, c.host_dropped);

	// a control set by the host reaches the application and reads back
	std::string out = lane::run("v4l2-ctl -d " + node + " -c brightness=91", &status);
	ASSERT_EQ(status, 0) << out;
	EXPECT_TRUE(tavrix_test::wait_until(
		[this] {
			const auto sets = session->brightness_sets();
			return !sets.empty() && sets.back() == 91;
		},
		5000ms));
	out = lane::run("v4l2-ctl -d " + node + " -C brightness", &status);
	EXPECT_NE(out.find("brightness: 91"), std::string::npos) << out;
}

std::string layout_name(const ::testing::TestParamInfo<Layout> &layout)
{
	return layout.param.name;
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutCase, ::testing::ValuesIn(kLayouts), layout_name);

} // namespace
} // namespace gadget_lane
