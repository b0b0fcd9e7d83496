// SPDX-License-Identifier: MIT
// The descriptors a host reads for the function of a configfs tree, checked against the
// rules Linux's usb core and uvcvideo apply when they parse them.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <linux/usb/ch9.h>
#include <linux/usb/video.h>
#include <linux/videodev2.h>

#include "vplatform/gadget_tree.h"
#include "vplatform/usb_function.h"

namespace
{

// Builds gadget trees, reads them back as a host's bind would, and compares the resulting
// descriptor bytes with the expected ones. split() cuts a configuration into Desc views that point
// into the vector it was given, which must outlive them; the tests then walk the views by index,
// in descriptor order. Further tests cover what each kernel line's configfs holds and refuses, and
// which broken trees the reader rejects.
struct Desc {
	size_t offset;
	const uint8_t *p;
	uint8_t length() const { return p[0]; }
	uint8_t type() const { return p[1]; }
	uint8_t subtype() const { return p[2]; }
	uint16_t u16(size_t off) const { return static_cast<uint16_t>(p[off] | p[off + 1] << 8); }
	// Little-endian, as USB fields are. The top byte is widened before its shift, which could
	// otherwise reach the sign bit of an int. The bytes 00 6c dc 02 give 48000000.
	uint32_t u32(size_t off) const
	{
		return p[off] | p[off + 1] << 8 | p[off + 2] << 16 | uint32_t(p[off + 3]) << 24;
	}
};

// Splits a configuration into its descriptors; fails the test on a bad length.
std::vector<Desc> split(const std::vector<uint8_t> &c)
{
	std::vector<Desc> out;
	size_t off = 0;
	while (off < c.size()) {
		EXPECT_GE(c[off], 2u) << "at " << off;
		EXPECT_LE(off + c[off], c.size()) << "at " << off;
		// EXPECT does not stop the test, so this break is needed: a length of 0 would loop for
		// ever, and too long a one would give a view past the end.
		if (c[off] < 2 || off + c[off] > c.size())
			break;
		out.push_back({off, &c[off]});
		off += c[off];
	}
	return out;
}


// The function of a tree already built, as a host's next bind reads it.
vp::UvcFunctionInfo read_tree_again(const vp::GadgetTree &tree)
{
	// A failed read marks the test as failed but still returns `fn`, so the caller's checks run on
	// whatever was filled in.
	vp::UvcFunctionInfo fn;
	std::string error;
	EXPECT_TRUE(vp::read_uvc_function(tree.function_dir("uvc.0"), &fn, &error)) << error;
	return fn;
}

// The function's settings must be made before this call, because build() writes and links the
// tree.
vp::UvcFunctionInfo read_tree(vp::GadgetTree &tree)
{
	tree.build();
	return read_tree_again(tree);
}

// YUYV, NV12, MJPEG and H.264 as a typical product tree offers them.
void four_formats(vp::GadgetTree::Function &f)
{
	// The order of these calls sets the format indexes 1 to 4. The table in
	// ConfigurationFollowsTheTree and the fourcc checks in
	// FormatsInIndexOrderAndGadgetConfigAgrees depend on it.
	f.format(vp::Fmt::YUYV, {{640, 480, {333333, 666666}}, {1280, 720, {333333}}})
		.format(vp::Fmt::NV12, {{640, 480, {333333}}})
		.format(vp::Fmt::MJPG, {{1280, 720, {333333}}, {1920, 1080, {333333, 666666}}})
		.format(vp::Fmt::H264, {{1920, 1080, {333333}}})
		.maxpacket(3072);
}

TEST(UsbDescriptors, DeviceDescriptorIsHighSpeedComposite)
{
	vp::GadgetTree tree;
	four_formats(tree.function("uvc.0"));
	vp::UsbDescriptors d(read_tree(tree));
	const auto &dev = d.device();
	ASSERT_EQ(dev.size(), 18u);
	EXPECT_EQ(dev[0], 18);
	EXPECT_EQ(dev[1], USB_DT_DEVICE);
	EXPECT_EQ(dev[2] | dev[3] << 8, 0x0200); // 0x0201 and up make the host fetch a BOS
	// Class 0xef, subclass 2 and protocol 1 together announce that the configuration groups its
	// interfaces with association descriptors.
	EXPECT_EQ(dev[4], 0xef);
	EXPECT_EQ(dev[5], 0x02);
	EXPECT_EQ(dev[6], 0x01);
	// High speed allows no other packet size on endpoint 0.
	EXPECT_EQ(dev[7], 64);
	EXPECT_NE(dev[8] | dev[9] << 8, 0x046d); // Logitech ids trigger vendor parsing
	EXPECT_EQ(dev[17], 1);
}

TEST(UsbDescriptors, ConfigurationFollowsTheTree)
{
	vp::GadgetTree tree;
	four_formats(tree.function("uvc.0"));
	// The parsed tree is kept, as the frame checks below compare the descriptors with its sizes
	// and intervals.
	vp::UvcFunctionInfo fn = read_tree(tree);
	vp::UsbDescriptors d(fn);
	const auto &c = d.configuration();
	std::vector<Desc> all = split(c);
	ASSERT_GT(all.size(), 10u);

	// Configuration: total length, two interfaces, value 1, bus powered within 500 mA.
	EXPECT_EQ(all[0].type(), USB_DT_CONFIG);
	// wTotalLength must cover the whole configuration, since a host uses it to decide how much to
	// fetch.
	EXPECT_EQ(all[0].u16(2), c.size());
	EXPECT_EQ(all[0].p[4], 2);
	EXPECT_EQ(all[0].p[5], 1);
	EXPECT_EQ(all[0].p[7] & 0x80, 0x80);
	// bMaxPower counts in units of 2 mA, so 250 is 500 mA.
	EXPECT_LE(all[0].p[8], 250);

	EXPECT_EQ(all[1].type(), USB_DT_INTERFACE_ASSOCIATION);
	// The first interface is 0 and the count is 2, so the association spans VideoControl (0) and
	// VideoStreaming (1).
	EXPECT_EQ(all[1].p[2], 0);
	EXPECT_EQ(all[1].p[3], 2);
	EXPECT_EQ(all[1].p[4], USB_CLASS_VIDEO);
	EXPECT_EQ(all[1].p[5], UVC_SC_VIDEO_INTERFACE_COLLECTION);

	// VideoControl with its status endpoint (Linux 6.1, the tree's default line).
	EXPECT_EQ(all[2].type(), USB_DT_INTERFACE);
	EXPECT_EQ(all[2].p[2], 0);
	EXPECT_EQ(all[2].p[4], 1);
	EXPECT_EQ(all[2].p[5], USB_CLASS_VIDEO);
	EXPECT_EQ(all[2].p[6], UVC_SC_VIDEOCONTROL);

	// The class-specific VideoControl descriptors up to the next interface.
	size_t i = 3;
	const Desc header = all[i];
	ASSERT_EQ(header.subtype(), UVC_VC_HEADER);
	// bInCollection, at offset 11, gives the number of streaming interfaces listed from offset 12
	// on. Here it is one, interface 1, so the header needs at least 13 bytes.
	EXPECT_GE(header.length(), 12 + header.p[11]);
	EXPECT_EQ(header.u16(3), 0x0110);
	EXPECT_EQ(header.u32(7), 48000000u);
	EXPECT_EQ(header.p[11], 1);
	EXPECT_EQ(header.p[12], 1);
	std::map<uint8_t, const Desc *> entities;
	std::vector<Desc> units;
	size_t vc_bytes = 0;
	// The header's own length is part of the sum, as its wTotalLength counts itself and all the
	// units and terminals. The loop leaves `i` on the first descriptor after them, which is the
	// status endpoint here.
	for (; i < all.size() && all[i].type() == USB_DT_CS_INTERFACE; i++) {
		vc_bytes += all[i].length();
		if (all[i].subtype() != UVC_VC_HEADER)
			units.push_back(all[i]);
	}
	EXPECT_EQ(header.u16(5), vc_bytes);
	// The map points into `units`, so it is filled only once that vector is complete; a later
	// push_back could move the elements.
	for (const Desc &u : units) {
		const uint8_t id = u.p[3];
		EXPECT_NE(id, 0);
		EXPECT_EQ(entities.count(id), 0u) << "entity " << int(id) << " twice";
		entities[id] = &u;
	}
	// This has to be an ASSERT: for a missing id, operator[] below would insert a null pointer,
	// which is then dereferenced.
	ASSERT_TRUE(entities.count(1) && entities.count(2) && entities.count(3) &&
		    entities.count(6));
	const Desc &ct = *entities[1], &pu = *entities[2], &ot = *entities[3], &xu = *entities[6];
	EXPECT_EQ(ct.subtype(), UVC_VC_INPUT_TERMINAL);
	EXPECT_EQ(ct.u16(4), 0x0201);
	EXPECT_EQ(ct.length(), 15 + ct.p[14]);
	EXPECT_EQ(ct.p[15], 2); // the tree's bmControls
	EXPECT_EQ(pu.subtype(), UVC_VC_PROCESSING_UNIT);
	EXPECT_EQ(pu.length(), 10 + pu.p[7]); // UVC 1.1 rule
	EXPECT_EQ(pu.p[8], 1);		      // brightness, from the tree
	EXPECT_EQ(xu.subtype(), UVC_VC_EXTENSION_UNIT);
	// The fields after the source list shift with the number of input pins. With one pin, the
	// source is at offset 22 and bControlSize at 23, and the length is 24 + 1 + bControlSize.
	const uint8_t pins = xu.p[21];
	EXPECT_EQ(pins, 1);
	EXPECT_EQ(xu.length(), 24 + pins + xu.p[22 + pins]);
	EXPECT_EQ(ot.subtype(), UVC_VC_OUTPUT_TERMINAL);
	EXPECT_EQ(ot.u16(4), 0x0101);
	// The chain walked back from the output terminal: OT -> XU -> PU -> CT.
	EXPECT_EQ(ot.p[7], 6);
	EXPECT_EQ(xu.p[22], 2);
	EXPECT_EQ(pu.p[4], 1);

	// The status endpoint: interrupt IN, 16 bytes every 2^7 microframes, and its
	// class-specific descriptor (wMaxTransferSize 16).
	ASSERT_LT(i + 1, all.size());
	const Desc status = all[i++], status_cs = all[i++];
	EXPECT_EQ(status.type(), USB_DT_ENDPOINT);
	EXPECT_EQ(status.length(), USB_DT_ENDPOINT_SIZE);
	EXPECT_EQ(status.p[2], vp::UsbDescriptors::kStatusEndpoint);
	EXPECT_EQ(status.p[3], USB_ENDPOINT_XFER_INT);
	EXPECT_EQ(status.u16(4), 16);
	// An interval of 8 means 2^(8-1) = 128 microframes of 125 us, which is 16 ms.
	EXPECT_EQ(status.p[6], 8);
	EXPECT_EQ(status_cs.type(), USB_DT_CS_ENDPOINT);
	EXPECT_EQ(status_cs.length(), 5);
	EXPECT_EQ(status_cs.subtype(), UVC_EP_INTERRUPT);
	EXPECT_EQ(status_cs.u16(3), 16);

	// VideoStreaming alternate setting 0: no endpoint.
	ASSERT_LT(i, all.size());
	EXPECT_EQ(all[i].type(), USB_DT_INTERFACE);
	EXPECT_EQ(all[i].p[2], 1);
	// With no endpoint in setting 0, the stream reserves no bus bandwidth until the host selects
	// setting 1.
	EXPECT_EQ(all[i].p[3], 0);
	EXPECT_EQ(all[i].p[4], 0);
	EXPECT_EQ(all[i].p[6], UVC_SC_VIDEOSTREAMING);
	const Desc input = all[++i];
	ASSERT_EQ(input.subtype(), UVC_VS_INPUT_HEADER);
	const uint8_t nformats = input.p[3];
	EXPECT_EQ(nformats, 4);
	// Each format adds bControlSize bytes of controls after the 13 fixed bytes.
	EXPECT_EQ(input.length(), 13 + nformats * input.p[12]);
	// This address must be that of the isochronous endpoint in alternate setting 1, which is
	// checked at the end.
	EXPECT_EQ(input.p[6], 0x81);
	EXPECT_EQ(input.p[8], 3); // bTerminalLink: the output terminal
	// Sums the input header and every format, frame and colour descriptor, to be compared with the
	// header's wTotalLength after the loop.
	size_t vs_bytes = input.length();
	struct Expect {
		uint8_t subtype, length, frame_subtype;
		const char *guid;
		uint8_t bpp;
		size_t frames;
	};
	// One row for each format of four_formats(), in the same order. MJPEG has a null `guid`
	// because its format descriptor carries neither a GUID nor a bits-per-pixel field, so those
	// checks are skipped for it.
	const Expect formats[] = {
		{UVC_VS_FORMAT_UNCOMPRESSED, 27, UVC_VS_FRAME_UNCOMPRESSED, "YUY2", 16, 2},
		{UVC_VS_FORMAT_UNCOMPRESSED, 27, UVC_VS_FRAME_UNCOMPRESSED, "NV12", 12, 1},
		{UVC_VS_FORMAT_MJPEG, 11, UVC_VS_FRAME_MJPEG, nullptr, 0, 2},
		{UVC_VS_FORMAT_FRAME_BASED, 28, UVC_VS_FRAME_FRAME_BASED, "H264", 16, 1},
	};
	static const uint8_t kSuffix[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
					    0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
	i++;
	// Each format is one format descriptor, then its frames, then one colour matching descriptor;
	// `i` moves past each as it is read. Format and frame indexes count from 1, hence the k + 1
	// and j + 1.
	for (size_t k = 0; k < 4; k++) {
		const Expect &e = formats[k];
		SCOPED_TRACE("format " + std::to_string(k + 1));
		ASSERT_LT(i, all.size());
		const Desc f = all[i++];
		vs_bytes += f.length();
		EXPECT_EQ(f.subtype(), e.subtype);
		EXPECT_EQ(f.length(), e.length);
		EXPECT_EQ(f.p[3], k + 1);
		EXPECT_EQ(f.p[4], e.frames);
		if (e.guid) {
			EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.p + 5), 4), e.guid);
			EXPECT_EQ(0, memcmp(f.p + 9, kSuffix, 12));
			EXPECT_EQ(f.p[21], e.bpp);
		}
		if (e.subtype == UVC_VS_FORMAT_FRAME_BASED) {
			EXPECT_EQ(f.p[27], 1); // bVariableSize
		}
		for (size_t j = 0; j < e.frames; j++) {
			ASSERT_LT(i, all.size());
			const Desc fr = all[i++];
			vs_bytes += fr.length();
			// Frame-based frames have no dwMaxVideoFrameBufferSize, so their interval count sits 4
			// bytes earlier, at 21 instead of 25. A bytes-per-line field follows it, which puts
			// the first interval at offset 26 in both layouts.
			const uint8_t nint =
				e.subtype == UVC_VS_FORMAT_FRAME_BASED ? fr.p[21] : fr.p[25];
			EXPECT_EQ(fr.subtype(), e.frame_subtype);
			EXPECT_EQ(fr.p[3], j + 1);
			// A count of 0 would mean a continuous range in place of a list of intervals.
			EXPECT_GE(nint, 1);
			// Each interval takes 4 bytes: the 640x480 YUYV frame with two of them is 26 + 8 = 34
			// bytes long.
			EXPECT_EQ(fr.length(), 26 + 4 * nint);
			const vp::UvcFrameInfo &info = fn.formats[k].frames[j];
			EXPECT_EQ(fr.u16(5), info.width);
			EXPECT_EQ(fr.u16(7), info.height);
			const size_t first = 26;
			for (size_t n = 0; n < nint; n++)
				EXPECT_EQ(fr.u32(first + 4 * n), info.intervals[n]);
			// In a frame-based descriptor offset 17 holds the default interval, so there is no
			// buffer size to compare.
			if (e.subtype != UVC_VS_FORMAT_FRAME_BASED) {
				EXPECT_EQ(fr.u32(17), info.max_video_frame_buffer_size);
			}
		}
		ASSERT_LT(i, all.size());
		const Desc color = all[i++];
		vs_bytes += color.length();
		EXPECT_EQ(color.subtype(), UVC_VS_COLORFORMAT);
		EXPECT_EQ(color.length(), 6);
		EXPECT_EQ(color.p[3], 1);
		EXPECT_EQ(color.p[5], 4);
	}
	EXPECT_EQ(input.u16(4), vs_bytes);

	// Alternate setting 1 with the isochronous endpoint.
	ASSERT_EQ(all.size(), i + 2);
	EXPECT_EQ(all[i].type(), USB_DT_INTERFACE);
	EXPECT_EQ(all[i].p[3], 1);
	EXPECT_EQ(all[i].p[4], 1);
	const Desc ep = all[i + 1];
	EXPECT_EQ(ep.type(), USB_DT_ENDPOINT);
	EXPECT_EQ(ep.p[2], 0x81);
	// Bits 0-1 make the endpoint isochronous, and bits 2-3 make it asynchronous.
	EXPECT_EQ(ep.p[3], 0x05);
	// The low 11 bits are the packet size, 0x400 = 1024, and bits 11-12 count the extra
	// transactions, here 2. That makes 3 x 1024 = 3072 bytes per microframe.
	EXPECT_EQ(ep.u16(4), 0x1400);
	EXPECT_EQ(d.streaming_bytes_per_interval(), 3072u);
}

// Extension units made in configfs (Linux 6.12) replace the fixed unit 6 and come after the
// output terminal, as the kernel writes them: the first one made is unit 4.
TEST(UsbDescriptors, ConfiguredExtensionUnitsAsTheKernelWritesThem)
{
	vp::GadgetTree tree;
	std::array<uint8_t, 16> guid{};
	guid.fill(0xab);
	// The number after the GUID comes back as bNumControls and the byte list as bmControls, its
	// size being bControlSize. The first unit names no source and is fed by unit 2; the second
	// names unit 4.
	tree.function("uvc.0")
		.kernel(vp::KernelLine::V6_12)
		.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
		.extension("vendor", guid, 2, {0x03})
		.extension("more", guid, 1, {0x01, 0x00}, {4});
	vp::UvcFunctionInfo fn = read_tree(tree);
	ASSERT_EQ(fn.extensions.size(), 2u);
	vp::UsbDescriptors d(fn);
	std::vector<Desc> all = split(d.configuration());
	std::vector<Desc> vc;
	size_t vc_bytes = 0;
	// Index 3 skips the configuration, the association and the VideoControl interface.
	for (size_t i = 3; i < all.size() && all[i].type() == USB_DT_CS_INTERFACE; i++) {
		vc.push_back(all[i]);
		vc_bytes += all[i].length();
	}
	// The header, two terminals, the processing unit and the two configured units; a fixed unit 6
	// left in place would make seven.
	ASSERT_EQ(vc.size(), 6u);
	EXPECT_EQ(vc[0].u16(5), vc_bytes);
	const std::vector<uint8_t> subtypes = {UVC_VC_HEADER,	       UVC_VC_INPUT_TERMINAL,
					       UVC_VC_PROCESSING_UNIT, UVC_VC_OUTPUT_TERMINAL,
					       UVC_VC_EXTENSION_UNIT,  UVC_VC_EXTENSION_UNIT};
	for (size_t i = 0; i < vc.size(); i++)
		EXPECT_EQ(vc[i].subtype(), subtypes[i]) << i;
	EXPECT_EQ(vc[3].p[7], 2); // the output terminal's source: the processing unit
	const Desc &x4 = vc[4], &x5 = vc[5];
	EXPECT_EQ(x4.p[3], 4);
	EXPECT_EQ(0, std::memcmp(x4.p + 4, guid.data(), 16));
	EXPECT_EQ(x4.p[20], 2);		    // bNumControls
	EXPECT_EQ(x4.p[21], 1);		    // bNrInPins
	EXPECT_EQ(x4.p[22], 2);		    // baSourceID
	EXPECT_EQ(x4.p[23], 1);		    // bControlSize
	EXPECT_EQ(x4.p[24], 0x03);	    // bmControls
	EXPECT_EQ(x4.length(), 24 + 1 + 1); // UVC_DT_EXTENSION_UNIT_SIZE(1, 1)
	EXPECT_EQ(x5.p[3], 5);
	EXPECT_EQ(x5.p[22], 4); // fed by unit 4
	EXPECT_EQ(x5.length(), 24 + 1 + 2);
}

// Up to 6.1 every function has the status interrupt endpoint; from 6.12 only with
// control/enable_interrupt_ep set, which is 0 unless written.
TEST(UsbDescriptors, StatusEndpointPerKernelLine)
{
	struct Case {
		vp::KernelLine line;
		int enable; // -1: the attribute left as the line has it
		bool endpoint;
	};
	const Case cases[] = {
		{vp::KernelLine::V5_10, -1, true}, {vp::KernelLine::V6_1, -1, true},
		{vp::KernelLine::V6_1, 1, true},   {vp::KernelLine::V6_12, -1, false},
		{vp::KernelLine::V6_12, 1, true},  {vp::KernelLine::V7, -1, false},
		{vp::KernelLine::V7, 1, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string("Linux ") + vp::to_string(c.line) +
			     " enable_interrupt_ep " + std::to_string(c.enable));
		vp::GadgetTree tree;
		vp::GadgetTree::Function &f = tree.function("uvc.0").kernel(c.line).format(
			vp::Fmt::YUYV, {{640, 480, {333333}}});
		// The attribute is written only when the case asks for it, so that -1 tests the line's own
		// default.
		if (c.enable >= 0)
			f.interrupt_ep(c.enable != 0);
		vp::UvcFunctionInfo fn = read_tree(tree);
		EXPECT_EQ(fn.interrupt_ep, c.endpoint);
		vp::UsbDescriptors d(fn);
		std::vector<Desc> all = split(d.configuration());
		ASSERT_GT(all.size(), 3u);
		EXPECT_EQ(all[0].u16(2), d.configuration().size());
		EXPECT_EQ(all[2].p[4], c.endpoint ? 1 : 0); // bNumEndpoints of VideoControl
		// Past the class-specific block comes either the status endpoint or, without one, the
		// VideoStreaming interface, so the type found there tells the two apart.
		size_t i = 3;
		while (i < all.size() && all[i].type() == USB_DT_CS_INTERFACE)
			i++;
		ASSERT_LT(i, all.size());
		EXPECT_EQ(all[i].type(), c.endpoint ? USB_DT_ENDPOINT : USB_DT_INTERFACE);
		EXPECT_EQ(d.has_status_endpoint(), c.endpoint);
	}

	// What the line's configfs cannot hold is refused when the tree is written.
	vp::GadgetTree old;
	old.function("uvc.0")
		.kernel(vp::KernelLine::V6_1)
		.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
		.interrupt_ep(false);
	EXPECT_THROW(old.build(), std::invalid_argument);
}

// Each line's configfs as a set-up finds it: 5.10 has no function_name and a UVC 1.00
// control header (its hosts send 26-byte probes), 6.12 adds enable_interrupt_ep; the units'
// bmControls can change, and extension units be made, from 6.12 only.
TEST(GadgetTree, EachKernelLinesConfigfs)
{
	struct Case {
		vp::KernelLine line;
		bool function_name, interrupt_attr;
		uint16_t bcd_uvc;
		int store_controls, store_interrupt; // the answers to writes once linked
	};
	// The answers tell three refusals apart: -ENOENT for an attribute the line lacks, -EACCES for
	// one that is read-only on it, and -EBUSY for one that is writable but locked while the
	// function is linked.
	const Case cases[] = {
		{vp::KernelLine::V5_10, false, false, 0x0100, -EACCES, -ENOENT},
		{vp::KernelLine::V6_1, true, false, 0x0110, -EACCES, -ENOENT},
		{vp::KernelLine::V6_12, true, true, 0x0110, -EBUSY, 0},
		{vp::KernelLine::V7, true, true, 0x0110, -EBUSY, 0},
	};
	std::array<uint8_t, 16> guid{};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string("Linux ") + vp::to_string(c.line));
		vp::GadgetTree tree;
		vp::GadgetTree::Function &f = tree.function("uvc.0").kernel(c.line).format(
			vp::Fmt::YUYV, {{640, 480, {333333}}});
		EXPECT_EQ(f.gadget_config().kernel, c.line);
		vp::UvcFunctionInfo fn = read_tree(tree);
		const std::string dir = tree.function_dir("uvc.0");
		EXPECT_EQ(std::filesystem::exists(dir + "/function_name"), c.function_name);
		EXPECT_EQ(std::filesystem::exists(dir + "/control/enable_interrupt_ep"),
			  c.interrupt_attr);
		EXPECT_EQ(fn.bcd_uvc, c.bcd_uvc);
		EXPECT_EQ(fn.name, "UVC Camera"); // the kernel's default string either way
		// Written after the link (build() links the function).
		EXPECT_EQ(f.store("control/processing/default/bmControls", "3\n"),
			  c.store_controls);
		EXPECT_EQ(f.store("control/terminal/camera/default/bmControls", "0\n"),
			  c.store_controls);
		// Refused as busy on every line; the value read again below is still 1024 and not 2048.
		EXPECT_EQ(f.store("streaming_maxpacket", "2048\n"), -EBUSY);
		EXPECT_EQ(f.store("control/enable_interrupt_ep", "1\n"), c.store_interrupt);
		vp::UvcFunctionInfo again = read_tree_again(tree);
		// Still 1, not the 3 written above, so the refused store changed nothing.
		EXPECT_EQ(again.processing_controls, 1u);
		EXPECT_EQ(again.maxpacket, 1024u);
		// True on every line for two different reasons: the older ones have the endpoint without
		// an attribute, and the newer ones accepted the write of 1 although the function was
		// linked.
		EXPECT_TRUE(again.interrupt_ep); // 6.12: taken, for the next bind

		// Relies on the KernelLine values being ordered from old to new.
		const bool writable = c.line >= vp::KernelLine::V6_12;
		// Controls and extension units get a tree each, so that the refusal of one cannot hide
		// that the other was accepted.
		vp::GadgetTree controls;
		controls.function("uvc.0")
			.kernel(c.line)
			.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
			.controls(1u << 9, 1u << 0 | 1u << 1);
		vp::GadgetTree units;
		units.function("uvc.0")
			.kernel(c.line)
			.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
			.extension("vendor", guid, 1, {0x01});
		if (writable) {
			// Bits 0 and 1 of the second mask passed to controls() make 3.
			EXPECT_EQ(read_tree(controls).processing_controls, 3u);
			EXPECT_EQ(read_tree(units).extensions.size(), 1u);
		} else {
			EXPECT_THROW(controls.build(), std::invalid_argument);
			EXPECT_THROW(units.build(), std::invalid_argument);
		}
	}
}

TEST(UsbDescriptors, StreamingEndpointSizedFromMaxpacket)
{
	struct Case {
		uint32_t maxpacket, interval;
		uint16_t w_max_packet;
		uint8_t b_interval;
		uint32_t bytes;
	};
	// Above 1024 bytes the size is split into equal transactions, whose extra count goes into bits
	// 11-12. 1500 is 2 x 750, so 0x2ee | 0x800 = 0x0aee; 3000 is 3 x 1000, so 0x3e8 | 0x1000 =
	// 0x13e8. The interval of 4 survives with 1024 but becomes 1 with 1500.
	const Case cases[] = {
		{1024, 4, 0x0400, 4, 1024}, {512, 1, 0x0200, 1, 512},	{1500, 4, 0x0aee, 1, 1500},
		{2048, 1, 0x0c00, 1, 2048}, {3000, 2, 0x13e8, 1, 3000}, {3072, 1, 0x1400, 1, 3072},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.maxpacket);
		vp::GadgetTree tree;
		tree.function("uvc.0")
			.format(vp::Fmt::YUYV, {{640, 480, {333333}}})
			.maxpacket(k.maxpacket)
			.interval(k.interval);
		vp::UsbDescriptors d(read_tree(tree));
		const auto &c = d.configuration();
		// The streaming endpoint is the last descriptor and 7 bytes long, so it is found from the
		// end without splitting the configuration.
		const uint8_t *ep = &c[c.size() - 7];
		EXPECT_EQ(ep[1], USB_DT_ENDPOINT);
		EXPECT_EQ(ep[4] | ep[5] << 8, k.w_max_packet);
		EXPECT_EQ(ep[6], k.b_interval); // forced to 1 with extra transactions
		EXPECT_EQ(d.streaming_bytes_per_interval(), k.bytes);
	}
}

TEST(UsbDescriptors, Strings)
{
	vp::GadgetTree tree;
	tree.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
	vp::UsbDescriptors d(read_tree(tree));
	// String 0 is the list of languages, here the single id 0x0409, low byte first.
	EXPECT_EQ(d.string(0), (std::vector<uint8_t>{4, USB_DT_STRING, 0x09, 0x04}));
	std::vector<uint8_t> name = d.string(vp::UsbDescriptors::kFunction);
	// Strings are UTF-16LE after a 2-byte header, so the 10 characters take 2 + 20 = 22 bytes and
	// each ASCII letter is followed by a zero.
	ASSERT_EQ(name.size(), 2 + 2 * std::string("UVC Camera").size());
	EXPECT_EQ(name[0], name.size());
	EXPECT_EQ(name[1], USB_DT_STRING);
	EXPECT_EQ(name[2], 'U');
	EXPECT_EQ(name[3], 0);
	EXPECT_TRUE(d.string(200).empty());
	// Every index the descriptors name exists.
	EXPECT_FALSE(d.string(d.device()[14]).empty());
	EXPECT_FALSE(d.string(d.device()[15]).empty());
}

TEST(UvcFunctionReader, FormatsInIndexOrderAndGadgetConfigAgrees)
{
	vp::GadgetTree tree;
	four_formats(tree.function("uvc.0"));
	vp::UvcFunctionInfo fn = read_tree(tree);
	ASSERT_EQ(fn.formats.size(), 4u);
	EXPECT_EQ(fn.maxpacket, 3072u);
	EXPECT_EQ(fn.formats[0].frames[0].intervals, (std::vector<uint32_t>{333333, 666666}));
	// The gadget's configuration is derived from the same parsed tree the descriptors use. The
	// order must survive, because host and gadget refer to a format by its index alone.
	vp::UvcGadgetConfig gc = vp::gadget_config(fn);
	ASSERT_EQ(gc.formats.size(), 4u);
	EXPECT_EQ(gc.formats[0].fourcc(), V4L2_PIX_FMT_YUYV);
	EXPECT_EQ(gc.formats[1].fourcc(), V4L2_PIX_FMT_NV12);
	EXPECT_EQ(gc.formats[2].fourcc(), V4L2_PIX_FMT_MJPEG);
	EXPECT_EQ(gc.formats[3].fourcc(), V4L2_PIX_FMT_H264);
	EXPECT_EQ(gc.formats[2].frames[1].width, 1920);
	EXPECT_EQ(gc.streaming_maxpacket, 3072u);
}

TEST(UvcFunctionReader, RefusesBrokenTrees)
{
	struct Case {
		const char *what;
		const char *path;
		const char *text; // null: remove
		const char *error;
	};
	// Removing a file and emptying it are different cases: a missing wWidth cannot be read, while
	// an empty dwFrameInterval reads well but leaves the format without a usable frame. In the
	// first case only the link in the header goes; the format's directory stays.
	const Case cases[] = {
		{"no format linked", "streaming/header/h/u", nullptr, "no format linked"},
		{"unreadable number", "streaming_maxpacket", "lots\n", "bad value"},
		{"no intervals", "streaming/uncompressed/u/640x480/dwFrameInterval", "",
		 "no frame"},
		{"no width", "streaming/uncompressed/u/640x480/wWidth", nullptr, "cannot read"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		vp::GadgetTree tree;
		auto &f = tree.function("uvc.0").format(vp::Fmt::YUYV, {{640, 480, {333333}}});
		// The damage is set up before build(), so the tree is written with it in place.
		if (k.text)
			f.attribute(k.path, k.text);
		else
			f.remove(k.path);
		tree.build();
		vp::UvcFunctionInfo fn;
		std::string error;
		EXPECT_FALSE(vp::read_uvc_function(tree.function_dir("uvc.0"), &fn, &error));
		// Only a part of the message is compared, enough to show that the tree was refused for the
		// intended reason.
		EXPECT_NE(error.find(k.error), std::string::npos) << error;
	}
}

} // namespace
