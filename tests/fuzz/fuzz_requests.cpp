// SPDX-License-Identifier: MIT
// Class requests, data stages and link events against a UVC device, in process: the
// gadget node is a table that hands out the input's events (VIDIOC_DQEVENT) and records the
// answers (UVCIOC_SEND_RESPONSE); the stream engine is a recorder. The node behaves as the
// kernel's function does: a DATA event follows only an answered host-to-device SETUP, and
// carries at most what the answer asked for and 60 bytes.
//
// Checked after every event: each SETUP got exactly one answer (a stall or at most 60
// bytes), no other event got one but a refused stream-on its stall, the application's
// callbacks see their own block and an extension-unit length that fits it, and the probe,
// the commit and every format handed to the stream engine are ones the function offers.
//
// Input: a configuration header, then operations (see the `Op` cases below).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support.h"
#include "tavrix.h"
#include "uvc/uvc_internal.h"

namespace
{

constexpr int kNodeFd = 77;

using fuzz::Cursor;

struct Config {
	std::vector<std::vector<uint32_t>> intervals; // per frame, all formats
	std::vector<uvc_frame_desc> frames;
	std::vector<uvc_format_desc> formats;
	uvc_function fc{};
};

// The node's side of one run.
struct Node {
	bool have_event = false;
	v4l2_event event{};
	int dq_error = 0; // DQEVENT fails with this when set
	int responses = 0;
	uvc_request_data last{};
};

struct Run {
	Config config;
	Node node;
	uvc_device *dev = nullptr;
	uint8_t fill_seed = 0;
	uint8_t xu_length = 0;
	int formats_set = 0;
};

Run *g_run = nullptr;

const uint32_t kFourccs[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_NV12,
			     V4L2_PIX_FMT_H264, 0x30313050};

void build_config(Cursor &in, Config &c)
{
	const uint8_t flags = in.u8();
	c.fc.control.intf = flags & 0x3;
	c.fc.streaming.intf = (flags >> 2) & 0x3;
	c.fc.streaming.bulk = (flags >> 4) & 1;
	c.fc.streaming.maxpacket = in.u16();
	const uint32_t nformats = in.u8() % 4;
	std::vector<uint32_t> frames_per_format;
	for (uint32_t f = 0; f < nformats; f++) {
		const uint8_t b = in.u8();
		const uint32_t nframes = b % 4;
		frames_per_format.push_back(nframes);
		uvc_format_desc d{};
		d.index = f + 1;
		d.fcc = kFourccs[(b >> 2) % 5];
		c.formats.push_back(d);
		for (uint32_t r = 0; r < nframes; r++) {
			uvc_frame_desc fr{};
			fr.index = r + 1;
			fr.width = in.u16();
			fr.height = in.u16();
			std::vector<uint32_t> ivals(in.u8() % 5);
			for (uint32_t &v : ivals)
				v = in.u32();
			c.frames.push_back(fr);
			c.intervals.push_back(std::move(ivals));
		}
	}
	size_t at = 0;
	for (uint32_t f = 0; f < nformats; f++) {
		c.formats[f].num_frames = frames_per_format[f];
		c.formats[f].frames = frames_per_format[f] ? &c.frames[at] : nullptr;
		for (uint32_t r = 0; r < frames_per_format[f]; r++, at++) {
			c.frames[at].num_intervals = static_cast<uint32_t>(c.intervals[at].size());
			c.frames[at].intervals =
				c.intervals[at].empty() ? nullptr : c.intervals[at].data();
		}
	}
	c.fc.streaming.num_formats = nformats;
	c.fc.streaming.formats = nformats ? c.formats.data() : nullptr;
}

// ---- the node -------------------------------------------------------------------------

int node_ioctl(void *, int fd, unsigned long request, void *arg)
{
	Node &node = g_run->node;
	FUZZ_CHECK(fd == kNodeFd, "ioctl on descriptor %d", fd);
	switch (request) {
	case VIDIOC_SUBSCRIBE_EVENT:
	case VIDIOC_UNSUBSCRIBE_EVENT: // the function leaves the host (and comes back)
		return 0;
	case VIDIOC_DQEVENT:
		if (node.dq_error) {
			// One failure: an interrupted call is made again, and the next one goes
			// through (to an empty queue).
			errno = node.dq_error;
			node.dq_error = 0;
			return -1;
		}
		if (!node.have_event) {
			errno = ENOENT;
			return -1;
		}
		memcpy(arg, &node.event, sizeof(node.event));
		node.have_event = false;
		return 0;
	case UVCIOC_SEND_RESPONSE:
		node.responses++;
		memcpy(&node.last, arg, sizeof(node.last));
		return 0;
	default:
		FUZZ_CHECK(false, "unexpected ioctl 0x%lx on the gadget node", request);
	}
}

// ---- the stream engine and the application ---------------------------------------------

bool offered(const Config &c, uint32_t fcc, uint32_t w, uint32_t h)
{
	for (const uvc_format_desc &f : c.formats)
		for (uint32_t r = 0; r < f.num_frames; r++)
			if (f.fcc == fcc && f.frames[r].width == w && f.frames[r].height == h)
				return true;
	return false;
}

int rec_set_format(uvc_stream *, const v4l2_pix_format *fmt, const v4l2_pix_format *max)
{
	FUZZ_CHECK(offered(g_run->config, fmt->pixelformat, fmt->width, fmt->height),
		   "committed %ux%u fourcc %08x is not offered", fmt->width, fmt->height,
		   fmt->pixelformat);
	if (g_run->config.fc.streaming.bulk)
		FUZZ_CHECK(max->width * static_cast<uint64_t>(max->height) >=
				   fmt->width * static_cast<uint64_t>(fmt->height),
			   "bulk buffers sized below the committed frame");
	g_run->formats_set++;
	return 0;
}

int rec_set_frame_rate(uvc_stream *, uint32_t fps)
{
	FUZZ_CHECK(fps >= 1 && fps <= 60, "frame rate %u", fps);
	return 0;
}

void rec_enable(uvc_stream *, int on)
{
	FUZZ_CHECK(on == 0 || on == 1, "enable(%d)", on);
}

void rec_exit(uvc_stream *, int type)
{
	FUZZ_CHECK(type == TAVRIX_STOP_DISCONNECT, "exit(%d)", type);
}

const tavrix::uvc::StreamActions kRecorder = {rec_set_format, rec_set_frame_rate, rec_enable,
					      rec_exit, nullptr};

void fill(void *block, size_t n)
{
	auto *b = static_cast<uint8_t *>(block);
	uint8_t v = g_run->fill_seed;
	for (size_t i = 0; i < n; i++, v = static_cast<uint8_t>(v * 29 + 7))
		b[i] = v;
}

void ct_cb(uvc_source *, uvc_control_request *req, void *block)
{
	FUZZ_CHECK(block == &g_run->dev->ct_controls && req->entity == UVC_ENTITY_CT,
		   "camera-terminal callback got another block");
	if (req->direction == 0)
		fill(block, sizeof(uvc_ct_controls));
}

void pu_cb(uvc_source *, uvc_control_request *req, void *block)
{
	FUZZ_CHECK(block == &g_run->dev->pu_controls && req->entity == UVC_ENTITY_PU,
		   "processing-unit callback got another block");
	if (req->direction == 0)
		fill(block, sizeof(uvc_pu_controls));
}

void xu_cb(uvc_source *, uvc_control_request *req, void *block)
{
	FUZZ_CHECK(block == g_run->dev->xu_data, "extension-unit callback got another block");
	// The application reads or fills `length` bytes of its 60-byte block.
	FUZZ_CHECK(req->length <= sizeof(g_run->dev->xu_data), "extension-unit length %u",
		   req->length);
	if (req->direction == 0)
		fill(block, req->length);
	req->xu_length = g_run->xu_length;
}

// ---- checks -----------------------------------------------------------------------------

void check_control(const Config &c, const uvc_streaming_control &ctrl, const char *which)
{
	if (c.formats.empty())
		return;
	FUZZ_CHECK(ctrl.bFormatIndex >= 1 && ctrl.bFormatIndex <= c.formats.size(),
		   "%s format index %u", which, ctrl.bFormatIndex);
	const uvc_format_desc &f = c.formats[ctrl.bFormatIndex - 1];
	if (!f.num_frames) {
		FUZZ_CHECK(ctrl.bFrameIndex == 0, "%s frame index %u of a format without frames",
			   which, ctrl.bFrameIndex);
		return;
	}
	FUZZ_CHECK(ctrl.bFrameIndex >= 1 && ctrl.bFrameIndex <= f.num_frames, "%s frame index %u",
		   which, ctrl.bFrameIndex);
	const uvc_frame_desc &fr = f.frames[ctrl.bFrameIndex - 1];
	const uint32_t interval = ctrl.dwFrameInterval; // the record is packed
	if (fr.num_intervals)
		FUZZ_CHECK(std::find(fr.intervals, fr.intervals + fr.num_intervals, interval) !=
				   fr.intervals + fr.num_intervals,
			   "%s interval %u is not one of the frame's", which, interval);
	else
		FUZZ_CHECK(interval != 0, "%s interval 0", which);
}

// Delivers one event; `setup` says whether an answer is owed. The node delivers only the
// subscribed types, so what the library does with another one is not checked beyond
// memory safety.
void deliver(Run &run, uint32_t type, const void *payload, size_t size, bool setup)
{
	const bool subscribed = type >= UVC_EVENT_CONNECT && type <= UVC_EVENT_DATA;
	run.node.event = v4l2_event{};
	run.node.event.type = type;
	memcpy(run.node.event.u.data, payload, std::min(size, sizeof(run.node.event.u.data)));
	run.node.have_event = true;
	run.node.responses = 0;
	uvc_events_process(run.dev);
	FUZZ_CHECK(!run.node.have_event, "event left on the node");
	// A stream-on the library refuses stalls the host's SET_INTERFACE, whose status
	// stage waits for it: one stall, and nothing else, may answer that event.
	const bool refused =
		type == UVC_EVENT_STREAMON && run.node.responses == 1 && run.node.last.length < 0;
	FUZZ_CHECK(!subscribed || refused || run.node.responses == (setup ? 1 : 0),
		   "%d answers to event 0x%x", run.node.responses, type);
	if (setup && run.node.last.length >= 0)
		FUZZ_CHECK(run.node.last.length <= 60, "answer of %d bytes", run.node.last.length);
	check_control(run.config, run.dev->probe, "probe");
	check_control(run.config, run.dev->commit, "commit");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Cursor in{data, size};
	Run run;
	g_run = &run;
	build_config(in, run.config);

	uvc_source src{};
	pthread_mutex_init(&src.lock, nullptr);
	v4l2_dev vdev{};
	vdev.fd = kNodeFd;
	auto *dev = static_cast<uvc_device *>(calloc(1, sizeof(uvc_device)));
	dev->vdev = &vdev;
	dev->stream = reinterpret_cast<uvc_stream *>(&run); // opaque to the recorder
	run.dev = dev;
	uvc_set_source(dev, &src);
	uvc_set_config(dev, &run.config.fc);
	events *loop = events_init();
	FUZZ_CHECK(uvc_events_init(dev, loop) == 0, "subscription failed");
	events_unwatch_fd(loop, kNodeFd, EVENTS_EXCEPT);
	events_cleanup(loop);

	const uint8_t callbacks = in.u8();
	if (callbacks & 1)
		uvc_control_func_register(&src, UVC_ENTITY_CT, ct_cb);
	if (callbacks & 2)
		uvc_control_func_register(&src, UVC_ENTITY_PU, pu_cb);
	if (callbacks & 4)
		uvc_control_func_register(&src, UVC_ENTITY_XU, xu_cb);
	src.log_level = callbacks & 8 ? TAVRIX_LOG_SETUP : 0;

	// What the kernel lets through after the last SETUP: -1 no data stage, else its cap.
	int data_cap = -1;
	while (!in.empty()) {
		const uint8_t op = in.u8();
		switch (op % 9) {
		case 0: { // SETUP: any 8 bytes
			usb_ctrlrequest setup;
			in.take(reinterpret_cast<uint8_t *>(&setup), sizeof(setup));
			deliver(run, UVC_EVENT_SETUP, &setup, sizeof(setup), true);
			const int answered = run.node.last.length;
			const uint16_t wlength = le16toh(setup.wLength);
			data_cap = !(setup.bRequestType & USB_DIR_IN) && answered >= 0
					   ? std::min<int>(answered, wlength)
					   : -1;
			break;
		}
		case 1: { // the host's data stage of 0-64 bytes
			uint8_t bytes[64] = {};
			const size_t sent = in.take(bytes, in.u8() % 65);
			if (data_cap < 0)
				break;
			uvc_request_data d{};
			d.length = static_cast<int32_t>(std::min<size_t>(
				std::min<size_t>(sent, static_cast<size_t>(data_cap)), 60));
			memcpy(d.data, bytes, static_cast<size_t>(d.length));
			data_cap = -1;
			deliver(run, UVC_EVENT_DATA, &d, sizeof(d), false);
			break;
		}
		case 2:
			deliver(run, UVC_EVENT_CONNECT, "", 0, false);
			break;
		case 3:
			data_cap = -1;
			deliver(run, UVC_EVENT_DISCONNECT, "", 0, false);
			break;
		case 4:
			deliver(run, UVC_EVENT_STREAMON, "", 0, false);
			break;
		case 5:
			deliver(run, UVC_EVENT_STREAMOFF, "", 0, false);
			break;
		case 6: { // the node refuses the dequeue
			// Not EINTR: the platform seam issues an interrupted ioctl again, and a
			// node that answered EINTR for ever would hold the handler in that loop.
			const int errs[] = {ENODEV, ENOENT, EAGAIN, EIO};
			run.node.dq_error = errs[in.u8() % 4];
			run.node.responses = 0;
			uvc_events_process(dev);
			FUZZ_CHECK(run.node.responses == 0, "answer without an event");
			run.node.dq_error = 0;
			break;
		}
		case 7: // what the callbacks write next
			run.fill_seed = in.u8();
			run.xu_length = in.u8();
			break;
		case 8: { // an event type the library does not know, with any payload
			uint8_t payload[64];
			const uint32_t type = in.u32();
			const size_t n = in.take(payload, sizeof(payload));
			const bool known = type >= UVC_EVENT_CONNECT && type <= UVC_EVENT_DATA;
			if (!known)
				deliver(run, type, payload, n, false);
			break;
		}
		}
	}

	uvc_control_func_unregister(&src);
	pthread_mutex_lock(&src.lock);
	src.uvc = nullptr;
	pthread_mutex_unlock(&src.lock);
	free(dev);
	pthread_mutex_destroy(&src.lock);
	g_run = nullptr;
	return 0;
}

namespace
{

using fuzz::put16le;
using fuzz::put32le;
using fuzz::put8;

// Two YUYV frames with intervals and an MJPEG frame; control 0, streaming 1, isochronous.
std::vector<uint8_t> typical_config()
{
	std::vector<uint8_t> s;
	put8(s, 0x04); // control 0, streaming 1
	put16le(s, 3072);
	put8(s, 2);	     // formats
	put8(s, 2 | 0 << 2); // YUYV, 2 frames
	put16le(s, 640);
	put16le(s, 480);
	put8(s, 2);
	put32le(s, 333333);
	put32le(s, 666666);
	put16le(s, 1280);
	put16le(s, 720);
	put8(s, 1);
	put32le(s, 333333);
	put8(s, 1 | 1 << 2); // MJPEG, 1 frame
	put16le(s, 1920);
	put16le(s, 1080);
	put8(s, 0);
	put8(s, 7); // all callbacks
	return s;
}

void setup(std::vector<uint8_t> &s, uint8_t type, uint8_t req, uint16_t value, uint16_t index,
	   uint16_t length)
{
	put8(s, 0);
	put8(s, type);
	put8(s, req);
	put16le(s, value);
	put16le(s, index);
	put16le(s, length);
}

void streaming_set(std::vector<uint8_t> &s, uint8_t selector, uint8_t format, uint8_t frame,
		   uint32_t interval)
{
	setup(s, 0x21, UVC_SET_CUR, static_cast<uint16_t>(selector << 8), 1, 34);
	put8(s, 1);
	put8(s, 34);
	std::vector<uint8_t> ctrl(34, 0);
	ctrl[2] = format;
	ctrl[3] = frame;
	for (int i = 0; i < 4; i++)
		ctrl[4 + i] = static_cast<uint8_t>(interval >> (8 * i));
	s.insert(s.end(), ctrl.begin(), ctrl.end());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	static tavrix_platform node = fuzz::refusing_platform();
	node.ioctl = node_ioctl;
	tavrix_set_platform(&node);
	tavrix::uvc::set_stream_actions(&kRecorder);

	std::vector<std::vector<uint8_t>> seeds;
	{ // connect, probe, commit, stream on and off, disconnect
		auto s = typical_config();
		put8(s, 2);
		streaming_set(s, UVC_VS_PROBE_CONTROL, 1, 2, 333333);
		setup(s, 0xa1, UVC_GET_CUR, UVC_VS_PROBE_CONTROL << 8, 1, 34);
		setup(s, 0xa1, UVC_GET_MAX, UVC_VS_PROBE_CONTROL << 8, 1, 34);
		streaming_set(s, UVC_VS_COMMIT_CONTROL, 1, 2, 333333);
		put8(s, 4);
		put8(s, 5);
		put8(s, 3);
		seeds.push_back(s);
	}
	{ // camera terminal, processing unit, extension unit and the error code
		auto s = typical_config();
		put8(s, 7);
		put8(s, 0x5a);
		put8(s, 4);
		setup(s, 0xa1, UVC_GET_CUR, UVC_CT_ZOOM_ABSOLUTE_CONTROL << 8, 1 << 8, 2);
		setup(s, 0xa1, UVC_GET_MAX, UVC_PU_BRIGHTNESS_CONTROL << 8, 2 << 8, 2);
		setup(s, 0x21, UVC_SET_CUR, UVC_PU_BRIGHTNESS_CONTROL << 8, 2 << 8, 2);
		put8(s, 1);
		put8(s, 2);
		put16le(s, 0x80);
		setup(s, 0xa1, UVC_GET_LEN, 1 << 8, 6 << 8, 2);
		setup(s, 0xa1, UVC_GET_CUR, 1 << 8, 6 << 8, 4);
		setup(s, 0x21, UVC_SET_CUR, 1 << 8, 6 << 8, 4);
		put8(s, 1);
		put8(s, 4);
		put32le(s, 0x01020304);
		setup(s, 0xa1, UVC_GET_CUR, 2 << 8, 0, 1);
		seeds.push_back(s);
	}
	{ // a bulk function: the commit starts the stream; still probe and unknown selectors
		auto s = typical_config();
		s[0] |= 0x10;
		setup(s, 0xa1, UVC_GET_CUR, UVC_VS_STILL_PROBE_CONTROL << 8, 1, 11);
		setup(s, 0x21, UVC_SET_CUR, UVC_VS_STILL_COMMIT_CONTROL << 8, 1, 11);
		streaming_set(s, UVC_VS_COMMIT_CONTROL, 2, 1, 0);
		put8(s, 6);
		put8(s, 0);
		seeds.push_back(s);
	}
	fuzz::maybe_write_seeds(seeds);
	return 0;
}
