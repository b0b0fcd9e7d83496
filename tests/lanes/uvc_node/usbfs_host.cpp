// SPDX-License-Identifier: MIT
#include "usbfs_host.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/usb/video.h>
#include <linux/usbdevice_fs.h>

#include "lane.h"
#include "wait.h"

namespace lane
{

namespace
{

using uvc_cases::Transfer;
using clock_type = std::chrono::steady_clock;

// Only the errno values with a bus meaning of their own are told apart: EPIPE is how usbfs reports
// a stalled endpoint, and ENODEV and ESHUTDOWN both mean the device is gone. Everything else
// becomes Error.
Transfer::Status status_of(int err)
{
	switch (err) {
	case EPIPE:
		return Transfer::Status::Stall;
	case ETIMEDOUT:
		return Transfer::Status::Timeout;
	case ENODEV:
	case ESHUTDOWN:
		return Transfer::Status::NoDevice;
	default:
		return Transfer::Status::Error;
	}
}

Transfer failed(const char *what)
{
	// errno is copied first because fprintf may overwrite it before status_of() reads it.
	int err = errno;
	if (err != EPIPE) // a stall is an answer
		std::fprintf(stderr, "usbfs host: %s: %s\n", what, std::strerror(err));
	Transfer t;
	t.status = status_of(err);
	return t;
}

std::string trim(std::string s)
{
	// sysfs and configfs attributes end in a newline, which would otherwise end up in the paths
	// built from them.
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

// One isochronous URB with its packets and buffer.
struct IsoUrb {
	// The kernel writes into these buffers while the URB is in flight, so an IsoUrb must stay at
	// one address and outlive its transfer; read_frame() holds each one by unique_ptr.
	static constexpr int kPackets = 8;
	explicit IsoUrb(uint8_t endpoint, uint32_t packet_size)
	    : storage(sizeof(usbdevfs_urb) + kPackets * sizeof(usbdevfs_iso_packet_desc)),
	      buffer(kPackets * packet_size)
	{
		// usbdevfs_urb ends in a flexible array of packet descriptors, so header and descriptors
		// share one allocation.
		urb = reinterpret_cast<usbdevfs_urb *>(storage.data());
		urb->type = USBDEVFS_URB_TYPE_ISO;
		urb->endpoint = endpoint;
		urb->flags = USBDEVFS_URB_ISO_ASAP;
		urb->buffer = buffer.data();
		urb->buffer_length = static_cast<int>(buffer.size());
		urb->number_of_packets = kPackets;
		// Each packet gets an equal slot: with a packet_size of 1024 the buffer is 8192 bytes and
		// packet 3 starts at 3072.
		for (int i = 0; i < kPackets; i++)
			urb->iso_frame_desc[i].length = packet_size;
		size = packet_size;
	}
	std::vector<uint8_t> storage;
	std::vector<uint8_t> buffer;
	usbdevfs_urb *urb = nullptr;
	uint32_t size = 0;
	bool in_flight = false;
};

} // namespace

UsbfsHost::~UsbfsHost()
{
	if (fd_ >= 0) {
		release_interfaces();
		::close(fd_);
	}
}

std::string UsbfsHost::dummy_bus()
{
	// The UDC a configfs gadget is bound to ("dummy_udc.N") pairs with the host controller
	// "dummy_hcd.N"; its root hub is the usbM whose device path runs through it.
	std::string udc;
	glob_t g{};
	if (glob("/sys/kernel/config/usb_gadget/*/UDC", 0, nullptr, &g) == 0)
		for (size_t i = 0; i < g.gl_pathc && udc.empty(); i++) {
			// An unbound gadget has an empty UDC attribute, which fails the prefix test, so the
			// loop goes on to the next gadget.
			std::string name = trim(read_file(g.gl_pathv[i]));
			if (name.rfind("dummy_udc.", 0) == 0)
				udc = name;
		}
	globfree(&g);
	if (udc.empty())
		return "";
	// "dummy_udc.1" gives "/dummy_hcd.1/"; the closing slash keeps it from matching dummy_hcd.10.
	const std::string hcd = "/dummy_hcd." + udc.substr(udc.find('.') + 1) + "/";
	std::string found;
	g = glob_t{};
	if (glob("/sys/bus/usb/devices/usb*", 0, nullptr, &g) == 0)
		for (size_t i = 0; i < g.gl_pathc && found.empty(); i++) {
			char real[PATH_MAX];
			if (realpath(g.gl_pathv[i], real) &&
			    std::string(real).find(hcd) != std::string::npos)
				found = g.gl_pathv[i];
		}
	globfree(&g);
	return found;
}

bool UsbfsHost::attach(uvc_cases::milliseconds timeout)
{
	std::string bus = dummy_bus();
	if (bus.empty()) {
		std::fprintf(stderr, "usbfs host: no gadget bound to a dummy UDC\n");
		return false;
	}
	// A device attached before is given up: the one found now may be another.
	if (fd_ >= 0) {
		// The interfaces are released while the descriptor is still open, since the release ioctl
		// needs it.
		release_interfaces();
		::close(fd_);
		fd_ = -1;
	}
	const std::string busnum = trim(read_file(bus + "/busnum"));
	sysfs_ = "/sys/bus/usb/devices/" + busnum + "-1";
	std::string path;
	bool ok = tavrix_test::wait_until(
		[&] {
			// devnum is read again on each try, because a device that enumerates again gets a new
			// number and its node may appear later than the sysfs entry.
			std::string devnum = trim(read_file(sysfs_ + "/devnum"));
			if (devnum.empty())
				return false;
			char p[64];
			// usbfs pads both numbers to three digits: bus 3, device 12 is /dev/bus/usb/003/012.
			std::snprintf(p, sizeof(p), "/dev/bus/usb/%03d/%03d", std::stoi(busnum),
				      std::stoi(devnum));
			path = p;
			fd_ = ::open(p, O_RDWR | O_CLOEXEC);
			return fd_ >= 0;
		},
		timeout);
	if (!ok) {
		std::fprintf(stderr, "usbfs host: no device at %s\n", sysfs_.c_str());
		return false;
	}
	return parse_descriptors();
}

bool UsbfsHost::wait_gone(uvc_cases::milliseconds timeout) const
{
	// Without an earlier attach() that found a bus there is no path to watch, and the device
	// counts as gone.
	if (sysfs_.empty())
		return true;
	return tavrix_test::wait_until([&] { return ::access(sysfs_.c_str(), F_OK) != 0; },
				       timeout);
}

// usbfs reads give the device descriptor followed by the configuration descriptors.
bool UsbfsHost::parse_descriptors()
{
	std::vector<uint8_t> d(4096);
	ssize_t n = ::pread(fd_, d.data(), d.size(), 0);
	// 18 bytes is the size of the device descriptor, the least a usable read can give.
	if (n < 18) {
		std::fprintf(stderr, "usbfs host: descriptors unreadable\n");
		return false;
	}
	d.resize(static_cast<size_t>(n));
	int intf = -1, alt = -1, subclass = -1;
	bool have_control = false, have_streaming = false;
	// Descriptors are chained by their length byte. A length below 2 ends the walk, since a zero
	// would never advance it.
	for (size_t off = 0; off + 2 <= d.size() && d[off] >= 2; off += d[off]) {
		const uint8_t len = d[off], type = d[off + 1];
		if (off + len > d.size())
			break;
		if (type == USB_DT_INTERFACE && len >= 9) {
			intf = d[off + 2];
			alt = d[off + 3];
			// An endpoint belongs to the interface descriptor before it, so this state carries
			// over to the next descriptors; -1 keeps endpoints of non-video interfaces out.
			subclass = d[off + 5] == USB_CLASS_VIDEO ? d[off + 6] : -1;
			if (subclass == UVC_SC_VIDEOCONTROL) {
				control_intf_ = static_cast<uint8_t>(intf);
				have_control = true;
			} else if (subclass == UVC_SC_VIDEOSTREAMING) {
				streaming_intf_ = static_cast<uint8_t>(intf);
				have_streaming = true;
			}
		} else if (type == USB_DT_ENDPOINT && len >= 7 &&
			   subclass == UVC_SC_VIDEOSTREAMING && alt == 1 &&
			   (d[off + 3] & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_ISOC) {
			endpoint_ = d[off + 2];
			const uint16_t maxp = static_cast<uint16_t>(d[off + 4] | d[off + 5] << 8);
			// Bits 0-10 are the packet size and bits 11-12 the extra transactions per microframe:
			// 0x1400 is 1024 bytes with 2 extra, so 3072.
			packet_size_ = (maxp & 0x7ffu) * (1u + ((maxp >> 11) & 3u));
		}
	}
	// Endpoint 0 is the default control pipe and never a streaming endpoint, so 0 can stand for
	// "none found".
	if (!have_control || !have_streaming || !endpoint_) {
		std::fprintf(stderr, "usbfs host: no UVC interfaces with an iso endpoint\n");
		return false;
	}
	return true;
}

void UsbfsHost::claim_interfaces()
{
	for (unsigned int i : {unsigned(control_intf_), unsigned(streaming_intf_)})
		if (::ioctl(fd_, USBDEVFS_CLAIMINTERFACE, &i) != 0)
			std::fprintf(stderr, "usbfs host: claiming interface %u: %s\n", i,
				     std::strerror(errno));
	claimed_ = true;
}

void UsbfsHost::release_interfaces()
{
	if (!claimed_)
		return;
	for (unsigned int i : {unsigned(control_intf_), unsigned(streaming_intf_)})
		::ioctl(fd_, USBDEVFS_RELEASEINTERFACE, &i);
	claimed_ = false;
}

Transfer UsbfsHost::set_configuration(uint8_t value)
{
	if (fd_ < 0) {
		// failed() takes its status from errno, so this yields NoDevice.
		errno = ENODEV;
		return failed("set configuration");
	}
	// usbfs refuses to change the configuration under claimed interfaces; the core gives
	// a released interface at alternate setting 1 its SET_INTERFACE(0).
	release_interfaces();
	// usbfs takes -1, not 0, for the unconfigured state.
	int config = value ? value : -1;
	if (::ioctl(fd_, USBDEVFS_SETCONFIGURATION, &config) != 0)
		return failed("set configuration");
	// Interfaces exist only in a configured device, so nothing is claimed after value 0.
	if (value)
		claim_interfaces();
	Transfer t;
	t.status = Transfer::Status::Ok;
	return t;
}

Transfer UsbfsHost::set_interface(uint8_t intf, uint8_t alt)
{
	usbdevfs_setinterface s{};
	s.interface = intf;
	s.altsetting = alt;
	// This ioctl is used rather than a raw SET_INTERFACE request so that the host stack also
	// switches its endpoints to the new setting; URBs could not be submitted to them otherwise.
	if (::ioctl(fd_, USBDEVFS_SETINTERFACE, &s) != 0)
		return failed("set interface");
	Transfer t;
	t.status = Transfer::Status::Ok;
	return t;
}

Transfer UsbfsHost::control(const usb_ctrlrequest &setup, const std::vector<uint8_t> &out)
{
	const uint16_t length = __le16_to_cpu(setup.wLength);
	std::vector<uint8_t> data(length);
	// The buffer has wLength bytes whatever the size of `out`: shorter data is padded with zeros,
	// longer data is cut.
	if (!(setup.bRequestType & USB_DIR_IN))
		std::memcpy(data.data(), out.data(), std::min<size_t>(out.size(), length));
	usbdevfs_ctrltransfer c{};
	c.bRequestType = setup.bRequestType;
	c.bRequest = setup.bRequest;
	// The setup packet is little-endian as on the wire, while usbfs expects these fields in CPU
	// order.
	c.wValue = __le16_to_cpu(setup.wValue);
	c.wIndex = __le16_to_cpu(setup.wIndex);
	c.wLength = length;
	c.timeout = 2000;
	c.data = data.data();
	int r = ::ioctl(fd_, USBDEVFS_CONTROL, &c);
	if (r < 0)
		return failed("control");
	Transfer t;
	t.status = Transfer::Status::Ok;
	// The ioctl returns the byte count, so a 34-byte read answered with 2 bytes gives a data size
	// of 2.
	if (setup.bRequestType & USB_DIR_IN)
		t.data.assign(data.begin(), data.begin() + r);
	return t;
}

// A frame is the payload of the packets that carry a header, up to the one flagged EOF.
// Packets without a header are the function's filler between frames.
std::optional<std::vector<uint8_t>> UsbfsHost::read_frame(uvc_cases::milliseconds timeout)
{
	// Several URBs are queued so that the endpoint still has packets to fill while one is reaped
	// and submitted again.
	constexpr int kUrbs = 4;
	std::vector<std::unique_ptr<IsoUrb>> urbs;
	for (int i = 0; i < kUrbs; i++)
		urbs.push_back(std::make_unique<IsoUrb>(endpoint_, packet_size_));
	auto submit = [&](IsoUrb &u) {
		u.urb->usercontext = &u;
		u.in_flight = ::ioctl(fd_, USBDEVFS_SUBMITURB, u.urb) == 0;
		if (!u.in_flight)
			std::fprintf(stderr, "usbfs host: submitting an iso URB: %s\n",
				     std::strerror(errno));
		return u.in_flight;
	};
	for (auto &u : urbs)
		if (!submit(*u))
			return std::nullopt;

	std::vector<uint8_t> frame;
	bool done = false;
	const auto deadline = clock_type::now() + timeout;
	while (!done && clock_type::now() < deadline) {
		// usbfs signals POLLOUT when a finished URB can be reaped.
		pollfd p{fd_, POLLOUT, 0};
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - clock_type::now());
		// The floor of 1 ms matters: a negative timeout would make poll() wait forever, and 0
		// would spin.
		if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0)
			continue;
		usbdevfs_urb *reaped = nullptr;
		while (!done && ::ioctl(fd_, USBDEVFS_REAPURBNDELAY, &reaped) == 0) {
			auto *u = static_cast<IsoUrb *>(reaped->usercontext);
			u->in_flight = false;
			size_t offset = 0;
			for (int i = 0; i < reaped->number_of_packets && !done; i++) {
				const usbdevfs_iso_packet_desc &pd = reaped->iso_frame_desc[i];
				const uint8_t *pkt = u->buffer.data() + offset;
				// Packets sit at fixed slots, so the step is the requested size, not
				// actual_length.
				offset += u->size;
				if (pd.status != 0 || pd.actual_length < 2 || pkt[0] < 2 ||
				    pkt[0] > pd.actual_length)
					continue;
				// The first byte is the header length: a 1024-byte packet with a 12-byte header
				// adds 1012 bytes. Collection starts at the first packet received, not at a frame
				// boundary, so callers check the size.
				frame.insert(frame.end(), pkt + pkt[0], pkt + pd.actual_length);
				done = pkt[1] & UVC_STREAM_EOF;
			}
			if (!done && !submit(*u))
				break;
		}
	}
	for (auto &u : urbs)
		if (u->in_flight)
			::ioctl(fd_, USBDEVFS_DISCARDURB, u->urb);
	// A discarded URB still has to be reaped before its memory is freed. REAPURB blocks and may
	// hand back a different URB, so the flag is cleared on whichever one arrives, until this one's
	// is.
	for (auto &u : urbs) {
		usbdevfs_urb *reaped = nullptr;
		while (u->in_flight && ::ioctl(fd_, USBDEVFS_REAPURB, &reaped) == 0)
			static_cast<IsoUrb *>(reaped->usercontext)->in_flight = false;
	}
	if (!done)
		return std::nullopt;
	return frame;
}

} // namespace lane
