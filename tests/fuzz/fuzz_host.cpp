// SPDX-License-Identifier: MIT
// A host's requests against the whole library with a real stream: a handle with an
// application-fed source (an application thread feeding it, when the input says so) on
// the model's gadget, and the input's sequence of what a host does: probes and commits of
// any format, frame and interval (also a commit while the host streams), reads of the
// streaming controls with any request and length, the streaming alternate setting on and
// off, class requests to any entity, selector and length, raw setup packets, frame reads,
// and a cable pulled and plugged in again. The model's gadget ends the process where
// Linux 6.1 would oops or corrupt memory (a stream-off with the host streaming, buffers
// requested before the host ever streamed, a second stream-on).
//
// Checked, besides crashes, leaks and the model's fatal checks: every class request is
// answered within the host's timeout (a stall or data, never silence); a frame the host
// reads is never larger than the function's largest frame; the log stays within a bound of
// the input's requests (no spin); the handle stops and leaves nothing open or mapped.
//
// Input: a configuration byte, then one byte (and its arguments) per host action.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <linux/usb/ch9.h>
#include <linux/usb/video.h>

#include "stack.h"
#include "support.h"
#include "vplatform/usb_control.h"
#include "vplatform/usb_host.h"

namespace
{

using namespace std::chrono_literals;
using fuzz::Cursor;

enum Action : uint8_t {
	kProbe,
	kCommit,
	kStreamingGet,
	kStreamOn,
	kStreamOff,
	kClassGet,
	kClassSet,
	kRaw,
	kReadFrame,
	kReplug,
	kActions
};

constexpr uint8_t kRequests[] = {UVC_GET_CUR, UVC_GET_MIN,  UVC_GET_MAX, UVC_GET_RES,
				 UVC_GET_LEN, UVC_GET_INFO, UVC_GET_DEF};
constexpr uint32_t kIntervals[] = {166666, 333333, 666666, 0, 1, 0xffffffffu};
// How long the host waits for an answer to a control transfer.
constexpr auto kTimeout = 250ms;
// YUYV 320x240, the function's largest frame.
constexpr uint32_t kLargestFrame = 320 * 240 * 2;

uvc_streaming_control streaming_control(Cursor &in)
{
	uvc_streaming_control c{};
	c.bmHint = 1;
	const uint8_t b = in.u8();
	c.bFormatIndex = b & 0x80 ? in.u8() : 1 + (b & 1);
	c.bFrameIndex = b & 0x40 ? in.u8() : 1 + (b >> 1 & 1);
	c.dwFrameInterval = b & 0x20 ? in.u32() : kIntervals[(b >> 2 & 7) % 6];
	if (b & 0x10) {
		c.dwMaxVideoFrameSize = in.u32();
		c.dwMaxPayloadTransferSize = in.u32();
	}
	return c;
}

void check_answered(const vp::ControlResult &r, const char *what)
{
	FUZZ_CHECK(r.status != vp::ControlResult::Status::Timeout, "%s got no answer", what);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	Cursor in{data + 1, size - 1};
	const uint8_t config = data[0];
	// Bit 0: the application delivers YUYV (else NV12); bit 1: it feeds the stream; bit 2:
	// a host that leaves is followed by a new cycle (else the worker ends with it).
	const uint32_t args = config & 1 ? TAVRIX_ARG_SOURCE_YUYV : 0;
	tavrix_fixed_function(config & 4 ? 1 : 0);
	const uint64_t lines_before = fuzz::log_count();
	size_t actions = 0;
	{
		fuzz::stack::Session session(args, nullptr, kTimeout);
		FUZZ_CHECK(session.up(), "the library did not come up");
		if (config & 2)
			session.start_feeding(config & 1 ? kLargestFrame : kLargestFrame * 3 / 4,
					      config & 1 ? kLargestFrame / 4
							 : kLargestFrame * 3 / 16);
		vp::UsbHost &host = session.host();
		const uint8_t intf = session.gadget().config().control_intf;
		const uint8_t streaming = session.gadget().config().streaming_intf;
		uint32_t largest = 0;
		while (!in.empty()) {
			actions++;
			switch (in.u8() % kActions) {
			case kProbe:
				check_answered(host.probe_set(streaming_control(in)), "a probe");
				break;
			case kCommit:
				check_answered(host.commit_set(streaming_control(in)), "a commit");
				break;
			case kStreamingGet: {
				const uint8_t b = in.u8();
				const uint8_t selector = b & 0x80 ? in.u8() : 1 + (b & 1);
				const uint16_t length = b & 0x40 ? in.u16() : 34;
				check_answered(host.class_get(kRequests[(b >> 1 & 7) % 7],
							      streaming, 0, selector, length),
					       "a streaming control read");
				break;
			}
			case kStreamOn: {
				// Completes when the library streams on with its first frame, a
				// frame period or so after the application's first; without
				// frames it does not.
				// A host that gives up on it goes on with its next request, as
				// one with a short timeout does.
				host.set_timeout(80ms);
				host.select_streaming(true);
				host.set_timeout(kTimeout);
				break;
			}
			case kStreamOff:
				check_answered(host.select_streaming(false), "alternate setting 0");
				break;
			case kClassGet: {
				const uint8_t entity = in.u8() % 8;
				const uint8_t selector = in.u8() % 24;
				const uint8_t request = kRequests[in.u8() % 7];
				const uint16_t length = in.u8();
				check_answered(
					host.class_get(request, intf, entity, selector, length),
					"a class read");
				break;
			}
			case kClassSet: {
				const uint8_t entity = in.u8() % 8;
				const uint8_t selector = in.u8() % 24;
				std::vector<uint8_t> value(in.u8() % 9);
				in.take(value.data(), value.size());
				check_answered(host.class_set(intf, entity, selector, value),
					       "a class write");
				break;
			}
			case kRaw: {
				usb_ctrlrequest setup{};
				in.take(reinterpret_cast<uint8_t *>(&setup), sizeof(setup));
				// Class requests only: standard ones are the kernel's.
				setup.bRequestType = static_cast<uint8_t>(
					(setup.bRequestType & ~USB_TYPE_MASK) | USB_TYPE_CLASS);
				std::vector<uint8_t> out;
				if (!(setup.bRequestType & USB_DIR_IN)) {
					out.resize(std::min<size_t>(vp::setup_length(setup), 64));
					in.take(out.data(), out.size());
				}
				host.control(setup, out);
				break;
			}
			case kReadFrame:
				if (std::optional<vp::HostFrame> f = host.read_frame(5ms))
					largest = std::max(largest, f->bytesused);
				break;
			case kReplug:
				host.disconnect();
				// A worker that ended with the host has nothing more to say.
				if (!host.connect(USB_SPEED_HIGH, 200ms))
					in.n = 0;
				break;
			}
		}
		FUZZ_CHECK(largest <= kLargestFrame, "a frame of %u bytes reached the host",
			   largest);
	}
	const uint64_t lines = fuzz::log_count() - lines_before;
	if (std::getenv("TAVRIX_FUZZ_LOG"))
		std::fprintf(stderr, "host: %zu actions, %llu log lines\n", actions,
			     static_cast<unsigned long long>(lines));
	// A cycle's start, a stream's start and stop take a few dozen lines; each request a
	// few more.
	FUZZ_CHECK(lines <= 300 + 40 * actions, "%llu log lines for %zu host actions",
		   static_cast<unsigned long long>(lines), actions);
	return 0;
}

namespace
{

void probe_commit(std::vector<uint8_t> &s, uint8_t format, uint8_t frame)
{
	const uint8_t b = static_cast<uint8_t>((format - 1) | (frame - 1) << 1);
	s.insert(s.end(), {kProbe, b, kStreamingGet, 0, kCommit, b});
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::stack::init();
	std::vector<std::vector<uint8_t>> seeds;
	{ // negotiate, stream with frames, stop, each source format
		for (uint8_t config : {2, 3}) {
			std::vector<uint8_t> s = {config};
			probe_commit(s, 1, 1);
			s.insert(s.end(), {kStreamOn, kReadFrame, kReadFrame, kStreamOff});
			seeds.push_back(s);
		}
	}
	{ // a commit of another frame while streaming, then NV12
		std::vector<uint8_t> s = {3};
		probe_commit(s, 1, 1);
		s.insert(s.end(), {kStreamOn, kReadFrame});
		probe_commit(s, 1, 2);
		s.insert(s.end(), {kReadFrame, kStreamOff});
		probe_commit(s, 2, 1);
		s.insert(s.end(), {kStreamOn, kReadFrame, kStreamOff});
		seeds.push_back(s);
	}
	{ // controls: camera terminal, processing unit, extension unit, error code
		std::vector<uint8_t> s = {2};
		s.insert(s.end(), {kClassGet, 1,	 11, 0, 2, kClassGet, 2,	 2, 4, 2,
				   kClassGet, 2,	 2,  5, 1, kClassSet, 2,	 2, 2, 0x80,
				   0,	      kClassGet, 4,  1, 0, 4,	      kClassGet, 0, 2, 0,
				   1,	      kClassGet, 2,  2, 0, 200});
		seeds.push_back(s);
	}
	{ // a stream without frames, odd probes, a replug while streaming
		std::vector<uint8_t> s = {4};
		s.insert(s.end(), {kProbe, 0xe0, 9,    9,	0,    0, 0, 0, kStreamingGet,
				   0x46,   0xff, 0xff, kCommit, 0x10, 0, 0, 0, 0,
				   0,	   0,	 0,    0});
		probe_commit(s, 1, 1);
		s.insert(s.end(), {kStreamOn, kReplug, kStreamOn, kReadFrame});
		s.insert(s.end(), {kRaw, 0xa1, 0x55, 0, 1, 1, 0, 8, 0});
		seeds.push_back(s);
	}
	{ // cables pulled and plugged in again with a new cycle each time, streams between
		std::vector<uint8_t> s = {6, kReplug, kReplug, kReplug};
		probe_commit(s, 1, 2);
		s.insert(s.end(), {kStreamOn, kReadFrame, kReplug});
		probe_commit(s, 1, 2);
		s.insert(s.end(), {kStreamOn, kReadFrame, kReadFrame});
		seeds.push_back(s);
	}
	fuzz::maybe_write_seeds(seeds);
	return 0;
}
