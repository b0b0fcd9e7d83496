// SPDX-License-Identifier: MIT
// A host that commits another picture while it streams, on the kernel's own function: the
// scripted usbfs host commits where uvcvideo never would. The library never streams the
// node off under a running streaming endpoint (on 6.1 a use-after-free in the function's
// pump): a picture the buffers carry is taken in place, one they cannot carry makes the
// device leave the host and come back. YUYV only, which every line's node takes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <thread>

#include <linux/usb/ch9.h>
#include <linux/usb/video.h>

#include "lane.h"
#include "log_capture.h"
#include "tavrix.h"
#include "usbfs_host.h"

namespace
{

using namespace std::chrono_literals;
using Status = uvc_cases::Transfer::Status;

// The kernel's reports of its own faults so far.
size_t kernel_faults()
{
	const std::string log = lane::run("dmesg");
	size_t n = 0;
	for (const char *what :
	     {"WARNING:", "BUG:", "Oops", "list_add corruption", "list_del corruption"})
		for (size_t at = log.find(what); at != std::string::npos;
		     at = log.find(what, at + 1))
			n++;
	return n;
}

// SET_CUR of the probe, then of the commit, for (format, frame, interval).
bool commit(lane::UsbfsHost &host, uint8_t format, uint8_t frame, uint32_t interval)
{
	std::vector<uint8_t> ctrl(34, 0);
	ctrl[2] = format;
	ctrl[3] = frame;
	for (int i = 0; i < 4; i++)
		ctrl[4 + i] = static_cast<uint8_t>(interval >> (8 * i));
	for (uint8_t cs : {UVC_VS_PROBE_CONTROL, UVC_VS_COMMIT_CONTROL}) {
		usb_ctrlrequest r{};
		r.bRequestType = USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
		r.bRequest = UVC_SET_CUR;
		r.wValue = __cpu_to_le16(cs << 8);
		r.wIndex = __cpu_to_le16(host.streaming_intf());
		r.wLength = __cpu_to_le16(34);
		if (host.control(r, ctrl).status != Status::Ok)
			return false;
	}
	return true;
}

// Reads frames until one of `bytes` arrives (frames queued before a commit may still have
// the old picture); false after `tries` frames of another size.
bool frame_of(lane::UsbfsHost &host, size_t bytes, int tries)
{
	for (int i = 0; i < tries; i++) {
		auto f = host.read_frame(2000ms);
		if (f && f->size() == bytes)
			return true;
	}
	return false;
}

TEST(LibraryCommit, CommitWhileTheHostStreamsNeverStreamsOffUnderIt)
{
	if (std::string why = lane::compat_response_missing(); !why.empty())
		LANE_NOT_ON_THIS_KERNEL(why);
	tavrix_test::LogCapture log;
	const std::string node = lane::video_node("dummy_udc");
	ASSERT_FALSE(node.empty()) << "no UVC function bound";
	const size_t faults = kernel_faults();
	// A YUYV source: the gadget's frames share its memory.
	struct uvc_source *src = uvc_source_create(TAVRIX_ARG_SOURCE_YUYV, nullptr);
	ASSERT_NE(src, nullptr);
	ASSERT_EQ(tavrix_create(src), 0) << log.dump();
	std::atomic<uint32_t> bytes{640 * 480 * 2};
	std::atomic<bool> feeding{true};
	std::thread feeder([&] {
		while (feeding) {
			video_buffer *b = nullptr;
			if (uvc_buffer_export(src, bytes, O_NONBLOCK, &b) != 0 || !b) {
				std::this_thread::sleep_for(2ms);
				continue;
			}
			lane::fill_pattern(static_cast<uint8_t *>(b->mem), bytes, 1);
			uvc_buffer_submit(src, b);
		}
	});
	{
		lane::UsbfsHost host;
		ASSERT_TRUE(host.attach(10000ms));
		ASSERT_EQ(host.set_configuration(1).status, Status::Ok);
		const uint8_t vs = host.streaming_intf();
		ASSERT_EQ(host.set_interface(vs, 0).status, Status::Ok);
		ASSERT_TRUE(commit(host, 1, 1, 333333)); // YUYV 640x480 at 30 fps
		ASSERT_EQ(host.set_interface(vs, 1).status, Status::Ok) << log.dump();
		EXPECT_TRUE(frame_of(host, 640 * 480 * 2, 3));

		// YUYV 1280x720 (at 5 fps, which high speed carries) while streaming: the
		// buffers hold 640x480 frames, so new ones; the device leaves the host and comes
		// back, and the host streams it then.
		ASSERT_TRUE(commit(host, 1, 2, 2000000));
		EXPECT_TRUE(host.wait_gone(5000ms)) << "the device stayed on the bus";
		bytes = 1280 * 720 * 2;
		ASSERT_TRUE(host.attach(10000ms));
		ASSERT_EQ(host.set_configuration(1).status, Status::Ok);
		ASSERT_EQ(host.set_interface(vs, 0).status, Status::Ok);
		ASSERT_TRUE(commit(host, 1, 2, 2000000));
		ASSERT_EQ(host.set_interface(vs, 1).status, Status::Ok) << log.dump();
		EXPECT_TRUE(frame_of(host, 1280 * 720 * 2, 3));

		// YUYV 640x480 while streaming: the buffers carry it, it is taken in place.
		const size_t stream_offs = log.count_containing("stream off");
		bytes = 640 * 480 * 2;
		ASSERT_TRUE(commit(host, 1, 1, 333333));
		EXPECT_TRUE(frame_of(host, 640 * 480 * 2, 20));
		EXPECT_EQ(log.count_containing("stream off"), stream_offs);

		ASSERT_EQ(host.set_interface(vs, 0).status, Status::Ok);
		host.set_configuration(0);
		tavrix_wait_complete(src, 1);
		tavrix_wait_complete(src, 0);
		EXPECT_TRUE(host.wait_gone(5000ms));
	}
	feeding = false;
	feeder.join();
	uvc_source_destroy(src);
	EXPECT_EQ(kernel_faults(), faults) << lane::run("dmesg | tail -n 40");
	if (HasFailure())
		ADD_FAILURE() << log.dump();
}

} // namespace
