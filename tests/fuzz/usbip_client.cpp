// SPDX-License-Identifier: MIT
#include "usbip_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/select.h>
#include <unistd.h>

#include <linux/usb/ch9.h>

#include "support.h"
#include "tavrix.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/platform.h"
#include "vplatform/usb_function.h"
#include "vplatform/uvc_gadget.h"

namespace fuzz::usbip
{
namespace
{

using namespace vp::usbip;

vp::Platform *g_vp = nullptr;
std::shared_ptr<vp::UvcGadget> g_gadget;
std::mutex g_app_mutex; // one application pass at a time

uint32_t be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
	       static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The application's descriptor of the gadget's node.
int g_fd = -1;
// Its VIDIOC_STREAMON is in force, on two MMAP buffers of frames of kFrame bytes: two
// payloads in the 3072-byte packets.
bool g_streaming = false;
uint32_t g_buffers = 0;
constexpr uint32_t kFrame = 5000;

int app_ioctl(unsigned long request, void *arg)
{
	return g_vp->sys_ioctl(g_fd, request, arg);
}

bool queue_buffer(uint32_t index)
{
	v4l2_buffer b{};
	b.index = index;
	b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	b.memory = V4L2_MEMORY_MMAP;
	b.bytesused = kFrame;
	return app_ioctl(VIDIOC_QBUF, &b) == 0;
}

// The buffers stay allocated from one stream (and input) to the next.
void stream_off()
{
	int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	app_ioctl(VIDIOC_STREAMOFF, &type);
	g_streaming = false;
}

// The host selected the streaming alternate setting (its SET_INTERFACE waits for this).
void stream_on()
{
	if (g_streaming)
		stream_off();
	if (g_buffers == 0) {
		v4l2_requestbuffers req{};
		req.count = 2;
		req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
		req.memory = V4L2_MEMORY_MMAP;
		if (app_ioctl(VIDIOC_REQBUFS, &req) < 0)
			return;
		g_buffers = req.count;
	}
	for (uint32_t i = 0; i < g_buffers; i++)
		queue_buffer(i);
	int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	g_streaming = app_ioctl(VIDIOC_STREAMON, &type) == 0;
}

// The application, one pass: holds the SETUP subscription (the pull-up), takes every
// pending event without blocking, answers SETUPs at once, and queues again the buffers the
// host has read.
void application_locked(uint8_t mode)
{
	for (;;) {
		v4l2_event ev{};
		if (app_ioctl(VIDIOC_DQEVENT, &ev) != 0)
			break;
		switch (ev.type) {
		case UVC_EVENT_SETUP: {
			if (mode & kModeSilent)
				break;
			usb_ctrlrequest setup;
			std::memcpy(&setup, ev.u.data, sizeof(setup));
			uvc_request_data resp{};
			const int wlength = setup.wLength;
			resp.length = mode & kModeStall ? -1 : wlength > 60 ? 60 : wlength;
			app_ioctl(UVCIOC_SEND_RESPONSE, &resp);
			break;
		}
		case UVC_EVENT_STREAMON:
			if (mode & kModeStream)
				stream_on();
			break;
		case UVC_EVENT_STREAMOFF:
		case UVC_EVENT_DISCONNECT:
			if (g_streaming)
				stream_off();
			break;
		default:
			break;
		}
	}
	while (g_streaming) {
		v4l2_buffer b{};
		b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
		b.memory = V4L2_MEMORY_MMAP;
		if (app_ioctl(VIDIOC_DQBUF, &b) != 0 || !queue_buffer(b.index))
			break;
	}
}

// What the client sent, as far as the framing goes: outstanding URBs by sequence number.
struct Sent {
	struct Urb {
		uint32_t direction, length;
		int32_t packets;
	};
	std::multimap<uint32_t, Urb> submits;
	std::multimap<uint32_t, bool> unlinks;
	std::multiset<uint32_t> answered; // sequence numbers of URBs answered so far
	bool import = false;
};

// Walks the client's records after its request (an import's): `record(h, begin, end)` for
// each whole one the server takes, up to the first it drops the connection for. Returns
// where the records end.
template <typename F>
size_t walk_client(const uint8_t *p, size_t n, F record)
{
	if (n < kOpCommonSize || (p[2] << 8 | p[3]) != kOpReqImport)
		return n;
	size_t at = kOpCommonSize + 32;
	while (at + kHeaderSize <= n) {
		const size_t begin = at;
		Header h = decode_header(p + at);
		at += kHeaderSize;
		if (h.command == kCmdSubmit &&
		    (h.length > kMaxTransferLength || h.number_of_packets < 0 ||
		     h.number_of_packets > kMaxIsoPackets || h.ep > 15))
			break;
		if (h.command == kCmdSubmit) {
			if (h.direction == kDirOut)
				at += h.length;
			at += static_cast<size_t>(h.number_of_packets) * kIsoDescriptorSize;
		} else if (h.command != kCmdUnlink) {
			break;
		}
		record(h, begin, std::min(at, n));
	}
	return std::min(at, n);
}

Sent parse_client(const uint8_t *p, size_t n)
{
	Sent s;
	s.import = n >= kOpCommonSize && (p[2] << 8 | p[3]) == kOpReqImport;
	walk_client(p, n, [&](const Header &h, size_t, size_t) {
		if (h.command == kCmdUnlink)
			s.unlinks.insert({h.seqnum, true});
		else
			s.submits.insert({h.seqnum, {h.direction, h.length, h.number_of_packets}});
	});
	return s;
}

// False when the stream cannot tell which URB a reply answers (a reused sequence number of
// both directions), so that what is outstanding is not known.
bool check_replies(const std::vector<uint8_t> &r, Sent &sent)
{
	size_t at = 0;
	if (r.empty())
		return true;
	FUZZ_CHECK(r.size() >= kOpCommonSize && (r[0] << 8 | r[1]) == kVersion,
		   "reply without a version");
	const uint16_t code = static_cast<uint16_t>(r[2] << 8 | r[3]);
	const uint32_t status = be32(&r[4]);
	at = kOpCommonSize;
	if (code == kOpRepDevlist) {
		FUZZ_CHECK(r.size() >= at + 4, "short device list");
		const uint32_t count = be32(&r[at]);
		FUZZ_CHECK(r.size() == at + 4 + count * (kDeviceRecordSize + 8),
			   "device list of %zu "
			   "bytes for %u devices",
			   r.size(), count);
		return true;
	}
	FUZZ_CHECK(code == kOpRepImport, "reply code 0x%x", code);
	if (status != kOpStatusOk) {
		FUZZ_CHECK(r.size() == at, "refused import with %zu bytes", r.size());
		sent.submits.clear(); // never taken
		sent.unlinks.clear();
		return true;
	}
	at += kDeviceRecordSize;
	FUZZ_CHECK(r.size() >= at, "short import reply");
	while (at < r.size()) {
		// The server shuts the connection down when the client has hung up, which may
		// cut the reply in flight: the stream ends there.
		if (at + kHeaderSize > r.size())
			return true;
		Header h = decode_header(&r[at]);
		at += kHeaderSize;
		if (h.command == kRetUnlink) {
			auto u = sent.unlinks.find(h.seqnum);
			FUZZ_CHECK(u != sent.unlinks.end(), "RET_UNLINK %u for no CMD_UNLINK",
				   h.seqnum);
			sent.unlinks.erase(u);
			continue;
		}
		FUZZ_CHECK(h.command == kRetSubmit, "reply command %u", h.command);
		// A client may reuse a sequence number: the reply answers one of those URBs,
		// which one is not known (replies come in any order), so only what they all
		// share is checked: whether data follows, when their directions agree.
		auto range = sent.submits.equal_range(h.seqnum);
		FUZZ_CHECK(range.first != range.second, "RET_SUBMIT %u for no outstanding URB",
			   h.seqnum);
		bool in = false, out = false;
		const size_t candidates =
			sent.submits.count(h.seqnum) + sent.answered.count(h.seqnum);
		auto s = range.first;
		for (auto it = range.first; it != range.second; ++it) {
			(it->second.direction == kDirIn ? in : out) = true;
			if (it->second.packets == h.number_of_packets)
				s = it;
		}
		if (in && out)
			return false;
		const Sent::Urb urb = s->second;
		sent.submits.erase(s);
		sent.answered.insert(h.seqnum);
		if (candidates == 1) {
			FUZZ_CHECK(h.length <= urb.length, "%u bytes back for %u asked", h.length,
				   urb.length);
			FUZZ_CHECK(h.number_of_packets == 0 || h.number_of_packets == urb.packets,
				   "%d packets back for %d sent", h.number_of_packets, urb.packets);
		}
		if (urb.direction == kDirIn)
			at += h.length;
		uint64_t sum = 0;
		for (int32_t i = 0; i < h.number_of_packets; i++) {
			if (at + kIsoDescriptorSize > r.size())
				return true; // cut at the end, as above
			sum += decode_iso(&r[at]).actual_length;
			at += kIsoDescriptorSize;
		}
		if (h.number_of_packets > 0 && urb.direction == kDirIn)
			FUZZ_CHECK(sum == h.length, "packets carry %llu of %u bytes",
				   static_cast<unsigned long long>(sum), h.length);
		if (at > r.size())
			return true; // cut at the end, as above
	}
	return true;
}

using fuzz::put16le;
using fuzz::put32be;
using fuzz::put8;

using fuzz::put32be;
using fuzz::put8;

void op(std::vector<uint8_t> &s, uint16_t code, uint8_t mode = 0)
{
	put8(s, kVersion >> 8);
	put8(s, kVersion & 0xff);
	put8(s, code >> 8);
	put8(s, code & 0xff);
	put32be(s, mode);
}

void import(std::vector<uint8_t> &s, const char *busid = "1-1", uint8_t mode = 0)
{
	op(s, kOpReqImport, mode);
	char id[32] = {};
	std::strncpy(id, busid, sizeof(id) - 1);
	s.insert(s.end(), id, id + sizeof(id));
}

void submit(std::vector<uint8_t> &s, uint32_t seq, uint32_t dir, uint32_t ep, uint32_t len,
	    int32_t packets, const std::vector<uint8_t> &setup)
{
	Header h;
	h.command = kCmdSubmit;
	h.seqnum = seq;
	h.devid = 0x10002;
	h.direction = dir;
	h.ep = ep;
	h.length = len;
	h.number_of_packets = packets;
	if (!setup.empty())
		std::memcpy(h.setup, setup.data(), std::min<size_t>(8, setup.size()));
	uint8_t raw[kHeaderSize];
	encode_header(h, raw);
	s.insert(s.end(), raw, raw + kHeaderSize);
}

std::vector<uint8_t> ctrl(uint8_t type, uint8_t req, uint16_t value, uint16_t index,
			  uint16_t length)
{
	const usb_ctrlrequest setup = vp::make_setup(type, req, value, index, length);
	const auto *raw = reinterpret_cast<const uint8_t *>(&setup);
	return {raw, raw + sizeof(setup)};
}

void iso(std::vector<uint8_t> &s, uint32_t seq, uint32_t packets)
{
	submit(s, seq, kDirIn, 1, packets * 3072, static_cast<int32_t>(packets), {});
	for (uint32_t i = 0; i < packets; i++) {
		put32be(s, i * 3072);
		put32be(s, 3072);
		put32be(s, 0);
		put32be(s, 0);
	}
}

void unlink(std::vector<uint8_t> &s, uint32_t seq, uint32_t target)
{
	Header u;
	u.command = kCmdUnlink;
	u.seqnum = seq;
	u.unlink_seqnum = target;
	uint8_t raw[kHeaderSize];
	encode_header(u, raw);
	s.insert(s.end(), raw, raw + kHeaderSize);
}

} // namespace

vp::usbip::Server &setup(Server::Options options)
{
	static vp::ScopedPlatform platform;
	g_vp = &*platform;
	static vp::GadgetTree tree;
	tree.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}}).maxpacket(3072);
	tree.build();
	vp::UvcFunctionInfo fn;
	std::string error;
	FUZZ_CHECK(vp::read_uvc_function(tree.function_dir("uvc.0"), &fn, &error), "%s",
		   error.c_str());
	g_gadget = std::make_shared<vp::UvcGadget>(vp::gadget_config(fn));
	const std::string node = tree.video_path("uvc.0");
	g_vp->add_device(node, g_gadget);
	g_fd = g_vp->sys_open(node.c_str(), O_RDWR | O_NONBLOCK, 0);
	FUZZ_CHECK(g_fd >= 0, "cannot open %s", node.c_str());
	for (uint32_t type : {UVC_EVENT_SETUP, UVC_EVENT_DATA, UVC_EVENT_STREAMON,
			      UVC_EVENT_STREAMOFF, UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT}) {
		v4l2_event_subscription sub{};
		sub.type = type;
		FUZZ_CHECK(app_ioctl(VIDIOC_SUBSCRIBE_EVENT, &sub) == 0, "subscribe");
	}
	static Server server(g_gadget, fn, std::move(options));
	return server;
}

uint8_t mode_of(const uint8_t *data, size_t size)
{
	return size >= kOpCommonSize ? data[kOpCommonSize - 1] : 0;
}

void application(uint8_t mode)
{
	std::lock_guard<std::mutex> lock(g_app_mutex);
	application_locked(mode);
}

void wait_node(int ms)
{
	fd_set r, w, e;
	FD_ZERO(&r);
	FD_ZERO(&w);
	FD_ZERO(&e);
	FD_SET(g_fd, &w);
	FD_SET(g_fd, &e);
	timeval tv{0, ms * 1000};
	g_vp->sys_select(g_fd + 1, &r, &w, &e, &tv);
}

void connection(int sv[2])
{
	FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
	int big = 1 << 20;
	for (int i = 0; i < 2; i++) {
		setsockopt(sv[i], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
		setsockopt(sv[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
	}
}

void send_all(int fd, const uint8_t *data, size_t size)
{
	size_t done = 0;
	while (done < size) {
		ssize_t w = send(fd, data + done, size - done, MSG_NOSIGNAL);
		FUZZ_CHECK(w > 0, "the socket took only %zu of %zu bytes", done, size);
		done += static_cast<size_t>(w);
	}
}

void check_replies(const std::vector<uint8_t> &replies, const uint8_t *client, size_t n)
{
	Sent sent = parse_client(client, n);
	check_replies(replies, sent);
}

std::vector<Chunk> split(const uint8_t *client, size_t n)
{
	std::vector<Chunk> chunks;
	size_t at = n >= kOpCommonSize && (client[2] << 8 | client[3]) == kOpReqImport
			    ? std::min(n, kOpCommonSize + 32)
			    : n;
	chunks.push_back({0, at, true});
	walk_client(client, n, [&](const Header &h, size_t begin, size_t stop) {
		const bool control =
			h.command == kCmdSubmit && h.ep == 0 && h.number_of_packets == 0;
		chunks.push_back({begin, stop - begin, control});
		at = stop;
	});
	if (at < n)
		chunks.push_back({at, n - at, false});
	return chunks;
}

bool all_answered(const std::vector<uint8_t> &replies, const uint8_t *client, size_t n)
{
	Sent sent = parse_client(client, n);
	return check_replies(replies, sent) && sent.submits.empty() && sent.unlinks.empty();
}

std::vector<std::vector<uint8_t>> seeds()
{
	std::vector<std::vector<uint8_t>> seeds;
	{
		std::vector<uint8_t> s;
		op(s, kOpReqDevlist);
		seeds.push_back(s);
	}
	{ // enumeration, a class read and write, an isochronous URB, an unlink
		std::vector<uint8_t> s;
		import(s);
		submit(s, 1, kDirIn, 0, 18, 0, ctrl(0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18));
		submit(s, 2, kDirIn, 0, 255, 0, ctrl(0x80, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, 255));
		submit(s, 3, kDirIn, 0, 255, 0,
		       ctrl(0x80, USB_REQ_GET_DESCRIPTOR, 0x0302, 0x409, 255));
		submit(s, 4, kDirOut, 0, 0, 0, ctrl(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0));
		submit(s, 5, kDirIn, 0, 34, 0, ctrl(0xa1, UVC_GET_CUR, 0x0100, 1, 34));
		submit(s, 6, kDirOut, 0, 34, 0, ctrl(0x21, UVC_SET_CUR, 0x0100, 1, 34));
		s.insert(s.end(), 34, 0);
		submit(s, 7, kDirIn, 1, 3 * 3072, 3, {});
		for (uint32_t i = 0; i < 3; i++) {
			put32be(s, i * 3072);
			put32be(s, 3072);
			put32be(s, 0);
			put32be(s, 0);
		}
		Header u;
		u.command = kCmdUnlink;
		u.seqnum = 8;
		u.unlink_seqnum = 7;
		uint8_t raw[kHeaderSize];
		encode_header(u, raw);
		s.insert(s.end(), raw, raw + kHeaderSize);
		seeds.push_back(s);
	}
	{ // another endpoint, an oversized record and a refused bus id
		std::vector<uint8_t> s;
		import(s);
		submit(s, 1, kDirOut, 2, 4, 0, {});
		s.insert(s.end(), 4, 0x55);
		submit(s, 2, kDirIn, 0, kMaxTransferLength + 1, 0, {});
		seeds.push_back(s);
		std::vector<uint8_t> r;
		import(r, "9-9");
		seeds.push_back(r);
	}
	{ // a record cut short
		std::vector<uint8_t> s;
		import(s);
		submit(s, 1, kDirOut, 0, 100, 0, ctrl(0x21, UVC_SET_CUR, 0x0200, 0x0200, 100));
		s.insert(s.end(), 10, 1);
		seeds.push_back(s);
	}
	{ // streaming: alt 1 with the application streaming, URBs filled, alt 0
		std::vector<uint8_t> s;
		import(s, "1-1", kModeStream);
		submit(s, 1, kDirOut, 0, 0, 0, ctrl(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0));
		submit(s, 2, kDirOut, 0, 0, 0, ctrl(0x01, USB_REQ_SET_INTERFACE, 1, 1, 0));
		iso(s, 3, 3);
		iso(s, 4, 3);
		iso(s, 5, 1);
		unlink(s, 6, 5);
		iso(s, 7, 2);
		submit(s, 8, kDirOut, 0, 0, 0, ctrl(0x01, USB_REQ_SET_INTERFACE, 0, 1, 0));
		iso(s, 9, 2);
		seeds.push_back(s);
	}
	{ // a SET_INTERFACE the application never answers: the URBs behind it, unlinks
		std::vector<uint8_t> s;
		import(s);
		submit(s, 1, kDirOut, 0, 0, 0, ctrl(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0));
		submit(s, 2, kDirOut, 0, 0, 0, ctrl(0x01, USB_REQ_SET_INTERFACE, 1, 1, 0));
		submit(s, 3, kDirIn, 0, 34, 0, ctrl(0xa1, UVC_GET_CUR, 0x0100, 1, 34));
		submit(s, 4, kDirIn, 0, 18, 0, ctrl(0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18));
		unlink(s, 5, 3);
		unlink(s, 6, 2);
		submit(s, 7, kDirIn, 0, 34, 0, ctrl(0xa1, UVC_GET_CUR, 0x0100, 1, 34));
		seeds.push_back(s);
	}
	{ // an application that stalls, then one that stays silent
		for (uint8_t mode : {kModeStall, kModeSilent}) {
			std::vector<uint8_t> s;
			import(s, "1-1", mode);
			submit(s, 1, kDirOut, 0, 0, 0,
			       ctrl(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0));
			submit(s, 2, kDirIn, 0, 34, 0, ctrl(0xa1, UVC_GET_CUR, 0x0100, 1, 34));
			submit(s, 3, kDirOut, 0, 34, 0, ctrl(0x21, UVC_SET_CUR, 0x0100, 1, 34));
			s.insert(s.end(), 34, 0);
			unlink(s, 4, 2);
			seeds.push_back(s);
		}
	}
	return seeds;
}

} // namespace fuzz::usbip
