// SPDX-License-Identifier: MIT
// The C face of the virtual platform: a gadget made from a short description, its USB host
// and the USB/IP export, for applications' own tests.
#include "tavrix-virtual.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/usb_function.h"
#include "vplatform/usb_host.h"
#include "vplatform/usbip.h"
#include "vplatform/uvc_gadget.h"

// Turns a one-line text description into a virtual USB camera gadget and lets a test play its host
// through plain C calls. parse() fills a Description, from which tavrix_virtual_create builds the
// function tree, the gadget, the memory devices and the host on top of the process-wide
// vp::Platform. Commit, stream and control then need a successful connect first; they pass the
// work to the host object and turn its outcome into a count or a negative errno. g_lock covers
// creation and destruction alone, so calls on one gadget must not overlap.
struct tavrix_virtual {
	std::unique_ptr<vp::GadgetTree> tree;
	// Shared because the tree, the host and the USB/IP server are each handed this same gadget.
	std::shared_ptr<vp::UvcGadget> gadget;
	std::unique_ptr<vp::UsbHost> host;
	std::unique_ptr<vp::usbip::Server> server;
	bool connected = false;
};

namespace
{

// Guards g_current, so that two threads creating at once cannot both find it null and install the
// platform twice.
std::mutex g_lock;
tavrix_virtual *g_current = nullptr; // one gadget per process: the platform is one

// A control's name in the description and its bit in the bmControls bitmap of its unit: zoom, bit
// 9 of the camera terminal, becomes 0x200.
struct Control {
	const char *name;
	bool camera; // camera terminal, else processing unit
	unsigned bit;
};
constexpr Control kControls[] = {
	{"brightness", false, 0}, {"contrast", false, 1},     {"hue", false, 2},
	{"saturation", false, 3}, {"sharpness", false, 4},    {"gamma", false, 5},
	{"gain", false, 9},	  {"auto_exposure", true, 1}, {"exposure", true, 3},
	{"focus", true, 5},	  {"zoom", true, 9},
};

struct Description {
	struct Format {
		vp::Fmt fmt;
		std::vector<vp::FrameSpec> frames;
	};
	std::vector<Format> formats;
	// Kept apart from the bitmaps because an empty "controls=" is a choice too: both bitmaps stay
	// 0, yet the function is still given them.
	bool has_controls = false;
	uint32_t camera = 0, processing = 0;
};

std::string trim(const std::string &s)
{
	const auto b = s.find_first_not_of(" \t\n");
	const auto e = s.find_last_not_of(" \t\n");
	return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Accepts a string only when strtoul consumes it to the end and the value fits 32 bits; `*out` is
// left alone on failure. Base 0 takes the base from the prefix, so "0x10" is 16.
bool parse_number(const std::string &s, int base, uint32_t *out)
{
	if (s.empty())
		return false;
	char *end = nullptr;
	errno = 0;
	unsigned long v = strtoul(s.c_str(), &end, base);
	if (errno || *end || v > 0xffffffffu)
		return false;
	*out = uint32_t(v);
	return true;
}

// "640x480@30,15": a frame size and its rates.
bool parse_frame(const std::string &tok, vp::FrameSpec *f, std::string *error)
{
	// For "640x480@30,15" x is 3 and at is 7, so the width is the 3 characters from 0 and the
	// height the 3 from 4. The test of at against x keeps the second length from wrapping around.
	const auto x = tok.find('x'), at = tok.find('@');
	uint32_t w, h;
	if (x == std::string::npos || at == std::string::npos || at < x ||
	    !parse_number(tok.substr(0, x), 10, &w) ||
	    !parse_number(tok.substr(x + 1, at - x - 1), 10, &h) || !w || !h || w > 8192 ||
	    h > 8192) {
		*error = "frame '" + tok + "' is not WIDTHxHEIGHT@FPS[,FPS...]";
		return false;
	}
	f->width = w;
	f->height = h;
	std::stringstream rates(tok.substr(at + 1));
	for (std::string r; std::getline(rates, r, ',');) {
		uint32_t fps;
		if (!parse_number(r, 10, &fps) || fps == 0 || fps > 1000) {
			*error = "rate '" + r + "' of frame '" + tok + "' is not 1 to 1000 fps";
			return false;
		}
		// Rates are stored as frame intervals in units of 100 ns, rounded down: 30 fps becomes
		// 333333 and 15 fps 666666. tavrix_virtual_commit divides in the same way, so the same
		// rate gives the same interval there.
		f->intervals.push_back(10000000u / fps);
	}
	if (f->intervals.empty()) {
		*error = "frame '" + tok + "' has no rate";
		return false;
	}
	// Ascending intervals put the fastest rate first. The sort must come before std::unique, which
	// drops equal neighbours only, so that "30,15,30" ends as 333333, 666666.
	std::sort(f->intervals.begin(), f->intervals.end());
	f->intervals.erase(std::unique(f->intervals.begin(), f->intervals.end()),
			   f->intervals.end());
	return true;
}

// Handles one key=value word. ct= and pu= replace their bitmap while controls= adds bits to it, so
// order counts: "ct=0x2 controls=zoom" gives 0x202, but "controls=zoom ct=0x2" gives 0x2.
bool parse_controls(const std::string &tok, Description *d, std::string *error)
{
	d->has_controls = true;
	const auto eq = tok.find('=');
	const std::string key = tok.substr(0, eq), value = tok.substr(eq + 1);
	if (key == "ct" || key == "pu") {
		if (!parse_number(value, 0, key == "ct" ? &d->camera : &d->processing)) {
			*error = "'" + tok + "' is not a bitmap";
			return false;
		}
		return true;
	}
	if (key != "controls") {
		*error = "unknown setting '" + key + "' (controls=, ct= or pu=)";
		return false;
	}
	std::stringstream names(value);
	for (std::string n; std::getline(names, n, ',');) {
		// Each name sets one bit in its own unit's bitmap: "brightness,contrast,zoom" gives
		// processing 0x3 and camera 0x200.
		const Control *c = std::find_if(std::begin(kControls), std::end(kControls),
						[&](const Control &k) { return n == k.name; });
		if (c == std::end(kControls)) {
			*error = "unknown control '" + n + "'";
			return false;
		}
		(c->camera ? d->camera : d->processing) |= 1u << c->bit;
	}
	return true;
}

// Splits the text at ';' and each group at white space. The first word decides the kind of group:
// one with '=' starts a list of settings, any other must name a format and is followed by its
// frame sizes. On failure `d` may be half filled and has to be thrown away.
bool parse(const char *text, Description *d, std::string *error)
{
	if (!text) {
		*error = "no description";
		return false;
	}
	std::stringstream groups(text);
	for (std::string group; std::getline(groups, group, ';');) {
		std::stringstream words(trim(group));
		std::string first;
		// A blank group, such as the one left by "; " at the end, is skipped.
		if (!(words >> first))
			continue;
		if (first.find('=') != std::string::npos) {
			if (!parse_controls(first, d, error))
				return false;
			for (std::string more; words >> more;) {
				if (!parse_controls(more, d, error))
					return false;
			}
			continue;
		}
		Description::Format f;
		if (first == "yuyv")
			f.fmt = vp::Fmt::YUYV;
		else if (first == "nv12")
			f.fmt = vp::Fmt::NV12;
		else if (first == "mjpg")
			f.fmt = vp::Fmt::MJPG;
		else if (first == "h264")
			f.fmt = vp::Fmt::H264;
		else {
			*error = "unknown format '" + first + "' (yuyv, nv12, mjpg or h264)";
			return false;
		}
		for (std::string tok; words >> tok;) {
			vp::FrameSpec frame;
			if (!parse_frame(tok, &frame, error))
				return false;
			f.frames.push_back(frame);
		}
		// The host names formats and frame sizes by 8-bit numbers counted from 1, hence at most
		// 255 of each.
		if (f.frames.empty() || f.frames.size() > 255) {
			*error = "format '" + first + "' needs 1 to 255 frame sizes";
			return false;
		}
		d->formats.push_back(std::move(f));
	}
	// A description made of settings alone ends here, since it adds no format.
	if (d->formats.empty() || d->formats.size() > 255) {
		*error = "the description needs 1 to 255 formats";
		return false;
	}
	return true;
}

// Cuts the text to the caller's buffer and always terminates it. The "%s" matters because the text
// may quote words of the description that contain '%'.
void set_error(char *out, size_t size, const std::string &text)
{
	if (out && size)
		snprintf(out, size, "%s", text.c_str());
}

int control_errno(const vp::ControlResult &r)
{
	switch (r.status) {
	case vp::ControlResult::Status::Ok:
		return 0;
	case vp::ControlResult::Status::Stall:
		return -EPIPE;
	case vp::ControlResult::Status::Timeout:
		return -ETIMEDOUT;
	default:
		return -ENODEV;
	}
}

} // namespace

extern "C" struct tavrix_virtual *tavrix_virtual_create(const char *description, char *error,
							size_t error_size)
{
	Description d;
	std::string why;
	// Parsing comes first, so a bad description fails without touching the lock or the platform.
	if (!parse(description, &d, &why)) {
		set_error(error, error_size, why);
		return nullptr;
	}
	std::lock_guard<std::mutex> hold(g_lock);
	if (g_current) {
		set_error(error, error_size, "a virtual gadget exists in this process already");
		return nullptr;
	}
	try {
		auto v = std::make_unique<tavrix_virtual>();
		vp::Platform::instance().install();
		v->tree = std::make_unique<vp::GadgetTree>();
		vp::GadgetTree::Function &f = v->tree->function("uvc.0");
		for (const Description::Format &format : d.formats)
			f.format(format.fmt, format.frames);
		// Configurable bmControls came with Linux 6.12: a function with controls of the
		// application's choice follows that line, the others Linux 6.1.
		if (d.has_controls)
			f.kernel(vp::KernelLine::V6_12).controls(d.camera, d.processing);
		v->gadget = std::make_shared<vp::UvcGadget>(f.gadget_config());
		f.device(v->gadget);
		v->tree->build();
		vp::Platform::instance().add_device(vp::kDrmCardPath,
						    std::make_shared<vp::DrmCard>());
		vp::Platform::instance().add_device(vp::kDmaHeapPath,
						    std::make_shared<vp::DmaHeap>());
		v->host = std::make_unique<vp::UsbHost>(v->gadget);
		// Recorded last: had an earlier step thrown, g_current would still be null and a later
		// create could try again.
		g_current = v.get();
		return v.release();
	} catch (const std::exception &e) {
		// `v` has gone out of scope by now, so the host, gadget and tree built so far are released
		// before the platform is reset, the same order as in tavrix_virtual_destroy.
		vp::Platform::instance().reset();
		vp::Platform::instance().uninstall();
		set_error(error, error_size, std::string("cannot set the gadget up: ") + e.what());
		return nullptr;
	}
}

extern "C" void tavrix_virtual_destroy(struct tavrix_virtual *v)
{
	if (!v)
		return;
	std::lock_guard<std::mutex> hold(g_lock);
	// The server and the host both work on the gadget, so they end before the tree and the gadget
	// are released, and the platform goes last.
	if (v->server)
		v->server->stop();
	v->server.reset();
	if (v->connected)
		v->host->disconnect();
	v->host.reset();
	v->tree.reset();
	v->gadget.reset();
	vp::Platform::instance().reset();
	vp::Platform::instance().uninstall();
	if (g_current == v)
		g_current = nullptr;
	delete v;
}

extern "C" int tavrix_virtual_connect(struct tavrix_virtual *v)
{
	if (!v)
		return -EINVAL;
	if (v->connected)
		return 0;
	// `connected` stays false on failure, so the caller may simply connect again.
	if (!v->host->connect())
		return -ETIMEDOUT;
	v->connected = true;
	return 0;
}

extern "C" void tavrix_virtual_disconnect(struct tavrix_virtual *v)
{
	if (!v || !v->connected)
		return;
	v->host->stop_reading();
	v->host->disconnect();
	v->connected = false;
}

extern "C" int tavrix_virtual_commit(struct tavrix_virtual *v, uint8_t format, uint8_t frame,
				     uint32_t fps)
{
	if (!v || !fps || fps > 1000)
		return -EINVAL;
	if (!v->connected)
		return -ENODEV;
	// The zero check above protects this division. 30 fps asks for 333333, the value parse_frame
	// stored for the same rate.
	return v->host->negotiate(format, frame, 10000000u / fps) ? 0 : -EPIPE;
}

extern "C" int tavrix_virtual_stream(struct tavrix_virtual *v, uint32_t count,
				     tavrix_virtual_frame_fn on_frame, void *user,
				     uint32_t timeout_ms)
{
	if (!v)
		return -EINVAL;
	if (!v->connected)
		return -ENODEV;
	if (!v->host->select_streaming(true).ok())
		return -ETIMEDOUT;
	uint32_t n = 0;
	for (; n < count; n++) {
		// `frame` lives for one pass of the loop, which is why the callback may not keep the data
		// pointer.
		auto frame = v->host->read_frame(std::chrono::milliseconds(timeout_ms));
		if (!frame)
			break;
		if (on_frame)
			on_frame(frame->bytes.data(), frame->bytes.size(), n, user);
	}
	// Reached after a missing frame too, so a short read still stops the stream. The result may
	// then be 0, unlike the -ETIMEDOUT of a stream that did not start.
	v->host->select_streaming(false);
	return int(n);
}

extern "C" int tavrix_virtual_control(struct tavrix_virtual *v, uint8_t request, uint8_t entity,
				      uint8_t selector, void *data, uint16_t length)
{
	if (!v || (length && !data))
		return -EINVAL;
	if (!v->connected)
		return -ENODEV;
	// Bit 7 is USB's direction bit: set, as in 0x81, the gadget sends data; clear, as in 0x01, the
	// host does.
	if (request & 0x80) {
		vp::ControlResult r = v->host->class_get(request, 0, entity, selector, length);
		if (int err = control_errno(r))
			return err;
		// Never writes past the caller's `length` bytes; a shorter answer is returned with its own
		// size.
		const size_t n = std::min<size_t>(r.data.size(), length);
		std::memcpy(data, r.data.data(), n);
		return int(n);
	}
	const auto *bytes = static_cast<const uint8_t *>(data);
	vp::ControlResult r = v->host->class_set(0, entity, selector,
						 std::vector<uint8_t>(bytes, bytes + length));
	if (int err = control_errno(r))
		return err;
	return length;
}

extern "C" int tavrix_virtual_export_usbip(struct tavrix_virtual *v, uint16_t port)
{
	if (!v)
		return -EINVAL;
	if (v->server)
		return -EBUSY;
	vp::UvcFunctionInfo fn;
	std::string error;
	// The server's description of the function is read back from the built tree, not from the
	// original text.
	if (!vp::read_uvc_function(v->tree->function_dir("uvc.0"), &fn, &error))
		return -EINVAL;
	vp::usbip::Server::Options so;
	so.port = port;
	v->server = std::make_unique<vp::usbip::Server>(v->gadget, fn, so);
	const int r = v->server->start();
	if (r < 0) {
		// Dropping the failed server lets a later call try another port; left in place, it would
		// make that call return -EBUSY.
		v->server.reset();
		return r;
	}
	// Asked of the server because with port 0 the number is known only once it has started.
	return v->server->port();
}
