// SPDX-License-Identifier: MIT
// Frames through the kernel's function to uvcvideo: the application's pattern byte for
// byte, converted from NV12, encoded as MJPEG, and a vivid capture node's frames passed
// on as dma-bufs.
#include <cstdio>
#include <linux/videodev2.h>
#include <turbojpeg.h>

#include "gadget_case.h"
#include "lane.h"

namespace gadget_lane
{
namespace
{

constexpr uint32_t kW = 640, kH = 480;
constexpr uint32_t kYuyvBytes = kW * kH * 2;

void report(const char *what, const Capture &c)
{
	fprintf(stderr,
		"TAVRIX-LANE-BENCHMARK gadget %s: %u frames in %.1f s (from STREAMON): %.2f fps, "
		"%u source frames dropped, %u dropped by the host, %u error buffers, %u bad "
		"frames\n",
		what, c.frames, c.seconds, c.fps, c.dropped, c.host_dropped, c.errors, c.bad);
	for (uint32_t k : c.missing)
		fprintf(stderr, "  source frame %u did not arrive\n", k);
}

// Whether a YUYV frame is the application's pattern frame, whole (its number in *k).
bool is_yuyv_pattern(const uint8_t *p, uint32_t n, uint32_t *k)
{
	*k = lane::pattern_number(p);
	return n == kYuyvBytes && lane::matches_pattern(p, n);
}

TEST_F(GadgetCase, Yuyv640x480At30fpsArrivesByteExactWithoutDrops)
{
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	const Capture c = capture(node, V4L2_PIX_FMT_YUYV, kW, kH, 30, 300, is_yuyv_pattern);
	report("yuyv 640x480@30", c);
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 300u);
	EXPECT_EQ(c.errors, 0u);
	EXPECT_EQ(c.bad, 0u);
	// Every source frame reached the host whole; the only ones missing are those that
	// came while the host had no free buffer (a VM slowed by a busy machine).
	EXPECT_EQ(c.dropped, c.host_dropped);
}

// The host gets the rate it committed: 30 fps against the same line's 15 fps mode, a ratio,
// so that an emulated machine's own pace does not count. A function that paces every stream
// to one rate whatever the commit (7.x sizes its requests from the node's frame interval)
// delivers both at that rate (a ratio of 1.00); a VM too slow for 30 fps still gains on 15
// (5.10's function, with 4 requests in flight, on two busy cores: 16.8 against 14.3, 1.17).
TEST_F(GadgetCase, CommittedRateIsDeliveredAgainstTheHalfRate)
{
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	const Capture half = capture(node, V4L2_PIX_FMT_YUYV, kW, kH, 15, 45, is_yuyv_pattern);
	report("yuyv 640x480@15", half);
	ASSERT_EQ(half.error, "");
	const Capture full = capture(node, V4L2_PIX_FMT_YUYV, kW, kH, 30, 90, is_yuyv_pattern);
	report("yuyv 640x480@30", full);
	ASSERT_EQ(full.error, "");
	EXPECT_EQ(half.bad + full.bad, 0u);
	ASSERT_GT(half.fps, 0);
	fprintf(stderr, "TAVRIX-LANE-BENCHMARK gadget yuyv 640x480 30 fps / 15 fps: %.2f\n",
		full.fps / half.fps);
	EXPECT_GT(full.fps / half.fps, 1.1) << "committed 30 fps, delivered " << full.fps
					    << "; committed 15, delivered " << half.fps;
}

// Whether a YUYV frame is what the library makes of NV12 source frame k: each chroma row
// serves two luma rows.
bool is_nv12_frame(const uint8_t *p, uint32_t k)
{
	static std::vector<uint8_t> nv12(kW * kH * 3 / 2);
	lane::fill_pattern(nv12.data(), nv12.size(), k);
	const uint8_t *uv = nv12.data() + kW * kH;
	uint8_t diff = 0;
	for (uint32_t r = 0; r < kH; r++) {
		const uint8_t *y = &nv12[r * kW], *c = &uv[(r / 2) * kW], *d = &p[r * kW * 2];
		for (uint32_t x = 0; x < kW; x += 2)
			diff |= (d[2 * x] ^ y[x]) | (d[2 * x + 1] ^ c[x]) |
				(d[2 * x + 2] ^ y[x + 1]) | (d[2 * x + 3] ^ c[x + 1]);
	}
	return diff == 0;
}

TEST_F(GadgetCase, Nv12SourceReachesTheHostAsYuyv)
{
	const std::string node = serve(0); // an NV12 source
	ASSERT_FALSE(node.empty());
	const Capture c = capture(node, V4L2_PIX_FMT_YUYV, kW, kH, 30, 30,
				  [](const uint8_t *p, uint32_t n, uint32_t *k) {
					  // the frame number sits in the first four luma bytes
					  *k = p[0] | p[2] << 8 | p[4] << 16 | uint32_t(p[6]) << 24;
					  return n == kYuyvBytes && is_nv12_frame(p, *k);
				  });
	report("nv12 to yuyv 640x480@30", c);
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 30u);
	EXPECT_EQ(c.errors, 0u);
	EXPECT_EQ(c.bad, 0u);
}

TEST_F(GadgetCase, MjpegFramesDecode)
{
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV | TAVRIX_ARG_ENCODER);
	ASSERT_FALSE(node.empty());
	tjhandle d = tjInitDecompress();
	std::vector<uint8_t> rgb(kW * kH * 3);
	const Capture c = capture(
		node, V4L2_PIX_FMT_MJPEG, kW, kH, 30, 10,
		[&](const uint8_t *p, uint32_t n, uint32_t *) {
			int w = 0, h = 0, sub = 0, cs = 0;
			auto *jpeg = const_cast<uint8_t *>(p);
			return tjDecompressHeader3(d, jpeg, n, &w, &h, &sub, &cs) == 0 &&
			       w == int(kW) && h == int(kH) &&
			       tjDecompress2(d, jpeg, n, rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
		});
	tjDestroy(d);
	report("mjpg 640x480@30", c);
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 10u);
	EXPECT_EQ(c.bad, 0u);
	EXPECT_GE(session->encoded(), 10u);
}

TEST_F(GadgetCase, VividFramesPassAsDmabufsWithoutACopy)
{
	const std::string camera = lane::video_node(lane::kVividCapture);
	ASSERT_FALSE(camera.empty());
	// vivid delivers YUYV as the host asks: no conversion, the gadget's node takes the
	// camera's buffers
	const std::string node = serve(TAVRIX_ARG_V4L2_SOURCE | TAVRIX_ARG_SOURCE_YUYV, camera);
	ASSERT_FALSE(node.empty());
	Dmabufs shared;
	// vivid draws a moving test pattern: whole frames, not all of one value
	const Capture c = capture(node, V4L2_PIX_FMT_YUYV, kW, kH, 30, 30,
				  [&](const uint8_t *p, uint32_t n, uint32_t *) {
					  if (!shared.descriptors)
						  shared = dmabufs();
					  if (n != kYuyvBytes)
						  return false;
					  for (uint32_t i = 1; i < n; i++)
						  if (p[i] != p[0])
							  return true;
					  return false;
				  });
	report("vivid yuyv 640x480@30", c);
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 30u);
	EXPECT_EQ(c.errors, 0u);
	EXPECT_EQ(c.bad, 0u);
	// zero copy: the camera's four buffers are the gadget's four, one dma-buf each, held
	// by a descriptor for either node (separate memory would be eight buffers)
	fprintf(stderr, "while streaming: %d dma-buf descriptors of %d buffers\n",
		shared.descriptors, shared.buffers);
	EXPECT_EQ(shared.buffers, 4);
	EXPECT_EQ(shared.descriptors, 8);
}

} // namespace
} // namespace gadget_lane
