// SPDX-License-Identifier: MIT
// An application whose process also holds other definitions of the library's generic names
// (libv4l2's v4l2_open and v4l2_close, or its own events_init): it streams frames through
// libtavrix on the virtual platform, which works only when the library's internal calls bind
// to its own functions.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>

#include "tavrix.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/uvc_gadget.h"

#ifdef TAVRIX_APP_EVENTS_INIT
// The application's own event loop set-up, with the name the library exports. A library
// that called it instead of its own would get no loop and stop here.
extern "C" struct events *events_init(void)
{
	fprintf(stderr, "stream_app: the library called the application's events_init\n");
	fflush(stderr);
	abort();
}
#endif

#ifdef TAVRIX_APP_LIBV4L2
// In its own file, since libv4l2.h declares v4l2_open with libv4l2's own arguments.
extern "C" int app_uses_libv4l2(void);
#endif

namespace
{

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 2;
constexpr int kFrames = 3;

int fail(const char *what)
{
	fprintf(stderr, "stream_app: %s\n", what);
	return 1;
}

} // namespace

int main()
{
#ifdef TAVRIX_APP_LIBV4L2
	if (app_uses_libv4l2() != 0)
		return fail("libv4l2's v4l2_open did not answer the application");
#endif
	vp::ScopedPlatform platform;
	platform->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
	vp::GadgetTree tree;
	vp::GadgetTree::Function &fn =
		tree.function("uvc.0").format(vp::Fmt::YUYV, {{kWidth, kHeight, {333333}}});
	auto gadget = std::make_shared<vp::UvcGadget>(fn.gadget_config());
	fn.device(gadget);
	tree.build();

	struct uvc_source *src = uvc_source_create(TAVRIX_ARG_SOURCE_YUYV, nullptr);
	if (!src)
		return fail("uvc_source_create failed");
	if (tavrix_create(src) != 0)
		return fail("tavrix_create failed");

	vp::UsbHost host(gadget);
	if (!host.connect() || !host.negotiate(1, 1, 333333))
		return fail("the host did not connect and commit");

	// Feeds numbered frames until the host has what it needs.
	std::thread app([src] {
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		for (int n = 0; n < kFrames && std::chrono::steady_clock::now() < deadline;) {
			struct video_buffer *buf = nullptr;
			if (uvc_buffer_export(src, kFrameBytes, O_NONBLOCK, &buf) != 0 || !buf) {
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
				continue;
			}
			memset(buf->mem, 0x10 + n, kFrameBytes);
			uvc_buffer_submit(src, buf);
			++n;
		}
	});
	const bool streaming = host.select_streaming(true).ok();
	int received = 0;
	for (int n = 0; streaming && n < kFrames; ++n) {
		auto frame = host.read_frame(std::chrono::seconds(5));
		if (!frame || frame->bytes.size() != kFrameBytes)
			break;
		if (frame->bytes[0] != uint8_t(0x10 + n))
			break;
		++received;
	}
	app.join();
	host.disconnect();
	const int ended = tavrix_wait_complete(src, 0);
	uvc_source_destroy(src);
	if (!streaming)
		return fail("the host could not start the stream");
	if (received != kFrames)
		return fail("the host did not receive every frame in order");
	if (ended != 1)
		return fail("the worker did not end on the host's disconnect");
	printf("stream_app: %d frames streamed\n", received);
	return 0;
}
