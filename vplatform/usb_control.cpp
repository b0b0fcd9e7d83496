// SPDX-License-Identifier: MIT
// Control transfers on the wire: setup packets and the streaming control record.
#include "vplatform/usb_control.h"

namespace vp
{

namespace
{

// Converts control-transfer data between host values and the little-endian bytes of the bus. Setup
// packets are built and read through the 16-bit helpers, and the streaming control record is
// written and parsed field by field at fixed offsets. Working on single bytes makes the result
// independent of the host's byte order and of struct padding. The encoder and decoder use the same
// offsets, so a change to one needs the same change in the other.
uint16_t le16(__le16 v)
{
	const auto *b = reinterpret_cast<const uint8_t *>(&v);
	return static_cast<uint16_t>(b[0] | b[1] << 8);
}

// The low byte goes first: 0x1234 is stored as 0x34, 0x12.
__le16 to_le16(uint16_t v)
{
	__le16 out;
	auto *b = reinterpret_cast<uint8_t *>(&out);
	b[0] = static_cast<uint8_t>(v);
	b[1] = static_cast<uint8_t>(v >> 8);
	return out;
}

// Writes without a bounds check, so `out` must already hold `off + bytes` bytes.
void put_le(std::vector<uint8_t> &out, size_t off, uint32_t v, int bytes)
{
	for (int i = 0; i < bytes; i++)
		out[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Bytes beyond the end of `in` count as 0, which lets a short record be decoded. `bytes` is at
// most 4, the width of the result.
uint32_t get_le(const std::vector<uint8_t> &in, size_t off, int bytes)
{
	uint32_t v = 0;
	for (int i = 0; i < bytes; i++)
		if (off + i < in.size())
			v |= static_cast<uint32_t>(in[off + i]) << (8 * i);
	return v;
}

} // namespace

const char *to_string(ControlResult::Status status)
{
	switch (status) {
	case ControlResult::Status::Ok:
		return "ok";
	case ControlResult::Status::Stall:
		return "stall";
	case ControlResult::Status::Timeout:
		return "timeout";
	case ControlResult::Status::NoDevice:
		return "no device";
	}
	// Reached only by a value outside the cases above.
	return "?";
}

bool ControlTransfer::done() const
{
	return done_.load();
}

// Takes host-order values; the three 16-bit fields are stored in bus order, so read them back with
// the setup_*() functions.
usb_ctrlrequest make_setup(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
			   uint16_t length)
{
	usb_ctrlrequest s{};
	s.bRequestType = request_type;
	s.bRequest = request;
	s.wValue = to_le16(value);
	s.wIndex = to_le16(index);
	s.wLength = to_le16(length);
	return s;
}

uint16_t setup_value(const usb_ctrlrequest &setup)
{
	return le16(setup.wValue);
}
uint16_t setup_index(const usb_ctrlrequest &setup)
{
	return le16(setup.wIndex);
}
uint16_t setup_length(const usb_ctrlrequest &setup)
{
	return le16(setup.wLength);
}

std::vector<uint8_t> encode_streaming_control(const uvc_streaming_control &c)
{
	// The last field sits at offset 33, hence 34 bytes.
	std::vector<uint8_t> out(34, 0);
	put_le(out, 0, c.bmHint, 2);
	out[2] = c.bFormatIndex;
	out[3] = c.bFrameIndex;
	put_le(out, 4, c.dwFrameInterval, 4);
	put_le(out, 8, c.wKeyFrameRate, 2);
	put_le(out, 10, c.wPFrameRate, 2);
	put_le(out, 12, c.wCompQuality, 2);
	put_le(out, 14, c.wCompWindowSize, 2);
	put_le(out, 16, c.wDelay, 2);
	put_le(out, 18, c.dwMaxVideoFrameSize, 4);
	put_le(out, 22, c.dwMaxPayloadTransferSize, 4);
	put_le(out, 26, c.dwClockFrequency, 4);
	out[30] = c.bmFramingInfo;
	out[31] = c.bPreferedVersion;
	out[32] = c.bMinVersion;
	out[33] = c.bMaxVersion;
	return out;
}

// Accepts a record of any length: with 26 bytes, the fields from offset 26 on come out as 0, and
// bytes after the 34th are ignored.
uvc_streaming_control decode_streaming_control(const std::vector<uint8_t> &in)
{
	uvc_streaming_control c{};
	c.bmHint = static_cast<uint16_t>(get_le(in, 0, 2));
	c.bFormatIndex = static_cast<uint8_t>(get_le(in, 2, 1));
	c.bFrameIndex = static_cast<uint8_t>(get_le(in, 3, 1));
	c.dwFrameInterval = get_le(in, 4, 4);
	c.wKeyFrameRate = static_cast<uint16_t>(get_le(in, 8, 2));
	c.wPFrameRate = static_cast<uint16_t>(get_le(in, 10, 2));
	c.wCompQuality = static_cast<uint16_t>(get_le(in, 12, 2));
	c.wCompWindowSize = static_cast<uint16_t>(get_le(in, 14, 2));
	c.wDelay = static_cast<uint16_t>(get_le(in, 16, 2));
	c.dwMaxVideoFrameSize = get_le(in, 18, 4);
	c.dwMaxPayloadTransferSize = get_le(in, 22, 4);
	c.dwClockFrequency = get_le(in, 26, 4);
	c.bmFramingInfo = static_cast<uint8_t>(get_le(in, 30, 1));
	c.bPreferedVersion = static_cast<uint8_t>(get_le(in, 31, 1));
	c.bMinVersion = static_cast<uint8_t>(get_le(in, 32, 1));
	c.bMaxVersion = static_cast<uint8_t>(get_le(in, 33, 1));
	return c;
}

} // namespace vp
