// SPDX-License-Identifier: MIT
// The gadget exported over USB/IP, with the library's worker answering the host: a client
// that speaks as vhci_hcd does enumerates it, negotiates, streams over isochronous URBs,
// sets controls, unlinks and hangs up. Each case runs against the server's threaded
// sessions and against its inline ones (Server::Options::inline_session).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>

#include <linux/usb/ch9.h>
#include <linux/usb/video.h>

#include "client.h"
#include "log_capture.h"
#include "tavrix.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/usbip.h"

namespace
{

using namespace usbip_test;
using vp::usbip::Server;

// Builds a simulated camera gadget, runs the library on it as the application, and checks what a
// USB/IP host sees through a real socket. The fixture starts the worker, then the server, then
// connects a client; test bodies import the device, configure it and, where they stream, commit a
// format before selecting alternate setting 1. Frames flow from the feeder thread through library
// and server into the client's URBs, where they are rebuilt and compared with a computable
// pattern. Replies and application state change on different threads, so state is polled with a
// deadline. Teardown stops the feeder first, because it uses the source.
constexpr uint32_t kFrameBytes = 640 * 480 * 2;
// The streaming packets seen here start with a 2-byte header, which leaves 3070 bytes for the
// picture. A frame of 614400 bytes thus needs at least 201 packets, or 7 URBs of 32 packets.
constexpr uint32_t kPsize = 3072;
constexpr uint8_t kIn = USB_DIR_IN, kOut = USB_DIR_OUT;
// Combined with a direction this gives the request type of a class request to an interface: 0x21
// for setting, 0xa1 for getting.
constexpr uint8_t kClassIntf = USB_TYPE_CLASS | USB_RECIP_INTERFACE;

// Frame k: its first four bytes carry k, the rest follows from k.
void fill_frame(uint8_t *data, size_t n, uint32_t k)
{
	// i * 7 alone repeats after 256 bytes; adding i >> 9 changes the pattern from one 512-byte
	// block to the next, so a lost or moved block shows up in the comparison.
	for (size_t i = 0; i < n; i++)
		data[i] = static_cast<uint8_t>(i * 7 + k * 13 + (i >> 9));
	// Little-endian, so k = 258 starts the frame with 2, 1, 0, 0. The receiver reads k back from
	// here and can rebuild the frame it should have got. The k * 13 term alone would repeat after
	// 256 frames.
	for (size_t i = 0; i < 4 && i < n; i++)
		data[i] = static_cast<uint8_t>(k >> (8 * i));
}

// The predicate runs on the calling thread about once a millisecond and must take whatever locks
// it needs. It is tested before the clock, so a condition that already holds succeeds even with a
// zero timeout.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 5000ms)
{
	const auto end = std::chrono::steady_clock::now() + timeout;
	while (!pred()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(1ms);
	}
	return true;
}

// Filled by the callback and read by the test body, so calls is touched only with mutex held.
struct PuLog {
	std::mutex mutex;
	std::vector<std::pair<uvc_control_request, uint16_t>> calls; // request, brightness cur
};

PuLog &pu_log()
{
	// One log serves the whole process and outlives each test case, which is why SetUp empties it.
	static PuLog l;
	return l;
}

void pu_callback(uvc_source *, uvc_control_request *req, void *block)
{
	auto *pu = static_cast<uvc_pu_controls *>(block);
	// Direction 0 is the request for values, so the limits are filled in; cur is left alone, and a
	// later GET_CUR can still return what the host set. For direction 1, cur is the host's new
	// value, such as 200.
	if (req->direction == 0) {
		pu->brightness.min = 0;
		pu->brightness.max = 255;
		pu->brightness.def = 128;
		pu->brightness.res = 1;
	}
	std::lock_guard<std::mutex> g(pu_log().mutex);
	pu_log().calls.push_back({*req, pu->brightness.cur});
}

// The bool parameter selects inline sessions when true and threaded ones when false. A failed
// ASSERT in SetUp skips the test body but TearDown still runs, so running records whether there is
// a worker to wait for.
class UsbipServerTest : public ::testing::TestWithParam<bool>
{
protected:
	void SetUp() override
	{
		{
			std::lock_guard<std::mutex> g(pu_log().mutex);
			pu_log().calls.clear();
		}
		tree.function("uvc.0")
			.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
			.maxpacket(kPsize);
		tree.build();
		std::string error;
		ASSERT_TRUE(vp::read_uvc_function(tree.function_dir("uvc.0"), &fn, &error))
			<< error;
		// The gadget and the server are both built from fn, which was read back from the
		// configured tree, so the device the library opens and the descriptors the host reads have
		// one source.
		gadget = std::make_shared<vp::UvcGadget>(vp::gadget_config(fn));
		vp->add_device(tree.video_path("uvc.0"), gadget);
		vp->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
		vp->add_device(vp::kDmaHeapPath, std::make_shared<vp::DmaHeap>());
		src = uvc_source_create(TAVRIX_ARG_SOURCE_YUYV, nullptr);
		ASSERT_NE(src, nullptr);
		ASSERT_EQ(0, tavrix_create(src));
		// Set only once tavrix_create has succeeded. A test that waits for the worker itself
		// clears it, so that TearDown does not wait a second time.
		running = true;
		// Registered before the client connects, so no brightness request from the host can arrive
		// without a callback to take it.
		ASSERT_EQ(0, uvc_control_func_register(src, UVC_ENTITY_PU, pu_callback));
		Server::Options o;
		// Port 0 lets the system pick a free port, so the number has to be read from
		// server->port() after start().
		o.port = 0;
		o.inline_session = GetParam();
		server = std::make_unique<Server>(gadget, fn, o);
		ASSERT_EQ(0, server->start());
		ASSERT_TRUE(client.connect(server->port()));
	}

	void TearDown() override
	{
		// Printed before the shutdown below, so the dump ends with the test's own messages.
		if (HasFailure())
			fprintf(stderr, "--- library log:\n%s\n", log.dump().c_str());
		// The feeder uses src and must be joined before the source is destroyed. The client and
		// the server go next, while the source still exists.
		stop_feeding();
		client.close();
		server.reset();
		if (running) {
			tavrix_wait_complete(src, 1);
			tavrix_wait_complete(src, 0);
		}
		uvc_source_func_unregister(src);
		uvc_source_destroy(src);
	}

	// Import and the host's enumeration up to SET_CONFIGURATION.
	void attach()
	{
		// A failed ASSERT in this helper returns from the helper only: the calling test goes on
		// with its next line, although it is marked as failed. The same holds for negotiate().
		ASSERT_EQ(client.import("1-1"), 0u);
		auto dev = client.control(kIn, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18);
		ASSERT_TRUE(dev);
		// 4096 is an upper limit, not the expected size; the reply carries just the descriptor's
		// real length.
		auto cfg = client.control(kIn, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 4096);
		ASSERT_TRUE(cfg && cfg->h.status == 0);
		auto set = client.control(kOut, USB_REQ_SET_CONFIGURATION, 1, 0, 0);
		ASSERT_TRUE(set && set->h.status == 0);
	}

	std::optional<Reply> class_set(uint8_t intf, uint8_t entity, uint8_t selector,
				       const std::vector<uint8_t> &data)
	{
		// The selector goes in the high byte of wValue; wIndex has the entity above the interface.
		// The probe control is selector 1, and with entity 0 on interface 1 that gives wValue
		// 0x0100 and wIndex 0x0001.
		return client.control(kOut | kClassIntf, UVC_SET_CUR,
				      static_cast<uint16_t>(selector << 8),
				      static_cast<uint16_t>(entity << 8 | intf),
				      static_cast<uint16_t>(data.size()), data);
	}
	std::optional<Reply> class_get(uint8_t request, uint8_t intf, uint8_t entity,
				       uint8_t selector, uint16_t length)
	{
		return client.control(kIn | kClassIntf, request,
				      static_cast<uint16_t>(selector << 8),
				      static_cast<uint16_t>(entity << 8 | intf), length);
	}

	// Probe, read back and commit YUYV 640x480 at 30 fps, as uvcvideo does.
	void negotiate()
	{
		uvc_streaming_control c{};
		// Bit 0 of the hint asks the device to keep the frame interval, counted in 100 ns units:
		// 333333 is 33.3 ms, or 30 frames a second.
		c.bmHint = 1;
		c.bFormatIndex = 1;
		c.bFrameIndex = 1;
		c.dwFrameInterval = 333333;
		auto set = class_set(1, 0, UVC_VS_PROBE_CONTROL, vp::encode_streaming_control(c));
		ASSERT_TRUE(set && set->h.status == 0);
		auto cur = class_get(UVC_GET_CUR, 1, 0, UVC_VS_PROBE_CONTROL, 34);
		ASSERT_TRUE(cur && cur->h.status == 0);
		ASSERT_EQ(cur->data.size(), 34u);
		uvc_streaming_control got = vp::decode_streaming_control(cur->data);
		// The structure is packed, and the gtest macros bind references to their arguments; the
		// conversion makes a temporary that can be bound.
		EXPECT_EQ(uint32_t(got.dwMaxVideoFrameSize), kFrameBytes);
		EXPECT_LE(uint32_t(got.dwMaxPayloadTransferSize), kPsize);
		// What gets committed is the device's answer, not the first proposal, so the sizes it
		// filled in go back unchanged.
		auto commit =
			class_set(1, 0, UVC_VS_COMMIT_CONTROL, vp::encode_streaming_control(got));
		ASSERT_TRUE(commit && commit->h.status == 0);
	}

	void start_feeding()
	{
		// Set before the thread exists; otherwise its loop could see false and end at once. A
		// running feeder must be stopped before this is called again, since assigning to a
		// joinable std::thread terminates the program.
		feeding = true;
		feeder = std::thread([this] {
			uint32_t k = 1;
			while (feeding) {
				video_buffer *b = nullptr;
				// Non-blocking, so that a lack of free buffers cannot keep the thread from
				// noticing that feeding was cleared. k advances only when a buffer is filled, and
				// starts at 1 so that 0 can stand for no frame yet.
				uvc_buffer_export(src, kFrameBytes, O_NONBLOCK, &b);
				if (!b) {
					std::this_thread::sleep_for(1ms);
					continue;
				}
				fill_frame(static_cast<uint8_t *>(b->mem), kFrameBytes, k++);
				uvc_buffer_submit(src, b);
			}
		});
	}
	void stop_feeding()
	{
		feeding = false;
		// False when no feeder was started, which lets TearDown call this for tests that do not
		// stream.
		if (feeder.joinable())
			feeder.join();
	}

	tavrix_test::LogCapture log;
	// The member has the namespace's name. Inside the class, vp:: still means the namespace,
	// because lookup before :: ignores objects, while a plain vp is this member.
	vp::ScopedPlatform vp;
	vp::GadgetTree tree;
	vp::UvcFunctionInfo fn;
	std::shared_ptr<vp::UvcGadget> gadget;
	uvc_source *src = nullptr;
	bool running = false;
	std::unique_ptr<Server> server;
	Client client;
	std::atomic<bool> feeding{false};
	std::thread feeder;
};

TEST_P(UsbipServerTest, DeviceListAndImport)
{
	uint32_t status = 99;
	auto list = client.devlist(&status);
	ASSERT_TRUE(list);
	EXPECT_EQ(status, 0u);
	// A 4-byte count, one device record and 4 bytes for each of the two interfaces. The check is
	// fatal because the lines below index into the list.
	ASSERT_EQ(list->size(), 4 + vp::usbip::kDeviceRecordSize + 2 * 4);
	EXPECT_EQ((*list)[3], 1); // one device
	// The bus id follows the 256-byte path at the start of the record.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&(*list)[4 + 0x100])), "1-1");
	const uint8_t *intf = &(*list)[4 + vp::usbip::kDeviceRecordSize];
	// Class 0x0e is video; subclass 1 is the control interface and 2 the streaming one. Protocol
	// and padding are 0.
	EXPECT_EQ(std::vector<uint8_t>(intf, intf + 8),
		  (std::vector<uint8_t>{0x0e, 1, 0, 0, 0x0e, 2, 0, 0}));

	Client wrong;
	ASSERT_TRUE(wrong.connect(server->port()));
	EXPECT_EQ(wrong.import("2-1"), vp::usbip::kOpStatusNa);

	std::vector<uint8_t> record;
	ASSERT_TRUE(client.connect(server->port()));
	EXPECT_EQ(client.import("1-1", &record), 0u);
	EXPECT_EQ(record, vp::usbip::encode_device_record(
				  vp::usbip::device_record(server->descriptors(), "1-1")));
	// The import reply can reach the client before the server reports the attachment, hence the
	// wait. It also ensures that the second import below meets a device in use.
	EXPECT_TRUE(server->wait_attached(true, 2000ms));

	Client second;
	ASSERT_TRUE(second.connect(server->port()));
	EXPECT_EQ(second.import("1-1"), vp::usbip::kOpStatusBusy);
}

TEST_P(UsbipServerTest, StandardRequests)
{
	ASSERT_EQ(client.import("1-1"), 0u);
	const auto &d = server->descriptors();
	struct Case {
		const char *what;
		uint8_t type, request;
		uint16_t value, index, length;
		int32_t status;
		std::vector<uint8_t> data;
	};
	const std::vector<uint8_t> cfg9(d.configuration().begin(), d.configuration().begin() + 9);
	const std::vector<uint8_t> name = d.string(vp::UsbDescriptors::kFunction);
	// The cases run in order over one connection, so the interface and endpoint requests come
	// after SET_CONFIGURATION. The value holds the descriptor type above its index: 0x0304 is
	// string 4, 0x0363 string 99. A generous length returns the whole descriptor, a small one cuts
	// it, and a stall is -EPIPE with no data.
	const Case cases[] = {
		{"device, first read", kIn, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 64, 0, d.device()},
		{"device", kIn, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18, 0, d.device()},
		{"configuration head", kIn, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, 9, 0, cfg9},
		{"configuration", kIn, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, 0xffff, 0,
		 d.configuration()},
		{"languages", kIn, USB_REQ_GET_DESCRIPTOR, 0x0300, 0, 255, 0, d.string(0)},
		{"string head", kIn, USB_REQ_GET_DESCRIPTOR, 0x0304, 0x0409, 2, 0,
		 std::vector<uint8_t>(name.begin(), name.begin() + 2)},
		{"no such string", kIn, USB_REQ_GET_DESCRIPTOR, 0x0363, 0x0409, 255, -EPIPE, {}},
		{"qualifier", kIn, USB_REQ_GET_DESCRIPTOR, 0x0600, 0, 10, -EPIPE, {}},
		{"BOS", kIn, USB_REQ_GET_DESCRIPTOR, 0x0f00, 0, 5, -EPIPE, {}},
		{"status", kIn, USB_REQ_GET_STATUS, 0, 0, 2, 0, {0, 0}},
		{"configuration 1", kOut, USB_REQ_SET_CONFIGURATION, 1, 0, 0, 0, {}},
		{"interface status",
		 kIn | USB_RECIP_INTERFACE,
		 USB_REQ_GET_STATUS,
		 0,
		 1,
		 2,
		 0,
		 {0, 0}},
		{"clear halt", kOut | USB_RECIP_ENDPOINT, USB_REQ_CLEAR_FEATURE, 0, 0x81, 0, 0, {}},
		{"streaming alt 2",
		 kOut | USB_RECIP_INTERFACE,
		 USB_REQ_SET_INTERFACE,
		 2,
		 1,
		 0,
		 -EPIPE,
		 {}},
		{"vendor", kIn | USB_TYPE_VENDOR, 1, 0, 0, 4, -EPIPE, {}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		auto r = client.control(k.type, k.request, k.value, k.index, k.length);
		ASSERT_TRUE(r);
		EXPECT_EQ(r->h.status, k.status);
		EXPECT_EQ(r->data, k.data);
		EXPECT_EQ(r->h.length, k.data.size());
	}
	// Being configured is not streaming: the refused alternate setting 2 must leave the gadget's
	// state as it was.
	EXPECT_EQ(gadget->state(), vp::UvcGadget::State::Connected);
}

TEST_P(UsbipServerTest, ControlRequestsReachTheApplication)
{
	attach();
	auto set = class_set(0, UVC_ENTITY_PU, UVC_PU_BRIGHTNESS_CONTROL, {200, 0});
	ASSERT_TRUE(set);
	EXPECT_EQ(set->h.status, 0);
	EXPECT_EQ(set->h.length, 2u);
	// The host's request may complete before the callback has run, so the log is polled instead of
	// read once.
	ASSERT_TRUE(wait_until([] {
		std::lock_guard<std::mutex> g(pu_log().mutex);
		for (auto &c : pu_log().calls)
			if (c.first.direction == 1 && c.second == 200)
				return true;
		return false;
	}));
	auto cur = class_get(UVC_GET_CUR, 0, UVC_ENTITY_PU, UVC_PU_BRIGHTNESS_CONTROL, 2);
	ASSERT_TRUE(cur);
	EXPECT_EQ(cur->data, (std::vector<uint8_t>{200, 0}));
	auto max = class_get(UVC_GET_MAX, 0, UVC_ENTITY_PU, UVC_PU_BRIGHTNESS_CONTROL, 2);
	ASSERT_TRUE(max);
	EXPECT_EQ(max->data, (std::vector<uint8_t>{255, 0}));
	auto info = class_get(UVC_GET_INFO, 0, UVC_ENTITY_PU, UVC_PU_BRIGHTNESS_CONTROL, 1);
	ASSERT_TRUE(info);
	// Bit 0 says the control can be read, bit 1 that it can be set.
	EXPECT_EQ(info->data, (std::vector<uint8_t>{0x03}));
	// An entity the function does not have: the application stalls.
	auto none = class_get(UVC_GET_CUR, 0, 4, 1, 1);
	ASSERT_TRUE(none);
	EXPECT_EQ(none->h.status, -EPIPE);
	EXPECT_TRUE(none->data.empty());
}

TEST_P(UsbipServerTest, StreamsFramesOverIsochronousUrbs)
{
	attach();
	negotiate();
	// Feeding starts before the alternate setting is selected, as that request completes only
	// after the application has turned its stream on.
	start_feeding();
	auto alt = client.control(kOut | USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, 1, 1, 0);
	ASSERT_TRUE(alt);
	EXPECT_EQ(alt->h.status, 0);

	std::deque<uint32_t> inflight;
	const auto started = std::chrono::steady_clock::now();
	// Five URBs stay queued, because each one reaped below is replaced. Replies are awaited in the
	// order of submission, which keeps the packets of a frame in sequence.
	for (int k = 0; k < 5; k++)
		inflight.push_back(client.submit_iso(32, kPsize));
	struct Frame {
		std::vector<uint8_t> bytes;
		int fid = -1;
		bool mixed_fid = false;
	};
	std::vector<Frame> frames;
	Frame cur;
	bool first_packet = true;
	int urbs = 0, first_frame_urbs = 0;
	std::chrono::steady_clock::time_point first_frame_at{};
	// Four frames take at least 804 packets, or 26 URBs. The limit of 200 leaves room for empty
	// packets yet ends the loop if frames stop coming.
	while (frames.size() < 4 && urbs < 200) {
		auto r = client.wait(inflight.front());
		ASSERT_TRUE(r) << "URB " << urbs;
		inflight.pop_front();
		urbs++;
		ASSERT_EQ(r->h.status, 0);
		ASSERT_EQ(r->packets.size(), 32u);
		uint32_t sum = 0, off = 0;
		for (size_t k = 0; k < r->packets.size(); k++) {
			const auto &p = r->packets[k];
			EXPECT_EQ(p.offset, k * kPsize);
			EXPECT_EQ(p.length, kPsize);
			EXPECT_EQ(p.status, 0);
			EXPECT_LE(p.actual_length, kPsize);
			sum += p.actual_length;
			if (!p.actual_length)
				continue;
			// p.offset is the packet's slot in the host's buffer, but the data arrives without the
			// gaps. After packets of 3072 and 0 bytes, the third has offset 6144 and its data
			// begins at 3072, so off counts actual lengths.
			const uint8_t *h = &r->data[off];
			EXPECT_EQ(h[0], 2);
			if (first_packet) {
				// a stream starts at a frame boundary, in a fresh URB
				EXPECT_EQ(k, 0u);
				first_packet = false;
			}
			if (cur.fid < 0)
				cur.fid = h[1] & 1;
			// Bit 0 of the second header byte is the frame id: constant within a frame and flipped
			// for the next. A change in mid-frame means that an end was lost or two frames were
			// mixed.
			cur.mixed_fid |= (h[1] & 1) != cur.fid;
			cur.bytes.insert(cur.bytes.end(), h + 2, h + p.actual_length);
			off += p.actual_length;
			// Bit 1 marks the last packet of a frame. The moved-from cur is replaced so that the
			// next frame starts empty, with its id unset.
			if (h[1] & 2) {
				frames.push_back(std::move(cur));
				cur = Frame{};
				if (frames.size() == 1) {
					first_frame_at = std::chrono::steady_clock::now();
					first_frame_urbs = urbs;
				}
			}
		}
		EXPECT_EQ(sum, r->h.length);
		EXPECT_EQ(r->data.size(), sum);
		inflight.push_back(client.submit_iso(32, kPsize));
	}
	ASSERT_EQ(frames.size(), 4u);
	// No faster than a high-speed bus: the first frame was queued before the alternate
	// setting completed, yet the URBs that carried it took 32 microframes each. (An inline
	// session has no bus clock.)
	if (!GetParam()) {
		// One URB is 32 * 125 us = 4 ms, so a frame that took 7 URBs cannot be complete before 28
		// ms.
		EXPECT_GE(first_frame_at - started, first_frame_urbs * 32 * 125us);
	}
	uint32_t last = 0;
	for (size_t i = 0; i < frames.size(); i++) {
		SCOPED_TRACE(i);
		const Frame &f = frames[i];
		ASSERT_EQ(f.bytes.size(), kFrameBytes);
		EXPECT_FALSE(f.mixed_fid);
		if (i > 0) {
			EXPECT_NE(f.fid, frames[i - 1].fid);
		}
		// The last byte is widened before its shift, since a byte of 128 or more moved up by 24
		// would not fit in an int.
		uint32_t k = f.bytes[0] | f.bytes[1] << 8 | f.bytes[2] << 16 |
			     uint32_t(f.bytes[3]) << 24;
		// Frame numbers have to rise but may skip, as the check is on order and content, not on
		// every frame fed being delivered.
		EXPECT_GT(k, last);
		last = k;
		std::vector<uint8_t> want(kFrameBytes);
		fill_frame(want.data(), want.size(), k);
		// Compared as a bool so that a mismatch does not print two vectors of 614400 bytes.
		EXPECT_TRUE(f.bytes == want) << "frame " << k << " differs from its pattern";
	}
	EXPECT_GE(server->frames_sent(), 4u);

	// STREAMOFF as uvcvideo does it: kill the URBs, then alternate setting 0.
	std::map<uint32_t, int32_t> unlinked;
	// An URB can complete while its unlink is under way. The unlink then reports 0 instead of
	// -ECONNRESET, and the URB's own reply must have come too; both outcomes are accepted below.
	for (uint32_t seq : inflight) {
		auto u = client.wait(client.unlink(seq));
		ASSERT_TRUE(u);
		EXPECT_EQ(u->h.command, vp::usbip::kRetUnlink);
		unlinked[seq] = u->h.status;
	}
	auto off = client.control(kOut | USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, 0, 1, 0);
	ASSERT_TRUE(off);
	EXPECT_EQ(off->h.status, 0);
	EXPECT_TRUE(wait_until([&] { return uvc_get_stream_on(src) == 0; }));
	for (auto [seq, status] : unlinked) {
		EXPECT_TRUE(status == -ECONNRESET || status == 0);
		bool returned =
			std::count(client.returned().begin(), client.returned().end(), seq) > 0;
		// an URB answered by its unlink never comes back as well
		EXPECT_EQ(returned, status == 0) << seq;
	}
}

TEST_P(UsbipServerTest, UnlinksAreAnsweredAtOnce)
{
	attach();
	negotiate();
	// No frames come: the SET_INTERFACE waits for the application's stream-on, and the
	// isochronous URB waits for frame data.
	const uint32_t alt =
		client.submit_control(kOut | USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, 1, 1, 0);
	const uint32_t iso = client.submit_iso(8, kPsize);
	// The status endpoint (Linux 6.1 has one): nothing ever comes on it, so the URB stays
	// until it is unlinked, as uvcvideo's does from its first open to its last close.
	const uint32_t status_urb = client.submit_interrupt(2, 16);
	// The one-second limits are the point of this test: each unlink has to be answered while the
	// request it cancels is still blocked.
	auto u0 = client.wait(client.unlink(status_urb), 1000ms);
	ASSERT_TRUE(u0);
	EXPECT_EQ(u0->h.status, -ECONNRESET);
	auto u1 = client.wait(client.unlink(iso), 1000ms);
	ASSERT_TRUE(u1);
	EXPECT_EQ(u1->h.status, -ECONNRESET);
	auto u2 = client.wait(client.unlink(alt), 1000ms);
	ASSERT_TRUE(u2);
	EXPECT_EQ(u2->h.status, -ECONNRESET);
	// No request has this sequence number, so there is nothing to cancel and the status is 0. It
	// still counts among the four unlinks checked at the end.
	auto u3 = client.wait(client.unlink(12345), 1000ms);
	ASSERT_TRUE(u3);
	EXPECT_EQ(u3->h.status, 0);
	// The endpoint is free for the next request; the unlinked ones never come back.
	auto status = client.control(kIn, USB_REQ_GET_STATUS, 0, 0, 2);
	ASSERT_TRUE(status);
	EXPECT_EQ(status->h.status, 0);
	EXPECT_EQ(std::count(client.returned().begin(), client.returned().end(), alt), 0);
	EXPECT_EQ(std::count(client.returned().begin(), client.returned().end(), iso), 0);
	EXPECT_EQ(std::count(client.returned().begin(), client.returned().end(), status_urb), 0);
	EXPECT_EQ(server->unlinks(), 4u);
}

TEST_P(UsbipServerTest, HangUpIsAHostDisconnect)
{
	attach();
	ASSERT_EQ(gadget->state(), vp::UvcGadget::State::Connected);
	client.close();
	ASSERT_TRUE(server->wait_attached(false, 3000ms));
	EXPECT_EQ(server->last_end(), "peer closed");
	// Without the restart switch the worker ends after the disconnect.
	EXPECT_EQ(tavrix_wait_complete(src, 0), 1);
	EXPECT_EQ(__atomic_load_n(&src->state, __ATOMIC_SEQ_CST), TAVRIX_STATE_DISCONNECTED);
	// The worker has already been waited for above, so TearDown must not do it again.
	running = false;
	// With the pull-up off the device is as good as unplugged, and the import below is refused as
	// unavailable, not as busy.
	EXPECT_TRUE(wait_until([&] { return !gadget->pullup(); }));
	Client again;
	ASSERT_TRUE(again.connect(server->port()));
	EXPECT_EQ(again.import("1-1"), vp::usbip::kOpStatusNa);
}

TEST_P(UsbipServerTest, ApplicationLeavingUnplugsTheDevice)
{
	attach();
	// Here the application ends first: the client has not closed anything, so the closed
	// connection it sees must come from the server.
	tavrix_wait_complete(src, 1);
	tavrix_wait_complete(src, 0);
	running = false;
	EXPECT_TRUE(client.wait_closed(3000ms));
	EXPECT_TRUE(server->wait_attached(false, 3000ms));
	EXPECT_EQ(server->last_end(), "pull-up off");
}

TEST_P(UsbipServerTest, FramingErrorsDropTheConnection)
{
	struct Case {
		const char *what;
		vp::usbip::Header h;
		const char *why;
	};
	vp::usbip::Header unknown;
	unknown.command = 7;
	vp::usbip::Header huge;
	huge.command = vp::usbip::kCmdSubmit;
	huge.direction = vp::usbip::kDirOut;
	// One above the limit, the smallest length to be refused. Only the header is sent, so the
	// server has to reject it without waiting for the data it announces.
	huge.length = vp::usbip::kMaxTransferLength + 1;
	vp::usbip::Header packets;
	packets.command = vp::usbip::kCmdSubmit;
	packets.ep = 1;
	packets.direction = vp::usbip::kDirIn;
	packets.number_of_packets = vp::usbip::kMaxIsoPackets + 1;
	vp::usbip::Header reply;
	reply.command = vp::usbip::kRetSubmit;
	const Case cases[] = {
		{"unknown command", unknown, "framing: unknown command 7"},
		{"reply from the host", reply, "framing: unknown command 3"},
		{"oversized transfer", huge, "framing: submit out of bounds"},
		{"too many packets", packets, "framing: submit out of bounds"},
	};
	// With the restart switch on, every dropped connection is followed by a new cycle and
	// the device comes back.
	tavrix_fixed_function(1);
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		// The previous case unplugged the device, and an import before the pull-up is back would
		// be refused.
		ASSERT_TRUE(wait_until([&] { return gadget->pullup(); }));
		Client c;
		ASSERT_TRUE(c.connect(server->port()));
		ASSERT_EQ(c.import("1-1"), 0u);
		std::vector<uint8_t> b(vp::usbip::kHeaderSize);
		vp::usbip::encode_header(k.h, b.data());
		c.send_raw(b);
		EXPECT_TRUE(c.wait_closed(3000ms));
		// last_end() describes the session that ended last, so it is read only once this one is
		// known to be over.
		ASSERT_TRUE(server->wait_attached(false, 3000ms));
		EXPECT_EQ(server->last_end(), k.why);
	}
	// The switch is not tied to a source, and HangUpIsAHostDisconnect relies on its being off.
	tavrix_fixed_function(0);
}

// The name function makes the two variants end in /Threads and /Inline instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Sessions, UsbipServerTest, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &p) {
				 return p.param ? "Inline" : "Threads";
			 });

} // namespace
