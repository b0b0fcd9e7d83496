// SPDX-License-Identifier: MIT
// A UVC device opened with uvc_open on the virtual gadget node, a virtual host on the other
// end, and a recorder in place of the stream engine.
#pragma once

#include <android/log.h>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <vector>

#include "log_capture.h"
#include "platform/platform.h"
#include "uvc/uvc_internal.h"
#include "vplatform/uvc_gadget.h"

namespace uvc_test
{

using namespace std::chrono_literals;
using Status = vp::ControlResult::Status;

constexpr const char *kNode = "/dev/video3";
constexpr uint8_t kControlIntf = 0;
constexpr uint8_t kStreamingIntf = 1;

// One format of a hand-built configuration.
struct FormatSpec {
	uint32_t fcc;
	std::vector<uvc_frame_desc> frames;
	std::vector<std::vector<uint32_t>> intervals; // per frame
};

// A parsed configuration as the configfs parser would hand it over; owns its arrays.
struct Config {
	explicit Config(std::vector<FormatSpec> specs, bool bulk = false, uint32_t maxpacket = 3072)
	    : specs_(std::move(specs))
	{
		fc.video = const_cast<char *>(kNode);
		fc.control.intf = kControlIntf;
		fc.streaming.intf = kStreamingIntf;
		fc.streaming.bulk = bulk;
		fc.streaming.maxpacket = maxpacket;
		for (auto &s : specs_) {
			for (size_t i = 0; i < s.frames.size(); i++) {
				s.frames[i].index = static_cast<uint32_t>(i + 1);
				s.frames[i].num_intervals =
					static_cast<uint32_t>(s.intervals[i].size());
				s.frames[i].intervals = s.intervals[i].data();
			}
			uvc_format_desc f{};
			f.index = static_cast<uint32_t>(formats_.size() + 1);
			f.fcc = s.fcc;
			f.num_frames = static_cast<uint32_t>(s.frames.size());
			f.frames = s.frames.data();
			formats_.push_back(f);
		}
		fc.streaming.num_formats = static_cast<uint32_t>(formats_.size());
		fc.streaming.formats = formats_.data();
	}
	Config(const Config &) = delete;

	uvc_function fc{};

private:
	std::vector<FormatSpec> specs_;
	std::vector<uvc_format_desc> formats_;
};

inline uvc_frame_desc frame(uint32_t w, uint32_t h)
{
	uvc_frame_desc f{};
	f.width = w;
	f.height = h;
	return f;
}

// YUYV 640x360 {333333, 666666, 10000000, 20000000} and 1280x720 {333333}; MJPEG 1280x720
// {333333} and 1920x1080 {666666, 1000000}.
inline std::vector<FormatSpec> two_formats()
{
	return {
		{V4L2_PIX_FMT_YUYV,
		 {frame(640, 360), frame(1280, 720)},
		 {{333333, 666666, 10000000, 20000000}, {333333}}},
		{V4L2_PIX_FMT_MJPEG,
		 {frame(1280, 720), frame(1920, 1080)},
		 {{333333}, {666666, 1000000}}},
	};
}

// What the stream engine was asked to do.
struct StreamCalls {
	struct SetFormat {
		v4l2_pix_format fmt;
		v4l2_pix_format max;
	};
	std::vector<SetFormat> formats;
	std::vector<uint32_t> rates;
	std::vector<int> enables;
	std::vector<int> exits;
	events *loop = nullptr; // exit stops this loop when set
};

StreamCalls &calls();
const tavrix::uvc::StreamActions &recording_actions();

// Callbacks record what they were given; on a read they write `fill` into the block.
struct CallbackLog {
	struct Call {
		uvc_source *src;
		uvc_control_request req;
		void *block;
	};
	std::vector<Call> calls;
	// Written over the block's start on every read (direction 0), when set.
	std::vector<uint8_t> fill;
	size_t fill_offset = 0;
	uint8_t xu_length = 0;
};

CallbackLog &ct_log();
CallbackLog &pu_log();
CallbackLog &xu_log();
void ct_callback(uvc_source *src, uvc_control_request *req, void *block);
void pu_callback(uvc_source *src, uvc_control_request *req, void *block);
void xu_callback(uvc_source *src, uvc_control_request *req, void *block);

class UvcDeviceTest : public ::testing::Test
{
protected:
	explicit UvcDeviceTest(std::vector<FormatSpec> specs = two_formats(), bool bulk = false,
			       uint32_t maxpacket = 3072);
	void SetUp() override;
	void TearDown() override;

	// Processes every pending event of the node.
	void pump();
	// A control transfer answered by the device on this thread: submit, pump, wait, pump
	// (for the data stage of an OUT request).
	vp::ControlResult transfer(const usb_ctrlrequest &setup,
				   const std::vector<uint8_t> &out = {}, bool raw = false);
	vp::ControlResult get(uint8_t request, uint8_t intf, uint8_t entity, uint8_t selector,
			      uint16_t length);
	vp::ControlResult set(uint8_t intf, uint8_t entity, uint8_t selector,
			      const std::vector<uint8_t> &data);
	uvc_streaming_control probe(uint8_t format, uint8_t frame, uint32_t interval);
	vp::ControlResult commit(uint8_t format, uint8_t frame, uint32_t interval);
	// The interface's VC_REQUEST_ERROR_CODE_CONTROL as the host reads it.
	std::vector<uint8_t> error_code();

	// The function's interfaces and the kernel line the node follows; a derived fixture
	// may change them before SetUp.
	uint8_t control_intf = kControlIntf;
	uint8_t streaming_intf = kStreamingIntf;
	vp::KernelLine kernel = vp::KernelLine::V6_1;

	tavrix_test::LogCapture log;
	vp::ScopedPlatform vp;
	Config config;
	std::shared_ptr<vp::UvcGadget> gadget;
	std::unique_ptr<vp::UsbHost> host;
	uvc_source *src = nullptr;
	uvc_stream *stream = nullptr;
	uvc_device *dev = nullptr;
	events *loop = nullptr;
};

} // namespace uvc_test
