// SPDX-License-Identifier: MIT
// H.264 through the kernel's own function: a frame-based format (Linux 7's
// streaming/framebased, made by scripts/gadget-setup.sh --format h264:WxH), an application
// that hands over ready access units, with the library's own buffers and with the node's
// (MMAP), and uvcvideo as the host: every buffer it hands to the application is one of the
// units byte for byte, and each decodes to a picture of the committed size.
#include <cstdio>
#include <cstring>
#include <linux/videodev2.h>
#include <map>
#include <string>
#include <vector>

#include "gadget_case.h"
#include "lane.h"
#if TAVRIX_LANE_H264
#include "h264.h"
#endif

namespace gadget_lane
{
namespace
{

#if TAVRIX_LANE_H264

constexpr uint32_t kW = 640, kH = 480, kUnits = 30, kFrames = 60;
// kUnits access units of the demo's pattern, each an IDR picture (so that the host may
// start anywhere in the loop the application feeds them in).
const std::vector<std::vector<uint8_t>> &canned_units()
{
	static const std::vector<std::vector<uint8_t>> units = [] {
		std::vector<std::vector<uint8_t>> v;
		demo::H264Encoder enc;
		std::string error;
		if (!enc.init(demo::Layout::Nv12, kW, kH, 30, &error, 1)) {
			fprintf(stderr, "H.264 encoder: %s\n", error.c_str());
			return v;
		}
		std::vector<uint8_t> raw(demo::frame_bytes(demo::Layout::Nv12, kW, kH));
		std::vector<uint8_t> out(raw.size());
		for (uint32_t k = 0; k < kUnits; k++) {
			demo::PatternParams params;
			params.frame = k;
			demo::draw_pattern(demo::Layout::Nv12, raw.data(), kW, kH, params);
			const size_t n =
				enc.encode(raw.data(), raw.size(), out.data(), out.size(), &error);
			if (!n) {
				fprintf(stderr, "H.264 encoder: %s\n", error.c_str());
				return std::vector<std::vector<uint8_t>>{};
			}
			v.emplace_back(out.begin(), out.begin() + long(n));
		}
		return v;
	}();
	return units;
}

class H264Case : public GadgetCase, public ::testing::WithParamInterface<uint32_t>
{
protected:
	void SetUp() override
	{
		GadgetCase::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		if (lane::line_before("7.x"))
			LANE_NOT_ON_THIS_KERNEL("the function has frame-based formats (H.264) from "
						"Linux 7 on: no streaming/framebased before");
		if (std::string why = lane::udc_unbind_missing(); !why.empty())
			LANE_NOT_ON_THIS_KERNEL(why);
		ASSERT_FALSE(canned_units().empty());
		ASSERT_TRUE(sh(kSetup + "down"));
		relaid_ = true;
		ASSERT_TRUE(sh(kSetup + "up --udc " + kUdc +
			       " --format h264:640x480 --format yuyv:640x480 --fps 30"));
	}

	void TearDown() override
	{
		GadgetCase::TearDown();
		if (!relaid_)
			return;
		EXPECT_TRUE(sh(kSetup + "down"));
		EXPECT_TRUE(sh(kSetup + "up --udc " + kUdc));
	}

private:
	bool relaid_ = false;
};

TEST_P(H264Case, AccessUnitsReachTheHostWholeAndDecode)
{
	const auto &units = canned_units();
	std::map<std::vector<uint8_t>, uint32_t> number; // unit bytes to its number, from 1
	for (uint32_t i = 0; i < units.size(); i++)
		number[units[i]] = i + 1;

	session = std::make_unique<Session>(GetParam());
	session->frame = [&units](uint8_t *mem, uint32_t room, uint32_t k) -> uint32_t {
		const std::vector<uint8_t> &u = units[(k - 1) % units.size()];
		if (u.size() > room)
			return 0;
		memcpy(mem, u.data(), u.size());
		return uint32_t(u.size());
	};
	ASSERT_TRUE(session->start());
	ASSERT_TRUE(wait_host(true));
	const std::string node = lane::uvcvideo_node();
	ASSERT_FALSE(node.empty());
	int status = -1;
	const std::string formats =
		lane::run("v4l2-ctl -d " + node + " --list-formats-ext", &status);
	EXPECT_NE(formats.find("'H264'"), std::string::npos) << formats;

	demo::H264Decoder decoder;
	std::vector<uint8_t> picture;
	uint32_t decoded = 0, cut = 0;
	std::string first_error;
	uint64_t bytes = 0;
	const Capture c = capture(
		node, V4L2_PIX_FMT_H264, kW, kH, 30, kFrames,
		[&](const uint8_t *p, uint32_t n, uint32_t *k) {
			bytes += n;
			auto it = number.find(std::vector<uint8_t>(p, p + n));
			if (it == number.end()) {
				cut++; // not one whole unit: cut, joined or changed
				return false;
			}
			uint32_t w = 0, h = 0;
			std::string error;
			if (decoder.decode(p, n, &picture, &w, &h, &error) && w == kW && h == kH)
				decoded++;
			else if (first_error.empty())
				first_error = error;
			*k = 0; // units repeat in a loop: no frame numbers to count drops by
			return true;
		});
	fprintf(stderr,
		"TAVRIX-LANE-BENCHMARK gadget h264 640x480@30 (%s): %u frames in %.1f s: %.2f "
		"fps, %.0f kbit/s, %u decoded, %u not whole units, %u error buffers\n",
		GetParam() ? "MMAP" : "DMABUF", c.frames, c.seconds, c.fps,
		c.seconds > 0 ? double(bytes) * 8 / c.seconds / 1000 : 0.0, decoded, cut, c.errors);
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, kFrames);
	EXPECT_EQ(cut, 0u);
	EXPECT_EQ(decoded, c.frames) << first_error;
	EXPECT_EQ(c.errors, 0u);
	EXPECT_EQ(session->log.count_containing("too small"), 0u);
}

std::string exchange_name(const ::testing::TestParamInfo<uint32_t> &i)
{
	return i.param ? "NodeBuffers" : "OwnBuffers";
}

INSTANTIATE_TEST_SUITE_P(H264, H264Case, ::testing::Values(0u, uint32_t(TAVRIX_ARG_MMAP)),
			 exchange_name);

#else

TEST(H264Case, AccessUnitsReachTheHostWholeAndDecode)
{
	GTEST_SKIP() << "not in this build: no openh264 for its target";
}

#endif

} // namespace
} // namespace gadget_lane
