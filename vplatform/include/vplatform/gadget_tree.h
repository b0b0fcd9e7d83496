// SPDX-License-Identifier: MIT
// A USB gadget as the kernel shows it in the file system: "/proc/mounts", a configfs
// usb_gadget tree with UVC functions laid out as mainline Linux lays them out (Linux 6.1, or
// the line a function names with kernel()), and the UDC's sysfs nodes with their V4L2
// devices. Everything is written below a temporary directory; build() maps the system paths
// there on vp::Platform.
//
// A function's tree is what a set-up could write on its line before linking the function
// into the configuration; build() refuses (std::invalid_argument) what the line's configfs
// refuses: bmControls of the camera terminal and the processing unit other than the
// kernel's defaults before 6.12 (read-only attributes there), extension units before 6.12
// (no control/extensions directory), a function without its status interrupt endpoint
// before 6.12 (no control/enable_interrupt_ep: the endpoint is always there). build() links
// the function into the configuration; Function::store() then answers a set-up's late
// writes as the line does (6.12's writable bmControls: EBUSY).
//
//   vp::GadgetTree tree;
//   tree.function("uvc.0")
//       .format(vp::Fmt::YUYV, {{640, 480, {333333, 666666}}})
//       .maxpacket(3072);
//   tree.build();
//   tree.video_path("uvc.0");   // "/dev/video0"
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vplatform/platform.h"
#include "vplatform/uvc_gadget.h"

namespace vp
{

// Format kinds: YUYV and NV12 are "uncompressed", MJPG "mjpeg", H264 "framebased".
enum class Fmt { YUYV, NV12, MJPG, H264 };

struct FrameSpec {
	uint32_t width;
	uint32_t height;
	// dwFrameInterval, 100 ns units; written sorted ascending, as the kernel stores them.
	std::vector<uint32_t> intervals;
};

class GadgetTree
{
public:
	class Function
	{
	public:
		// Appends a format. `name` is its directory and header link name (default: the
		// kind's letter and a number, "u", "u2", "m", "f"); `index` its bFormatIndex
		// (default: the link order, 1..n, as the kernel assigns it). Frame directories are
		// named "<w>x<h>" and numbered 1..n in the listed order.
		Function &format(Fmt fmt, std::vector<FrameSpec> frames, std::string name = {},
				 uint32_t index = 0);
		Function &interfaces(uint32_t control, uint32_t streaming);
		Function &maxpacket(uint32_t value);
		Function &interval(uint32_t value);
		Function &maxburst(uint32_t value);
		// The kernel line whose configfs the function is laid out for (default 6.1), and
		// the line of gadget_config()'s node. 5.10 has no function_name and bcdUVC 1.00 by
		// default; 6.12 adds control/enable_interrupt_ep, control/extensions/ and writable
		// bmControls.
		Function &kernel(KernelLine line);
		// bmControls of the camera terminal and the processing unit. Every line's default
		// is 2 (auto-exposure mode) and 1 (brightness); other values from 6.12 only (the
		// attributes are read-only before).
		Function &controls(uint32_t camera, uint32_t processing);
		// control/enable_interrupt_ep (6.12 and newer; 0 unless set): whether the
		// VideoControl interface has its status interrupt endpoint. Before 6.12 it always
		// has one, and `false` is refused.
		Function &interrupt_ep(bool enabled);
		// Appends an extension unit under control/extensions/<name>/ as Linux 6.12 makes
		// one (refused before 6.12): the kernel numbers units in the order they are made,
		// from 4 (bUnitID). `controls` is bmControls (bControlSize bytes), `sources`
		// baSourceID.
		Function &extension(const std::string &name, const std::array<uint8_t, 16> &guid,
				    uint8_t num_controls, std::vector<uint8_t> controls,
				    std::vector<uint8_t> sources = {2});
		// Adds the vendor kernels' streaming_bulk attribute (mainline has none).
		Function &bulk(uint32_t value);
		// Number N of its node /dev/videoN (default: the next free number).
		Function &node(int n);
		// No V4L2 node in sysfs (the function is not bound).
		Function &no_node();
		// Registered on vp::Platform at /dev/videoN by build().
		Function &device(std::shared_ptr<Device> device);
		// After the layout: replace the text of a file (path relative to the function
		// directory, created if missing), or remove a file or directory.
		Function &attribute(const std::string &relative, const std::string &text);
		Function &remove(const std::string &relative);
		// After build(), which links the function into the configuration: a set-up's
		// write of one of the attributes whose answer depends on the line, answered as
		// that line's configfs answers it while the function is linked. 0 (the file
		// then holds `text`), -EACCES for an attribute without a store method (the
		// units' bmControls before 6.12), -EBUSY for one frozen while linked (the
		// units' bmControls from 6.12; streaming_interval, _maxpacket and _maxburst on
		// every line), -ENOENT for one the line lacks (control/enable_interrupt_ep
		// before 6.12). enable_interrupt_ep is taken while linked and only counts at
		// the next bind: the node and the descriptors keep what they were built with.
		// Throws std::invalid_argument for any other attribute.
		int store(const std::string &relative, const std::string &text);

		// The gadget node's configuration for this function as build() lays it out, so
		// that the node and the tree agree: the formats and frames in link order, the
		// interfaces, the streaming attributes and bulk.
		UvcGadgetConfig gadget_config() const;

		const std::string &name() const { return name_; }
		// Relative paths (to the function directory) of format i and its frame j.
		std::string format_path(size_t i) const;
		std::string frame_path(size_t i, size_t j) const;

	private:
		friend class GadgetTree;
		struct Format {
			Fmt fmt;
			std::vector<FrameSpec> frames;
			std::string name;
			uint32_t index;
		};
		std::string name_;
		std::string gadget_;
		std::vector<Format> formats_;
		uint32_t control_intf_ = 0;
		uint32_t streaming_intf_ = 1;
		uint32_t maxpacket_ = 1024;
		uint32_t interval_ = 1;
		uint32_t maxburst_ = 0;
		struct Extension {
			std::string name;
			std::array<uint8_t, 16> guid;
			uint8_t num_controls;
			std::vector<uint8_t> controls;
			std::vector<uint8_t> sources;
		};
		std::vector<Extension> extensions_;
		KernelLine kernel_ = KernelLine::V6_1;
		uint32_t camera_controls_ = 2;
		uint32_t processing_controls_ = 1;
		std::string dir_; // the real directory, from build() on
		bool interrupt_ep_set_ = false;
		bool interrupt_ep_ = false;
		// Throws std::invalid_argument for what the line's configfs cannot hold.
		void check_line() const;
		bool has_bulk_ = false;
		uint32_t bulk_ = 0;
		int node_ = -1;
		bool has_node_ = true;
		std::shared_ptr<Device> device_;
		std::vector<std::pair<std::string, std::string>> writes_;
		std::vector<std::string> removals_;
	};

	GadgetTree();
	~GadgetTree();
	GadgetTree(const GadgetTree &) = delete;
	GadgetTree &operator=(const GadgetTree &) = delete;

	// The function `name` of gadget `gadget`, created on first use.
	Function &function(const std::string &name, const std::string &gadget = "g1");

	// The controller a gadget is bound to (default "dummy_udc.<k>" for the k-th gadget).
	GadgetTree &udc(const std::string &gadget, const std::string &udc);
	// The gadget's UDC attribute holds "" (not bound; the kernel shows "\n") / cannot be
	// read (the controller's nodes exist all the same).
	GadgetTree &udc_empty(const std::string &gadget);
	GadgetTree &udc_unreadable(const std::string &gadget);

	// "/proc/mounts" without a configfs line; or configfs mounted elsewhere.
	GadgetTree &no_configfs_mount();
	GadgetTree &mount_point(const std::string &path);

	// A g_webcam gadget: no configfs function, a node videoN under controller `udc`. Each
	// call adds one more node.
	GadgetTree &legacy(int n = 0, const std::string &udc = "dummy_udc.0",
			   std::shared_ptr<Device> device = {});

	// Writes the tree, maps "/proc/mounts", "/sys/kernel/config" (and the mount point) and
	// "/sys/class/udc" below it, and registers the functions' devices.
	void build();

	const std::string &root() const { return root_; }
	// The file-system path standing for a system path (below root()).
	std::string real(const std::string &system_path) const;
	// Real path of a function directory (what configfs_find_uvc_function returns).
	std::string function_dir(const std::string &name, const std::string &gadget = "g1") const;
	// "/dev/videoN" of a function, or of the first legacy node when `name` is empty.
	std::string video_path(const std::string &name = {}) const;

private:
	struct Gadget {
		std::string name;
		std::string udc;
		int number = 0;
		enum class Udc { Bound, Empty, Unreadable } state = Udc::Bound;
	};
	Gadget &gadget(const std::string &name);
	void write_function(const Gadget &g, Function &f);
	void write_node(const std::string &udc, int gadget_number, int node,
			const std::string &function_name);

	std::string root_;
	std::vector<Gadget> gadgets_;
	std::vector<std::unique_ptr<Function>> functions_;
	bool configfs_line_ = true;
	std::string mount_ = "/sys/kernel/config";
	struct LegacyNode {
		int node;
		std::string udc;
		std::shared_ptr<Device> device;
	};
	std::vector<LegacyNode> legacy_;
	std::vector<std::pair<std::string, std::string>> maps_;
	std::vector<std::string> devices_;
	bool built_ = false;
};

} // namespace vp
