// SPDX-License-Identifier: MIT
#include "stack.h"

#include <cstring>
#include <fcntl.h>
#include <string>

#include "support.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/usb_host.h"

namespace fuzz::stack
{
namespace
{

using namespace std::chrono_literals;

// Keeps one virtual camera platform for the whole process and builds and tears down a complete
// device and host session on it. init() has to run before the first Session, which takes its
// gadget configuration through g_tree and its node path from g_node. Beside the library's worker,
// a session may run threads that select the interface, read frames and feed buffers; the
// destructor joins them before it releases the host and the handle they use.
vp::GadgetTree *g_tree = nullptr;
std::string g_node;

} // namespace

void init()
{
	// Both statics last until the process exits, which keeps g_tree valid for later sessions.
	static vp::ScopedPlatform platform;
	platform->add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
	platform->add_device(vp::kDmaHeapPath, std::make_shared<vp::DmaHeap>());
	static vp::GadgetTree tree;
	tree.function("uvc.0")
		.format(vp::Fmt::YUYV, {{320, 240, {166666, 333333, 666666}},
					{160, 120, {166666, 333333, 666666}}})
		.format(vp::Fmt::NV12, {{320, 240, {166666, 333333, 666666}}})
		.maxpacket(3072);
	tree.build();
	g_tree = &tree;
	g_node = tree.video_path("uvc.0");
}

vp::Platform &platform()
{
	return vp::Platform::instance();
}

Session::Session(uint32_t args, std::shared_ptr<vp::Device> camera,
		 std::chrono::milliseconds timeout)
{
	files_before_ = platform().open_files();
	maps_before_ = platform().mappings();
	gadget_ = std::make_shared<vp::UvcGadget>(g_tree->function("uvc.0").gadget_config());
	platform().add_device(g_node, gadget_);
	if (camera) {
		platform().add_device(kCameraPath, camera);
		camera_ = true;
	}
	host_ = std::make_unique<vp::UsbHost>(gadget_);
	host_->set_timeout(timeout);
	src_ = uvc_source_create(args, kCameraPath);
	FUZZ_CHECK(src_, "uvc_source_create(0x%x) failed", args);
	running_ = tavrix_create(src_) == 0;
	up_ = running_ && host_->connect(USB_SPEED_HIGH, 1000ms);
}

Session::~Session()
{
	stop_feeding();
	reading_ = false;
	if (reader_.joinable())
		reader_.join();
	if (running_) {
		tavrix_wait_complete(src_, 1);
		tavrix_wait_complete(src_, 0);
	}
	// Disconnecting comes before the join because a request for alt 1 may still be waiting for the
	// stream to start.
	host_->disconnect();
	if (interface_.joinable())
		interface_.join();
	host_.reset();
	uvc_source_func_unregister(src_);
	uvc_source_destroy(src_);
	platform().remove_device(g_node);
	if (camera_)
		platform().remove_device(kCameraPath);
	gadget_.reset();
	FUZZ_CHECK(platform().open_files() == files_before_, "%zu descriptors left open",
		   platform().open_files() - files_before_);
	FUZZ_CHECK(platform().mappings() == maps_before_, "%zu mappings left",
		   platform().mappings() - maps_before_);
}

void Session::set_interface_async(uint8_t alt)
{
	// Assigning over a std::thread that is still joinable would terminate the process.
	join_interface();
	interface_ = std::thread([this, alt] { host_->select_streaming(alt == 1); });
}

void Session::join_interface()
{
	if (interface_.joinable())
		interface_.join();
}

void Session::start_reading()
{
	reading_ = true;
	reader_ = std::thread([this] {
		while (reading_) {
			std::optional<vp::HostFrame> f = host_->read_frame(2ms);
			if (!f)
				continue;
			frames_++;
			// This thread is the sole writer of largest_, so the separate compare and store lose
			// no update.
			if (f->bytesused > largest_)
				largest_ = f->bytesused;
		}
	});
}

void Session::start_feeding(uint32_t large, uint32_t small)
{
	feeding_ = true;
	feeder_ = std::thread([this, large, small] {
		uint8_t k = 0;
		uint32_t size = large;
		while (feeding_) {
			video_buffer *b = nullptr;
			const int r = uvc_buffer_export(src_, size, O_NONBLOCK, &b);
			// With 153600 and 38400, a refused export at 153600 makes the next try, 1 ms later,
			// ask for 38400, and another refusal switches back. Success without a buffer keeps the
			// size.
			if (r != 0) // the buffers are of the other size
				size = size == large ? small : large;
			if (r != 0 || !b) {
				std::this_thread::sleep_for(1ms);
				continue;
			}
			std::memset(b->mem, k++, size);
			uvc_buffer_submit(src_, b);
		}
	});
}

void Session::stop_feeding()
{
	feeding_ = false;
	if (feeder_.joinable())
		feeder_.join();
}

} // namespace fuzz::stack
