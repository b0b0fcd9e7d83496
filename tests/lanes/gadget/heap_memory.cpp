// SPDX-License-Identifier: MIT
// The application-fed source on DMA-heap memory (uvc_use_dma_buffer; the lane's dma_heap
// module) through the kernel's UVC function: the gadget's node takes the heap's dma-bufs
// and the host gets every frame byte for byte.
#include <cstdio>
#include <linux/videodev2.h>

#include "gadget_case.h"
#include "heap_cases.h"
#include "lane.h"

namespace gadget_lane
{
namespace
{

constexpr uint32_t kW = 640, kH = 480;
constexpr uint32_t kYuyvBytes = kW * kH * 2;

// Descriptors of this process that are buffers of the dma32 heap.
int heap_descriptors()
{
	int n = 0;
	for (int fd : tavrix_test::open_descriptors())
		n += lane::dmabuf_exporter(fd) == "system-uncached-dma32";
	return n;
}

TEST_F(GadgetCase, HeapBuffersReachTheHostWithoutACopy)
{
	if (std::string why = lane::heap_module_missing(); !why.empty())
		LANE_NOT_ON_THIS_KERNEL(why);
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	// the sources are open once tavrix_create has returned: the choice holds for the
	// buffers the host's stream-on allocates
	uvc_use_dma_buffer(session->src);
	EXPECT_TRUE(uvc_get_dma_buffer(session->src));
	Dmabufs shared;
	int heap = 0;
	const Capture c = capture(node, V4L2_PIX_FMT_YUYV, kW, kH, 30, 60,
				  [&](const uint8_t *p, uint32_t n, uint32_t *k) {
					  if (!shared.descriptors) {
						  shared = dmabufs();
						  heap = heap_descriptors();
					  }
					  *k = lane::pattern_number(p);
					  return n == kYuyvBytes && lane::matches_pattern(p, n);
				  });
	fprintf(stderr,
		"TAVRIX-LANE-BENCHMARK gadget yuyv 640x480@30 from the dma32 heap: %u frames in "
		"%.1f s: %.2f fps, %u error buffers, %u bad frames\n",
		c.frames, c.seconds, c.fps, c.errors, c.bad);
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 60u);
	EXPECT_EQ(c.errors, 0u);
	EXPECT_EQ(c.bad, 0u);
	EXPECT_TRUE(session->log.contains(4, "App 4 buffers requested (DMA).\n"))
		<< session->log.dump();
	// zero copy: the source's four heap buffers are the gadget's four, each held by a
	// descriptor of either side
	EXPECT_EQ(shared.buffers, 4);
	EXPECT_EQ(shared.descriptors, 8);
	EXPECT_EQ(heap, 8) << "not every shared buffer came from the heap";
}

} // namespace
} // namespace gadget_lane
