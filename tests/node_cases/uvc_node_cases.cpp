// SPDX-License-Identifier: MIT
#include "uvc_node_cases.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <linux/usb/g_uvc.h>
#include <linux/usb/video.h>
#include <linux/videodev2.h>

#include "platform/platform.h"
#include "tavrix.h"

namespace uvc_cases
{

const char *to_string(Transfer::Status status)
{
	switch (status) {
	case Transfer::Status::Ok:
		return "ok";
	case Transfer::Status::Stall:
		return "stall";
	case Transfer::Status::Timeout:
		return "timeout";
	case Transfer::Status::NoDevice:
		return "no device";
	case Transfer::Status::Error:
		return "error";
	}
	// Reached by a value outside the enumeration. The switch has no default, so a compiler that
	// warns about unhandled enumerators can point at one added later.
	return "?";
}

const char *to_string(Line line)
{
	switch (line) {
	case Line::V5_10:
		return "5.10";
	case Line::V6_1:
		return "6.1";
	case Line::V6_12:
		return "6.12";
	case Line::V7:
		return "7.x";
	}
	return "?";
}

Line line_of_release(const char *release)
{
	unsigned major = 0, minor = 0;
	if (std::sscanf(release, "%u.%u", &major, &minor) != 2)
		return Line::V6_1;
	if (major >= 7)
		return Line::V7;
	if (major == 6 && minor >= 12)
		return Line::V6_12;
	if (major == 6)
		return Line::V6_1;
	return Line::V5_10;
}

namespace
{

using namespace std::chrono_literals;
using Status = Transfer::Status;
// The node is an output queue: the application fills buffers and queues them, and the host
// receives their contents.
constexpr uint32_t kOut = V4L2_BUF_TYPE_VIDEO_OUTPUT;

// Takes values in CPU byte order and stores the 16-bit fields little-endian, as USB carries them.
// Code that reads such a request back has to convert with __le16_to_cpu.
usb_ctrlrequest setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
		      uint16_t length)
{
	usb_ctrlrequest s{};
	s.bRequestType = type;
	s.bRequest = request;
	s.wValue = __cpu_to_le16(value);
	s.wIndex = __cpu_to_le16(index);
	s.wLength = __cpu_to_le16(length);
	return s;
}

// A class request on an interface of the function; selector in the high byte of wValue.
usb_ctrlrequest class_request(uint8_t dir, uint8_t request, uint8_t intf, uint8_t selector,
			      uint16_t length)
{
	// Selector 1 becomes wValue 0x0100. The interface number fills the low byte of wIndex and
	// leaves the high byte, the entity id in UVC, at 0: the request addresses the interface
	// itself.
	return setup(static_cast<uint8_t>(dir | USB_TYPE_CLASS | USB_RECIP_INTERFACE), request,
		     static_cast<uint16_t>(selector << 8), intf, length);
}

// Counts up from the seed in steps of 7, modulo 256: seed 1 gives 1, 8, 15. As 7 is odd the
// sequence repeats after 256 bytes and no sooner, so a shift by a few bytes shows up in a
// comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<uint8_t>(seed + i * 7);
	return v;
}

// The clock that the completion stamps of dequeued buffers are compared with in not_before().
timespec monotonic()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts;
}

bool not_before(const timeval &tv, const timespec &ts)
{
	// The nanoseconds are cut to microseconds, the resolution of a timeval, so that a stamp taken
	// within the same microsecond still passes: 1900 ns counts as 1 us.
	return tv.tv_sec > ts.tv_sec || (tv.tv_sec == ts.tv_sec && tv.tv_usec >= ts.tv_nsec / 1000);
}

// The application: the function's node opened non-blocking, as the library opens it.
class App
{
public:
	explicit App(const std::string &node)
	{
		fd = tavrix::sys::open(node.c_str(), O_RDWR | O_NONBLOCK);
		// A constructor cannot use the ASSERT_ macros, which return from the function. A failed
		// open is recorded here and the case goes on with a negative descriptor.
		EXPECT_GE(fd, 0) << node << ": " << std::strerror(errno);
	}
	~App()
	{
		if (fd >= 0)
			tavrix::sys::close(fd);
	}
	// The object owns the descriptor. A copy would close the same number twice, and by then it
	// could belong to another file.
	App(const App &) = delete;
	App &operator=(const App &) = delete;

	// 0 or -errno, for every call below that answers with a plain status.
	int call(unsigned long request, void *arg)
	{
		int r = tavrix::sys::ioctl(fd, request, arg);
		return r < 0 ? -errno : r;
	}
	int subscribe(uint32_t type)
	{
		v4l2_event_subscription sub{};
		sub.type = type;
		return call(VIDIOC_SUBSCRIBE_EVENT, &sub);
	}
	void subscribe_all()
	{
		for (uint32_t t = UVC_EVENT_FIRST; t <= UVC_EVENT_LAST; t++)
			ASSERT_EQ(subscribe(t), 0) << "event " << t;
	}
	// The next event, waiting for it at most `timeout`.
	std::optional<v4l2_event> event(milliseconds timeout)
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		for (;;) {
			v4l2_event ev{};
			if (call(VIDIOC_DQEVENT, &ev) == 0)
				return ev;
			if (!wait(deadline, false))
				return std::nullopt;
		}
	}
	// The next event's type, 0 when none came.
	uint32_t next(milliseconds timeout = 2000ms)
	{
		auto ev = event(timeout);
		return ev ? ev->type : 0;
	}
	// The next SETUP event's request (the event must be a SETUP).
	std::optional<usb_ctrlrequest> next_setup()
	{
		auto ev = event(2000ms);
		if (!ev || ev->type != UVC_EVENT_SETUP) {
			ADD_FAILURE() << "no SETUP event; got " << (ev ? ev->type : 0);
			return std::nullopt;
		}
		usb_ctrlrequest req;
		std::memcpy(&req, ev->u.data, sizeof(req));
		return req;
	}
	int respond(int32_t length, const std::vector<uint8_t> &bytes = {})
	{
		uvc_request_data r{};
		r.length = length;
		std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof(r.data)), r.data);
		return call(UVCIOC_SEND_RESPONSE, &r);
	}
	int reqbufs(uint32_t count, uint32_t memory)
	{
		v4l2_requestbuffers req{};
		req.count = count;
		req.type = kOut;
		req.memory = memory;
		return call(VIDIOC_REQBUFS, &req);
	}
	int streamon()
	{
		int type = kOut;
		return call(VIDIOC_STREAMON, &type);
	}
	int streamoff()
	{
		int type = kOut;
		return call(VIDIOC_STREAMOFF, &type);
	}
	// 0 or -errno; 5.10's "the queue was paused" answer (1) is a success too (raw_qbuf
	// keeps it).
	int qbuf(v4l2_buffer *b)
	{
		int r = raw_qbuf(b);
		return r > 0 ? 0 : r;
	}
	int raw_qbuf(v4l2_buffer *b) { return call(VIDIOC_QBUF, b); }
	int qbuf_mmap(uint32_t index, uint32_t bytesused, timeval stamp = {})
	{
		v4l2_buffer b = buffer(V4L2_MEMORY_MMAP, index);
		b.bytesused = bytesused;
		b.timestamp = stamp;
		return qbuf(&b);
	}
	// DQBUF, waiting at most `timeout` for a buffer to come back.
	int dqbuf(v4l2_buffer *b, milliseconds timeout = 2000ms)
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		for (;;) {
			int r = call(VIDIOC_DQBUF, b);
			if (r != -EAGAIN || !wait(deadline, true))
				return r;
		}
	}
	static v4l2_buffer buffer(uint32_t memory, uint32_t index = 0)
	{
		v4l2_buffer b{};
		b.type = kOut;
		b.memory = memory;
		b.index = index;
		return b;
	}
	v4l2_pix_format format()
	{
		v4l2_format f{};
		f.type = kOut;
		EXPECT_EQ(call(VIDIOC_G_FMT, &f), 0);
		return f.fmt.pix;
	}

	int fd = -1;

private:
	// Waits for an event (exception set) or a done buffer (writable) until `deadline`.
	bool wait(std::chrono::steady_clock::time_point deadline, bool writable)
	{
		auto left = deadline - std::chrono::steady_clock::now();
		if (left <= 0s)
			return false;
		// Split into whole seconds and a remainder because tv_usec has to stay below one million:
		// 1500000 us becomes 1 s and 500000 us.
		auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
		timeval tv{static_cast<time_t>(us / 1000000),
			   static_cast<suseconds_t>(us % 1000000)};
		fd_set set;
		FD_ZERO(&set);
		FD_SET(fd, &set);
		tavrix::sys::select(fd + 1, nullptr, writable ? &set : nullptr,
				    writable ? nullptr : &set, &tv);
		// True even if select() timed out or failed. The caller repeats its ioctl to find out, and
		// the next call here sees that the deadline has passed.
		return true;
	}
};

// The host's call on a thread of its own, so that the application can answer meanwhile.
template <typename F>
std::future<Transfer> on_host(F &&f)
{
	// The async policy guarantees a thread. A deferred call would not start until get(), long
	// after the application waited for the event it should raise. The future's destructor also
	// waits for the thread, so a case that returns early does not leave it using dead locals.
	return std::async(std::launch::async, std::forward<F>(f));
}

// Compares the names, so that a failure prints "stall" rather than an unreadable enum value. One
// side is a std::string, which makes the comparison one of text and not of pointers. Being a
// macro, it reports the caller's line.
#define EXPECT_STATUS(want, transfer)                                                              \
	EXPECT_EQ(to_string((transfer).status), std::string(to_string(want)))

// Subscribed to every event, the host configured the device and its class driver selected
// the streaming interface's alternate setting 0: CONNECT and nothing else.
void connect(Rig &rig, App &app)
{
	// Subscribed before attach(), as the SETUP subscription brings the device onto the bus and the
	// CONNECT that follows must find a subscriber.
	app.subscribe_all();
	Host &host = rig.host();
	ASSERT_TRUE(host.attach(5000ms)) << "the device never appeared on the bus";
	EXPECT_STATUS(Status::Ok, host.set_configuration(1));
	EXPECT_STATUS(Status::Ok, host.set_interface(host.streaming_intf(), 0));
	auto ev = app.event(2000ms);
	ASSERT_TRUE(ev);
	ASSERT_EQ(ev->type, static_cast<uint32_t>(UVC_EVENT_CONNECT));
	uvc_event payload;
	std::memcpy(&payload, ev->u.data, sizeof(payload));
	EXPECT_EQ(payload.speed, USB_SPEED_HIGH);
	// Both host requests have completed by now, so a second CONNECT from the alternate setting
	// would show up within the quiet time. It also leaves the event queue empty for the case.
	EXPECT_EQ(app.next(rig.quiet()), 0u) << "alt 0 of a connected function raises nothing";
}

// Connected, then the host selects alternate setting 1: STREAMON, and the host's request
// completes only with VIDIOC_STREAMON on `count` buffers of `memory`.
void stream_on(Rig &rig, App &app, uint32_t count, uint32_t memory)
{
	connect(rig, app);
	// A failed ASSERT_ leaves connect() but not its caller. Without this check the stream would be
	// started on a function that is not connected.
	if (::testing::Test::HasFatalFailure())
		return;
	Host &host = rig.host();
	// Blocks until the STREAMON ioctl below; on this thread it would keep the application from
	// ever making that call. For the same reason get() comes after streamon().
	auto alt = on_host([&] { return host.set_interface(host.streaming_intf(), 1); });
	ASSERT_EQ(app.next(), static_cast<uint32_t>(UVC_EVENT_STREAMON));
	EXPECT_EQ(app.reqbufs(count, memory), static_cast<int>(count));
	EXPECT_EQ(app.streamon(), 0);
	EXPECT_STATUS(Status::Ok, alt.get());
}

// Stream off, free the buffers, unconfigure: the node as a case found it.
void finish(Rig &rig, App &app)
{
	EXPECT_EQ(app.streamoff(), 0);
	// With count 0 this releases the buffers of dmabuf_lengths() too, although those were
	// requested as DMABUF.
	EXPECT_EQ(app.reqbufs(0, V4L2_MEMORY_MMAP), 0);
	// The result is not compared, since one case arrives here with the host already unconfigured.
	rig.host().set_configuration(0);
}

// The output queue's timestamp flag: TIMESTAMP_COPY, on 5.10 MONOTONIC.
uint32_t timestamp_flag(const Rig &rig)
{
	return rig.line() == Line::V5_10 ? V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC
					 : V4L2_BUF_FLAG_TIMESTAMP_COPY;
}

// From 6.12 on the host's SET_INTERFACE(streaming, 0) of a streaming function waits for the
// application's VIDIOC_STREAMOFF (up to 6.1 the function disables its endpoint at once).
bool alt_zero_waits(const Rig &rig)
{
	return rig.line() >= Line::V6_12;
}

// A host request that stops the function's stream (alternate setting 0, or a configuration,
// which selects it first): STREAMOFF reaches the application; up to 6.1 the request is
// answered at once, from 6.12 on only once the application streams off, which it then does.
// True when the application has streamed off.
template <typename F>
bool host_stops_stream(Rig &rig, App &app, F &&request)
{
	auto stop = on_host(std::forward<F>(request));
	EXPECT_EQ(app.next(), static_cast<uint32_t>(UVC_EVENT_STREAMOFF));
	if (!alt_zero_waits(rig)) {
		EXPECT_STATUS(Status::Ok, stop.get());
		return false;
	}
	EXPECT_EQ(stop.wait_for(rig.quiet()), std::future_status::timeout)
		<< "the status waits for VIDIOC_STREAMOFF";
	EXPECT_EQ(app.streamoff(), 0);
	EXPECT_STATUS(Status::Ok, stop.get());
	return true;
}

// The same while the host still streams: the host stops first. (In 6.1 a VIDIOC_STREAMOFF
// with the streaming endpoint still enabled races the function's own pump, which queues
// the requests that stream off gives back again before they are freed: the UDC is left
// with freed requests on its queue.)
void finish_streaming(Rig &rig, App &app)
{
	Host &host = rig.host();
	host_stops_stream(rig, app, [&] { return host.set_interface(host.streaming_intf(), 0); });
	finish(rig, app);
}

void query_cap_names_the_function(Rig &rig)
{
	App app(rig.node());
	v4l2_capability cap{};
	ASSERT_EQ(app.call(VIDIOC_QUERYCAP, &cap), 0);
	EXPECT_STREQ(reinterpret_cast<const char *>(cap.driver), "g_uvc");
	EXPECT_EQ(cap.device_caps,
		  static_cast<uint32_t>(V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING |
					V4L2_CAP_EXT_PIX_FORMAT));
	EXPECT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS);
	// The gadget device's name: "gadget" on 5.10, numbered ("gadget.N") from 6.1.
	const std::string bus(reinterpret_cast<const char *>(cap.bus_info));
	if (rig.line() == Line::V5_10)
		EXPECT_EQ(bus, "gadget");
	else
		EXPECT_TRUE(bus.size() > 7 && bus.compare(0, 7, "gadget.") == 0 &&
			    bus.find_first_not_of("0123456789", 7) == std::string::npos)
			<< bus;
	if (rig.line() == Line::V5_10) {
		// 5.10's node answers no format question, and its S_FMT knows YUYV and MJPEG
		// only, whatever configfs holds, at the size it is given.
		v4l2_fmtdesc desc{};
		desc.type = kOut;
		EXPECT_EQ(app.call(VIDIOC_ENUM_FMT, &desc), -ENOTTY);
		v4l2_format set{};
		set.type = kOut;
		set.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
		set.fmt.pix.width = 632;
		set.fmt.pix.height = 360;
		EXPECT_EQ(app.call(VIDIOC_TRY_FMT, &set), -ENOTTY);
		ASSERT_EQ(app.call(VIDIOC_S_FMT, &set), 0);
		EXPECT_EQ(set.fmt.pix.bytesperline, 632u * 2);
		v4l2_pix_format f = app.format();
		EXPECT_EQ(f.width, 632u) << "no snapping to the configured frames";
		EXPECT_EQ(f.sizeimage, 632u * 2 * 360);
		set.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
		EXPECT_EQ(app.call(VIDIOC_S_FMT, &set), -EINVAL);
		return;
	}
	// The format outlives every open file (an earlier application may have set any of the
	// function's): S_FMT to the first format's first size takes that size.
	v4l2_fmtdesc desc{};
	desc.type = kOut;
	ASSERT_EQ(app.call(VIDIOC_ENUM_FMT, &desc), 0);
	v4l2_frmsizeenum size{};
	size.pixel_format = desc.pixelformat;
	ASSERT_EQ(app.call(VIDIOC_ENUM_FRAMESIZES, &size), 0);
	v4l2_format set{};
	set.type = kOut;
	set.fmt.pix.pixelformat = desc.pixelformat;
	set.fmt.pix.width = size.discrete.width;
	set.fmt.pix.height = size.discrete.height;
	ASSERT_EQ(app.call(VIDIOC_S_FMT, &set), 0);
	v4l2_pix_format f = app.format();
	EXPECT_EQ(f.pixelformat, desc.pixelformat);
	EXPECT_EQ(f.width, size.discrete.width);
	EXPECT_EQ(f.height, size.discrete.height);
	EXPECT_EQ(f.sizeimage, set.fmt.pix.sizeimage);
	EXPECT_GT(f.sizeimage, 0u);
}

void one_setup_subscriber_at_a_time(Rig &rig)
{
	// Held by pointer so that its file can be closed in the middle of the case while the second
	// one stays open.
	auto first = std::make_unique<App>(rig.node());
	App second(rig.node());
	EXPECT_EQ(first->subscribe(UVC_EVENT_SETUP), 0);
	EXPECT_EQ(second.subscribe(UVC_EVENT_SETUP), -EBUSY);
	EXPECT_EQ(second.subscribe(UVC_EVENT_CONNECT), 0) << "other events stay open to all";
	EXPECT_EQ(second.subscribe(UVC_EVENT_LAST + 1), -EINVAL);
	v4l2_event ev{};
	// An empty event queue answers -ENOENT, not the -EAGAIN of an empty buffer queue, which is why
	// App::event() retries on whatever error it gets.
	EXPECT_EQ(first->call(VIDIOC_DQEVENT, &ev), -ENOENT);
	// Unsubscribing every event keeps the SETUP slot: only close frees it.
	v4l2_event_subscription all{};
	all.type = V4L2_EVENT_ALL;
	EXPECT_EQ(first->call(VIDIOC_UNSUBSCRIBE_EVENT, &all), 0);
	EXPECT_EQ(second.subscribe(UVC_EVENT_SETUP), -EBUSY);
	first.reset();
	EXPECT_EQ(second.subscribe(UVC_EVENT_SETUP), 0);
}

void configuration_raises_connect_once(Rig &rig)
{
	App app(rig.node());
	connect(rig, app);
	if (::testing::Test::HasFatalFailure())
		return;
	Host &host = rig.host();
	// A new configuration disables the function first.
	EXPECT_STATUS(Status::Ok, host.set_configuration(1));
	// Both events come from the single request above, the old configuration's end first.
	EXPECT_EQ(app.next(), static_cast<uint32_t>(UVC_EVENT_DISCONNECT));
	EXPECT_EQ(app.next(), static_cast<uint32_t>(UVC_EVENT_CONNECT));
	EXPECT_EQ(app.next(rig.quiet()), 0u);
	EXPECT_STATUS(Status::Ok, host.set_configuration(0));
	EXPECT_EQ(app.next(), static_cast<uint32_t>(UVC_EVENT_DISCONNECT));
	EXPECT_EQ(app.next(rig.quiet()), 0u);
}

// Three new configurations, nothing dequeued: each event type keeps its two newest, in the order
// they came, numbered by every event the file was sent.
void each_event_type_keeps_its_two_newest(Rig &rig)
{
	App app(rig.node());
	connect(rig, app);
	if (::testing::Test::HasFatalFailure())
		return;
	Host &host = rig.host();
	for (int i = 0; i < 3; i++)
		EXPECT_STATUS(Status::Ok, host.set_configuration(1));
	// Three rounds raise DISCONNECT and CONNECT with sequence numbers 1 to 6. Keeping two of each
	// type drops 1 and 2 and leaves 3 to 6, which alternate in this order.
	const uint32_t want[] = {UVC_EVENT_DISCONNECT, UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT,
				 UVC_EVENT_CONNECT};
	for (uint32_t i = 0; i < 4; i++) {
		auto ev = app.event(2000ms);
		ASSERT_TRUE(ev) << "event " << i;
		EXPECT_EQ(ev->type, want[i]) << "event " << i;
		EXPECT_EQ(ev->sequence, i + 3) << "0 was the first CONNECT; 1 and 2 were dropped";
		// Counts the events still waiting behind this one: 3, 2, 1, 0.
		EXPECT_EQ(ev->pending, 3 - i);
	}
	EXPECT_EQ(app.next(rig.quiet()), 0u);
	host.set_configuration(0);
}

void class_requests_reach_the_application(Rig &rig)
{
	App app(rig.node());
	connect(rig, app);
	if (::testing::Test::HasFatalFailure())
		return;
	Host &host = rig.host();
	const uint8_t vs = host.streaming_intf();

	// OUT: SETUP, the application's answer, then DATA with what the host sent.
	const std::vector<uint8_t> probe = pattern(34, 1);
	auto set = on_host([&] {
		return host.control(class_request(USB_DIR_OUT, UVC_SET_CUR, vs, 1, 34), probe);
	});
	auto req = app.next_setup();
	ASSERT_TRUE(req);
	EXPECT_EQ(req->bRequestType, USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE);
	EXPECT_EQ(req->bRequest, UVC_SET_CUR);
	EXPECT_EQ(__le16_to_cpu(req->wValue), UVC_VS_PROBE_CONTROL << 8);
	// From 6.12 on the function names its streaming interface 1, whatever its number.
	EXPECT_EQ(__le16_to_cpu(req->wIndex), rig.line() >= Line::V6_12 ? 1 : vs);
	EXPECT_EQ(__le16_to_cpu(req->wLength), 34);
	EXPECT_EQ(app.respond(34), 0);
	EXPECT_STATUS(Status::Ok, set.get());
	auto data = app.event(2000ms);
	ASSERT_TRUE(data);
	ASSERT_EQ(data->type, static_cast<uint32_t>(UVC_EVENT_DATA));
	uvc_event payload;
	std::memcpy(&payload, data->u.data, sizeof(payload));
	ASSERT_EQ(payload.data.length, 34);
	EXPECT_EQ(std::vector<uint8_t>(payload.data.data, payload.data.data + 34), probe);

	// IN: exactly what the application answers, at most wLength and at most 60 bytes.
	struct In {
		uint16_t length;
		int32_t answer;
		size_t received;
	};
	// 5.10 does not hold a 64-byte answer to the record's 60 data bytes: the host gets
	// 64, the last 4 from beyond the record.
	const size_t long_answer = rig.line() == Line::V5_10 ? 64 : 60;
	for (In in : {In{34, 34, 34}, In{34, 26, 26}, In{34, 60, 34}, In{64, 64, long_answer}}) {
		SCOPED_TRACE(testing::Message()
			     << "wLength " << in.length << ", answer " << in.answer);
		auto get = on_host([&] {
			return host.control(
				class_request(USB_DIR_IN, UVC_GET_CUR, vs, 1, in.length), {});
		});
		auto r = app.next_setup();
		ASSERT_TRUE(r);
		EXPECT_EQ(r->bRequestType, USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE);
		EXPECT_EQ(r->bRequest, UVC_GET_CUR);
		const std::vector<uint8_t> answer = pattern(60, static_cast<uint8_t>(in.answer));
		EXPECT_EQ(app.respond(in.answer, answer), 0);
		Transfer t = get.get();
		EXPECT_STATUS(Status::Ok, t);
		ASSERT_EQ(t.data.size(), in.received);
		const size_t sent = std::min<size_t>(in.received, 60);
		EXPECT_EQ(std::vector<uint8_t>(t.data.begin(), t.data.begin() + sent),
			  std::vector<uint8_t>(answer.begin(), answer.begin() + sent));
	}

	// A negative length stalls; so does the kernel, without asking, for requests longer
	// than 64 bytes and for anything but a class request.
	auto stalled = on_host([&] {
		return host.control(
			class_request(USB_DIR_IN, UVC_GET_CUR, host.control_intf(), 2, 1), {});
	});
	ASSERT_TRUE(app.next_setup());
	EXPECT_EQ(app.respond(-1), 0);
	EXPECT_STATUS(Status::Stall, stalled.get());
	EXPECT_STATUS(Status::Stall,
		      host.control(class_request(USB_DIR_IN, UVC_GET_CUR, vs, 1, 65), {}));
	EXPECT_STATUS(
		Status::Stall,
		host.control(setup(USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_INTERFACE, 1, 0, vs, 4),
			     {}));
	EXPECT_EQ(app.next(rig.quiet()), 0u) << "the kernel answered those itself";
	host.set_configuration(0);
}

void streaming_alt_waits_for_streamon(Rig &rig)
{
	App app(rig.node());
	connect(rig, app);
	if (::testing::Test::HasFatalFailure())
		return;
	Host &host = rig.host();
	auto alt = on_host([&] { return host.set_interface(host.streaming_intf(), 1); });
	ASSERT_EQ(app.next(), static_cast<uint32_t>(UVC_EVENT_STREAMON));
	EXPECT_EQ(alt.wait_for(rig.quiet()), std::future_status::timeout)
		<< "the status stage waits for the application";

	v4l2_buffer b = App::buffer(V4L2_MEMORY_MMAP);
	EXPECT_EQ(app.qbuf(&b), -EINVAL) << "no buffers yet";
	EXPECT_EQ(app.streamon(), -EINVAL) << "no buffers yet";
	EXPECT_EQ(app.reqbufs(40, V4L2_MEMORY_MMAP), 32) << "the count is the result, capped";
	EXPECT_EQ(app.reqbufs(3, V4L2_MEMORY_MMAP), 3);
	b = App::buffer(V4L2_MEMORY_MMAP, 2);
	ASSERT_EQ(app.call(VIDIOC_QUERYBUF, &b), 0);
	EXPECT_EQ(b.length, app.format().sizeimage);
	EXPECT_EQ(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, timestamp_flag(rig));
	b = App::buffer(V4L2_MEMORY_MMAP, 3);
	EXPECT_EQ(app.call(VIDIOC_QUERYBUF, &b), -EINVAL);
	b = App::buffer(V4L2_MEMORY_MMAP);
	EXPECT_EQ(app.dqbuf(&b, 0ms), -EINVAL) << "not streaming";
	EXPECT_EQ(app.qbuf_mmap(0, app.format().sizeimage + 1), -EINVAL) << "beyond the plane";

	EXPECT_EQ(app.streamon(), 0);
	EXPECT_STATUS(Status::Ok, alt.get());
	// Alt 1 again while streaming: answered at once, nothing raised.
	EXPECT_STATUS(Status::Ok, host.set_interface(host.streaming_intf(), 1));
	EXPECT_EQ(app.next(rig.quiet()), 0u);
	finish_streaming(rig, app);
}

void frames_reach_the_host_stamped_when_sent(Rig &rig)
{
	App app(rig.node());
	stream_on(rig, app, 2, V4L2_MEMORY_MMAP);
	if (::testing::Test::HasFatalFailure())
		return;
	const uint32_t size = app.format().sizeimage;
	uint8_t *mem[2] = {};
	for (uint32_t i = 0; i < 2; i++) {
		v4l2_buffer q = App::buffer(V4L2_MEMORY_MMAP, i);
		ASSERT_EQ(app.call(VIDIOC_QUERYBUF, &q), 0);
		void *m = tavrix::sys::mmap(nullptr, q.length, PROT_READ | PROT_WRITE, MAP_SHARED,
					    app.fd, q.m.offset);
		ASSERT_NE(m, MAP_FAILED);
		mem[i] = static_cast<uint8_t *>(m);
	}
	for (uint32_t n = 0; n < 2; n++) {
		SCOPED_TRACE(testing::Message() << "frame " << n);
		const uint32_t used = n == 0 ? 100 : size;
		const std::vector<uint8_t> bytes = pattern(used, static_cast<uint8_t>(n + 3));
		std::memcpy(mem[n], bytes.data(), used);
		std::future<std::optional<std::vector<uint8_t>>> frame = std::async(
			std::launch::async, [&] { return rig.host().read_frame(5000ms); });
		const timespec before = monotonic();
		// 5.10's QBUF answers 1 when its pump had found the queue empty (as it does
		// after the stream-on, and once the host has taken the last frame).
		v4l2_buffer q = App::buffer(V4L2_MEMORY_MMAP, n);
		q.bytesused = used;
		q.timestamp = timeval{1, 0};
		ASSERT_EQ(app.raw_qbuf(&q), rig.line() == Line::V5_10 ? 1 : 0);
		auto got = frame.get();
		ASSERT_TRUE(got) << "no frame reached the host";
		EXPECT_EQ(got->size(), used);
		EXPECT_TRUE(*got == bytes) << "the host received other bytes";
		v4l2_buffer d = App::buffer(V4L2_MEMORY_MMAP);
		ASSERT_EQ(app.dqbuf(&d), 0);
		EXPECT_EQ(d.index, n);
		EXPECT_EQ(d.bytesused, used);
		EXPECT_EQ(d.flags & V4L2_BUF_FLAG_ERROR, 0u);
		EXPECT_EQ(d.sequence, n);
		// Flagged TIMESTAMP_COPY (5.10: MONOTONIC), yet stamped with the completion time.
		EXPECT_EQ(d.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, timestamp_flag(rig));
		EXPECT_TRUE(not_before(d.timestamp, before))
			<< d.timestamp.tv_sec << "." << d.timestamp.tv_usec;
	}
	for (uint8_t *m : mem)
		if (m)
			tavrix::sys::munmap(m, size);
	finish_streaming(rig, app);
}

void dmabuf_lengths(Rig &rig)
{
	App app(rig.node());
	stream_on(rig, app, 2, V4L2_MEMORY_DMABUF);
	if (::testing::Test::HasFatalFailure())
		return;
	const uint32_t size = app.format().sizeimage;
	video_drm *drm = video_drm_alloc(size);
	ASSERT_NE(drm, nullptr);
	// Seeking to the end of a dma-buf yields its real size, which may be larger than the size
	// asked for. The length checks below are built on this number.
	const off_t dmabuf_size = ::lseek(drm->dmabuf, 0, SEEK_END);
	ASSERT_GE(dmabuf_size, static_cast<off_t>(size));

	v4l2_buffer b = App::buffer(V4L2_MEMORY_DMABUF);
	b.m.fd = drm->dmabuf;
	b.length = static_cast<uint32_t>(dmabuf_size) + 4096;
	// A refused QBUF leaves buffer 0 unqueued, so the same structure can be changed and tried
	// again until it is accepted.
	EXPECT_EQ(app.qbuf(&b), -EFAULT) << "a plane longer than its dma-buf";
	b.length = size - 1;
	EXPECT_EQ(app.qbuf(&b), -EINVAL) << "a plane shorter than the format";
	b.length = 0;
	b.bytesused = size + 1;
	EXPECT_EQ(app.qbuf(&b), -EINVAL) << "beyond the plane";

	// bytesused 0 falls back to the caller's length: 0 sends an empty frame.
	std::future<std::optional<std::vector<uint8_t>>> frame =
		std::async(std::launch::async, [&] { return rig.host().read_frame(5000ms); });
	b.bytesused = 0;
	ASSERT_EQ(app.qbuf(&b), 0);
	EXPECT_EQ(b.bytesused, 0u);
	EXPECT_EQ(b.length, static_cast<uint32_t>(dmabuf_size)) << "length 0: the dma-buf's size";
	auto got = frame.get();
	ASSERT_TRUE(got) << "no frame reached the host";
	EXPECT_EQ(got->size(), 0u);
	v4l2_buffer d = App::buffer(V4L2_MEMORY_DMABUF);
	ASSERT_EQ(app.dqbuf(&d), 0);
	EXPECT_EQ(d.bytesused, 0u);
	EXPECT_EQ(d.flags & V4L2_BUF_FLAG_ERROR, 0u);

	// With the length given, bytesused 0 is the whole plane.
	std::memset(drm->addr, 0x3c, size);
	frame = std::async(std::launch::async, [&] { return rig.host().read_frame(5000ms); });
	// bytesused stays 0 from the initializer, and the driver is expected to replace it with the
	// length given below. The dma-buf can be used again because its first frame has been dequeued.
	b = App::buffer(V4L2_MEMORY_DMABUF, 1);
	b.m.fd = drm->dmabuf;
	b.length = size;
	ASSERT_EQ(app.qbuf(&b), 0);
	EXPECT_EQ(b.bytesused, size);
	got = frame.get();
	ASSERT_TRUE(got) << "no frame reached the host";
	EXPECT_EQ(got->size(), size);
	EXPECT_TRUE(*got == std::vector<uint8_t>(size, 0x3c));
	d = App::buffer(V4L2_MEMORY_DMABUF);
	ASSERT_EQ(app.dqbuf(&d), 0);
	EXPECT_EQ(d.index, 1u);
	EXPECT_EQ(d.bytesused, size);

	finish_streaming(rig, app);
	// Freed last: until finish_streaming() has released the queue's buffers, they refer to this
	// memory.
	video_drm_free(drm);
}

// The host stops (alternate setting 0, or unconfigures): queued buffers come back as errors
// before the application streams off, and QBUF fails until it does.
void host_stop_gives_buffers_back_as_errors(Rig &rig, bool unconfigure)
{
	App app(rig.node());
	stream_on(rig, app, 2, V4L2_MEMORY_MMAP);
	if (::testing::Test::HasFatalFailure())
		return;
	Host &host = rig.host();
	ASSERT_EQ(app.qbuf_mmap(0, 0), 0);
	ASSERT_EQ(app.qbuf_mmap(1, 0), 0);
	if (alt_zero_waits(rig)) {
		// The endpoint stays until the application streams off, and the stream-off
		// takes the buffers back itself: none comes back as an error.
		host_stops_stream(rig, app, [&] {
			return unconfigure ? host.set_configuration(0)
					   : host.set_interface(host.streaming_intf(), 0);
		});
		if (unconfigure) {
			EXPECT_EQ(app.next(), static_cast<uint32_t>(UVC_EVENT_DISCONNECT));
		}
		EXPECT_EQ(app.next(rig.quiet()), 0u);
		v4l2_buffer d = App::buffer(V4L2_MEMORY_MMAP);
		EXPECT_EQ(app.dqbuf(&d, 0ms), -EINVAL) << "not streaming";
		EXPECT_EQ(app.qbuf_mmap(0, 0), 0) << "queued again once streamed off";
		if (!unconfigure) {
			finish(rig, app);
			return;
		}
		// No second stream-off: 6.12's marks even a disconnected function connected,
		// and the next configuration would raise no CONNECT.
		EXPECT_EQ(app.reqbufs(0, V4L2_MEMORY_MMAP), 0);
		return;
	}
	if (unconfigure) {
		EXPECT_STATUS(Status::Ok, host.set_configuration(0));
		EXPECT_EQ(app.next(), static_cast<uint32_t>(UVC_EVENT_STREAMOFF));
		EXPECT_EQ(app.next(), static_cast<uint32_t>(UVC_EVENT_DISCONNECT));
	} else {
		EXPECT_STATUS(Status::Ok, host.set_interface(host.streaming_intf(), 0));
		EXPECT_EQ(app.next(), static_cast<uint32_t>(UVC_EVENT_STREAMOFF));
	}
	EXPECT_EQ(app.next(rig.quiet()), 0u);
	for (uint32_t i = 0; i < 2; i++) {
		v4l2_buffer d = App::buffer(V4L2_MEMORY_MMAP);
		ASSERT_EQ(app.dqbuf(&d), 0);
		EXPECT_EQ(d.index, i);
		EXPECT_NE(d.flags & V4L2_BUF_FLAG_ERROR, 0u);
	}
	EXPECT_EQ(app.qbuf_mmap(0, 0), -ENODEV);
	EXPECT_EQ(app.streamoff(), 0);
	v4l2_buffer d = App::buffer(V4L2_MEMORY_MMAP);
	EXPECT_EQ(app.dqbuf(&d, 0ms), -EINVAL) << "not streaming";
	EXPECT_EQ(app.qbuf_mmap(0, 0), 0) << "queued again once streamed off";
	finish(rig, app);
}

void host_alt_zero_gives_buffers_back_as_errors(Rig &rig)
{
	host_stop_gives_buffers_back_as_errors(rig, false);
}

void host_unconfigure_gives_buffers_back_as_errors(Rig &rig)
{
	host_stop_gives_buffers_back_as_errors(rig, true);
}

// VIDIOC_STREAMON with no host leaves the function streaming: the next configuration raises
// no CONNECT (alt 0 of the streaming interface stops the stream instead), yet requests flow.
void streamon_without_host_skips_connect(Rig &rig)
{
	App app(rig.node());
	stream_on(rig, app, 2, V4L2_MEMORY_MMAP);
	if (::testing::Test::HasFatalFailure())
		return;
	Host &host = rig.host();
	if (!host_stops_stream(rig, app,
			       [&] { return host.set_interface(host.streaming_intf(), 0); })) {
		EXPECT_EQ(app.streamoff(), 0);
	}
	EXPECT_STATUS(Status::Ok, host.set_configuration(0));
	EXPECT_EQ(app.next(), static_cast<uint32_t>(UVC_EVENT_DISCONNECT));
	if (rig.line() == Line::V5_10) {
		EXPECT_EQ(app.reqbufs(0, V4L2_MEMORY_MMAP), 0);
		GTEST_SKIP()
			<< "not on this kernel: a VIDIOC_STREAMON with no SET_INTERFACE "
			   "waiting makes 5.10's composite WARN (usb_composite_setup_continue: "
			   "\"Unexpected call\", composite.c)";
	}

	EXPECT_EQ(app.streamon(), 0) << "nobody listens, the ioctl succeeds";
	// The configuration itself selects alt 0: STREAMOFF, and from 6.12 on the
	// configuration's status waits for the stream-off as well.
	host_stops_stream(rig, app, [&] { return host.set_configuration(1); });
	EXPECT_STATUS(Status::Ok, host.set_interface(host.streaming_intf(), 0));
	EXPECT_EQ(app.next(rig.quiet()), 0u) << "no CONNECT";
	auto get = on_host([&] {
		return host.control(
			class_request(USB_DIR_IN, UVC_GET_CUR, host.streaming_intf(), 1, 34), {});
	});
	ASSERT_TRUE(app.next_setup());
	EXPECT_EQ(app.respond(-1), 0);
	EXPECT_STATUS(Status::Stall, get.get());
	finish(rig, app);
}

// A SET_INTERFACE(streaming, 1) whose delayed status is never sent (the application stalls
// it, as after a failed start) keeps composite's count of delayed statuses up: the next
// stream-on completes only that one, and the host's next SET_INTERFACE times out. Only a
// new configuration resets the count; here the application's close, which disconnects.
void status_never_sent_keeps_later_streams_waiting(Rig &rig)
{
	auto app = std::make_unique<App>(rig.node());
	connect(rig, *app);
	if (::testing::Test::HasFatalFailure())
		return;
	Host &host = rig.host();
	auto first = on_host([&] { return host.set_interface(host.streaming_intf(), 1); });
	ASSERT_EQ(app->next(), static_cast<uint32_t>(UVC_EVENT_STREAMON));
	EXPECT_EQ(app->respond(-1), 0) << "ep0 halts";
	EXPECT_STATUS(Status::Stall, first.get());

	auto second = on_host([&] { return host.set_interface(host.streaming_intf(), 1); });
	ASSERT_EQ(app->next(), static_cast<uint32_t>(UVC_EVENT_STREAMON))
		<< "the function itself still is at alternate setting 0";
	EXPECT_EQ(app->reqbufs(2, V4L2_MEMORY_MMAP), 2);
	EXPECT_EQ(app->streamon(), 0);
	EXPECT_STATUS(Status::Timeout, second.get())
		<< "the stream-on paid the first status, which nobody waits for";

	// Closing the subscriber disconnects the function: a new configuration streams. The
	// host waits for the old device to leave, or it would configure it as it goes.
	app.reset();
	ASSERT_TRUE(host.wait_gone(5000ms)) << "the device stayed on the bus";
	app = std::make_unique<App>(rig.node());
	stream_on(rig, *app, 2, V4L2_MEMORY_MMAP);
	if (::testing::Test::HasFatalFailure())
		return;
	finish_streaming(rig, *app);
}

// From 7.x the node has a frame interval (VIDIOC_S_PARM/G_PARM), by which it paces the
// isochronous stream; older nodes have no such ioctl.
void frame_interval_from_7(Rig &rig)
{
	App app(rig.node());
	v4l2_streamparm parm{};
	parm.type = kOut;
	if (rig.line() < Line::V7) {
		EXPECT_EQ(app.call(VIDIOC_G_PARM, &parm), -ENOTTY);
		parm.type = kOut;
		parm.parm.output.timeperframe = {1, 30};
		EXPECT_EQ(app.call(VIDIOC_S_PARM, &parm), -ENOTTY);
		return;
	}
	for (v4l2_fract want : {v4l2_fract{1, 30}, v4l2_fract{666666, 10000000}}) {
		SCOPED_TRACE(testing::Message() << want.numerator << "/" << want.denominator);
		parm = {};
		parm.type = kOut;
		parm.parm.output.timeperframe = want;
		ASSERT_EQ(app.call(VIDIOC_S_PARM, &parm), 0);
		parm = {};
		parm.type = kOut;
		ASSERT_EQ(app.call(VIDIOC_G_PARM, &parm), 0);
		EXPECT_NE(parm.parm.output.capability & V4L2_CAP_TIMEPERFRAME, 0u);
		const v4l2_fract got = parm.parm.output.timeperframe;
		ASSERT_NE(got.denominator, 0u);
		// The node may keep it in other units (100 ns): the same time within one unit.
		const double want_s = double(want.numerator) / want.denominator;
		EXPECT_NEAR(double(got.numerator) / got.denominator, want_s, 1e-7);
	}
}

// The configuration the host reads: the VideoControl interface has its status interrupt
// endpoint (IN, 16 bytes, bInterval 8, then its class-specific descriptor) on every function
// up to 6.1; from 6.12 only with control/enable_interrupt_ep set, which neither the lane's
// gadget nor the model sets. Its header's bcdUVC, which neither sets either, is the line's
// default: 1.00 on 5.10 (hosts then send 26-byte probes), 1.10 from 6.1.
void control_interface_of_the_line(Rig &rig)
{
	App app(rig.node());
	ASSERT_EQ(app.subscribe(UVC_EVENT_SETUP), 0);
	Host &host = rig.host();
	ASSERT_TRUE(host.attach(5000ms)) << "the device never appeared on the bus";
	const uint8_t in = USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE;
	Transfer head =
		host.control(setup(in, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 9), {});
	EXPECT_STATUS(Status::Ok, head);
	ASSERT_EQ(head.data.size(), 9u);
	const uint16_t total = static_cast<uint16_t>(head.data[2] | head.data[3] << 8);
	Transfer config =
		host.control(setup(in, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, total), {});
	EXPECT_STATUS(Status::Ok, config);
	const std::vector<uint8_t> &c = config.data;
	ASSERT_EQ(c.size(), total);

	// The VideoControl interface and what follows it up to the next interface.
	int num_endpoints = -1, bcd_uvc = -1;
	std::vector<std::vector<uint8_t>> endpoints; // standard and class-specific
	bool in_control = false;
	for (size_t off = 0; off + 2 <= c.size() && c[off] >= 2; off += c[off]) {
		ASSERT_LE(off + c[off], c.size());
		const uint8_t *d = &c[off];
		if (d[1] == USB_DT_INTERFACE) {
			in_control = d[2] == host.control_intf() && d[5] == 0x0e && d[6] == 0x01;
			if (in_control)
				num_endpoints = d[4];
		} else if (in_control && d[1] == USB_DT_CS_INTERFACE && d[2] == UVC_VC_HEADER &&
			   d[0] >= 5) {
			bcd_uvc = d[3] | d[4] << 8;
		} else if (in_control && (d[1] == USB_DT_ENDPOINT || d[1] == USB_DT_CS_ENDPOINT)) {
			endpoints.emplace_back(d, d + d[0]);
		}
	}
	EXPECT_EQ(bcd_uvc, rig.line() == Line::V5_10 ? 0x0100 : 0x0110);
	const bool status = rig.line() < Line::V6_12;
	EXPECT_EQ(num_endpoints, status ? 1 : 0);
	if (!status) {
		EXPECT_TRUE(endpoints.empty());
		return;
	}
	ASSERT_EQ(endpoints.size(), 2u);
	const std::vector<uint8_t> &ep = endpoints[0], &cs = endpoints[1];
	ASSERT_EQ(ep.size(), USB_DT_ENDPOINT_SIZE);
	EXPECT_EQ(ep[1], USB_DT_ENDPOINT);
	EXPECT_EQ(ep[2] & USB_ENDPOINT_DIR_MASK, USB_DIR_IN);
	EXPECT_EQ(ep[3] & USB_ENDPOINT_XFERTYPE_MASK, USB_ENDPOINT_XFER_INT);
	EXPECT_EQ(ep[4] | ep[5] << 8, 16);
	EXPECT_EQ(ep[6], 8);
	ASSERT_EQ(cs.size(), 5u);
	EXPECT_EQ(cs[1], USB_DT_CS_ENDPOINT);
	EXPECT_EQ(cs[2], UVC_EP_INTERRUPT);
	EXPECT_EQ(cs[3] | cs[4] << 8, 16);
}

} // namespace

const std::vector<Case> &cases()
{
	static const std::vector<Case> table = {
		{"QueryCapNamesTheFunction", query_cap_names_the_function},
		{"OneSetupSubscriberAtATime", one_setup_subscriber_at_a_time},
		{"ConfigurationRaisesConnectOnce", configuration_raises_connect_once},
		{"EachEventTypeKeepsItsTwoNewest", each_event_type_keeps_its_two_newest},
		{"ClassRequestsReachTheApplication", class_requests_reach_the_application},
		{"StreamingAltWaitsForStreamOn", streaming_alt_waits_for_streamon},
		{"FramesReachTheHostStampedWhenSent", frames_reach_the_host_stamped_when_sent},
		{"DmabufLengths", dmabuf_lengths},
		{"HostAltZeroGivesBuffersBackAsErrors", host_alt_zero_gives_buffers_back_as_errors},
		{"HostUnconfigureGivesBuffersBackAsErrors",
		 host_unconfigure_gives_buffers_back_as_errors},
		{"StreamOnWithoutHostSkipsConnect", streamon_without_host_skips_connect},
		{"StatusNeverSentKeepsLaterStreamsWaiting",
		 status_never_sent_keeps_later_streams_waiting},
		{"FrameIntervalFrom7", frame_interval_from_7},
		{"ControlInterfaceOfTheLine", control_interface_of_the_line},
	};
	return table;
}

::testing::internal::ParamGenerator<size_t> case_indices()
{
	// The end is exclusive: the 11 entries of the table give the indices 0 to 10.
	return ::testing::Range<size_t>(0, cases().size());
}

// GoogleTest makes this part of the test's name, so names in the table have to be unique and free
// of spaces and punctuation.
std::string case_name(const ::testing::TestParamInfo<size_t> &param)
{
	return cases()[param.param].name;
}

} // namespace uvc_cases
