// SPDX-License-Identifier: MIT
// The whole-stack example of docs/testing.md, kept here word for word so that it stays true.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <thread>

#include "tavrix.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/uvc_gadget.h"

TEST(Webcam, HostReceivesFrames)
{
	vp::ScopedPlatform platform;
	platform->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>()); // frame memory

	vp::GadgetTree tree; // what the library parses
	vp::GadgetTree::Function &fn =
		tree.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	// The gadget's node validates against the same formats.
	auto gadget = std::make_shared<vp::UvcGadget>(fn.gadget_config());
	fn.device(gadget);
	tree.build();

	struct uvc_source *src = uvc_source_create(TAVRIX_ARG_SOURCE_YUYV, nullptr);
	ASSERT_EQ(tavrix_create(src), 0);

	vp::UsbHost host(gadget);
	ASSERT_TRUE(host.connect());
	ASSERT_TRUE(host.negotiate(1, 1, 333333));

	// The application's side: one grey frame once the source hands out buffers. It must run
	// before the host selects the streaming alternate setting, which completes only when the
	// first frame has streamed the node on (as on a real gadget).
	std::thread app([src] {
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		struct video_buffer *buf = nullptr;
		// No buffer yet (the stream is starting): look again.
		while (!buf && std::chrono::steady_clock::now() < deadline) {
			if (uvc_buffer_export(src, 640 * 480 * 2, O_NONBLOCK, &buf) != 0 || !buf)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		if (buf) {
			memset(buf->mem, 0x80, 640 * 480 * 2);
			uvc_buffer_submit(src, buf);
		}
	});
	EXPECT_TRUE(host.select_streaming(true).ok());
	auto frame = host.read_frame(std::chrono::seconds(2));
	app.join();
	ASSERT_TRUE(frame);
	EXPECT_EQ(frame->bytes, std::vector<uint8_t>(640 * 480 * 2, 0x80));

	host.disconnect();
	EXPECT_EQ(tavrix_wait_complete(src, 0), 1); // ended on the disconnect
	uvc_source_destroy(src);
}
