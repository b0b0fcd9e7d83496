// SPDX-License-Identifier: MIT
#include "virtual.h"

#include <cstring>

#include "offer.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/usb_function.h"
#include "vplatform/usbip.h"

namespace tavrixsink
{

// Builds a complete virtual webcam inside the process: a configfs tree describing the UVC
// function, a gadget made from that same description, and a USB/IP server that exports it.
// create() fills these members in dependency order, tree, gadget, then server, and the destructor
// takes them down in reverse. The vp::Platform singleton is shared process state, installed first
// and uninstalled last.
struct VirtualGadget::Impl {
	std::unique_ptr<vp::GadgetTree> tree;
	std::shared_ptr<vp::UvcGadget> gadget;
	std::unique_ptr<vp::usbip::Server> server;
};

VirtualGadget::VirtualGadget() : impl_(std::make_unique<Impl>()) {}

VirtualGadget::~VirtualGadget()
{
	// The server is still null when create() gave up before making it.
	if (impl_->server)
		impl_->server->stop();
	impl_->server.reset();
	impl_->tree.reset();
	impl_->gadget.reset();
	vp::Platform::instance().reset();
	vp::Platform::instance().uninstall();
}

uint16_t VirtualGadget::port() const
{
	return impl_->server ? impl_->server->port() : 0;
}

VirtualGadget *VirtualGadget::create(uint16_t port, std::string *error)
{
	vp::Platform::instance().install();
	// The constructor is private, so make_unique cannot reach it. From here on, an early return
	// runs the destructor, which also uninstalls the platform.
	std::unique_ptr<VirtualGadget> v(new VirtualGadget());
	v->impl_->tree = std::make_unique<vp::GadgetTree>();
	vp::GadgetTree::Function &f = v->impl_->tree->function("uvc.0");
	const demo::FunctionOffer &offer = demo::demo_function();
	for (const demo::FormatOffer &format : offer.formats) {
		std::vector<vp::FrameSpec> frames;
		for (const demo::FrameSize &fr : format.frames)
			frames.push_back({fr.width, fr.height, fr.intervals});
		// Any fourcc other than YUYV and NV12 is declared as MJPG.
		f.format(format.fourcc == V4L2_PIX_FMT_YUYV   ? vp::Fmt::YUYV
			 : format.fourcc == V4L2_PIX_FMT_NV12 ? vp::Fmt::NV12
							      : vp::Fmt::MJPG,
			 frames);
	}
	// The controls tavrixsink serves: zoom (absolute) of the camera terminal, brightness and
	// contrast of the processing unit: writable bmControls, which configfs has from Linux 6.12.
	f.kernel(vp::KernelLine::V6_12)
		.interfaces(0, 1)
		.maxpacket(demo::kMaxPacket)
		.controls(1u << 9, 1u << 0 | 1u << 1);
	vp::UvcGadgetConfig config = f.gadget_config();
	config.card = "tavrix-virtual-udc";
	v->impl_->gadget = std::make_shared<vp::UvcGadget>(config);
	f.device(v->impl_->gadget);
	v->impl_->tree->build();
	vp::Platform::instance().add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
	vp::Platform::instance().add_device(vp::kDmaHeapPath, std::make_shared<vp::DmaHeap>());

	vp::UvcFunctionInfo fn;
	if (!vp::read_uvc_function(v->impl_->tree->function_dir("uvc.0"), &fn, error))
		return nullptr;
	vp::usbip::Server::Options so;
	so.port = port;
	v->impl_->server = std::make_unique<vp::usbip::Server>(v->impl_->gadget, fn, so);
	const int r = v->impl_->server->start();
	// start() reports a negative errno, so -r is what strerror takes: -EADDRINUSE reads "Address
	// already in use".
	if (r < 0) {
		*error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
			 std::strerror(-r);
		return nullptr;
	}
	// Ownership passes to the caller, who must delete the object to uninstall the platform.
	return v.release();
}

} // namespace tavrixsink
