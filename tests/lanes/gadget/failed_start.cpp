// SPDX-License-Identifier: MIT
// A stream start that fails (the gadget node refuses the buffers) on the kernel's own
// function: uvcvideo's stream-on fails at once, as its SET_INTERFACE is stalled, and the
// next stream of the same library session gets its frames (the function reconnected, so no
// delayed status is left owing).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <linux/videodev2.h>

#include "gadget_case.h"
#include "lane.h"
#include "wait.h"

namespace gadget_lane
{
namespace
{

using namespace std::chrono_literals;

// The real system, but the gadget node's first VIDIOC_REQBUFS that asks for buffers fails
// with ENOMEM, as a node short of memory does.
struct RefuseFirstBuffers {
	RefuseFirstBuffers()
	{
		real = *tavrix_get_platform();
		table = real;
		table.ctx = this;
		table.ioctl = [](void *ctx, int fd, unsigned long request, void *arg) {
			auto *self = static_cast<RefuseFirstBuffers *>(ctx);
			if (request == VIDIOC_REQBUFS) {
				auto *req = static_cast<v4l2_requestbuffers *>(arg);
				if (req->type == V4L2_BUF_TYPE_VIDEO_OUTPUT && req->count > 0 &&
				    !self->refused.exchange(true)) {
					errno = ENOMEM;
					return -1;
				}
			}
			return self->real.ioctl(self->real.ctx, fd, request, arg);
		};
		tavrix_set_platform(&table);
	}
	// The library must not run on a table that goes: its session stops first.
	~RefuseFirstBuffers()
	{
		if (session)
			session->stop();
		tavrix_set_platform(nullptr);
	}
	Session *session = nullptr;
	tavrix_platform real{};
	tavrix_platform table{};
	std::atomic<bool> refused{false};
};

TEST_F(GadgetCase, FailedStartStallsTheHostAndTheNextStreamWorks)
{
	RefuseFirstBuffers refuse;
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	refuse.session = session.get();
	ASSERT_FALSE(node.empty());
	const auto before = std::chrono::steady_clock::now();
	Capture c = capture(
		node, V4L2_PIX_FMT_YUYV, 640, 480, 30, 5, [](auto...) { return true; },
		std::chrono::seconds(20));
	EXPECT_TRUE(refuse.refused.load());
	EXPECT_EQ(c.frames, 0u);
	EXPECT_NE(c.error, "") << "the host's stream-on fails";
	EXPECT_LT(std::chrono::steady_clock::now() - before, 4s)
		<< "stalled at once, not after the host's 5 s control timeout";
	const std::string line = "UVC stream start failed: the host's SET_INTERFACE was "
				 "stalled and the function reconnected\n";
	ASSERT_TRUE(tavrix_test::wait_until([&] { return session->log.count(line) == 1; }, 5000ms))
		<< session->log.dump();
	EXPECT_EQ(session->log.count("Failed to allocate sink buffers: Cannot allocate memory "
				     "(12)\n"),
		  1u);

	// The function came back: uvcvideo enumerates it again and streams.
	ASSERT_TRUE(tavrix_test::wait_until(
		[&] {
			const std::string n = lane::uvcvideo_node();
			return !n.empty() && wait_host(true, 100ms);
		},
		20000ms));
	EXPECT_TRUE(session->register_controls());
	c = capture(lane::uvcvideo_node(), V4L2_PIX_FMT_YUYV, 640, 480, 30, 5,
		    [](const uint8_t *p, uint32_t n, uint32_t *k) {
			    *k = lane::pattern_number(p);
			    return n == 640u * 480 * 2 && lane::matches_pattern(p, n);
		    });
	EXPECT_EQ(c.error, "");
	EXPECT_EQ(c.frames, 5u);
	EXPECT_EQ(c.errors + c.bad, 0u);
	EXPECT_EQ(__atomic_load_n(&session->src->state, __ATOMIC_ACQUIRE), TAVRIX_STATE_RUNNING);
}

} // namespace
} // namespace gadget_lane
