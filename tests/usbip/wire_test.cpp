// SPDX-License-Identifier: MIT
// USB/IP records as vhci_hcd and the usbip tools lay them out, and the cutting of frames
// into isochronous UVC payloads.
#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>

#include "vplatform/gadget_tree.h"
#include "vplatform/usbip.h"

namespace
{

using namespace vp::usbip;

TEST(UsbipWire, SubmitHeaderIsBigEndianWithRawSetup)
{
	// A CMD_SUBMIT as vhci sends a GET_DESCRIPTOR(device, 64).
	const uint8_t wire[kHeaderSize] = {
		0, 0, 0, 1,  0, 0, 0, 7, 0, 1, 0, 2, 0, 0, 0, 1, 0,    0, 0, 0, 0, 0, 2,  0,
		0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 6, 0, 1, 0, 0, 64, 0,
	};
	Header h = decode_header(wire);
	EXPECT_EQ(h.command, kCmdSubmit);
	EXPECT_EQ(h.seqnum, 7u);
	EXPECT_EQ(h.devid, 0x00010002u);
	EXPECT_EQ(h.direction, kDirIn);
	EXPECT_EQ(h.ep, 0u);
	EXPECT_EQ(h.transfer_flags, 0x200u);
	EXPECT_EQ(h.length, 64u);
	EXPECT_EQ(h.number_of_packets, 0);
	EXPECT_EQ(h.setup[0], 0x80);
	EXPECT_EQ(h.setup[3], 1);
	uint8_t again[kHeaderSize];
	encode_header(h, again);
	EXPECT_EQ(0, memcmp(wire, again, kHeaderSize));
}

TEST(UsbipWire, ReplyHeaders)
{
	Header r;
	r.command = kRetSubmit;
	r.seqnum = 0x01020304;
	r.status = -EPIPE;
	r.length = 614400;
	r.number_of_packets = 32;
	r.error_count = 0;
	uint8_t b[kHeaderSize];
	encode_header(r, b);
	EXPECT_EQ(b[3], kRetSubmit);
	EXPECT_EQ(b[4], 1);
	EXPECT_EQ(b[7], 4);
	// status -32 as a big-endian two's complement word
	EXPECT_EQ(b[0x14], 0xff);
	EXPECT_EQ(b[0x17], 0xe0);
	EXPECT_EQ(b[0x18] << 24 | b[0x19] << 16 | b[0x1a] << 8 | b[0x1b], 614400);
	EXPECT_EQ(b[0x23], 32);
	for (size_t k = 0x28; k < kHeaderSize; k++)
		EXPECT_EQ(b[k], 0) << k;
	Header back = decode_header(b);
	EXPECT_EQ(back.status, -EPIPE);
	EXPECT_EQ(back.number_of_packets, 32);

	Header u;
	u.command = kRetUnlink;
	u.seqnum = 9;
	u.status = -ECONNRESET;
	encode_header(u, b);
	EXPECT_EQ(decode_header(b).status, -ECONNRESET);
	for (size_t k = 0x18; k < kHeaderSize; k++)
		EXPECT_EQ(b[k], 0) << k;

	Header c;
	c.command = kCmdUnlink;
	c.unlink_seqnum = 0xabcdef01;
	encode_header(c, b);
	EXPECT_EQ(b[0x14], 0xab);
	EXPECT_EQ(decode_header(b).unlink_seqnum, 0xabcdef01u);
}

TEST(UsbipWire, IsoDescriptor)
{
	IsoPacket p{3072 * 5, 3072, 400, -18};
	uint8_t b[kIsoDescriptorSize];
	encode_iso(p, b);
	const uint8_t want[kIsoDescriptorSize] = {0, 0, 0x3c, 0,    0,	  0,	0x0c, 0,
						  0, 0, 0x01, 0x90, 0xff, 0xff, 0xff, 0xee};
	EXPECT_EQ(0, memcmp(b, want, sizeof(b)));
	IsoPacket q = decode_iso(b);
	EXPECT_EQ(q.offset, p.offset);
	EXPECT_EQ(q.actual_length, 400u);
	EXPECT_EQ(q.status, -18);
}

TEST(UsbipWire, DeviceRecordOfTheFunction)
{
	vp::GadgetTree tree;
	tree.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	tree.build();
	vp::UvcFunctionInfo fn;
	ASSERT_TRUE(vp::read_uvc_function(tree.function_dir("uvc.0"), &fn, nullptr));
	vp::UsbDescriptors d(fn);
	std::vector<uint8_t> r = encode_device_record(device_record(d, "1-1"));
	ASSERT_EQ(r.size(), kDeviceRecordSize);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[0x100])), "1-1");
	for (size_t k = 0x103; k < 0x120; k++)
		EXPECT_EQ(r[k], 0); // the tool compares all 32 bytes
	EXPECT_EQ(r[0x123], 1);	    // busnum
	EXPECT_EQ(r[0x127], 2);	    // devnum
	EXPECT_EQ(r[0x12b], 3);	    // high speed
	EXPECT_EQ(r[0x12c] << 8 | r[0x12d], 0x1209);
	EXPECT_EQ(r[0x132], 0xef);
	EXPECT_EQ(r[0x133], 0x02);
	EXPECT_EQ(r[0x134], 0x01);
	EXPECT_EQ(r[0x135], 1); // bConfigurationValue
	EXPECT_EQ(r[0x136], 1);
	EXPECT_EQ(r[0x137], 2); // interfaces
}

std::vector<IsoPacket> urb(int n, uint32_t psize)
{
	std::vector<IsoPacket> p(static_cast<size_t>(n));
	for (int k = 0; k < n; k++)
		p[static_cast<size_t>(k)] = {static_cast<uint32_t>(k) * psize, psize, 0, -EXDEV};
	return p;
}

struct Received {
	std::vector<uint8_t> bytes;
	std::vector<uint8_t> fids;
	int eofs = 0;
};

// Walks the packed data of one URB as uvcvideo does, appending payload to `frame`.
void parse(const std::vector<IsoPacket> &packets, const std::vector<uint8_t> &data, Received *frame)
{
	size_t off = 0;
	for (const IsoPacket &p : packets) {
		EXPECT_EQ(p.status, 0);
		if (p.actual_length == 0)
			continue;
		ASSERT_GE(p.actual_length, 2u);
		ASSERT_LE(off + p.actual_length, data.size());
		EXPECT_EQ(data[off], 2);
		const uint8_t info = data[off + 1];
		EXPECT_EQ(info & 0x80, 0x80);
		EXPECT_EQ(info & 0x7c, 0); // no PTS, SCR, STI, ERR
		frame->fids.push_back(info & 1);
		frame->eofs += (info & 2) ? 1 : 0;
		frame->bytes.insert(frame->bytes.end(), data.begin() + off + 2,
				    data.begin() + off + p.actual_length);
		off += p.actual_length;
	}
	EXPECT_EQ(off, data.size());
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
	return v;
}

TEST(Payloader, FramesSpanUrbsWithOneFidEachAndEofOnTheLastPayload)
{
	Payloader pl;
	const uint32_t psize = 3072;
	// 614400 bytes at 3070 per packet: 201 packets, the last one short.
	for (uint8_t f = 0; f < 3; f++) {
		SCOPED_TRACE(int(f));
		std::vector<uint8_t> frame = pattern(614400, f);
		pl.start_frame(frame);
		Received got;
		int urbs = 0;
		bool ended = false;
		size_t last_actual = 0, empty_after_eof = 0;
		while (!ended && urbs < 20) {
			std::vector<IsoPacket> p = urb(32, psize);
			std::vector<uint8_t> data;
			ended = pl.fill(p, 32 * psize, psize, data);
			parse(p, data, &got);
			urbs++;
			if (ended) {
				for (auto it = p.rbegin(); it != p.rend() && !it->actual_length;
				     ++it)
					empty_after_eof++;
				last_actual = (p.rbegin() + static_cast<ptrdiff_t>(empty_after_eof))
						      ->actual_length;
			}
		}
		EXPECT_TRUE(ended);
		EXPECT_EQ(urbs, 7);
		EXPECT_EQ(got.bytes, frame);
		EXPECT_EQ(got.eofs, 1);
		EXPECT_EQ(got.fids.size(), 201u);
		for (uint8_t fid : got.fids)
			EXPECT_EQ(fid, f & 1);
		EXPECT_EQ(last_actual, 2u + 614400 - 200 * 3070);
		EXPECT_EQ(empty_after_eof, 32u * 7 - 201);
		EXPECT_FALSE(pl.has_frame());
	}
}

TEST(Payloader, PacketLimitsAndBadDescriptors)
{
	Payloader pl;
	pl.start_frame(pattern(5000, 1));
	// The host's packets are larger than the endpoint moves per interval, one lies
	// outside the buffer, one cannot hold a header.
	std::vector<IsoPacket> p = {{0, 4096, 0, -EXDEV},
				    {4096, 4096, 0, -EXDEV},
				    {8192, 1, 0, -EXDEV},
				    {100000, 4096, 0, -EXDEV},
				    {12288, 4096, 0, -EXDEV}};
	std::vector<uint8_t> data;
	bool ended = pl.fill(p, 16384, 1024, data);
	EXPECT_FALSE(ended);
	EXPECT_EQ(p[0].actual_length, 1024u);
	EXPECT_EQ(p[1].actual_length, 1024u);
	EXPECT_EQ(p[2].actual_length, 0u);
	EXPECT_EQ(p[3].actual_length, 0u);
	EXPECT_EQ(p[4].actual_length, 1024u);
	uint32_t sum = 0;
	for (const IsoPacket &q : p) {
		sum += q.actual_length;
		EXPECT_EQ(q.status, 0);
	}
	EXPECT_EQ(sum, data.size());

	// Packets that overlap in the buffer: together they carry no more than it holds.
	Payloader big;
	big.start_frame(pattern(20000, 2));
	std::vector<IsoPacket> overlap = {{0, 1024, 0, 0}, {512, 1024, 0, 0}, {0, 2048, 0, 0}};
	data.clear();
	EXPECT_FALSE(big.fill(overlap, 2048, 3072, data));
	EXPECT_EQ(overlap[0].actual_length, 1024u);
	EXPECT_EQ(overlap[1].actual_length, 1024u);
	EXPECT_EQ(overlap[2].actual_length, 0u);
	EXPECT_EQ(data.size(), 2048u);

	// Dropping a frame keeps FID: the next frame still carries the flipped value only
	// after an EOF went out.
	const uint8_t fid = pl.fid();
	pl.drop_frame();
	EXPECT_FALSE(pl.has_frame());
	std::vector<IsoPacket> idle = urb(4, 1024);
	data.clear();
	EXPECT_FALSE(pl.fill(idle, 4096, 1024, data));
	EXPECT_TRUE(data.empty());
	EXPECT_EQ(pl.fid(), fid);

	// An empty frame is one header-only payload with EOF.
	pl.start_frame({});
	std::vector<IsoPacket> one = urb(2, 1024);
	data.clear();
	EXPECT_TRUE(pl.fill(one, 2048, 1024, data));
	ASSERT_EQ(data.size(), 2u);
	EXPECT_EQ(data[1], 0x80 | fid | 0x02);
	EXPECT_EQ(pl.fid(), fid ^ 1);
}

// A URB is carried packet by packet, one service interval each, after the URB before it.
TEST(IsoSchedule, UrbsTakeTheirPacketsBusTimeBackToBack)
{
	using namespace std::chrono;
	EXPECT_EQ(IsoSchedule(1).service_interval(), microseconds(125));
	EXPECT_EQ(IsoSchedule(4).service_interval(), microseconds(1000));
	EXPECT_EQ(IsoSchedule(0).service_interval(), microseconds(125)); // bInterval 1..16
	EXPECT_EQ(IsoSchedule(200).service_interval(), microseconds(125) * 32768);

	IsoSchedule bus(1);
	const IsoSchedule::Clock::time_point t0{seconds(100)};
	auto end = bus.completion(t0, 32);
	EXPECT_EQ(end - t0, microseconds(4000));
	bus.carried_until(end);
	// Handed over while the bus is still busy: it follows the first one.
	EXPECT_EQ(bus.completion(t0 + microseconds(100), 32) - t0, microseconds(8000));
	// Handed over after the bus went idle: it starts then.
	EXPECT_EQ(bus.completion(t0 + seconds(1), 8) - t0, seconds(1) + microseconds(1000));
}

} // namespace
