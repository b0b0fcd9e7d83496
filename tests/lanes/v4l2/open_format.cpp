// SPDX-License-Identifier: MIT
// Opening, enumeration, format and frame rate of the V4L2 device layer on vivid.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

#include "events/list.h"
#include "lane.h"
#include "log_capture.h"
#include "tavrix.h"

namespace
{

// The code is stored lowest byte first, so YUYV, 0x56595559, reads out as 0x59 'Y', 0x55 'U', 0x59
// 'Y', 0x56 'V'. Bit 31 marks a big-endian format and shares the fourth character's byte; the 0x7f
// mask keeps it out of the letter, and it becomes the "-BE" suffix instead.
std::string fourcc_text(uint32_t f)
{
	std::string s;
	for (int i = 0; i < 4; i++)
		s += static_cast<char>((f >> (8 * i)) & 0x7f);
	if (f & (1u << 31))
		s += "-BE";
	return s;
}

// The enumeration in v4l2-ctl's words: one line per format, size and interval, e.g.
// "'YUYV'", "Discrete 640x360", "Discrete 0.040s (25.000 fps)".
std::vector<std::string> describe(v4l2_dev *dev)
{
	std::vector<std::string> out;
	// The lists are circular and the head is no entry itself: a walk ends on coming back to the
	// head, and an empty list ends at once. Sizes hang off their format and intervals off their
	// size, so the nesting gives the same line order as v4l2-ctl.
	for (list_entry *f = dev->formats.next; f != &dev->formats; f = f->next) {
		auto *fmt = TVX_LIST_OWNER(f, v4l2_fmt_entry, list);
		out.push_back("'" + fourcc_text(fmt->pixelformat) + "'");
		for (list_entry *s = fmt->frames.next; s != &fmt->frames; s = s->next) {
			auto *size = TVX_LIST_OWNER(s, v4l2_size_entry, list);
			char line[128];
			// A discrete size is one whose minimum and maximum agree in both directions.
			if (size->min_width == size->max_width &&
			    size->min_height == size->max_height)
				snprintf(line, sizeof(line), "Size: Discrete %ux%u",
					 size->min_width, size->min_height);
			else
				snprintf(line, sizeof(line), "Size: Range %ux%u - %ux%u",
					 size->min_width, size->min_height, size->max_width,
					 size->max_height);
			out.push_back(line);
			for (list_entry *i = size->ivals.next; i != &size->ivals; i = i->next) {
				auto *ival = TVX_LIST_OWNER(i, v4l2_ival_entry, list);
				// Doubles, since 1 / 25 in integers would be 0. An interval of 1/25 prints as
				// "0.040s (25.000 fps)", and the text must match v4l2-ctl to the last digit.
				double num = ival->min.numerator, den = ival->min.denominator;
				snprintf(line, sizeof(line), "Interval: Discrete %.3fs (%.3f fps)",
					 num / den, den / num);
				out.push_back(line);
			}
		}
	}
	return out;
}

// The same from `v4l2-ctl --list-formats-ext`, reduced to the parts compared above.
std::vector<std::string> v4l2_ctl_describe(const std::string &node)
{
	std::vector<std::string> out;
	std::istringstream in(lane::run("v4l2-ctl -d " + node + " --list-formats-ext"));
	std::string line;
	while (std::getline(in, line)) {
		// v4l2-ctl indents by nesting depth; the indent is dropped because describe() writes none.
		// Blank lines are skipped, which also makes line[0] below valid.
		size_t b = line.find_first_not_of(" \t");
		if (b == std::string::npos)
			continue;
		line = line.substr(b);
		if (line[0] == '[') {
			// Keeps the quoted code with both quotes. In "[0]: 'YUYV' (...)" the quotes stand at 5
			// and 10, so 10 - 5 + 1 = 6 characters are taken.
			size_t q = line.find('\'');
			out.push_back(line.substr(q, line.find('\'', q + 1) - q + 1));
		} else if (line.rfind("Size: ", 0) == 0 || line.rfind("Interval: ", 0) == 0) {
			// rfind at position 0 is a starts-with test. Headings and other lines match neither
			// prefix and are dropped.
			out.push_back(line);
		}
	}
	return out;
}

// The fixture only looks the node up. Opening is itself under test here, so each test opens and
// closes its own device.
class V4l2Open : public ::testing::Test
{
protected:
	void SetUp() override
	{
		node = lane::video_node(lane::kVividCapture);
		ASSERT_FALSE(node.empty());
	}
	std::string node;
	tavrix_test::LogCapture log;
};

TEST_F(V4l2Open, EnumerationMatchesWhatV4l2CtlReports)
{
	for (const char *name : {lane::kVividCapture, lane::kVividCaptureMplane}) {
		SCOPED_TRACE(name);
		std::string path = lane::video_node(name);
		v4l2_dev *dev = v4l2_open(path.c_str());
		ASSERT_NE(dev, nullptr) << log.dump();
		std::vector<std::string> ours = describe(dev);
		std::vector<std::string> theirs = v4l2_ctl_describe(path);
		// Comes before the comparison so that a v4l2-ctl run that failed is reported as such, not
		// as a long list of differences.
		ASSERT_GT(theirs.size(), 100u) << "v4l2-ctl listed almost nothing";
		EXPECT_EQ(ours, theirs);
		EXPECT_EQ(log.texts(5), std::vector<std::string>{})
			<< "a warning on a sound driver";
		v4l2_close(dev);
	}
}

TEST_F(V4l2Open, ChoosesTheBufferTypeFromTheCapabilities)
{
	struct Case {
		const char *name;
		uint32_t type;
	} cases[] = {
		{lane::kVividCapture, V4L2_BUF_TYPE_VIDEO_CAPTURE},
		{lane::kVividCaptureMplane, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE},
		{lane::kVividOutput, V4L2_BUF_TYPE_VIDEO_OUTPUT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		log.clear();
		std::string path = lane::video_node(c.name);
		v4l2_dev *dev = v4l2_open(path.c_str());
		ASSERT_NE(dev, nullptr) << log.dump();
		EXPECT_EQ(dev->type, c.type);
		EXPECT_GE(dev->fd, 0);
		// The kernel may report further flags, so only the access mode and O_NONBLOCK are
		// compared. Non-blocking mode is what lets a dequeue from an empty queue return EAGAIN
		// instead of waiting.
		EXPECT_EQ(fcntl(dev->fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
		EXPECT_STREQ(dev->name, path.c_str());
		EXPECT_EQ(dev->format.width, 0u) << "opening does not read the format";
		// The driver's bus name ends in the instance number. In a node name beginning "vivid-000",
		// index 8 is the last of those digits.
		EXPECT_TRUE(log.contains(4, "Device " + path + " opened: vivid (platform:vivid-00" +
						    c.name[8] + ").\n"))
			<< log.dump();
		v4l2_close(dev);
		EXPECT_TRUE(log.contains(4, "Device " + path + " close. \n"));
	}
}

TEST_F(V4l2Open, RefusesNodesItCannotUse)
{
	EXPECT_EQ(v4l2_open("/dev/video-none"), nullptr);
	EXPECT_TRUE(log.contains(
		6, "Error opening device /dev/video-none: " + std::to_string(ENOENT) + ".\n"));
	// a DRM card is no V4L2 node: the capability query fails
	EXPECT_EQ(v4l2_open("/dev/dri/card0"), nullptr);
	EXPECT_TRUE(
		log.contains(6, "Error opening device /dev/dri/card0: unable to query device.\n"))
		<< log.dump();
}

TEST_F(V4l2Open, SetFormatTakesTheDriversAnswer)
{
	// Taken before the first open; the check at the end holds only once both the library's
	// descriptor and the test's own are closed.
	int fds_before = lane::open_fd_count();
	v4l2_dev *dev = v4l2_open(node.c_str());
	ASSERT_NE(dev, nullptr);

	v4l2_pix_format fmt{};
	fmt.width = 640;
	fmt.height = 360;
	fmt.pixelformat = V4L2_PIX_FMT_YUYV;
	ASSERT_EQ(v4l2_set_format(dev, &fmt), 0) << log.dump();
	EXPECT_EQ(fmt.width, 640u);
	EXPECT_EQ(fmt.height, 360u);
	// YUYV takes two bytes a pixel: 640 * 2 = 1280 a line, and 1280 * 360 = 460800 for the image.
	EXPECT_EQ(fmt.bytesperline, 1280u);
	EXPECT_EQ(fmt.sizeimage, 640u * 360u * 2u);
	// The request left sizeimage at zero, so the driver's size is the one kept for buffers.
	EXPECT_EQ(dev->buffer_size, fmt.sizeimage);

	// what another opener of the node sees is what the library was told
	int other = open(node.c_str(), O_RDWR);
	ASSERT_GE(other, 0);
	v4l2_format raw{};
	raw.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	ASSERT_EQ(ioctl(other, VIDIOC_G_FMT, &raw), 0);
	EXPECT_EQ(raw.fmt.pix.width, 640u);
	EXPECT_EQ(raw.fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);

	// a size the webcam input does not offer becomes its nearest discrete size; a larger
	// requested image size is kept as the size buffers must have
	fmt = {};
	fmt.width = 1000;
	fmt.height = 700;
	fmt.pixelformat = V4L2_PIX_FMT_NV12;
	fmt.sizeimage = 4 * 1024 * 1024;
	ASSERT_EQ(v4l2_set_format(dev, &fmt), 0);
	EXPECT_EQ(fmt.pixelformat, V4L2_PIX_FMT_NV12);
	EXPECT_EQ(fmt.width, 1280u);
	EXPECT_EQ(fmt.height, 720u);
	// The caller gets the driver's 1382400 bytes, NV12 being 12 bits a pixel, while buffer_size
	// keeps the 4194304 asked for. Code that sizes buffers has to read buffer_size, not sizeimage.
	EXPECT_EQ(fmt.sizeimage, 1280u * 720u * 3u / 2u);
	EXPECT_EQ(dev->buffer_size, 4u * 1024u * 1024u);

	v4l2_pix_format got{};
	ASSERT_EQ(v4l2_get_format(dev, &got), 0);
	EXPECT_EQ(got.width, 1280u);
	EXPECT_EQ(got.sizeimage, fmt.sizeimage);
	EXPECT_EQ(dev->format.pixelformat, V4L2_PIX_FMT_NV12);

	close(other);
	v4l2_close(dev);
	EXPECT_EQ(lane::open_fd_count(), fds_before);
}

TEST_F(V4l2Open, MultiplanarFormatCarriesPlaneZero)
{
	std::string path = lane::video_node(lane::kVividCaptureMplane);
	v4l2_dev *dev = v4l2_open(path.c_str());
	ASSERT_NE(dev, nullptr);
	// The caller passes the same single-planar struct as for any other node. YUYV has one plane,
	// so the size of plane 0, 640 * 480 * 2 = 614400, is the whole image.
	v4l2_pix_format fmt{};
	fmt.width = 640;
	fmt.height = 480;
	fmt.pixelformat = V4L2_PIX_FMT_YUYV;
	ASSERT_EQ(v4l2_set_format(dev, &fmt), 0) << log.dump();
	EXPECT_EQ(fmt.width, 640u);
	EXPECT_EQ(fmt.height, 480u);
	EXPECT_EQ(fmt.sizeimage, 640u * 480u * 2u);
	EXPECT_EQ(dev->buffer_size, 640u * 480u * 2u);
	v4l2_close(dev);
}

// The driver picks the frame interval; the library records the rate it asked for.
TEST_F(V4l2Open, FrameRateReachesTheDriver)
{
	v4l2_dev *dev = v4l2_open(node.c_str());
	ASSERT_NE(dev, nullptr);
	v4l2_pix_format fmt{};
	fmt.width = 640;
	fmt.height = 360;
	fmt.pixelformat = V4L2_PIX_FMT_YUYV;
	ASSERT_EQ(v4l2_set_format(dev, &fmt), 0);
	// The frame interval is a setting of the device, so a second descriptor reads back what the
	// library set through its own.
	int other = open(node.c_str(), O_RDWR);
	ASSERT_GE(other, 0);
	for (uint32_t fps : {25u, 10u, 30u}) {
		SCOPED_TRACE(fps);
		ASSERT_EQ(v4l2_set_frame_rate(dev, fps), 0) << log.dump();
		EXPECT_EQ(dev->fps, fps);
		v4l2_streamparm parm{};
		parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		ASSERT_EQ(ioctl(other, VIDIOC_G_PARM, &parm), 0);
		// The driver counts seconds per frame, the inverse of the rate: 25 fps comes back as 1/25.
		EXPECT_EQ(parm.parm.capture.timeperframe.numerator, 1u);
		EXPECT_EQ(parm.parm.capture.timeperframe.denominator, fps);
	}
	close(other);
	v4l2_close(dev);
}

// A driver refuses a format change while buffers are allocated: the error is the driver's.
TEST_F(V4l2Open, FormatChangeWithBuffersFailsWithTheDriversError)
{
	v4l2_dev *dev = v4l2_open(node.c_str());
	ASSERT_NE(dev, nullptr);
	v4l2_pix_format fmt{};
	fmt.width = 640;
	fmt.height = 360;
	fmt.pixelformat = V4L2_PIX_FMT_YUYV;
	ASSERT_EQ(v4l2_set_format(dev, &fmt), 0);
	// Allocation alone is enough to block the change; nothing is queued or streaming.
	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_MMAP, 4), 0) << log.dump();

	v4l2_pix_format other = fmt;
	other.width = 1280;
	other.height = 720;
	// The copy carried over 460800 from the accepted format. The new size, 1843200, differs from
	// it, so the check on buffer_size below can tell which of the two was kept.
	other.sizeimage = 1280 * 720 * 2;
	EXPECT_EQ(v4l2_set_format(dev, &other), -EBUSY);
	EXPECT_TRUE(
		log.contains(6, node + ": unable to set format (" + std::to_string(EBUSY) + ").\n"))
		<< log.dump();
	// After a refusal the two fields disagree: buffer_size is 1843200 while format still describes
	// 640x360. One cannot be worked out from the other until a later call succeeds.
	EXPECT_EQ(dev->buffer_size, 1280u * 720u * 2u) << "the requested size stays";
	EXPECT_EQ(dev->format.width, 640u) << "the format stays the driver's last answer";
	EXPECT_EQ(v4l2_free_buffers(dev), 0);
	v4l2_close(dev);
}

} // namespace
