// SPDX-License-Identifier: MIT
#include "client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace usbip_test
{

using namespace vp::usbip;

namespace
{

// Speaks the host side of USB/IP over a loopback TCP socket. After connect(), a test calls
// devlist() or import(), then submits transfers; a submit only sends and returns its sequence
// number, and wait() reads replies off the stream, filing each by number, until the wanted one is
// there. The in_ map, filled at submit time, tells read_one() whether data follows a reply's
// header, so a wrong direction there would lose the framing of all that comes after.
void be16(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back(static_cast<uint8_t>(x >> 8));
	v.push_back(static_cast<uint8_t>(x));
}

uint32_t get_be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

Client::~Client()
{
	close();
}

// To reconnect, call close() first, since fd_ is overwritten here. Only eof_ starts afresh:
// sequence numbers, kept replies and directions carry over from the earlier connection.
bool Client::connect(uint16_t port)
{
	fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	eof_ = false;
	return ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
}

void Client::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

// TCP may deliver the bytes in pieces, so this loops until `n` have come. The 5 seconds apply to
// each piece, not to the whole. A timeout returns false and leaves eof_ alone; only a hang-up or a
// receive error sets it.
bool Client::read_full(void *buf, size_t n)
{
	auto *p = static_cast<uint8_t *>(buf);
	while (n > 0) {
		pollfd pf{fd_, POLLIN, 0};
		if (::poll(&pf, 1, 5000) <= 0)
			return false;
		ssize_t r = ::recv(fd_, p, n, 0);
		if (r <= 0) {
			eof_ = true;
			return false;
		}
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

void Client::send_raw(const std::vector<uint8_t> &bytes)
{
	// MSG_NOSIGNAL keeps a server that has hung up from killing the test with SIGPIPE. The result
	// is dropped, so a failed send shows as a missing reply.
	ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
	(void)r;
}

std::optional<std::vector<uint8_t>> Client::devlist(uint32_t *status)
{
	std::vector<uint8_t> req;
	be16(req, kVersion);
	be16(req, kOpReqDevlist);
	req.insert(req.end(), 4, 0);
	send_raw(req);
	uint8_t common[8];
	if (!read_full(common, 8))
		return std::nullopt;
	if (status)
		*status = get_be32(common + 4);
	std::vector<uint8_t> body;
	uint8_t b[512];
	// The body is not parsed for its length: it ends when the server closes the connection or
	// stays silent for 2 seconds.
	for (;;) {
		pollfd pf{fd_, POLLIN, 0};
		if (::poll(&pf, 1, 2000) <= 0)
			break;
		ssize_t r = ::recv(fd_, b, sizeof(b), 0);
		if (r <= 0)
			break;
		body.insert(body.end(), b, b + r);
	}
	return body;
}

uint32_t Client::import(const std::string &busid, std::vector<uint8_t> *record)
{
	std::vector<uint8_t> req;
	be16(req, kVersion);
	be16(req, kOpReqImport);
	req.insert(req.end(), 4, 0);
	std::vector<uint8_t> id(32, 0);
	// At most 31 bytes are copied, so the 32-byte field keeps a terminating zero.
	std::memcpy(id.data(), busid.data(), std::min<size_t>(busid.size(), 31));
	req.insert(req.end(), id.begin(), id.end());
	send_raw(req);
	uint8_t common[8];
	// UINT32_MAX stands for a missing or short reply, UINT32_MAX - 1 for one with an unexpected
	// version or code.
	if (!read_full(common, 8))
		return UINT32_MAX;
	if (common[0] != 0x01 || common[1] != 0x11 || common[2] != 0x00 || common[3] != 0x03)
		return UINT32_MAX - 1;
	uint32_t status = get_be32(common + 4);
	if (status == 0) {
		// The record is read even when the caller does not want it; its bytes would otherwise be
		// taken for the next reply's header.
		std::vector<uint8_t> rec(kDeviceRecordSize);
		if (!read_full(rec.data(), rec.size()))
			return UINT32_MAX;
		if (record)
			*record = rec;
	}
	return status;
}

// Bit 7 of `request_type` sets the direction, and `out` is sent only for an OUT request. `length`
// goes out as given, without a check against out.size(). The setup packet is little-endian, so a
// value of 0x1234 is stored as 0x34, 0x12.
uint32_t Client::submit_control(uint8_t request_type, uint8_t request, uint16_t value,
				uint16_t index, uint16_t length, const std::vector<uint8_t> &out)
{
	Header h;
	h.command = kCmdSubmit;
	h.seqnum = next_seq_++;
	h.devid = 0x00010002;
	h.direction = (request_type & 0x80) ? kDirIn : kDirOut;
	h.ep = 0;
	h.transfer_flags = h.direction == kDirIn ? 0x200 : 0;
	h.length = length;
	const uint8_t setup[8] = {request_type,
				  request,
				  static_cast<uint8_t>(value),
				  static_cast<uint8_t>(value >> 8),
				  static_cast<uint8_t>(index),
				  static_cast<uint8_t>(index >> 8),
				  static_cast<uint8_t>(length),
				  static_cast<uint8_t>(length >> 8)};
	std::memcpy(h.setup, setup, 8);
	std::vector<uint8_t> buf(kHeaderSize);
	encode_header(h, buf.data());
	if (h.direction == kDirOut)
		buf.insert(buf.end(), out.begin(), out.end());
	in_[h.seqnum] = h.direction == kDirIn;
	send_raw(buf);
	return h.seqnum;
}

Header Client::in_submit(uint32_t ep, uint32_t length, int32_t interval)
{
	Header h;
	h.command = kCmdSubmit;
	h.seqnum = next_seq_++;
	h.devid = 0x00010002;
	h.direction = kDirIn;
	h.ep = ep;
	h.length = length;
	h.interval = interval;
	in_[h.seqnum] = true;
	return h;
}

uint32_t Client::submit_iso(int packets, uint32_t psize, uint32_t ep)
{
	Header h = in_submit(ep, static_cast<uint32_t>(packets) * psize, 1);
	h.transfer_flags = 0x202;
	h.number_of_packets = packets;
	std::vector<uint8_t> buf(kHeaderSize + static_cast<size_t>(packets) * kIsoDescriptorSize);
	encode_header(h, buf.data());
	// The descriptors follow the header directly, as an IN submit carries no data. Three packets
	// of 1024 bytes get offsets 0, 1024 and 2048 in a buffer of 3072.
	for (int k = 0; k < packets; k++) {
		IsoPacket p;
		p.offset = static_cast<uint32_t>(k) * psize;
		p.length = psize;
		p.status = -EXDEV; // what usb core presets
		encode_iso(p,
			   buf.data() + kHeaderSize + static_cast<size_t>(k) * kIsoDescriptorSize);
	}
	send_raw(buf);
	return h.seqnum;
}

uint32_t Client::submit_interrupt(uint32_t ep, uint32_t length)
{
	const Header h = in_submit(ep, length, 8);
	std::vector<uint8_t> buf(kHeaderSize);
	encode_header(h, buf.data());
	send_raw(buf);
	return h.seqnum;
}

// An unlink has a sequence number of its own; wait for its reply under the returned number, not
// under `seqnum`.
uint32_t Client::unlink(uint32_t seqnum)
{
	Header h;
	h.command = kCmdUnlink;
	h.seqnum = next_seq_++;
	h.unlink_seqnum = seqnum;
	std::vector<uint8_t> buf(kHeaderSize);
	encode_header(h, buf.data());
	send_raw(buf);
	return h.seqnum;
}

// `timeout` bounds only the wait for the first byte; the rest falls under read_full()'s own limit.
// False means a timeout, a hang-up or a reply that broke off.
bool Client::read_one(std::chrono::milliseconds timeout)
{
	pollfd pf{fd_, POLLIN, 0};
	if (::poll(&pf, 1, static_cast<int>(timeout.count())) <= 0)
		return false;
	uint8_t raw[kHeaderSize];
	if (!read_full(raw, sizeof(raw)))
		return false;
	Reply r;
	r.h = decode_header(raw);
	if (r.h.command == kRetSubmit) {
		// As vhci: data follows only for IN transfers, whatever actual_length says.
		r.data.resize(in_[r.h.seqnum] ? r.h.length : 0);
		if (!r.data.empty() && !read_full(r.data.data(), r.data.size()))
			return false;
		for (int32_t k = 0; k < r.h.number_of_packets; k++) {
			uint8_t d[kIsoDescriptorSize];
			if (!read_full(d, sizeof(d)))
				return false;
			r.packets.push_back(decode_iso(d));
		}
		returned_.push_back(r.h.seqnum);
	}
	replies_[r.h.seqnum] = std::move(r);
	return true;
}

// Stored replies are looked up before the clock, so one that is already here is returned even with
// a zero timeout. The reply is removed, so it can be fetched once.
std::optional<Reply> Client::wait(uint32_t seqnum, std::chrono::milliseconds timeout)
{
	const auto end = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		auto it = replies_.find(seqnum);
		if (it != replies_.end()) {
			Reply r = std::move(it->second);
			replies_.erase(it);
			return r;
		}
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			end - std::chrono::steady_clock::now());
		if (left.count() <= 0 || !read_one(left))
			return std::nullopt;
	}
}

std::optional<Reply> Client::control(uint8_t request_type, uint8_t request, uint16_t value,
				     uint16_t index, uint16_t length,
				     const std::vector<uint8_t> &out,
				     std::chrono::milliseconds timeout)
{
	return wait(submit_control(request_type, request, value, index, length, out), timeout);
}

bool Client::wait_closed(std::chrono::milliseconds timeout)
{
	const auto end = std::chrono::steady_clock::now() + timeout;
	while (!eof_ && std::chrono::steady_clock::now() < end)
		read_one(10ms);
	return eof_;
}

} // namespace usbip_test
