// SPDX-License-Identifier: MIT
#include "vplatform/usb_function.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <linux/usb/ch9.h>
#include <linux/usb/video.h>

namespace vp
{

namespace fs = std::filesystem;

namespace
{

// Turns a UVC function's configfs directory into a UvcFunctionInfo, converts that to and from the
// gadget's configuration, and builds the USB descriptor bytes a host reads. Small readers feed
// read_uvc_function, which takes the control side first and then the formats linked under the
// streaming header. One Reader carries the first error through the whole walk, so many attributes
// are read in a row and ok() is checked afterwards. UsbDescriptors then appends descriptors in bus
// order to one byte vector and patches the length fields once the bytes they count are in place.
bool read_file(const fs::path &path, std::string *text)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	std::ostringstream s;
	// An empty file sets the fail bit of s here, yet str() is then an empty string and the call
	// still succeeds; only a failed open returns false.
	s << in.rdbuf();
	*text = s.str();
	return true;
}

// configfs shows numbers as text; the kernel parses them with base 0.
class Reader
{
public:
	// The pointer is kept, so the string must outlive the Reader; null is allowed and just drops
	// the message.
	explicit Reader(std::string *error) : error_(error) {}

	bool ok() const { return ok_; }

	// Only a file that cannot be opened gives the fallback. Malformed text or a value above max
	// records an error and returns 0.
	uint32_t number(const fs::path &path, uint32_t max, uint32_t fallback)
	{
		std::string text;
		if (!read_file(path, &text)) {
			// Attributes a kernel may lack keep the kernel's default.
			return fallback;
		}
		return parse(path, text, max);
	}

	// The 0 returned on failure looks like a real value, so callers must check ok() before relying
	// on it.
	uint32_t required(const fs::path &path, uint32_t max)
	{
		std::string text;
		if (!read_file(path, &text)) {
			fail("cannot read " + path.string());
			return 0;
		}
		return parse(path, text, max);
	}

	// A missing file is an error, while an empty one gives an empty list for the caller to judge.
	std::vector<uint32_t> list(const fs::path &path)
	{
		std::string text;
		std::vector<uint32_t> out;
		if (!read_file(path, &text)) {
			fail("cannot read " + path.string());
			return out;
		}
		std::istringstream lines(text);
		std::string line;
		while (std::getline(lines, line)) {
			if (line.empty())
				continue;
			out.push_back(parse(path, line, UINT32_MAX));
		}
		std::sort(out.begin(), out.end());
		return out;
	}

	// A bmControls attribute: one byte per line, lowest first ("%u\n" for the terminal
	// and the processing unit, "0x%02x\n" for extension units).
	std::vector<uint8_t> bytes(const fs::path &path)
	{
		std::string text;
		std::vector<uint8_t> out;
		// An absent attribute gives no bytes and no error, so bitmap() yields 0 for it.
		if (!read_file(path, &text))
			return out;
		std::istringstream lines(text);
		std::string line;
		while (std::getline(lines, line))
			if (!line.empty())
				out.push_back(static_cast<uint8_t>(parse(path, line, 0xff)));
		return out;
	}

	uint32_t bitmap(const fs::path &path)
	{
		uint32_t v = 0;
		std::vector<uint8_t> b = bytes(path);
		for (size_t i = 0; i < b.size() && i < 4; i++)
			v |= static_cast<uint32_t>(b[i]) << (8 * i);
		return v;
	}

	void fail(const std::string &what)
	{
		// The first failure wins, so the message names what broke first and not a later
		// consequence. Nothing sets ok_ back to true.
		if (ok_ && error_)
			*error_ = what;
		ok_ = false;
	}

private:
	uint32_t parse(const fs::path &path, const std::string &text, uint32_t max)
	{
		// strtoul reports overflow through errno but does not clear it on success; a stale value
		// would make a good number look bad.
		errno = 0;
		char *end = nullptr;
		unsigned long v = std::strtoul(text.c_str(), &end, 0);
		// Stepping over the trailing newline lets the test below demand the end of the string:
		// "0x10\n" gives 16, while "12abc" stops at the 'a' and fails.
		while (end && (*end == '\n' || *end == ' '))
			end++;
		if (errno != 0 || end == text.c_str() || (end && *end != '\0') || v > max) {
			fail("bad value in " + path.string() + ": '" + text + "'");
			return 0;
		}
		return static_cast<uint32_t>(v);
	}

	std::string *error_;
	bool ok_ = true;
};

// USB fields are little-endian: 0x0110 is appended as 10 01. Bits above the low 16 are dropped.
void put16(std::vector<uint8_t> &v, uint32_t x)
{
	v.push_back(static_cast<uint8_t>(x));
	v.push_back(static_cast<uint8_t>(x >> 8));
}

void put24(std::vector<uint8_t> &v, uint32_t x)
{
	put16(v, x);
	v.push_back(static_cast<uint8_t>(x >> 16));
}

// The low half goes first, so 0x12345678 becomes 78 56 34 12.
void put32(std::vector<uint8_t> &v, uint32_t x)
{
	put16(v, x);
	put16(v, x >> 16);
}

// Overwrites two bytes that already exist, without growing the vector or checking bounds: off + 1
// must lie inside v. It fills in total lengths that are unknown when their header is appended.
void set16(std::vector<uint8_t> &v, size_t off, uint32_t x)
{
	v[off] = static_cast<uint8_t>(x);
	v[off + 1] = static_cast<uint8_t>(x >> 8);
}

// Frame directories of a format, by bFrameIndex.
bool read_frames(Reader &r, const fs::path &dir, UvcFormatInfo *format)
{
	for (const auto &e : fs::directory_iterator(dir)) {
		// is_directory() follows links, so a link to a directory needs the second test to be kept
		// out of the frames.
		if (!e.is_directory() || e.is_symlink())
			continue;
		const fs::path p = e.path();
		UvcFrameInfo f;
		f.index = static_cast<uint8_t>(r.required(p / "bFrameIndex", 255));
		f.capabilities = static_cast<uint8_t>(r.number(p / "bmCapabilities", 255, 0));
		f.width = static_cast<uint16_t>(r.required(p / "wWidth", 0xffff));
		f.height = static_cast<uint16_t>(r.required(p / "wHeight", 0xffff));
		f.min_bit_rate = r.number(p / "dwMinBitRate", UINT32_MAX, 0);
		f.max_bit_rate = r.number(p / "dwMaxBitRate", UINT32_MAX, 0);
		// Frame-based frame descriptors carry a bytes-per-line field where the other two kinds
		// carry a buffer size, so each kind reads only the attribute it has.
		if (format->kind == UvcFormatInfo::Kind::FrameBased)
			f.bytes_per_line = r.number(p / "dwBytesPerLine", UINT32_MAX, 0);
		else
			f.max_video_frame_buffer_size =
				r.required(p / "dwMaxVideoFrameBufferSize", UINT32_MAX);
		f.default_interval = r.required(p / "dwDefaultFrameInterval", UINT32_MAX);
		f.intervals = r.list(p / "dwFrameInterval");
		// One check covers the reads above, so a frame with a bad value never joins the list.
		if (!r.ok())
			return false;
		// The descriptor stores the interval count in one byte, so a count above 255 is refused
		// along with an empty list.
		if (f.intervals.empty() || f.intervals.size() > 255) {
			r.fail("no frame intervals in " + p.string());
			return false;
		}
		format->frames.push_back(std::move(f));
	}
	// Directory iteration has no defined order, and the descriptors are later written in vector
	// order.
	std::sort(format->frames.begin(), format->frames.end(),
		  [](const UvcFrameInfo &a, const UvcFrameInfo &b) { return a.index < b.index; });
	return true;
}

bool read_format(Reader &r, const fs::path &dir, UvcFormatInfo *f)
{
	// The parent directory selects the kind: for streaming/mjpeg/m it is "mjpeg", whatever the
	// format directory itself is called. The caller must therefore pass the resolved path, not the
	// link.
	const std::string kind = dir.parent_path().filename().string();
	if (kind == "uncompressed")
		f->kind = UvcFormatInfo::Kind::Uncompressed;
	else if (kind == "mjpeg")
		f->kind = UvcFormatInfo::Kind::Mjpeg;
	else if (kind == "framebased")
		f->kind = UvcFormatInfo::Kind::FrameBased;
	else {
		r.fail("unknown format kind '" + kind + "' at " + dir.string());
		return false;
	}
	f->index = static_cast<uint8_t>(r.required(dir / "bFormatIndex", 255));
	f->default_frame = static_cast<uint8_t>(r.number(dir / "bDefaultFrameIndex", 255, 1));
	f->aspect_x = static_cast<uint8_t>(r.number(dir / "bAspectRatioX", 255, 0));
	f->aspect_y = static_cast<uint8_t>(r.number(dir / "bAspectRatioY", 255, 0));
	f->interlace_flags = static_cast<uint8_t>(r.number(dir / "bmInterfaceFlags", 255, 0));
	f->bma_controls = static_cast<uint8_t>(r.number(dir / "bmaControls", 255, 0));
	if (f->kind == UvcFormatInfo::Kind::Mjpeg) {
		f->mjpeg_flags = static_cast<uint8_t>(r.number(dir / "bmFlags", 255, 0));
	} else {
		// guidFormat is raw bytes, not number text, so it bypasses parse(). Fewer than 16 bytes is
		// an error; bytes beyond 16 are ignored.
		std::string guid;
		if (!read_file(dir / "guidFormat", &guid) || guid.size() < 16) {
			r.fail("cannot read a 16-byte guidFormat in " + dir.string());
			return false;
		}
		std::memcpy(f->guid, guid.data(), 16);
		// Only the frame-based kind ever uses this default, because the uncompressed kind must
		// have the attribute.
		uint32_t bpp_default = f->kind == UvcFormatInfo::Kind::FrameBased ? 16 : 0;
		f->bits_per_pixel = static_cast<uint8_t>(
			f->kind == UvcFormatInfo::Kind::Uncompressed
				? r.required(dir / "bBitsPerPixel", 255)
				: r.number(dir / "bBitsPerPixel", 255, bpp_default));
		if (f->kind == UvcFormatInfo::Kind::FrameBased)
			f->variable_size =
				static_cast<uint8_t>(r.number(dir / "bVariableSize", 1, 1));
	}
	if (!r.ok() || !read_frames(r, dir, f))
		return false;
	if (f->frames.empty()) {
		r.fail("no frames in " + dir.string());
		return false;
	}
	return true;
}

// Builds a whole string descriptor, header included: "AB" becomes 6, USB_DT_STRING, 'A', 0, 'B',
// 0. A non-ASCII UTF-8 character turns into one '?' per byte.
std::vector<uint8_t> utf16_string(const std::string &s)
{
	std::vector<uint8_t> out = {0, USB_DT_STRING};
	// Function names are ASCII; anything else is replaced so the length stays honest.
	for (unsigned char c : s) {
		// The length must fit one byte: 2 header bytes plus 126 characters of 2 bytes make 254,
		// and further text is cut off.
		if (out.size() >= 254)
			break;
		out.push_back(c < 0x80 ? c : '?');
		out.push_back(0);
	}
	out[0] = static_cast<uint8_t>(out.size());
	return out;
}

} // namespace

// *out is assigned only on success, so a failed read leaves the caller's value alone. The path
// must follow the configfs layout of the UVC function; most scalar attributes have a default,
// while the streaming header and at least one linked format with a frame are mandatory.
bool read_uvc_function(const std::string &dir_text, UvcFunctionInfo *out, std::string *error)
{
	const fs::path dir(dir_text);
	Reader r(error);
	UvcFunctionInfo fn;
	std::error_code ec;
	if (!fs::is_directory(dir, ec)) {
		r.fail("no function directory " + dir_text);
		return false;
	}
	std::string name;
	if (read_file(dir / "function_name", &name)) {
		// The kernel keeps the bytes as written, a trailing newline included.
		while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
			name.pop_back();
		// An absent or empty name leaves the initial one of UvcFunctionInfo in place.
		if (!name.empty())
			fn.name = name;
	}
	fn.maxpacket = r.number(dir / "streaming_maxpacket", 3072, 1024);
	fn.interval = r.number(dir / "streaming_interval", 16, 1);
	fn.maxburst = r.number(dir / "streaming_maxburst", 15, 0);
	// At bind the kernel clamps these into what an endpoint can carry.
	fn.maxpacket = std::clamp<uint32_t>(fn.maxpacket, 1, 3072);
	// number() has already refused values above the upper limits, so both clamps only lift a 0 to
	// 1.
	fn.interval = std::clamp<uint32_t>(fn.interval, 1, 16);
	// Linux 6.12 added the attribute (0 by default); before it the endpoint is always there.
	fn.interrupt_ep = r.number(dir / "control/enable_interrupt_ep", 255, 1) != 0;
	fn.control_intf = static_cast<uint8_t>(r.number(dir / "control/bInterfaceNumber", 255, 0));
	fn.streaming_intf =
		static_cast<uint8_t>(r.number(dir / "streaming/bInterfaceNumber", 255, 1));
	if (fn.control_intf == fn.streaming_intf) {
		// Before bind both show 0; the kernel numbers them 0 and 1 in this order.
		fn.control_intf = 0;
		fn.streaming_intf = 1;
	}
	// The usual name h is tried first, then the first directory found. With neither, the path
	// stays at h and the reads below fall back to their defaults.
	fs::path header = dir / "control/header/h";
	if (!fs::is_directory(header, ec)) {
		for (const auto &e : fs::directory_iterator(dir / "control/header", ec))
			if (e.is_directory()) {
				header = e.path();
				break;
			}
	}
	fn.bcd_uvc = static_cast<uint16_t>(r.number(header / "bcdUVC", 0xffff, 0x0110));
	fn.clock_frequency = r.number(header / "dwClockFrequency", 0x7fffffff, 48000000);

	const fs::path camera = dir / "control/terminal/camera/default";
	fn.camera_id = static_cast<uint8_t>(r.number(camera / "bTerminalID", 255, 1));
	fn.camera_type = static_cast<uint16_t>(r.number(camera / "wTerminalType", 0xffff, 0x0201));
	// The camera terminal descriptor has three bytes for these controls, written by put24, so
	// higher bits are masked off.
	fn.camera_controls = r.bitmap(camera / "bmControls") & 0xffffff;
	const fs::path processing = dir / "control/processing/default";
	fn.processing_id = static_cast<uint8_t>(r.number(processing / "bUnitID", 255, 2));
	fn.processing_source = static_cast<uint8_t>(r.number(processing / "bSourceID", 255, 1));
	fn.max_multiplier =
		static_cast<uint16_t>(r.number(processing / "wMaxMultiplier", 0xffff, 16384));
	// The cast keeps the first two bytes, which is what the processing unit descriptor carries.
	fn.processing_controls = static_cast<uint16_t>(r.bitmap(processing / "bmControls"));
	const fs::path output = dir / "control/terminal/output/default";
	fn.output_id = static_cast<uint8_t>(r.number(output / "bTerminalID", 255, 3));
	fn.output_type = static_cast<uint16_t>(r.number(output / "wTerminalType", 0xffff, 0x0101));
	fn.output_source = static_cast<uint8_t>(r.number(output / "bSourceID", 255, 2));

	// With the error code overload a missing directory gives an empty loop instead of an
	// exception, so a function without extension units is accepted.
	for (const auto &e : fs::directory_iterator(dir / "control/extensions", ec)) {
		if (!e.is_directory())
			continue;
		UvcExtensionInfo xu;
		xu.id = static_cast<uint8_t>(r.required(e.path() / "bUnitID", 255));
		xu.num_controls = static_cast<uint8_t>(r.number(e.path() / "bNumControls", 255, 0));
		std::string guid;
		// The copy is limited to the size of the array, so longer content is cut and shorter
		// content fills just the front.
		if (read_file(e.path() / "guidExtensionCode", &guid))
			std::memcpy(xu.guid, guid.data(), std::min(guid.size(), sizeof(xu.guid)));
		for (uint8_t id : r.bytes(e.path() / "baSourceID"))
			xu.sources.push_back(id);
		xu.controls = r.bytes(e.path() / "bmControls");
		fn.extensions.push_back(std::move(xu));
	}
	std::sort(fn.extensions.begin(), fn.extensions.end(),
		  [](const UvcExtensionInfo &a, const UvcExtensionInfo &b) { return a.id < b.id; });

	const fs::path sh = dir / "streaming/header/h";
	fn.header_info = static_cast<uint8_t>(r.number(sh / "bmInfo", 255, 0));
	fn.terminal_link = static_cast<uint8_t>(r.number(sh / "bTerminalLink", 255, 3));
	fn.still_capture = static_cast<uint8_t>(r.number(sh / "bStillCaptureMethod", 255, 0));
	fn.trigger_support = static_cast<uint8_t>(r.number(sh / "bTriggerSupport", 255, 0));
	fn.trigger_usage = static_cast<uint8_t>(r.number(sh / "bTriggerUsage", 255, 0));
	const fs::path color = dir / "streaming/color_matching/default";
	fn.color_primaries = static_cast<uint8_t>(r.number(color / "bColorPrimaries", 255, 1));
	fn.transfer_characteristics =
		static_cast<uint8_t>(r.number(color / "bTransferCharacteristics", 255, 1));
	fn.matrix_coefficients =
		static_cast<uint8_t>(r.number(color / "bMatrixCoefficients", 255, 4));
	// Collects the failures of the scalar reads above before the formats are walked.
	if (!r.ok())
		return false;

	// The defaults above would hide a missing header, but the format links live inside it, so its
	// existence is tested separately.
	if (!fs::is_directory(sh, ec)) {
		r.fail("no streaming header " + sh.string());
		return false;
	}
	for (const auto &e : fs::directory_iterator(sh)) {
		// The links made in the header select the formats; its plain attributes are passed over.
		if (!e.is_symlink())
			continue;
		// read_format takes the kind from the parent directory. The link's own parent is h, which
		// names no kind, so the link must be resolved first.
		fs::path target = fs::canonical(e.path(), ec);
		if (ec) {
			r.fail("dangling format link " + e.path().string());
			return false;
		}
		UvcFormatInfo f;
		if (!read_format(r, target, &f))
			return false;
		fn.formats.push_back(std::move(f));
	}
	if (fn.formats.empty()) {
		r.fail("no format linked into " + sh.string());
		return false;
	}
	// Link order is arbitrary; sorting by bFormatIndex fixes the order in which gadget_config and
	// the descriptors see the formats.
	std::sort(fn.formats.begin(), fn.formats.end(),
		  [](const UvcFormatInfo &a, const UvcFormatInfo &b) { return a.index < b.index; });
	*out = std::move(fn);
	return true;
}

// Format and frame indexes are not copied: the position in each list stands for them, so the input
// should already be sorted as read_uvc_function leaves it.
UvcGadgetConfig gadget_config(const UvcFunctionInfo &fn)
{
	UvcGadgetConfig c;
	c.control_intf = fn.control_intf;
	c.streaming_intf = fn.streaming_intf;
	c.streaming_interval = fn.interval;
	c.streaming_maxpacket = fn.maxpacket;
	c.streaming_maxburst = fn.maxburst;
	c.interrupt_ep = fn.interrupt_ep;
	// Drops whatever formats a default config starts with, so that only those of fn remain.
	c.formats.clear();
	for (const UvcFormatInfo &f : fn.formats) {
		UvcFormatConfig out;
		out.mjpeg = f.kind == UvcFormatInfo::Kind::Mjpeg;
		out.frame_based = f.kind == UvcFormatInfo::Kind::FrameBased;
		std::memcpy(out.guid, f.guid, sizeof(out.guid));
		out.bits_per_pixel = f.bits_per_pixel;
		for (const UvcFrameInfo &fr : f.frames) {
			UvcFrameConfig frame;
			frame.width = fr.width;
			frame.height = fr.height;
			frame.max_video_frame_buffer_size = fr.max_video_frame_buffer_size;
			// Frame-based frames were read without a buffer size, so a fixed constant takes its
			// place.
			if (f.kind == UvcFormatInfo::Kind::FrameBased)
				frame.max_video_frame_buffer_size = kFrameBasedBufferSize;
			frame.default_interval = fr.default_interval;
			frame.intervals = fr.intervals;
			out.frames.push_back(std::move(frame));
		}
		c.formats.push_back(std::move(out));
	}
	return c;
}

// The reverse of gadget_config, but not an exact one: attributes the config does not hold take
// fixed or initial values, and indexes are counted from 1. Formats numbered 1 and 3 in configfs
// come back as 1 and 2.
UvcFunctionInfo function_info(const UvcGadgetConfig &config)
{
	UvcFunctionInfo fn;
	fn.control_intf = config.control_intf;
	fn.streaming_intf = config.streaming_intf;
	fn.maxpacket = config.streaming_maxpacket;
	fn.interval = config.streaming_interval;
	fn.maxburst = config.streaming_maxburst;
	fn.interrupt_ep = config.has_interrupt_ep();
	fn.bcd_uvc = config.kernel == KernelLine::V5_10 ? 0x0100 : 0x0110;
	fn.camera_controls = 2;
	fn.processing_controls = 1;
	uint8_t index = 1;
	for (const UvcFormatConfig &f : config.formats) {
		UvcFormatInfo out;
		out.kind = f.mjpeg	   ? UvcFormatInfo::Kind::Mjpeg
			   : f.frame_based ? UvcFormatInfo::Kind::FrameBased
					   : UvcFormatInfo::Kind::Uncompressed;
		out.index = index++;
		std::memcpy(out.guid, f.guid, sizeof(out.guid));
		// The MJPEG format descriptor has no bits-per-pixel field, so the value is zeroed here.
		out.bits_per_pixel = f.mjpeg ? 0 : f.bits_per_pixel;
		uint8_t frame = 1;
		for (const UvcFrameConfig &fr : f.frames) {
			UvcFrameInfo info;
			info.index = frame++;
			info.width = fr.width;
			info.height = fr.height;
			info.max_video_frame_buffer_size = fr.max_video_frame_buffer_size;
			info.default_interval = fr.default_interval;
			info.intervals = fr.intervals;
			out.frames.push_back(std::move(info));
		}
		fn.formats.push_back(std::move(out));
	}
	return fn;
}

// Builds the device and configuration descriptors once; later calls only read them. The order of
// the appends is the order on the wire, and each descriptor's leading length must equal the bytes
// appended for it, or a host loses its place in the rest.
UsbDescriptors::UsbDescriptors(const UvcFunctionInfo &fn, const UsbDeviceIdentity &id)
    : fn_(fn), id_(id)
{
	// The kernel's high-speed rule: up to 1024 bytes in one transaction, then 2 or 3
	// transactions of maxpacket / mult bytes each microframe.
	const uint32_t n = std::clamp<uint32_t>(fn.maxpacket, 1, 3072);
	// With n = 3072, mult is 3, and max_packet_ becomes 1024 | 2 << 11 = 0x1400: the packet size
	// in bits 0 to 10, the extra transactions in bits 11 and 12. The division rounds down, so 1025
	// gives two transactions of 512.
	uint32_t mult = n <= 1024 ? 1 : n <= 2048 ? 2 : 3;
	max_packet_ = static_cast<uint16_t>((n / mult) | ((mult - 1) << 11));
	// Several transactions per microframe force an interval of 1, whatever was configured;
	// fn.interval counts only up to 1024 bytes.
	interval_ = static_cast<uint8_t>(mult > 1 ? 1 : fn.interval);

	// The class triple 0xEF, 2, 1 tells the host to look for an interface association descriptor.
	// An empty serial gets string index 0, meaning no string, in step with string().
	device_ = {USB_DT_DEVICE_SIZE, USB_DT_DEVICE};
	put16(device_, 0x0200);
	device_.insert(device_.end(), {USB_CLASS_MISC, 0x02, 0x01, 64});
	put16(device_, id.vendor);
	put16(device_, id.product);
	put16(device_, id.bcd_device);
	device_.insert(device_.end(), {kManufacturer, kProduct,
				       static_cast<uint8_t>(id.serial.empty() ? 0 : kSerial), 1});

	std::vector<uint8_t> &c = config_;
	// The two zeros after the type are wTotalLength, patched on the last line of the constructor.
	// 0x80 means bus powered, and 50 units of 2 mA ask for 100 mA.
	c = {USB_DT_CONFIG_SIZE, USB_DT_CONFIG, 0, 0, 2, 1, 0, 0x80, 50};
	// Interface association: the two interfaces form one function.
	c.insert(c.end(), {8, USB_DT_INTERFACE_ASSOCIATION, fn.control_intf, 2, USB_CLASS_VIDEO,
			   UVC_SC_VIDEO_INTERFACE_COLLECTION, 0, kFunction});
	c.insert(c.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, fn.control_intf, 0,
			   static_cast<uint8_t>(fn.interrupt_ep ? 1 : 0), USB_CLASS_VIDEO,
			   UVC_SC_VIDEOCONTROL, 0, kFunction});

	// Marks the class-specific header, whose wTotalLength sits 5 bytes in, after length, type,
	// subtype and the two-byte bcdUVC.
	const size_t vc_start = c.size();
	c.insert(c.end(), {13, USB_DT_CS_INTERFACE, UVC_VC_HEADER});
	put16(c, fn.bcd_uvc);
	put16(c, 0); // wTotalLength, below
	put32(c, fn.clock_frequency);
	c.insert(c.end(), {1, fn.streaming_intf});

	c.insert(c.end(), {18, USB_DT_CS_INTERFACE, UVC_VC_INPUT_TERMINAL, fn.camera_id});
	put16(c, fn.camera_type);
	c.insert(c.end(), {0, 0});
	put16(c, 0);
	put16(c, 0);
	put16(c, 0);
	c.push_back(3);
	put24(c, fn.camera_controls);

	// UVC 1.1 added a video standards byte to the processing unit, so the length and the last byte
	// must both depend on the same test.
	const bool pu11 = fn.bcd_uvc >= 0x0110;
	c.insert(c.end(), {static_cast<uint8_t>(pu11 ? 12 : 11), USB_DT_CS_INTERFACE,
			   UVC_VC_PROCESSING_UNIT, fn.processing_id, fn.processing_source});
	put16(c, fn.max_multiplier);
	c.push_back(2);
	put16(c, fn.processing_controls);
	c.push_back(0);
	if (pu11)
		c.push_back(0);

	if (fn.extensions.empty()) {
		// The extension unit sits between the tree's output source and the output
		// terminal so that it is part of the video chain.
		c.insert(c.end(),
			 {26, USB_DT_CS_INTERFACE, UVC_VC_EXTENSION_UNIT, fn.extension_id});
		static const uint8_t kExtensionGuid[16] = {0x74, 0x61, 0x76, 0x72, 0x69, 0x78,
							   0x2d, 0x78, 0x75, 0x00, 0x10, 0x00,
							   0x80, 0x00, 0x00, 0x01};
		c.insert(c.end(), kExtensionGuid, kExtensionGuid + 16);
		c.insert(c.end(), {1, 1, fn.output_source, 1, 0x01, 0});
	}

	c.insert(c.end(), {9, USB_DT_CS_INTERFACE, UVC_VC_OUTPUT_TERMINAL, fn.output_id});
	put16(c, fn.output_type);
	// With the built-in unit the chain is output_source, extension unit, output terminal. With
	// configured units the terminal keeps its own source, since the links between them come from
	// configfs.
	c.insert(c.end(), {0, fn.extensions.empty() ? fn.extension_id : fn.output_source, 0});

	// Configured extension units follow, in the kernel's order (bUnitID order, as made).
	for (const UvcExtensionInfo &xu : fn.extensions) {
		// Besides 24 fixed bytes the unit lists its source pins and control bytes: one source and
		// two control bytes make 24 + 1 + 2 = 27.
		const uint8_t pins = static_cast<uint8_t>(xu.sources.size());
		const uint8_t size = static_cast<uint8_t>(xu.controls.size());
		c.insert(c.end(), {static_cast<uint8_t>(24 + pins + size), USB_DT_CS_INTERFACE,
				   UVC_VC_EXTENSION_UNIT, xu.id});
		c.insert(c.end(), xu.guid, xu.guid + 16);
		c.insert(c.end(), {xu.num_controls, pins});
		c.insert(c.end(), xu.sources.begin(), xu.sources.end());
		c.push_back(size);
		c.insert(c.end(), xu.controls.begin(), xu.controls.end());
		c.push_back(0); // iExtension
	}
	// Must run before the endpoint below is appended: the total covers the header, terminals and
	// units, not the endpoint.
	set16(c, vc_start + 5, static_cast<uint32_t>(c.size() - vc_start));

	// The status endpoint follows the class-specific VideoControl descriptors, then its
	// class-specific endpoint descriptor (f_uvc.c's uvc_copy_descriptors order).
	if (fn.interrupt_ep) {
		c.insert(c.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, kStatusEndpoint,
				   USB_ENDPOINT_XFER_INT});
		put16(c, 16);
		// At high speed an interval of 8 means 2^7 microframes of 125 µs, a poll every 16 ms.
		c.push_back(8);
		c.insert(c.end(), {5, USB_DT_CS_ENDPOINT, UVC_EP_INTERRUPT});
		put16(c, 16);
	}

	// Alternate setting 0 has no endpoint and so reserves no bandwidth; the host picks setting 1,
	// added at the end, to stream.
	c.insert(c.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, fn.streaming_intf, 0, 0,
			   USB_CLASS_VIDEO, UVC_SC_VIDEOSTREAMING, 0, kStreaming});
	const size_t vs_start = c.size();
	const uint8_t nformats = static_cast<uint8_t>(fn.formats.size());
	// One control byte per format follows the 13 fixed bytes, so two formats give 15. The final 1
	// below is the size of each of these entries and must match the single byte pushed per format.
	c.insert(c.end(), {static_cast<uint8_t>(13 + nformats), USB_DT_CS_INTERFACE,
			   UVC_VS_INPUT_HEADER, nformats});
	put16(c, 0); // wTotalLength, below
	c.insert(c.end(), {kStreamingEndpoint, fn.header_info, fn.terminal_link, fn.still_capture,
			   fn.trigger_support, fn.trigger_usage, 1});
	for (const UvcFormatInfo &f : fn.formats)
		c.push_back(f.bma_controls);

	for (const UvcFormatInfo &f : fn.formats) {
		const uint8_t nframes = static_cast<uint8_t>(f.frames.size());
		uint8_t frame_subtype = UVC_VS_FRAME_UNCOMPRESSED;
		switch (f.kind) {
		case UvcFormatInfo::Kind::Uncompressed:
			c.insert(c.end(), {27, USB_DT_CS_INTERFACE, UVC_VS_FORMAT_UNCOMPRESSED,
					   f.index, nframes});
			c.insert(c.end(), f.guid, f.guid + 16);
			c.insert(c.end(), {f.bits_per_pixel, f.default_frame, f.aspect_x,
					   f.aspect_y, f.interlace_flags, 0});
			break;
		case UvcFormatInfo::Kind::Mjpeg:
			c.insert(c.end(), {11, USB_DT_CS_INTERFACE, UVC_VS_FORMAT_MJPEG, f.index,
					   nframes, f.mjpeg_flags, f.default_frame, f.aspect_x,
					   f.aspect_y, f.interlace_flags, 0});
			frame_subtype = UVC_VS_FRAME_MJPEG;
			break;
		case UvcFormatInfo::Kind::FrameBased:
			c.insert(c.end(), {28, USB_DT_CS_INTERFACE, UVC_VS_FORMAT_FRAME_BASED,
					   f.index, nframes});
			c.insert(c.end(), f.guid, f.guid + 16);
			c.insert(c.end(), {f.bits_per_pixel, f.default_frame, f.aspect_x,
					   f.aspect_y, f.interlace_flags, 0, f.variable_size});
			frame_subtype = UVC_VS_FRAME_FRAME_BASED;
			break;
		}
		for (const UvcFrameInfo &fr : f.frames) {
			const uint8_t nint = static_cast<uint8_t>(fr.intervals.size());
			c.insert(c.end(), {static_cast<uint8_t>(26 + 4 * nint), USB_DT_CS_INTERFACE,
					   frame_subtype, fr.index, fr.capabilities});
			put16(c, fr.width);
			put16(c, fr.height);
			put32(c, fr.min_bit_rate);
			put32(c, fr.max_bit_rate);
			// Both layouts take 26 bytes before the intervals, but the order differs: frame-based
			// puts the default interval first and the line size after the count.
			if (f.kind == UvcFormatInfo::Kind::FrameBased) {
				put32(c, fr.default_interval);
				c.push_back(nint);
				put32(c, fr.bytes_per_line);
			} else {
				put32(c, fr.max_video_frame_buffer_size);
				put32(c, fr.default_interval);
				c.push_back(nint);
			}
			for (uint32_t iv : fr.intervals)
				put32(c, iv);
		}
		// Written inside the loop, so each format's frames are followed by their own color
		// matching descriptor.
		c.insert(c.end(), {6, USB_DT_CS_INTERFACE, UVC_VS_COLORFORMAT, fn.color_primaries,
				   fn.transfer_characteristics, fn.matrix_coefficients});
	}
	// Taken before alternate setting 1 is appended, because the total covers only the header,
	// formats, frames and color descriptors. The field is 4 bytes in, after the format count.
	set16(c, vs_start + 4, static_cast<uint32_t>(c.size() - vs_start));

	c.insert(c.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, fn.streaming_intf, 1, 1,
			   USB_CLASS_VIDEO, UVC_SC_VIDEOSTREAMING, 0, kStreaming});
	c.insert(c.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, kStreamingEndpoint,
			   USB_ENDPOINT_XFER_ISOC | USB_ENDPOINT_SYNC_ASYNC});
	put16(c, max_packet_);
	c.push_back(interval_);
	// Has to stay last, since wTotalLength counts everything in the configuration.
	set16(c, 2, static_cast<uint32_t>(c.size()));
}

// Undoes the packing of max_packet_: 0x1400 gives 1024 * (2 + 1) = 3072. Because of the rounding
// this can be slightly below the configured value, as 1024 for 1025.
uint32_t UsbDescriptors::streaming_bytes_per_interval() const
{
	return (max_packet_ & 0x7ffu) * (((max_packet_ >> 11) & 3u) + 1);
}

// An empty vector means there is no such string; the USB/IP server answers it with a stall.
std::vector<uint8_t> UsbDescriptors::string(uint8_t index) const
{
	switch (index) {
	// Index 0 is not text but the list of languages, here just 0x0409, US English.
	case 0:
		return {4, USB_DT_STRING, 0x09, 0x04};
	case kManufacturer:
		return utf16_string(id_.manufacturer);
	case kProduct:
		return utf16_string(id_.product_name);
	case kSerial:
		return id_.serial.empty() ? std::vector<uint8_t>{} : utf16_string(id_.serial);
	case kFunction:
		return utf16_string(fn_.name);
	case kStreaming:
		return utf16_string("Video Streaming");
	default:
		return {};
	}
}

} // namespace vp
