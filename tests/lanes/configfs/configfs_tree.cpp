// SPDX-License-Identifier: MIT
// The configfs parser on a UVC function tree made in the kernel's own configfs with mkdir,
// ln and attribute writes; every expected value is what the kernel reads back.
//
// The UVC function is not linked into the configuration, so the kernel never creates its
// video node. The gadget is bound to dummy_udc.0 through a Loopback function instead,
// which makes its UDC attribute real, and only the UDC's sysfs
// tree, "/sys/class/udc", is redirected through the platform seam to a copy in tmpfs that
// adds the video4linux node the kernel would create for the bound function.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lane.h"
#include "log_capture.h"
#include "tavrix.h"

namespace
{

const std::string kGadgets = "/sys/kernel/config/usb_gadget";
const std::string kGadget = kGadgets + "/g1";
const std::string kFunction = kGadget + "/functions/uvc.0";
const std::string kUdc = "dummy_udc.0";
const std::string kFakeUdc = "/tmp/lane-udc";

const uint8_t kNv12Guid[16] = {'N',  'V',  '1',	 '2',  0x00, 0x00, 0x10, 0x00,
			       0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

std::string setup_error;

void fail_setup(const std::string &what)
{
	if (setup_error.empty())
		setup_error = what + ": " + strerror(errno);
}

void mkdirs(const std::string &path)
{
	for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
		std::string dir = path.substr(0, pos);
		if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
			fail_setup("mkdir " + dir);
		if (pos == std::string::npos)
			break;
	}
}

void attr(const std::string &path, const std::string &value)
{
	if (!lane::write_file(path, value))
		fail_setup("write " + path);
}

void link(const std::string &target, const std::string &name)
{
	if (symlink(target.c_str(), name.c_str()) != 0)
		fail_setup("ln -s " + target + " " + name);
}

void frame(const std::string &format, const std::string &name, int w, int h,
	   const std::string &intervals)
{
	std::string dir = format + "/" + name;
	mkdirs(dir);
	attr(dir + "/wWidth", std::to_string(w));
	attr(dir + "/wHeight", std::to_string(h));
	attr(dir + "/dwMaxVideoFrameBufferSize", std::to_string(w * h * 2));
	attr(dir + "/dwFrameInterval", intervals);
}

// The function's tree as a gadget configuration script makes it. The formats are linked
// into the streaming header in the order u, m, n, so the kernel numbers them 1, 2, 3 while
// their names sort m, n, u.
void make_function_tree()
{
	const std::string f = kFunction;
	mkdirs(f + "/control/header/h");
	link(f + "/control/header/h", f + "/control/class/fs/h");
	link(f + "/control/header/h", f + "/control/class/ss/h");

	const std::string u = f + "/streaming/uncompressed/u";
	frame(u, "360p", 640, 360, "333333\n666666\n");
	frame(u, "720p", 1280, 720, "333333\n");
	const std::string m = f + "/streaming/mjpeg/m";
	frame(m, "1080p", 1920, 1080, "333333\n666666\n1000000\n");
	frame(m, "360p", 640, 360, "333333\n");
	const std::string n = f + "/streaming/uncompressed/n";
	mkdirs(n);
	attr(n + "/guidFormat", std::string(reinterpret_cast<const char *>(kNv12Guid), 16));
	attr(n + "/bBitsPerPixel", "12");
	frame(n, "480p", 640, 480, "666666\n");

	const std::string h = f + "/streaming/header/h";
	mkdirs(h);
	link(u, h + "/u");
	link(m, h + "/m");
	link(n, h + "/n");
	for (const char *speed : {"fs", "hs", "ss"})
		link(h, f + "/streaming/class/" + speed + "/h");
}

std::string real_gadget_device()
{
	glob_t g{};
	std::string found;
	std::string pattern = "/sys/class/udc/" + kUdc + "/device/gadget*";
	if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
		found = g.gl_pathv[0];
		found = found.substr(found.rfind('/') + 1);
	}
	globfree(&g);
	return found;
}

// A second, empty UVC function sorts after uvc.0; its node is listed first in the fake
// tree, so a parse that took the first node of any function would pair uvc.0's
// configuration with uvc.1's node.
void make_gadget()
{
	mkdirs(kFunction);
	mkdirs(kGadget + "/functions/uvc.1");
	make_function_tree();
	mkdirs(kGadget + "/functions/Loopback.0");
	mkdirs(kGadget + "/configs/c.1");
	link(kGadget + "/functions/Loopback.0", kGadget + "/configs/c.1/Loopback.0");
	attr(kGadget + "/UDC", kUdc);

	std::string gadget = real_gadget_device();
	if (gadget.empty()) {
		fail_setup("no gadget device below /sys/class/udc/" + kUdc);
		return;
	}
	std::string v4l = kFakeUdc + "/" + kUdc + "/device/" + gadget + "/video4linux";
	if (!lane::make_file(v4l + "/video4/function_name", "uvc.1\n") ||
	    !lane::make_file(v4l + "/video5/function_name", "uvc.0\n"))
		fail_setup("fake udc tree");
}

// The real system, except that "/sys/class/udc" is the fake tree.
tavrix_platform mapped_platform;

const char *map_udc(void *, const char *path, char *out, size_t out_size)
{
	static const std::string prefix = "/sys/class/udc";
	std::string p = path;
	if (p.compare(0, prefix.size(), prefix) != 0 ||
	    (p.size() > prefix.size() && p[prefix.size()] != '/'))
		return path;
	std::string mapped = kFakeUdc + p.substr(prefix.size());
	if (mapped.size() >= out_size)
		return path;
	memcpy(out, mapped.c_str(), mapped.size() + 1);
	return out;
}

uint32_t kernel_number(const std::string &path)
{
	return static_cast<uint32_t>(std::stoul(lane::read_file(path), nullptr, 0));
}

std::vector<uint32_t> kernel_intervals(const std::string &frame_dir)
{
	std::vector<uint32_t> out;
	std::string text = lane::read_file(frame_dir + "/dwFrameInterval");
	for (size_t pos = 0; pos < text.size();) {
		size_t nl = text.find('\n', pos);
		out.push_back(static_cast<uint32_t>(std::stoul(text.substr(pos, nl - pos))));
		pos = nl == std::string::npos ? text.size() : nl + 1;
	}
	return out;
}

class ConfigfsTree : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { make_gadget(); }
	// the lane's later cases find the kernel's gadgets as they were before
	static void TearDownTestSuite() { EXPECT_TRUE(lane::remove_gadget(kGadget)); }

	void SetUp() override
	{
		ASSERT_TRUE(setup_error.empty()) << setup_error;
		mapped_platform = *tavrix_get_platform();
		mapped_platform.path = map_udc;
		ASSERT_EQ(tavrix_set_platform(&mapped_platform), 0);
	}

	void TearDown() override { tavrix_set_platform(nullptr); }

	// Checks one parsed format against the kernel's attributes of format directory `dir`.
	static void expect_format(const uvc_format_desc &fmt, const std::string &dir, uint32_t fcc,
				  const std::vector<std::string> &frames)
	{
		SCOPED_TRACE(dir);
		EXPECT_EQ(fmt.index, kernel_number(dir + "/bFormatIndex"));
		EXPECT_EQ(fmt.fcc, fcc);
		ASSERT_EQ(fmt.num_frames, frames.size());
		for (size_t i = 0; i < frames.size(); i++) {
			std::string fd = dir + "/" + frames[i];
			SCOPED_TRACE(fd);
			const uvc_frame_desc &fr = fmt.frames[i];
			EXPECT_EQ(fr.index, kernel_number(fd + "/bFrameIndex"));
			EXPECT_EQ(fr.width, kernel_number(fd + "/wWidth"));
			EXPECT_EQ(fr.height, kernel_number(fd + "/wHeight"));
			std::vector<uint32_t> want = kernel_intervals(fd);
			ASSERT_EQ(fr.num_intervals, want.size());
			for (size_t k = 0; k < want.size(); k++)
				EXPECT_EQ(fr.intervals[k], want[k]);
		}
	}

	tavrix_test::LogCapture log;
};

TEST_F(ConfigfsTree, KernelTreeIsNumberedAsTheParserExpects)
{
	// the kernel numbers formats in link order, not in name order
	EXPECT_EQ(kernel_number(kFunction + "/streaming/uncompressed/u/bFormatIndex"), 1u);
	EXPECT_EQ(kernel_number(kFunction + "/streaming/mjpeg/m/bFormatIndex"), 2u);
	EXPECT_EQ(kernel_number(kFunction + "/streaming/uncompressed/n/bFormatIndex"), 3u);
	EXPECT_EQ(lane::read_file(kFunction + "/streaming/uncompressed/u/360p/dwFrameInterval"),
		  "333333\n666666\n");
	// mainline has no bulk switch; the real gadget device has no video node
	EXPECT_NE(access((kFunction + "/streaming_bulk").c_str(), F_OK), 0);
	std::string gadget = real_gadget_device();
	EXPECT_NE(access(("/sys/class/udc/" + kUdc + "/device/" + gadget + "/video4linux").c_str(),
			 F_OK),
		  0);
}

TEST_F(ConfigfsTree, ParsesTheFunctionAsTheKernelReadsItBack)
{
	uvc_function *fc = configfs_parse_uvc_function(nullptr);
	ASSERT_NE(fc, nullptr) << log.dump();
	EXPECT_STREQ(fc->video, "/dev/video5") << "the node whose function_name is uvc.0";
	ASSERT_NE(fc->udc, nullptr);
	EXPECT_EQ(fc->udc, kUdc);
	EXPECT_EQ(fc->control.intf, kernel_number(kFunction + "/control/bInterfaceNumber"));
	EXPECT_EQ(fc->streaming.intf, kernel_number(kFunction + "/streaming/bInterfaceNumber"));
	EXPECT_EQ(fc->streaming.bulk, 0u) << "mainline streams over an isochronous endpoint";
	EXPECT_EQ(fc->streaming.interval, kernel_number(kFunction + "/streaming_interval"));
	EXPECT_EQ(fc->streaming.maxburst, kernel_number(kFunction + "/streaming_maxburst"));
	EXPECT_EQ(fc->streaming.maxpacket, kernel_number(kFunction + "/streaming_maxpacket"));

	ASSERT_EQ(fc->streaming.num_formats, 3u);
	const std::string s = kFunction + "/streaming/";
	// sorted by the kernel's bFormatIndex: u, m, n; frames by bFrameIndex
	expect_format(fc->streaming.formats[0], s + "uncompressed/u",
		      v4l2_fourcc('Y', 'U', 'Y', 'V'), {"360p", "720p"});
	expect_format(fc->streaming.formats[1], s + "mjpeg/m", v4l2_fourcc('M', 'J', 'P', 'G'),
		      {"1080p", "360p"});
	expect_format(fc->streaming.formats[2], s + "uncompressed/n",
		      v4l2_fourcc('N', 'V', '1', '2'), {"480p"});

	// the uncompressed GUID is the kernel's 16 bytes: "YUY2" and the standard suffix
	std::string guid = lane::read_file(s + "uncompressed/u/guidFormat");
	ASSERT_EQ(guid.size(), 16u);
	EXPECT_EQ(memcmp(fc->streaming.formats[0].guid, guid.data(), 16), 0);
	EXPECT_EQ(memcmp(fc->streaming.formats[0].guid, "YUY2", 4), 0);
	EXPECT_EQ(memcmp(fc->streaming.formats[2].guid, kNv12Guid, 16), 0);
	configfs_free_uvc_function(fc);
	EXPECT_EQ(log.count_containing("parse uvc failed"), 0u) << log.dump();
}

TEST_F(ConfigfsTree, FunctionNamesFindTheSameFunction)
{
	for (const char *name : {"uvc.0", "g1/functions/uvc.0"}) {
		SCOPED_TRACE(name);
		uvc_function *fc = configfs_parse_uvc_function(name);
		ASSERT_NE(fc, nullptr) << log.dump();
		EXPECT_STREQ(fc->video, "/dev/video5");
		EXPECT_EQ(fc->streaming.num_formats, 3u);
		configfs_free_uvc_function(fc);
	}
}

TEST_F(ConfigfsTree, PatternNameFindsTheDirectoryButNoNode)
{
	EXPECT_EQ(configfs_parse_uvc_function("uvc.*"), nullptr);
	EXPECT_TRUE(log.contains(6, "udc(" + kUdc + ") not find video device!\n")) << log.dump();
}

// The empty second function has no streaming header linked into its class directories.
TEST_F(ConfigfsTree, FunctionWithoutHeaderFailsTheParse)
{
	EXPECT_EQ(configfs_parse_uvc_function("uvc.1"), nullptr);
	EXPECT_TRUE(log.contains(6, "(" + kGadget + "/functions/uvc.1): parse uvc failed!\n"))
		<< log.dump();
}

// The bulk switch writes an attribute that only vendor kernels have.
TEST_F(ConfigfsTree, BulkModeSwitchFailsOnMainline)
{
	EXPECT_NE(configfs_uvc_set_bulk_mode("uvc.0", 1), 0);
	EXPECT_NE(access((kFunction + "/streaming_bulk").c_str(), F_OK), 0);
	EXPECT_FALSE(log.texts(6).empty()) << log.dump();
}

} // namespace
