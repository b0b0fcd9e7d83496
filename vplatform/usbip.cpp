// SPDX-License-Identifier: MIT
#include "vplatform/usbip.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/usb/ch9.h>

namespace vp::usbip
{

namespace
{

using namespace std::chrono_literals;

void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}

void put_be16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
	       static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint16_t get_be16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void log_line(const char *fmt, const std::string &arg)
{
	std::fprintf(stderr, "vplatform: usbip: ");
	std::fprintf(stderr, fmt, arg.c_str());
	std::fprintf(stderr, "\n");
}

// Reads exactly `n` bytes. False on end of stream or error.
bool read_full(int fd, void *buf, size_t n)
{
	auto *p = static_cast<uint8_t *>(buf);
	while (n > 0) {
		ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

bool write_full(int fd, const void *buf, size_t n)
{
	const auto *p = static_cast<const uint8_t *>(buf);
	while (n > 0) {
		ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

std::vector<uint8_t> op_common(uint16_t code, uint32_t status)
{
	std::vector<uint8_t> out(kOpCommonSize);
	put_be16(&out[0], kVersion);
	put_be16(&out[2], code);
	put_be32(&out[4], status);
	return out;
}

uint16_t le16_at(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Wire records
// ---------------------------------------------------------------------------------------

void encode_header(const Header &h, uint8_t out[kHeaderSize])
{
	std::memset(out, 0, kHeaderSize);
	put_be32(out + 0x00, h.command);
	put_be32(out + 0x04, h.seqnum);
	put_be32(out + 0x08, h.devid);
	put_be32(out + 0x0c, h.direction);
	put_be32(out + 0x10, h.ep);
	switch (h.command) {
	case kCmdSubmit:
		put_be32(out + 0x14, h.transfer_flags);
		put_be32(out + 0x18, h.length);
		put_be32(out + 0x1c, static_cast<uint32_t>(h.start_frame));
		put_be32(out + 0x20, static_cast<uint32_t>(h.number_of_packets));
		put_be32(out + 0x24, static_cast<uint32_t>(h.interval));
		std::memcpy(out + 0x28, h.setup, 8);
		break;
	case kRetSubmit:
		put_be32(out + 0x14, static_cast<uint32_t>(h.status));
		put_be32(out + 0x18, h.length);
		put_be32(out + 0x1c, static_cast<uint32_t>(h.start_frame));
		put_be32(out + 0x20, static_cast<uint32_t>(h.number_of_packets));
		put_be32(out + 0x24, static_cast<uint32_t>(h.error_count));
		break;
	case kCmdUnlink:
		put_be32(out + 0x14, h.unlink_seqnum);
		break;
	case kRetUnlink:
		put_be32(out + 0x14, static_cast<uint32_t>(h.status));
		break;
	default:
		break;
	}
}

Header decode_header(const uint8_t in[kHeaderSize])
{
	Header h;
	h.command = get_be32(in + 0x00);
	h.seqnum = get_be32(in + 0x04);
	h.devid = get_be32(in + 0x08);
	h.direction = get_be32(in + 0x0c);
	h.ep = get_be32(in + 0x10);
	const uint32_t w14 = get_be32(in + 0x14);
	switch (h.command) {
	case kCmdSubmit:
		h.transfer_flags = w14;
		h.length = get_be32(in + 0x18);
		h.start_frame = static_cast<int32_t>(get_be32(in + 0x1c));
		h.number_of_packets = static_cast<int32_t>(get_be32(in + 0x20));
		h.interval = static_cast<int32_t>(get_be32(in + 0x24));
		std::memcpy(h.setup, in + 0x28, 8);
		break;
	case kRetSubmit:
		h.status = static_cast<int32_t>(w14);
		h.length = get_be32(in + 0x18);
		h.start_frame = static_cast<int32_t>(get_be32(in + 0x1c));
		h.number_of_packets = static_cast<int32_t>(get_be32(in + 0x20));
		h.error_count = static_cast<int32_t>(get_be32(in + 0x24));
		break;
	case kCmdUnlink:
		h.unlink_seqnum = w14;
		break;
	case kRetUnlink:
		h.status = static_cast<int32_t>(w14);
		break;
	default:
		break;
	}
	return h;
}

void encode_iso(const IsoPacket &p, uint8_t out[kIsoDescriptorSize])
{
	put_be32(out + 0, p.offset);
	put_be32(out + 4, p.length);
	put_be32(out + 8, p.actual_length);
	put_be32(out + 12, static_cast<uint32_t>(p.status));
}

IsoPacket decode_iso(const uint8_t in[kIsoDescriptorSize])
{
	IsoPacket p;
	p.offset = get_be32(in + 0);
	p.length = get_be32(in + 4);
	p.actual_length = get_be32(in + 8);
	p.status = static_cast<int32_t>(get_be32(in + 12));
	return p;
}

std::vector<uint8_t> encode_device_record(const DeviceRecord &d)
{
	std::vector<uint8_t> out(kDeviceRecordSize, 0);
	std::memcpy(&out[0x000], d.path.data(), std::min<size_t>(d.path.size(), 255));
	std::memcpy(&out[0x100], d.busid.data(), std::min<size_t>(d.busid.size(), 31));
	put_be32(&out[0x120], d.busnum);
	put_be32(&out[0x124], d.devnum);
	put_be32(&out[0x128], d.speed);
	put_be16(&out[0x12c], d.vendor);
	put_be16(&out[0x12e], d.product);
	put_be16(&out[0x130], d.bcd_device);
	out[0x132] = d.device_class;
	out[0x133] = d.device_subclass;
	out[0x134] = d.device_protocol;
	out[0x135] = d.configuration_value;
	out[0x136] = d.num_configurations;
	out[0x137] = d.num_interfaces;
	return out;
}

DeviceRecord device_record(const UsbDescriptors &desc, const std::string &busid)
{
	const std::vector<uint8_t> &dev = desc.device();
	DeviceRecord r;
	r.path = "/sys/devices/platform/tavrix-usbip/usb1/" + busid;
	r.busid = busid;
	r.speed = USB_SPEED_HIGH;
	r.vendor = le16_at(&dev[8]);
	r.product = le16_at(&dev[10]);
	r.bcd_device = le16_at(&dev[12]);
	r.device_class = dev[4];
	r.device_subclass = dev[5];
	r.device_protocol = dev[6];
	r.configuration_value = desc.configuration()[5];
	r.num_configurations = dev[17];
	r.num_interfaces = desc.configuration()[4];
	return r;
}

// ---------------------------------------------------------------------------------------
// Payloads
// ---------------------------------------------------------------------------------------

void Payloader::start_frame(std::vector<uint8_t> frame)
{
	frame_ = std::move(frame);
	pos_ = 0;
	active_ = true;
}

bool Payloader::fill(std::vector<IsoPacket> &packets, uint32_t buffer_length, uint32_t max_packet,
		     std::vector<uint8_t> &data)
{
	constexpr uint32_t kHeader = 2;
	bool ended = false;
	// What the URB carries back never exceeds its buffer, not even when the host's packets
	// overlap there.
	uint32_t left = buffer_length;
	for (IsoPacket &p : packets) {
		p.status = 0;
		p.actual_length = 0;
		if (!active_ || ended)
			continue;
		const uint64_t end = static_cast<uint64_t>(p.offset) + p.length;
		if (end > buffer_length)
			continue;
		const uint32_t room = std::min({p.length, max_packet, left});
		if (room < kHeader)
			continue;
		const size_t chunk = std::min<size_t>(room - kHeader, frame_.size() - pos_);
		const bool eof = pos_ + chunk == frame_.size();
		data.push_back(kHeader);
		data.push_back(static_cast<uint8_t>(0x80 | fid_ | (eof ? 0x02 : 0)));
		data.insert(data.end(), frame_.begin() + static_cast<ptrdiff_t>(pos_),
			    frame_.begin() + static_cast<ptrdiff_t>(pos_ + chunk));
		pos_ += chunk;
		p.actual_length = static_cast<uint32_t>(kHeader + chunk);
		left -= p.actual_length;
		if (eof) {
			ended = true;
			active_ = false;
			fid_ ^= 1;
		}
	}
	return ended;
}

// ---------------------------------------------------------------------------------------
// Bus time
// ---------------------------------------------------------------------------------------

IsoSchedule::IsoSchedule(uint8_t b_interval)
    : interval_(std::chrono::microseconds(125) *
		(int64_t{1} << (std::clamp<uint8_t>(b_interval, 1, 16) - 1)))
{
}

IsoSchedule::Clock::time_point IsoSchedule::completion(Clock::time_point ready,
						       size_t packets) const
{
	return std::max(ready, free_) + interval_ * static_cast<int64_t>(packets);
}

// ---------------------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------------------

struct Server::Session {
	struct ControlUrb {
		Header h;
		std::vector<uint8_t> out;
	};
	struct IsoUrb {
		Header h;
		std::vector<IsoPacket> packets;
		IsoSchedule::Clock::time_point queued; // when the host handed it over
	};
	struct Reply {
		int32_t status = 0;
		std::vector<uint8_t> data; // IN data
		uint32_t out_length = 0;   // OUT bytes taken
	};

	Session(Server &s, int socket) : server(s), fd(socket) {}

	Server &server;
	const int fd;
	std::mutex write_mutex;

	std::mutex mutex;
	std::condition_variable cv;
	bool ending = false;
	std::deque<ControlUrb> controls;
	uint32_t current_control = 0;
	bool current_cancelled = false;
	std::deque<IsoUrb> isos;
	// Interrupt IN URBs of the status endpoint: the function never sends a status packet,
	// so they stay until the host unlinks them (uvcvideo's at its last close).
	std::deque<Header> statuses;
	bool streaming = false;
	Payloader payloader;
	IsoSchedule::Clock::time_point frame_ready; // when the frame in progress was queued

	void send(const Header &h, const std::vector<uint8_t> &data,
		  const std::vector<IsoPacket> &packets = {})
	{
		std::vector<uint8_t> buf(kHeaderSize + data.size() +
					 packets.size() * kIsoDescriptorSize);
		encode_header(h, buf.data());
		std::copy(data.begin(), data.end(), buf.begin() + kHeaderSize);
		uint8_t *iso = buf.data() + kHeaderSize + data.size();
		for (const IsoPacket &p : packets) {
			encode_iso(p, iso);
			iso += kIsoDescriptorSize;
		}
		std::lock_guard<std::mutex> lock(write_mutex);
		write_full(fd, buf.data(), buf.size());
	}

	void ret_submit(const Header &cmd, int32_t status, uint32_t actual,
			const std::vector<uint8_t> &data,
			const std::vector<IsoPacket> &packets = {})
	{
		Header r;
		r.command = kRetSubmit;
		r.seqnum = cmd.seqnum;
		r.status = status;
		r.length = actual;
		r.start_frame = cmd.start_frame;
		r.number_of_packets = packets.empty() ? 0 : cmd.number_of_packets;
		send(r, data, packets);
	}

	// Every held isochronous URB comes back empty with `status` (streaming ended).
	void return_isos_locked(int32_t status)
	{
		for (IsoUrb &u : isos) {
			for (IsoPacket &p : u.packets) {
				p.actual_length = 0;
				p.status = 0;
			}
			ret_submit(u.h, status, 0, {}, u.packets);
		}
		isos.clear();
	}

	// ---- control endpoint ----

	Reply local_descriptor(const usb_ctrlrequest &s)
	{
		Reply r;
		const uint16_t value = le16_at(reinterpret_cast<const uint8_t *>(&s.wValue));
		const uint8_t type = static_cast<uint8_t>(value >> 8);
		const uint8_t index = static_cast<uint8_t>(value);
		const UsbDescriptors &d = server.desc_;
		if ((s.bRequestType & USB_RECIP_MASK) != USB_RECIP_DEVICE) {
			r.status = -EPIPE;
			return r;
		}
		switch (type) {
		case USB_DT_DEVICE:
			r.data = d.device();
			break;
		case USB_DT_CONFIG:
			if (index != 0) {
				r.status = -EPIPE;
				return r;
			}
			r.data = d.configuration();
			break;
		case USB_DT_STRING:
			r.data = d.string(index);
			if (r.data.empty())
				r.status = -EPIPE;
			break;
		default:
			// Device qualifier, other-speed configuration, BOS: a high-speed-only
			// USB 2.0 device has none.
			r.status = -EPIPE;
			break;
		}
		return r;
	}

	// Waits for the gadget to answer `t`; gives up (the transfer is abandoned, a later
	// answer of the application is dropped) when the host unlinked it or the session ends.
	bool wait_gadget(const std::shared_ptr<ControlTransfer> &t, ControlResult *result)
	{
		auto pause = 50us;
		while (!t->done()) {
			{
				std::lock_guard<std::mutex> lock(mutex);
				if (ending || current_cancelled) {
					server.host_.wait(t);
					return false;
				}
			}
			std::this_thread::sleep_for(pause);
			pause = std::min<std::chrono::microseconds>(pause * 2, 2000us);
		}
		*result = server.host_.wait(t);
		return true;
	}

	// The first half of a control transfer: true when it is answered here (`reply`), false
	// when it went to the gadget (`t`, answered by finish_control).
	bool begin_control(const ControlUrb &u, Reply *reply, std::shared_ptr<ControlTransfer> *t)
	{
		usb_ctrlrequest s;
		std::memcpy(&s, u.h.setup, sizeof(s));
		const bool standard = (s.bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD;
		if (standard) {
			switch (s.bRequest) {
			case USB_REQ_GET_DESCRIPTOR:
				*reply = local_descriptor(s);
				return true;
			case USB_REQ_SET_ADDRESS:
			case USB_REQ_CLEAR_FEATURE:
			case USB_REQ_SET_FEATURE:
				// Addressing, remote wake-up and endpoint halts are the UDC's and
				// composite's business; nothing reaches the function.
				return true;
			default:
				break;
			}
		}
		*t = server.host_.submit(s, u.out);
		return false;
	}

	// The second half: the gadget's answer to the transfer begin_control handed over.
	void finish_control(const ControlUrb &u, ControlResult &result, Reply *reply)
	{
		usb_ctrlrequest s;
		std::memcpy(&s, u.h.setup, sizeof(s));
		const uint16_t value = le16_at(u.h.setup + 2);
		const uint16_t index = le16_at(u.h.setup + 4);
		const bool standard = (s.bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD;
		switch (result.status) {
		case ControlResult::Status::Ok:
			reply->status = 0;
			reply->data = std::move(result.data);
			reply->out_length = static_cast<uint32_t>(u.out.size());
			break;
		case ControlResult::Status::Stall:
			reply->status = -EPIPE;
			break;
		case ControlResult::Status::Timeout:
			reply->status = -ETIMEDOUT;
			break;
		case ControlResult::Status::NoDevice:
			reply->status = -ENODEV;
			break;
		}
		if (standard && reply->status == 0) {
			std::lock_guard<std::mutex> lock(mutex);
			if (s.bRequest == USB_REQ_SET_CONFIGURATION ||
			    (s.bRequest == USB_REQ_SET_INTERFACE &&
			     index == server.desc_.function().streaming_intf)) {
				const bool on = s.bRequest == USB_REQ_SET_INTERFACE && value == 1;
				// Each stream starts at a frame boundary; a frame cut by the host's
				// stop is never finished.
				payloader.drop_frame();
				if (!on)
					return_isos_locked(-ESHUTDOWN);
				streaming = on;
				cv.notify_all();
			}
		}
	}

	bool handle_control(const ControlUrb &u, Reply *reply)
	{
		std::shared_ptr<ControlTransfer> t;
		if (begin_control(u, reply, &t))
			return true;
		ControlResult result;
		if (!wait_gadget(t, &result))
			return false;
		finish_control(u, result, reply);
		return true;
	}

	// The reply to control URB `u` (lock held): none when it was abandoned (`answered`
	// false), unlinked meanwhile or the session is ending.
	void reply_control_locked(const ControlUrb &u, bool answered, Reply &r)
	{
		if (answered && !current_cancelled && !ending) {
			const bool in = u.h.direction == kDirIn;
			if (in && r.data.size() > u.h.length)
				r.data.resize(u.h.length);
			const uint16_t wlength = le16_at(u.h.setup + 6);
			if (in && r.data.size() > wlength)
				r.data.resize(wlength);
			if (r.status != 0)
				r.data.clear();
			const uint32_t actual = r.status != 0 ? 0
						: in	      ? static_cast<uint32_t>(r.data.size())
							      : std::min(r.out_length, u.h.length);
			ret_submit(u.h, r.status, actual, in ? r.data : std::vector<uint8_t>{});
		}
		current_control = 0;
	}

	void control_loop()
	{
		for (;;) {
			ControlUrb u;
			{
				std::unique_lock<std::mutex> lock(mutex);
				cv.wait(lock, [&] { return ending || !controls.empty(); });
				if (ending)
					return;
				u = std::move(controls.front());
				controls.pop_front();
				current_control = u.h.seqnum;
				current_cancelled = false;
			}
			Reply r;
			const bool answered = handle_control(u, &r);
			std::lock_guard<std::mutex> lock(mutex);
			reply_control_locked(u, answered, r);
		}
	}

	// ---- streaming endpoint ----

	void stream_loop()
	{
		const uint32_t max_packet = server.desc_.streaming_bytes_per_interval();
		IsoSchedule bus(server.desc_.streaming_interval());
		for (;;) {
			std::unique_lock<std::mutex> lock(mutex);
			cv.wait(lock, [&] { return ending || (streaming && !isos.empty()); });
			if (ending)
				return;
			// URBs wait for frames: vhci has no frame clock, and answering them empty
			// would spin host and server.
			if (!payloader.has_frame() && !take_frame_locked(lock, 50ms))
				continue;
			if (isos.empty() || !streaming)
				continue;
			// The URB stays queued (an unlink still finds it) until the bus has
			// carried it; vhci has no bus, so this is the only clock the host sees.
			// The bus could start on it once it was queued and had data, whenever
			// this thread comes to it.
			const IsoUrb &next = isos.front();
			const uint32_t seqnum = next.h.seqnum;
			const auto done = bus.completion(std::max(next.queued, frame_ready),
							 next.packets.size());
			const bool changed = cv.wait_until(lock, done, [&] {
				return ending || !streaming || isos.empty() ||
				       isos.front().h.seqnum != seqnum;
			});
			if (changed)
				continue;
			bus.carried_until(done);
			complete_iso_locked(max_packet);
		}
	}

	// The gadget's next frame for the URBs held, waited for up to `wait` (lock held, and
	// released meanwhile). False when none came or streaming ended meanwhile.
	bool take_frame_locked(std::unique_lock<std::mutex> &lock, std::chrono::milliseconds wait)
	{
		lock.unlock();
		std::optional<HostFrame> f = server.host_.read_frame(wait);
		lock.lock();
		if (!f || !streaming)
			return false;
		payloader.start_frame(std::move(f->bytes));
		frame_ready = IsoSchedule::Clock::now();
		return true;
	}

	// The first queued isochronous URB back, filled from the frame in progress (lock held).
	void complete_iso_locked(uint32_t max_packet)
	{
		IsoUrb u = std::move(isos.front());
		isos.pop_front();
		std::vector<uint8_t> data;
		const bool eof = payloader.fill(u.packets, u.h.length, max_packet, data);
		// Counted before the host can see the frame's end, so that a host that has read a
		// frame finds it counted.
		if (eof)
			server.frames_sent_++;
		ret_submit(u.h, 0, static_cast<uint32_t>(data.size()), data, u.packets);
	}

	// ---- thread-free sessions (Options::inline_session) ----
	//
	// The receiver's thread runs the control and the streaming path after every record and
	// whenever the connection is idle, each as far as it goes without waiting: what the
	// control and the stream thread would do, with the waits taken out.

	// The control URB whose transfer the gadget has not answered yet (control_transfer
	// set): the control thread would be waiting on it; the URBs behind it stay queued.
	ControlUrb control_urb;
	std::shared_ptr<ControlTransfer> control_transfer;

	void pump()
	{
		if (server.options_.pump)
			server.options_.pump();
	}

	void step_controls()
	{
		for (;;) {
			Reply r;
			if (!control_transfer) {
				ControlUrb u;
				{
					std::lock_guard<std::mutex> lock(mutex);
					if (controls.empty())
						return;
					u = std::move(controls.front());
					controls.pop_front();
					current_control = u.h.seqnum;
					current_cancelled = false;
				}
				if (begin_control(u, &r, &control_transfer)) {
					std::lock_guard<std::mutex> lock(mutex);
					reply_control_locked(u, true, r);
					continue;
				}
				control_urb = std::move(u);
			}
			// The caller's application answers the SETUP on this thread; then the
			// transfer is looked at as wait_gadget looks at it.
			pump();
			const bool done = control_transfer->done();
			{
				std::lock_guard<std::mutex> lock(mutex);
				if (!done && !current_cancelled)
					return;
			}
			ControlResult result = server.host_.wait(control_transfer);
			control_transfer.reset();
			if (done)
				finish_control(control_urb, result, &r);
			std::lock_guard<std::mutex> lock(mutex);
			reply_control_locked(control_urb, done, r);
		}
	}

	// Held isochronous URBs go back at once, filled from the frame in progress or the one
	// the gadget has ready: no bus clock, no wait for a frame (without one they stay).
	void step_stream()
	{
		const uint32_t max_packet = server.desc_.streaming_bytes_per_interval();
		std::unique_lock<std::mutex> lock(mutex);
		while (streaming && !isos.empty()) {
			if (!payloader.has_frame()) {
				lock.unlock();
				pump();
				lock.lock();
				if (!take_frame_locked(lock, 0ms) || isos.empty())
					return;
			}
			complete_iso_locked(max_packet);
		}
	}

	void step()
	{
		step_controls();
		step_stream();
	}

	// Whether a step may get further without a record coming in.
	bool stepping()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return control_transfer || (streaming && !isos.empty());
	}

	// The session ends: a transfer still waited on is abandoned, as in wait_gadget.
	void end_steps()
	{
		if (control_transfer)
			server.host_.wait(control_transfer);
		control_transfer.reset();
	}

	// ---- receiver ----

	// One PDU; false with `why` set when the connection must end.
	bool receive_one(std::string *why)
	{
		uint8_t raw[kHeaderSize];
		if (!read_full(fd, raw, sizeof(raw))) {
			*why = "peer closed";
			return false;
		}
		Header h = decode_header(raw);
		if (h.command == kCmdUnlink) {
			unlink(h);
			return true;
		}
		if (h.command != kCmdSubmit) {
			*why = "framing: unknown command " + std::to_string(h.command);
			return false;
		}
		if (h.length > kMaxTransferLength || h.number_of_packets < 0 ||
		    h.number_of_packets > kMaxIsoPackets || h.ep > 15) {
			*why = "framing: submit out of bounds";
			return false;
		}
		std::vector<uint8_t> out;
		if (h.direction == kDirOut && h.length > 0) {
			out.resize(h.length);
			if (!read_full(fd, out.data(), out.size())) {
				*why = "framing: short data stage";
				return false;
			}
		}
		std::vector<IsoPacket> packets(static_cast<size_t>(h.number_of_packets));
		for (IsoPacket &p : packets) {
			uint8_t d[kIsoDescriptorSize];
			if (!read_full(fd, d, sizeof(d))) {
				*why = "framing: short iso descriptors";
				return false;
			}
			p = decode_iso(d);
		}
		std::lock_guard<std::mutex> lock(mutex);
		if (h.ep == 0 && h.number_of_packets == 0) {
			controls.push_back({h, std::move(out)});
			cv.notify_all();
		} else if (h.ep == (UsbDescriptors::kStreamingEndpoint & 0x0f) &&
			   h.direction == kDirIn && !packets.empty()) {
			isos.push_back({h, std::move(packets), IsoSchedule::Clock::now()});
			cv.notify_all();
		} else if (server.desc_.has_status_endpoint() &&
			   h.ep == (UsbDescriptors::kStatusEndpoint & 0x0f) &&
			   h.direction == kDirIn && packets.empty()) {
			statuses.push_back(h);
		} else {
			// No such endpoint on this device.
			for (IsoPacket &p : packets) {
				p.actual_length = 0;
				p.status = -EPIPE;
			}
			ret_submit(h, -EPIPE, 0, {}, packets);
		}
		return true;
	}

	void unlink(const Header &cmd)
	{
		std::lock_guard<std::mutex> lock(mutex);
		const uint32_t target = cmd.unlink_seqnum;
		int32_t status = 0; // already given back
		auto c = std::find_if(controls.begin(), controls.end(),
				      [&](const ControlUrb &u) { return u.h.seqnum == target; });
		auto i = std::find_if(isos.begin(), isos.end(),
				      [&](const IsoUrb &u) { return u.h.seqnum == target; });
		auto st = std::find_if(statuses.begin(), statuses.end(),
				       [&](const Header &u) { return u.seqnum == target; });
		if (c != controls.end()) {
			controls.erase(c);
			status = -ECONNRESET;
		} else if (i != isos.end()) {
			isos.erase(i);
			status = -ECONNRESET;
		} else if (st != statuses.end()) {
			statuses.erase(st);
			status = -ECONNRESET;
		} else if (current_control == target && !current_cancelled) {
			current_cancelled = true;
			status = -ECONNRESET;
		}
		Header r;
		r.command = kRetUnlink;
		r.seqnum = cmd.seqnum;
		r.status = status;
		send(r, {});
		server.unlinks_++;
	}

	std::string receive_loop()
	{
		const bool stepped = server.options_.inline_session;
		for (;;) {
			pollfd p{fd, POLLIN, 0};
			int n = ::poll(&p, 1, stepped && stepping() ? 1 : 100);
			if (server.stopping_)
				return "stop";
			if (!server.gadget_->pullup())
				return "pull-up off";
			if (n < 0 && errno != EINTR)
				return "poll failed";
			if (n <= 0) {
				if (stepped)
					step();
				continue;
			}
			std::string why;
			if (!receive_one(&why))
				return why;
			if (stepped)
				step();
		}
	}
};

Server::Server(std::shared_ptr<UvcGadget> gadget, const UvcFunctionInfo &fn)
    : Server(std::move(gadget), fn, Options{})
{
}

Server::Server(std::shared_ptr<UvcGadget> gadget, const UvcFunctionInfo &fn, Options options)
    : gadget_(gadget), desc_(fn, options.identity), options_(std::move(options)),
      host_(std::move(gadget))
{
	// The session never blocks on the gadget: it polls the transfer and collects the
	// result at once (a zero wait only reads a finished transfer, or abandons it).
	host_.set_timeout(0ms);
}

Server::~Server()
{
	stop();
}

int Server::start()
{
	if (listen_fd_ >= 0)
		return -EBUSY;
	int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	int one = 1;
	::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(options_.port);
	if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1) {
		::close(fd);
		return -EINVAL;
	}
	if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
	    ::listen(fd, 4) < 0) {
		int err = errno;
		::close(fd);
		return -err;
	}
	socklen_t len = sizeof(addr);
	::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
	port_ = ntohs(addr.sin_port);
	if (::pipe2(wake_, O_CLOEXEC) < 0) {
		int err = errno;
		::close(fd);
		return -err;
	}
	listen_fd_ = fd;
	stopping_ = false;
	accept_thread_ = std::thread([this] { accept_loop(); });
	return 0;
}

void Server::stop()
{
	if (listen_fd_ < 0)
		return;
	stopping_ = true;
	if (::write(wake_[1], "x", 1) < 0) {
		// The accept loop also wakes on its poll timeout.
	}
	if (accept_thread_.joinable())
		accept_thread_.join();
	::close(listen_fd_);
	::close(wake_[0]);
	::close(wake_[1]);
	listen_fd_ = wake_[0] = wake_[1] = -1;
}

namespace
{

// One accepted connection: its requests, and the URB session after an import.
struct Connection {
	int fd = -1;
	std::thread thread;
	std::atomic<bool> done{false};
};

} // namespace

void Server::accept_loop()
{
	std::vector<std::unique_ptr<Connection>> conns;
	auto reap = [&](bool all) {
		for (auto it = conns.begin(); it != conns.end();) {
			Connection &c = **it;
			if (!all && !c.done) {
				++it;
				continue;
			}
			// Shut down, not closed, until joined: the number stays ours.
			::shutdown(c.fd, SHUT_RDWR);
			c.thread.join();
			::close(c.fd);
			it = conns.erase(it);
		}
	};
	while (!stopping_) {
		pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
		int n = ::poll(p, 2, 200);
		reap(false);
		if (stopping_)
			break;
		if (n <= 0 || !(p[0].revents & POLLIN))
			continue;
		int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		auto c = std::make_unique<Connection>();
		c->fd = fd;
		Connection *raw = c.get();
		c->thread = std::thread([this, raw] {
			serve_op(raw->fd);
			raw->done = true;
		});
		conns.push_back(std::move(c));
	}
	reap(true);
}

void Server::serve_op(int fd)
{
	// A client that says nothing gives up its connection.
	timeval tv{5, 0};
	::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	uint8_t common[kOpCommonSize];
	if (!read_full(fd, common, sizeof(common)) || get_be16(common) != kVersion) {
		log_line("%s", "dropped a connection with a bad request header");
		return;
	}
	const uint16_t code = get_be16(common + 2);
	if (code == kOpReqDevlist) {
		std::vector<uint8_t> out = op_common(kOpRepDevlist, kOpStatusOk);
		const bool present = gadget_->pullup();
		out.resize(out.size() + 4);
		put_be32(&out[kOpCommonSize], present ? 1 : 0);
		if (present) {
			std::vector<uint8_t> rec =
				encode_device_record(device_record(desc_, options_.busid));
			out.insert(out.end(), rec.begin(), rec.end());
			// class, subclass, protocol and a pad byte per interface
			out.insert(out.end(), {USB_CLASS_VIDEO, 1, 0, 0, USB_CLASS_VIDEO, 2, 0, 0});
		}
		write_full(fd, out.data(), out.size());
		return;
	}
	if (code != kOpReqImport) {
		log_line("%s", "dropped a connection with an unknown request");
		return;
	}
	char busid[32];
	if (!read_full(fd, busid, sizeof(busid)))
		return;
	busid[31] = '\0';
	uint32_t status = kOpStatusOk;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (options_.busid != busid || !gadget_->pullup())
			status = kOpStatusNa;
		else if (attached_)
			status = kOpStatusBusy;
		else
			attached_ = true; // taken before the reply: one session at a time
	}
	std::vector<uint8_t> out = op_common(kOpRepImport, status);
	if (status == kOpStatusOk) {
		std::vector<uint8_t> rec =
			encode_device_record(device_record(desc_, options_.busid));
		out.insert(out.end(), rec.begin(), rec.end());
	} else {
		log_line("refused an import of bus id '%s'", busid);
		write_full(fd, out.data(), out.size());
		return;
	}
	if (!write_full(fd, out.data(), out.size())) {
		std::lock_guard<std::mutex> lock(mutex_);
		attached_ = false;
		cv_.notify_all();
		return;
	}
	timeval none{0, 0};
	::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
	int one = 1;
	::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	{
		std::lock_guard<std::mutex> lock(mutex_);
		sessions_++;
		cv_.notify_all();
	}
	run_session(fd);
}

void Server::run_session(int fd)
{
	Session s(*this, fd);
	const bool stepped = options_.inline_session;
	std::thread control, stream;
	if (!stepped) {
		control = std::thread([&] { s.control_loop(); });
		stream = std::thread([&] { s.stream_loop(); });
	}
	std::string why = s.receive_loop();
	{
		std::lock_guard<std::mutex> lock(s.mutex);
		s.ending = true;
		s.cv.notify_all();
	}
	::shutdown(fd, SHUT_RDWR);
	if (stepped) {
		s.end_steps();
	} else {
		control.join();
		stream.join();
	}
	// The cable is out: the function sees the host go away.
	host_.disconnect();
	log_line("connection ended: %s", why);
	std::lock_guard<std::mutex> lock(mutex_);
	attached_ = false;
	last_end_ = why;
	cv_.notify_all();
}

bool Server::attached() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return attached_;
}

bool Server::wait_attached(bool attached, std::chrono::milliseconds timeout) const
{
	std::unique_lock<std::mutex> lock(mutex_);
	return cv_.wait_for(lock, timeout, [&] { return attached_ == attached; });
}

int Server::sessions() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return sessions_;
}

uint64_t Server::frames_sent() const
{
	return frames_sent_.load();
}

uint64_t Server::unlinks() const
{
	return unlinks_.load();
}

std::string Server::last_end() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return last_end_;
}

} // namespace vp::usbip
