// SPDX-License-Identifier: MIT
#include "vplatform/gadget_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace vp
{
namespace
{

// bmControls every line's f_uvc sets up: auto-exposure mode; brightness.
constexpr uint32_t kDefaultCameraControls = 2;
// check_line compares a function's bmControls with these two constants, so they have to equal the
// initial values of camera_controls_ and processing_controls_. Otherwise a function nobody
// configured would be refused before 6.12.
constexpr uint32_t kDefaultProcessingControls = 1;

const char kGuidSuffix[12] = {'\x00', '\x00', '\x10', '\x00', '\x80', '\x00',
			      '\x00', '\xaa', '\x00', '\x38', '\x9b', '\x71'};

// Builds the 16 raw bytes of a guidFormat attribute: four characters, then the 12-byte suffix,
// with no trailing newline.
std::string guid(const char fourcc[4])
{
	// Both lengths are passed explicitly because the suffix begins with a zero byte; a constructor
	// that looks for the terminator would append nothing.
	return std::string(fourcc, 4) + std::string(kGuidSuffix, sizeof(kGuidSuffix));
}

// The result is used twice: as the directory below "streaming/" and, through its first letter, as
// the default format name.
const char *kind_of(Fmt fmt)
{
	switch (fmt) {
	case Fmt::YUYV:
	case Fmt::NV12:
		return "uncompressed";
	case Fmt::MJPG:
		return "mjpeg";
	case Fmt::H264:
		return "framebased";
	}
	return "uncompressed";
}

// dwMaxVideoFrameBufferSize as the tree holds it: two bytes per pixel for every format.
uint64_t frame_buffer_size(const FrameSpec &fr)
{
	// Widening the first factor makes the whole product 64-bit. 640x480 gives 614400.
	return uint64_t(fr.width) * fr.height * 2;
}

// The kernel keeps the list sorted.
std::vector<uint32_t> sorted_intervals(const FrameSpec &fr)
{
	std::vector<uint32_t> sorted = fr.intervals;
	std::sort(sorted.begin(), sorted.end());
	return sorted;
}

// Expects the ascending list from sorted_intervals, so the front is the shortest interval:
// {333333, 666666} gives 333333. An empty list falls back to 666666, about 15 frames per second in
// 100 ns units.
uint32_t default_interval(const std::vector<uint32_t> &sorted)
{
	return sorted.empty() ? 666666 : sorted.front();
}

// Replaces whatever stands at the path, be it file, link or directory, and creates missing
// parents. Callers can therefore write attributes in any order and overwrite earlier ones.
void write_file(const fs::path &path, const std::string &text)
{
	fs::create_directories(path.parent_path());
	std::error_code ec;
	// symlink_status looks at the link itself, so a link is removed rather than written through to
	// its target. Removal errors are ignored here; if something still blocks the path, the open
	// fails and the check below throws.
	if (fs::is_directory(fs::symlink_status(path)))
		fs::remove_all(path, ec);
	else
		fs::remove(path, ec);
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(text.data(), static_cast<std::streamsize>(text.size()));
	if (!out)
		throw std::runtime_error("cannot write " + path.string());
}

// Attributes print numbers as "%u\n", like the kernel's configfs and sysfs show methods.
std::string num(uint64_t v)
{
	return std::to_string(v) + "\n";
}

// A bmControls attribute as the kernel shows it: `n` bytes, lowest first, one per line.
std::string byte_lines(uint32_t v, int n)
{
	std::string out;
	// For v = 2 and n = 3 this yields "2\n0\n0\n".
	for (int i = 0; i < n; i++)
		out += num((v >> (8 * i)) & 0xff);
	return out;
}

// A configfs symlink: configfs answers readlink with a path that climbs to its root and
// descends again, e.g. "../../../../../../usb_gadget/g1/functions/uvc.0/streaming/...".
void configfs_link(const fs::path &root, const std::string &link, const std::string &target)
{
	fs::path l(link);
	fs::path parent = l.parent_path();
	std::string rel;
	// One "../" per directory between the link and the root. The link
	// usb_gadget/g1/configs/c.1/uvc.0 has four parent components, so its text is
	// "../../../../usb_gadget/g1/functions/uvc.0". Both paths must be relative to the root,
	// without a leading slash.
	for (const auto &component : parent) {
		(void)component;
		rel += "../";
	}
	fs::create_directories(root / parent);
	// The target need not exist yet, but an existing entry at the link's own path makes this
	// throw.
	fs::create_directory_symlink(rel + target, root / l);
}

} // namespace

GadgetTree::Function &GadgetTree::Function::format(Fmt fmt, std::vector<FrameSpec> frames,
						   std::string name, uint32_t index)
{
	// Formats are counted by kind, not by Fmt, because YUYV and NV12 share the "uncompressed"
	// directory: YUYV followed by NV12 gives "u" and "u2", and a later MJPG gives "m".
	if (name.empty()) {
		const char *kind = kind_of(fmt);
		size_t same = std::count_if(formats_.begin(), formats_.end(), [&](const Format &f) {
			return std::string(kind_of(f.fmt)) == kind;
		});
		name = std::string(1, kind[0]) + (same ? std::to_string(same + 1) : "");
	}
	// Zero stands for "not given". The number is taken before the push, so the first format gets
	// 1.
	if (!index)
		index = static_cast<uint32_t>(formats_.size() + 1);
	formats_.push_back({fmt, std::move(frames), std::move(name), index});
	return *this;
}

// Keep both numbers within 0 to 255: the tree prints them in full, while gadget_config narrows
// them to eight bits.
GadgetTree::Function &GadgetTree::Function::interfaces(uint32_t control, uint32_t streaming)
{
	control_intf_ = control;
	streaming_intf_ = streaming;
	return *this;
}

GadgetTree::Function &GadgetTree::Function::maxpacket(uint32_t value)
{
	maxpacket_ = value;
	return *this;
}

GadgetTree::Function &GadgetTree::Function::interval(uint32_t value)
{
	interval_ = value;
	return *this;
}

GadgetTree::Function &GadgetTree::Function::maxburst(uint32_t value)
{
	maxburst_ = value;
	return *this;
}

GadgetTree::Function &GadgetTree::Function::kernel(KernelLine line)
{
	kernel_ = line;
	return *this;
}

GadgetTree::Function &GadgetTree::Function::interrupt_ep(bool enabled)
{
	// Remembers that the caller chose a value, since false is also the default. Without this flag
	// check_line could not tell an explicit false from an untouched function.
	interrupt_ep_set_ = true;
	interrupt_ep_ = enabled;
	return *this;
}

// Nothing is checked here. The kernel line may be chosen later in the chain, so check_line judges
// the final combination during build().
GadgetTree::Function &GadgetTree::Function::controls(uint32_t camera, uint32_t processing)
{
	camera_controls_ = camera;
	processing_controls_ = processing;
	return *this;
}

GadgetTree::Function &GadgetTree::Function::extension(const std::string &name,
						      const std::array<uint8_t, 16> &guid,
						      uint8_t num_controls,
						      std::vector<uint8_t> controls,
						      std::vector<uint8_t> sources)
{
	extensions_.push_back({name, guid, num_controls, std::move(controls), std::move(sources)});
	return *this;
}

// bulk(0) still creates the streaming_bulk file, holding 0, while gadget_config then reports a
// function that is not bulk.
GadgetTree::Function &GadgetTree::Function::bulk(uint32_t value)
{
	has_bulk_ = true;
	bulk_ = value;
	return *this;
}

void GadgetTree::Function::check_line() const
{
	// The comparison relies on KernelLine's enumerators ascending with the version. From 6.12 on,
	// every setting checked below is accepted.
	if (kernel_ >= KernelLine::V6_12)
		return;
	const std::string where = name_ + " on Linux " + to_string(kernel_) + ": ";
	if (camera_controls_ != kDefaultCameraControls ||
	    processing_controls_ != kDefaultProcessingControls)
		throw std::invalid_argument(where + "bmControls of the camera terminal and the "
						    "processing unit are read-only before 6.12");
	if (!extensions_.empty())
		throw std::invalid_argument(where + "control/extensions/" + extensions_[0].name +
					    ": no such directory before 6.12");
	if (interrupt_ep_set_ && !interrupt_ep_)
		throw std::invalid_argument(where + "no control/enable_interrupt_ep before 6.12: "
						    "the status endpoint is always there");
}

// Translates the same fields that write_function prints, using the same size and interval helpers,
// so a change to one has to be carried into the other. It reads the setters' current values and
// may run before build(), but it does not reflect files changed through attribute() or remove().
UvcGadgetConfig GadgetTree::Function::gadget_config() const
{
	UvcGadgetConfig c;
	c.kernel = kernel_;
	// Before 6.12 the config keeps its own default, because interrupt_ep_ is false there unless
	// set and would wrongly say that the endpoint is absent.
	if (kernel_ >= KernelLine::V6_12)
		c.interrupt_ep = interrupt_ep_;
	c.control_intf = static_cast<uint8_t>(control_intf_);
	c.streaming_intf = static_cast<uint8_t>(streaming_intf_);
	c.streaming_interval = interval_;
	c.streaming_maxpacket = maxpacket_;
	c.streaming_maxburst = maxburst_;
	c.bulk = has_bulk_ && bulk_ != 0;
	// Drops any formats a new config may start with, so that only the listed ones remain.
	c.formats.clear();
	for (const Format &fmt : formats_) {
		std::vector<UvcFrameConfig> frames;
		for (const FrameSpec &fr : fmt.frames) {
			UvcFrameConfig frame;
			frame.width = static_cast<uint16_t>(fr.width);
			frame.height = static_cast<uint16_t>(fr.height);
			frame.max_video_frame_buffer_size =
				static_cast<uint32_t>(frame_buffer_size(fr));
			frame.intervals = sorted_intervals(fr);
			// Must follow the sorting above, as default_interval takes the first element.
			frame.default_interval = default_interval(frame.intervals);
			frames.push_back(std::move(frame));
		}
		// The four-character codes and bit depths here have to match guidFormat and bBitsPerPixel
		// in write_function. YUYV goes by the code "YUY2" in both places.
		switch (fmt.fmt) {
		case Fmt::YUYV:
			c.formats.push_back(UvcFormatConfig::uncompressed("YUY2", 16, frames));
			break;
		case Fmt::NV12:
			c.formats.push_back(UvcFormatConfig::uncompressed("NV12", 12, frames));
			break;
		case Fmt::MJPG:
			c.formats.push_back(UvcFormatConfig::mjpeg_format(frames));
			break;
		case Fmt::H264:
			c.formats.push_back(UvcFormatConfig::frame_based_format("H264", frames));
			break;
		}
	}
	return c;
}

// A negative number counts as not given, and build() then picks a free one.
GadgetTree::Function &GadgetTree::Function::node(int n)
{
	node_ = n;
	return *this;
}

// Suppresses only the sysfs entry. The function still receives a node number, and a device
// attached to it is still registered at that path.
GadgetTree::Function &GadgetTree::Function::no_node()
{
	has_node_ = false;
	return *this;
}

GadgetTree::Function &GadgetTree::Function::device(std::shared_ptr<Device> device)
{
	device_ = std::move(device);
	return *this;
}

// Queued until the end of write_function and applied in call order, so the last text for a path
// wins.
GadgetTree::Function &GadgetTree::Function::attribute(const std::string &relative,
						      const std::string &text)
{
	writes_.emplace_back(relative, text);
	return *this;
}

// All removals run before any queued attribute text, whatever the order of the calls. A file that
// is both removed and given a text therefore exists in the end.
GadgetTree::Function &GadgetTree::Function::remove(const std::string &relative)
{
	removals_.push_back(relative);
	return *this;
}

int GadgetTree::Function::store(const std::string &relative, const std::string &text)
{
	// write_function fills dir_ once the function has passed check_line, so an empty value means
	// that there is no tree to write to.
	if (dir_.empty())
		throw std::logic_error("GadgetTree::Function::store before build");
	const bool v6_12 = kernel_ >= KernelLine::V6_12;
	int answer = 0;
	if (relative == "control/processing/default/bmControls" ||
	    relative == "control/terminal/camera/default/bmControls")
		answer = v6_12 ? -EBUSY : -EACCES;
	else if (relative == "streaming_interval" || relative == "streaming_maxpacket" ||
		 relative == "streaming_maxburst")
		answer = -EBUSY;
	else if (relative == "control/enable_interrupt_ep")
		answer = v6_12 ? 0 : -ENOENT;
	else
		throw std::invalid_argument("GadgetTree::Function::store: " + relative +
					    " is not modelled");
	// Only control/enable_interrupt_ep from 6.12 on gets here. The text is written exactly as
	// given, and interrupt_ep_ stays unchanged, so gadget_config keeps describing the function as
	// it was built.
	if (answer == 0)
		write_file(fs::path(dir_) / relative, text);
	return answer;
}

// Gives for example "streaming/uncompressed/u". An index out of range throws std::out_of_range.
std::string GadgetTree::Function::format_path(size_t i) const
{
	const Format &f = formats_.at(i);
	return std::string("streaming/") + kind_of(f.fmt) + "/" + f.name;
}

// Gives for example "streaming/uncompressed/u/640x480". The size is the directory name, so the
// frames of one format need distinct sizes.
std::string GadgetTree::Function::frame_path(size_t i, size_t j) const
{
	const FrameSpec &fr = formats_.at(i).frames.at(j);
	return format_path(i) + "/" + std::to_string(fr.width) + "x" + std::to_string(fr.height);
}

GadgetTree::GadgetTree()
{
	// An empty TMPDIR is treated like an unset one.
	const char *tmp = std::getenv("TMPDIR");
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vp-gadget-XXXXXX";
	// mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data()))
		throw std::runtime_error("mkdtemp failed");
	root_ = buf.data();
}

// Undoes only what build() recorded. Devices and path mappings go first and the files last, so the
// platform never maps to a deleted tree.
GadgetTree::~GadgetTree()
{
	Platform &p = Platform::instance();
	for (const auto &d : devices_)
		p.remove_device(d);
	for (const auto &m : maps_)
		p.unmap_path(m.first, m.second);
	// The error_code overload keeps a failed clean-up from throwing out of the destructor.
	std::error_code ec;
	fs::remove_all(root_, ec);
}

// Finds or creates the gadget. The reference points into a vector and is invalidated when another
// gadget is added, so use it at once and do not keep it.
GadgetTree::Gadget &GadgetTree::gadget(const std::string &name)
{
	for (auto &g : gadgets_)
		if (g.name == name)
			return g;
	Gadget g;
	g.name = name;
	// Numbers follow the order of creation from 0, so the first gadget gets "dummy_udc.0" and the
	// second "dummy_udc.1".
	g.number = static_cast<int>(gadgets_.size());
	g.udc = "dummy_udc." + std::to_string(g.number);
	gadgets_.push_back(g);
	return gadgets_.back();
}

GadgetTree::Function &GadgetTree::function(const std::string &name, const std::string &gadget_name)
{
	// build() reaches functions by walking the gadgets, so the gadget has to exist for the
	// function to be written.
	gadget(gadget_name);
	for (auto &f : functions_)
		if (f->name_ == name && f->gadget_ == gadget_name)
			return *f;
	// Each function lives in its own allocation, so references held by callers stay valid while
	// more functions are added.
	functions_.push_back(std::make_unique<Function>());
	Function &f = *functions_.back();
	f.name_ = name;
	f.gadget_ = gadget_name;
	return f;
}

GadgetTree &GadgetTree::udc(const std::string &gadget_name, const std::string &udc)
{
	gadget(gadget_name).udc = udc;
	return *this;
}

GadgetTree &GadgetTree::udc_empty(const std::string &gadget_name)
{
	gadget(gadget_name).state = Gadget::Udc::Empty;
	return *this;
}

GadgetTree &GadgetTree::udc_unreadable(const std::string &gadget_name)
{
	gadget(gadget_name).state = Gadget::Udc::Unreadable;
	return *this;
}

// Leaves out only the line in the mounts file; the configfs tree is still written and mapped.
GadgetTree &GadgetTree::no_configfs_mount()
{
	configfs_line_ = false;
	return *this;
}

// Needs an absolute path, and has to be called before build() and before function_dir() is asked
// for a path.
GadgetTree &GadgetTree::mount_point(const std::string &path)
{
	mount_ = path;
	return *this;
}

// The number is used as given, never moved to a free one, so several legacy nodes need distinct
// numbers.
GadgetTree &GadgetTree::legacy(int n, const std::string &udc, std::shared_ptr<Device> device)
{
	legacy_.push_back({n, udc, std::move(device)});
	return *this;
}

// Plain concatenation, so the system path must start with a slash.
std::string GadgetTree::real(const std::string &system_path) const
{
	return root_ + system_path;
}

std::string GadgetTree::function_dir(const std::string &name, const std::string &gadget_name) const
{
	return real(mount_) + "/usb_gadget/" + gadget_name + "/functions/" + name;
}

std::string GadgetTree::video_path(const std::string &name) const
{
	if (name.empty())
		return legacy_.empty() ? std::string()
				       : "/dev/video" + std::to_string(legacy_[0].node);
	// The first function of that name wins, whichever gadget it belongs to. Unless node() fixed
	// the number, it is known only after build(); an unknown name gives an empty string.
	for (const auto &f : functions_)
		if (f->name_ == name)
			return "/dev/video" + std::to_string(f->node_);
	return {};
}

void GadgetTree::write_node(const std::string &udc, int gadget_number, int node,
			    const std::string &function_name)
{
	fs::path sys = fs::path(root_) / "sys";
	fs::path dev = sys / "devices/platform" / udc;
	fs::path class_dir = dev / "udc" / udc;
	std::string gadget_dir = "gadget." + std::to_string(gadget_number);
	// Several nodes may share a controller, and creating the links a second time would throw, so
	// its directory is filled only once. The "gadget" link therefore names the gadget of the first
	// node written.
	if (!fs::exists(class_dir)) {
		fs::create_directories(class_dir);
		write_file(class_dir / "state", "configured\n");
		write_file(class_dir / "current_speed", "high-speed\n");
		// Links resolve from class_dir, which is <udc>/udc/<udc>: two steps up is the controller's
		// device directory, where the gadget directory lies as well.
		fs::create_directory_symlink("../..", class_dir / "device");
		fs::create_directory_symlink("../../" + gadget_dir, class_dir / "gadget");
	}
	fs::path video = dev / gadget_dir / "video4linux" / ("video" + std::to_string(node));
	// "dummy_udc.0" gives "dummy_udc"; a name without a dot is kept whole.
	std::string driver = udc.substr(0, udc.find('.'));
	write_file(video / "name", driver + "\n");
	// 81 is the character device major number of Video4Linux, and the node number serves as the
	// minor.
	write_file(video / "dev", "81:" + std::to_string(node) + "\n");
	write_file(video / "index", "0\n");
	write_file(video / "function_name", function_name + "\n");
}

void GadgetTree::write_function(const Gadget &g, Function &f)
{
	fs::path cfs = real(mount_);
	std::string rel = "usb_gadget/" + g.name + "/functions/" + f.name_;
	fs::path dir = cfs / rel;

	// Comes before dir_ is set and before any of the function's files are written, so a refused
	// function leaves nothing behind and store() still reports that it was not built.
	f.check_line();
	f.dir_ = dir.string();
	const bool v5_10 = f.kernel_ == KernelLine::V5_10, v6_12 = f.kernel_ >= KernelLine::V6_12;
	if (!v5_10)
		write_file(dir / "function_name", "UVC Camera");
	write_file(dir / "streaming_interval", num(f.interval_));
	write_file(dir / "streaming_maxburst", num(f.maxburst_));
	write_file(dir / "streaming_maxpacket", num(f.maxpacket_));
	if (f.has_bulk_)
		write_file(dir / "streaming_bulk", num(f.bulk_));

	write_file(dir / "control/bInterfaceNumber", num(f.control_intf_));
	if (v6_12)
		write_file(dir / "control/enable_interrupt_ep", num(f.interrupt_ep_ ? 1 : 0));
	// 5.10's control header defaults to UVC 1.00 (26-byte probe and commit controls).
	write_file(dir / "control/header/h/bcdUVC", num(v5_10 ? 0x0100 : 0x0110));
	write_file(dir / "control/header/h/dwClockFrequency", num(48000000));
	configfs_link(cfs, rel + "/control/class/fs/h", rel + "/control/header/h");
	configfs_link(cfs, rel + "/control/class/ss/h", rel + "/control/header/h");
	fs::path camera = dir / "control/terminal/camera/default";
	write_file(camera / "bTerminalID", num(1));
	write_file(camera / "wTerminalType", num(0x0201));
	// The camera terminal shows three bytes and the processing unit below two, so the defaults
	// read "2\n0\n0\n" and "1\n0\n".
	write_file(camera / "bmControls", byte_lines(f.camera_controls_, 3));
	fs::path output = dir / "control/terminal/output/default";
	write_file(output / "bTerminalID", num(3));
	write_file(output / "wTerminalType", num(0x0101));
	// The IDs form a chain: output terminal 3 takes its source from processing unit 2, which takes
	// its own from camera terminal 1. bTerminalLink in the streaming header names terminal 3.
	// Change them together.
	write_file(output / "bSourceID", num(2));
	fs::path processing = dir / "control/processing/default";
	write_file(processing / "bUnitID", num(2));
	write_file(processing / "bSourceID", num(1));
	write_file(processing / "wMaxMultiplier", num(16384));
	write_file(processing / "bmControls", byte_lines(f.processing_controls_, 2));
	for (size_t i = 0; i < f.extensions_.size(); i++) {
		const Function::Extension &xu = f.extensions_[i];
		fs::path x = dir / "control/extensions" / xu.name;
		// IDs 1 to 3 are taken by the fixed units, so the first extension gets 4 and the next 5.
		write_file(x / "bUnitID", num(4 + i));
		// Grows by one byte per source and per bmControls byte: one source and two control bytes
		// give 27.
		write_file(x / "bLength", num(24 + xu.sources.size() + xu.controls.size()));
		write_file(x / "bNumControls", num(xu.num_controls));
		write_file(x / "bNrInPins", num(xu.sources.size()));
		write_file(x / "bControlSize", num(xu.controls.size()));
		write_file(x / "guidExtensionCode", std::string(xu.guid.begin(), xu.guid.end()));
		std::string sources, controls;
		for (uint8_t id : xu.sources)
			sources += num(id);
		for (uint8_t b : xu.controls) {
			char hex[8];
			// "0x%02x\n" takes five characters and the terminator, which fits the buffer of eight.
			snprintf(hex, sizeof(hex), "0x%02x\n", b);
			controls += hex;
		}
		write_file(x / "baSourceID", sources);
		write_file(x / "bmControls", controls);
		write_file(x / "iExtension", num(0));
	}

	fs::path streaming = dir / "streaming";
	write_file(streaming / "bInterfaceNumber", num(f.streaming_intf_));
	fs::path header = streaming / "header/h";
	write_file(header / "bmInfo", num(0));
	write_file(header / "bTerminalLink", num(3));
	write_file(header / "bStillCaptureMethod", num(0));
	write_file(header / "bTriggerSupport", num(0));
	write_file(header / "bTriggerUsage", num(0));
	fs::path color = streaming / "color_matching/default";
	write_file(color / "bColorPrimaries", num(1));
	write_file(color / "bTransferCharacteristics", num(1));
	write_file(color / "bMatrixCoefficients", num(4));

	for (size_t i = 0; i < f.formats_.size(); i++) {
		const Function::Format &fmt = f.formats_[i];
		std::string fmt_rel = f.format_path(i);
		fs::path fdir = dir / fmt_rel;
		write_file(fdir / "bFormatIndex", num(fmt.index));
		// Frames are numbered from 1 in listed order, so the first listed frame is the default.
		write_file(fdir / "bDefaultFrameIndex", num(1));
		write_file(fdir / "bAspectRatioX", num(0));
		write_file(fdir / "bAspectRatioY", num(0));
		write_file(fdir / "bmInterfaceFlags", num(0));
		write_file(fdir / "bmaControls", "0x0\n");
		switch (fmt.fmt) {
		case Fmt::YUYV:
			write_file(fdir / "guidFormat", guid("YUY2"));
			write_file(fdir / "bBitsPerPixel", num(16));
			break;
		case Fmt::NV12:
			write_file(fdir / "guidFormat", guid("NV12"));
			write_file(fdir / "bBitsPerPixel", num(12));
			break;
		case Fmt::MJPG:
			write_file(fdir / "bmFlags", num(0));
			break;
		case Fmt::H264:
			write_file(fdir / "guidFormat", guid("H264"));
			write_file(fdir / "bVariableSize", num(1));
			break;
		}
		for (size_t j = 0; j < fmt.frames.size(); j++) {
			const FrameSpec &fr = fmt.frames[j];
			fs::path rdir = dir / f.frame_path(i, j);
			const uint64_t size = frame_buffer_size(fr);
			write_file(rdir / "bFrameIndex", num(j + 1));
			write_file(rdir / "bmCapabilities", num(0));
			write_file(rdir / "wWidth", num(fr.width));
			write_file(rdir / "wHeight", num(fr.height));
			// Bits per frame times a fixed 15 and 30 frames per second, independent of the listed
			// intervals. 640x480 gives 73728000 and 147456000.
			write_file(rdir / "dwMinBitRate", num(size * 8 * 15));
			write_file(rdir / "dwMaxBitRate", num(size * 8 * 30));
			// Frame-based formats carry dwBytesPerLine in place of the maximum frame buffer size.
			if (fmt.fmt == Fmt::H264)
				write_file(rdir / "dwBytesPerLine", num(0));
			else
				write_file(rdir / "dwMaxVideoFrameBufferSize", num(size));
			// One value per line, as the kernel shows the list.
			const std::vector<uint32_t> sorted = sorted_intervals(fr);
			std::string text;
			for (uint32_t v : sorted)
				text += num(v);
			write_file(rdir / "dwFrameInterval", text);
			write_file(rdir / "dwDefaultFrameInterval", num(default_interval(sorted)));
		}
		// All formats share this one header directory, so their names must be unique across kinds,
		// although their own directories are separated by kind.
		configfs_link(cfs, rel + "/streaming/header/h/" + fmt.name, rel + "/" + fmt_rel);
	}
	for (const char *speed : {"fs", "hs", "ss"})
		configfs_link(cfs, rel + "/streaming/class/" + speed + "/h",
			      rel + "/streaming/header/h");

	std::string cfg = "usb_gadget/" + g.name + "/configs/c.1/" + f.name_;
	// Tests the link itself rather than its target, so even a dangling link counts as present.
	if (!fs::exists(fs::symlink_status(cfs / cfg)))
		configfs_link(cfs, cfg, rel);

	// Runs after the whole layout, so the caller's changes override everything above. Removing a
	// link deletes only the link, not what it points to.
	for (const auto &r : f.removals_)
		fs::remove_all(dir / r);
	for (const auto &w : f.writes_)
		write_file(dir / w.first, w.second);
}

void GadgetTree::build()
{
	if (built_)
		throw std::logic_error("GadgetTree::build called twice");
	// Set before any work, so a build that throws part-way cannot be repeated on the same tree.
	built_ = true;
	fs::path root(root_);

	std::string mounts = "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
			     "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n";
	if (configfs_line_)
		mounts += "none " + mount_ + " configfs rw,relatime 0 0\n";
	mounts += "tmpfs /run tmpfs rw,nosuid,nodev,mode=755 0 0\n";
	write_file(root / "proc/mounts", mounts);

	fs::create_directories(real("/sys/kernel/config"));
	fs::create_directories(real(mount_) + "/usb_gadget");
	fs::create_directories(real("/sys/class/udc"));

	// Node numbers: explicit ones first, the rest take the lowest free numbers.
	std::set<int> used;
	// With a legacy node 0 and one function fixed at 2, two unnumbered functions get 1 and 3.
	for (const auto &l : legacy_)
		used.insert(l.node);
	for (auto &f : functions_)
		if (f->node_ >= 0)
			used.insert(f->node_);
	for (auto &f : functions_) {
		if (f->node_ >= 0)
			continue;
		int n = 0;
		while (used.count(n))
			n++;
		f->node_ = n;
		used.insert(n);
	}

	std::set<std::string> udcs;
	for (const auto &g : gadgets_) {
		fs::path gdir = fs::path(real(mount_)) / "usb_gadget" / g.name;
		write_file(gdir / "idVendor", "0x1d6b\n");
		write_file(gdir / "idProduct", "0x0104\n");
		write_file(gdir / "bcdUSB", "0x0200\n");
		write_file(gdir / "strings/0x409/manufacturer", "Tavrix\n");
		write_file(gdir / "strings/0x409/product", "Virtual webcam\n");
		write_file(gdir / "configs/c.1/MaxPower", num(500));
		switch (g.state) {
		case Gadget::Udc::Bound:
			write_file(gdir / "UDC", g.udc + "\n");
			break;
		case Gadget::Udc::Empty:
			write_file(gdir / "UDC", "\n");
			break;
		case Gadget::Udc::Unreadable:
			// Reading a directory as a file fails whatever the user's permissions, even for root,
			// which a file with its mode bits cleared would not ensure.
			fs::create_directories(gdir / "UDC");
			break;
		}
		// Recorded even for an unbound gadget, so that its controller still appears under
		// /sys/class/udc.
		udcs.insert(g.udc);
		for (auto &f : functions_) {
			if (f->gadget_ != g.name)
				continue;
			write_function(g, *f);
			// An unbound gadget has no video node.
			if (f->has_node_ && g.state != Gadget::Udc::Empty)
				write_node(g.udc, g.number, f->node_, f->name_);
		}
	}
	for (const auto &l : legacy_) {
		// g_webcam's function instance has no configfs directory, so its name is empty.
		write_node(l.udc, static_cast<int>(gadgets_.size()), l.node, "");
		udcs.insert(l.udc);
	}
	// Must come after the write_node calls: they fill a controller's directory only if it does not
	// exist yet. Here controllers without a node get a bare directory, and each gets its class
	// link.
	for (const auto &u : udcs) {
		fs::path dev = root / "sys/devices/platform" / u / "udc" / u;
		fs::create_directories(dev);
		fs::path link = root / "sys/class/udc" / u;
		if (!fs::exists(fs::symlink_status(link)))
			fs::create_directory_symlink("../../devices/platform/" + u + "/udc/" + u,
						     link);
	}

	// The platform is touched only after all files are written, so a refused function or a failed
	// write leaves no mapping behind.
	Platform &p = Platform::instance();
	maps_.emplace_back("/proc/mounts", real("/proc/mounts"));
	maps_.emplace_back("/sys/kernel/config", real("/sys/kernel/config"));
	// The usual path is mapped in any case; skipping an equal mount point avoids mapping it twice.
	if (mount_ != "/sys/kernel/config")
		maps_.emplace_back(mount_, real(mount_));
	maps_.emplace_back("/sys/class/udc", real("/sys/class/udc"));
	for (const auto &m : maps_)
		p.map_path(m.first, m.second);

	for (auto &f : functions_) {
		if (!f->device_)
			continue;
		std::string path = "/dev/video" + std::to_string(f->node_);
		p.add_device(path, f->device_);
		// Recorded so that the destructor can take the device off the platform again.
		devices_.push_back(path);
	}
	for (const auto &l : legacy_) {
		if (!l.device)
			continue;
		std::string path = "/dev/video" + std::to_string(l.node);
		p.add_device(path, l.device);
		devices_.push_back(path);
	}
}

} // namespace vp
