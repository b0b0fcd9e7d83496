// SPDX-License-Identifier: MIT
#include "virtual_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>

#include "controls.h"
#include "feeder.h"
#include "frame_check.h"
#include "vplatform/gadget_tree.h"
#include "vplatform/memory.h"
#include "vplatform/platform.h"
#include "vplatform/uvc_gadget.h"
#include "vplatform/v4l2_devices.h"

namespace demo
{
namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// setup() declares the function's interfaces with these numbers, and the host's control requests
// go to the same control interface.
constexpr uint8_t kControlIntf = 0;
constexpr uint8_t kStreamingIntf = 1;
constexpr uint8_t kProcessingUnit = 2;
constexpr uint8_t kCameraTerminal = 1;
constexpr uint8_t kExtensionUnit = 6;
// A host that sees no frame for this long gives up.
constexpr auto kFrameSilence = std::chrono::seconds(3);

double since(Clock::time_point t0)
{
	return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string fourcc_name(uint32_t f)
{
	// The lowest byte of a fourcc is its first character.
	return std::string{char(f & 0xff), char((f >> 8) & 0xff), char((f >> 16) & 0xff),
			   char((f >> 24) & 0xff)};
}

uint16_t le16(const std::vector<uint8_t> &d)
{
	// Little-endian, so bytes 0x2c 0x01 give 300. A reply shorter than two bytes reads as 0, which
	// callers cannot tell from a real zero.
	return d.size() >= 2 ? uint16_t(d[0] | d[1] << 8) : 0;
}

// Keeps a frame's bytes for a snapshot taken later.
struct Kept {
	std::vector<uint8_t> bytes;
	bool present = false;
};

class Snapshots
{
public:
	// The plan is kept by reference and must outlive this object. The inspector is separate from
	// the one run_host() uses to follow the stream.
	Snapshots(const HostPlan &plan, uint32_t fourcc, uint32_t w, uint32_t h)
	    : plan_(plan), inspector_(fourcc, w, h)
	{
	}

	// Writes `bytes` as <out>/<tag>-NN-<label>.png; returns the bars' level or -1.
	double save(const std::string &label, const std::vector<uint8_t> &bytes, HostReport *r)
	{
		RgbImage img;
		std::string err;
		// A snapshot that fails is reported on stderr and returns -1, but leaves the report's
		// error alone, so the run carries on.
		if (!inspector_.to_rgb(bytes.data(), bytes.size(), &img, &err)) {
			fprintf(stderr, "tavrix-demo: snapshot %s not written: %s\n", label.c_str(),
				err.c_str());
			return -1;
		}
		char name[64];
		// Numbers count the snapshots already written, so a failed one leaves no gap: the first
		// file gets "-01-".
		snprintf(name, sizeof(name), "-%02zu-", r->snapshots.size() + 1);
		const std::string path = plan_.out_dir + "/" + plan_.tag + name + label + ".png";
		if (!write_png(path, img, &err)) {
			fprintf(stderr, "tavrix-demo: %s\n", err.c_str());
			return -1;
		}
		r->snapshots.push_back(path);
		return bars_level(img);
	}

private:
	const HostPlan &plan_;
	FrameInspector inspector_;
};

// Reads the control units once, the way a host's control panel does when it opens.
std::string read_controls(vp::UsbHost &host)
{
	// Failed reads become words in the returned text and do not stop the run.
	std::string s;
	auto get = [&](uint8_t req, uint8_t entity, uint8_t sel, uint16_t len) {
		return host.class_get(req, kControlIntf, entity, sel, len);
	};
	auto b_min = get(UVC_GET_MIN, kProcessingUnit, UVC_PU_BRIGHTNESS_CONTROL, 2);
	auto b_max = get(UVC_GET_MAX, kProcessingUnit, UVC_PU_BRIGHTNESS_CONTROL, 2);
	auto b_cur = get(UVC_GET_CUR, kProcessingUnit, UVC_PU_BRIGHTNESS_CONTROL, 2);
	if (b_min.ok() && b_max.ok() && b_cur.ok())
		s += "brightness " + std::to_string(le16(b_min.data)) + ".." +
		     std::to_string(le16(b_max.data)) + " (now " +
		     std::to_string(le16(b_cur.data)) + ")";
	else
		s += "brightness unreadable (" + std::string(vp::to_string(b_cur.status)) + ")";
	auto z_max = get(UVC_GET_MAX, kCameraTerminal, UVC_CT_ZOOM_ABSOLUTE_CONTROL, 2);
	s += z_max.ok() ? ", zoom up to " + std::to_string(le16(z_max.data))
			: ", zoom unreadable (" + std::string(vp::to_string(z_max.status)) + ")";
	auto x_len = get(UVC_GET_LEN, kExtensionUnit, 1, 2);
	auto x_cur = get(UVC_GET_CUR, kExtensionUnit, 1, 1);
	if (x_len.ok() && x_cur.ok() && !x_cur.data.empty())
		s += ", vendor control " + std::to_string(le16(x_len.data)) + " byte (now " +
		     std::to_string(x_cur.data[0]) + ")";
	else
		s += ", vendor control unreadable";
	return s;
}

} // namespace

VirtualBench::VirtualBench() = default;

VirtualBench::~VirtualBench()
{
	// The camera stops capturing before the tree and the platform it was added to are taken down.
	if (camera_)
		camera_->stop_capturing();
	tree_.reset();
	// True as soon as setup() has installed the platform, so a setup that failed halfway is undone
	// here too.
	if (installed_) {
		vp::Platform::instance().reset();
		vp::Platform::instance().uninstall();
	}
}

std::string VirtualBench::function_dir() const
{
	return tree_ ? tree_->function_dir("uvc.0") : std::string();
}

// Builds the virtual board in order: platform, gadget function, memory devices, then the optional
// camera. On failure it sets the error text and returns false, leaving the cleanup to the
// destructor.
bool VirtualBench::setup(const FunctionOffer &fn, const std::string &camera_path,
			 uint32_t camera_fps, std::string *error)
{
	vp::Platform::instance().install();
	installed_ = true;

	tree_ = std::make_unique<vp::GadgetTree>();
	vp::GadgetTree::Function &f = tree_->function("uvc.0");
	// Formats and frames are added in the order of the offer, because run_host() later takes their
	// numbers from find_frame() on demo_function().
	for (const FormatOffer &format : fn.formats) {
		std::vector<vp::FrameSpec> frames;
		for (const demo::FrameSize &fr : format.frames)
			frames.push_back({fr.width, fr.height, fr.intervals});
		switch (format.fourcc) {
		case V4L2_PIX_FMT_YUYV:
			f.format(vp::Fmt::YUYV, frames);
			break;
		case V4L2_PIX_FMT_NV12:
			f.format(vp::Fmt::NV12, frames);
			break;
		case V4L2_PIX_FMT_MJPEG:
			f.format(vp::Fmt::MJPG, frames);
			break;
		case V4L2_PIX_FMT_H264:
			f.format(vp::Fmt::H264, frames);
			break;
		default:
			*error = "the virtual function cannot offer " + format.name;
			return false;
		}
	}
	// Controls of the application's choice and an extension unit: a Linux 6.12 function.
	f.kernel(vp::KernelLine::V6_12)
		.interfaces(kControlIntf, kStreamingIntf)
		.maxpacket(kMaxPacket)
		.controls(kCameraControls, kProcessingControls)
		// The vendor control's unit, declared as a Linux 6.12 board does: unit 4.
		.extension("vendor", std::to_array(kXuGuid), 1, {0x01});
	// Taken once the formats, interfaces and controls are declared. The card name has to be
	// changed before the gadget is made from this config.
	vp::UvcGadgetConfig config = f.gadget_config();
	config.card = "tavrix-virtual-udc";
	gadget_ = std::make_shared<vp::UvcGadget>(config);
	f.device(gadget_);
	tree_->build();
	// Frame memory: a DRM card with dumb buffers and a DMA heap, as a board has them.
	vp::Platform::instance().add_device(vp::kDrmCardPath, std::make_shared<vp::DrmCard>());
	vp::Platform::instance().add_device(vp::kDmaHeapPath, std::make_shared<vp::DmaHeap>());

	if (!camera_path.empty()) {
		camera_ = vp::CameraDevice::create();
		if (!camera_) {
			*error = "the virtual camera could not be made";
			return false;
		}
		// Only remembered here; capturing begins when start_camera() is called.
		camera_fps_ = camera_fps;
		vp::Platform::instance().add_device(camera_path, camera_);
	}
	return true;
}

void VirtualBench::start_camera()
{
	// Does nothing when setup() was given no camera path.
	if (camera_)
		camera_->start_capturing(camera_fps_);
}

// Plays one complete host session: connect, read the controls, probe, commit, start streaming,
// receive frames, stop and disconnect. A failure during negotiation disconnects and returns at
// once with the error set. A failure inside the frame loop only leaves the loop, so the last
// snapshot, the shutdown and the statistics still happen. Without a feeder there are no submit
// times, so latency stays unknown.
HostReport run_host(const std::shared_ptr<vp::UvcGadget> &gadget, const HostPlan &plan,
		    const PatternFeeder *feeder,
		    const std::function<void(const Progress &)> &progress)
{
	HostReport r;
	vp::UsbHost host(gadget);
	host.set_timeout(milliseconds(3000));
	if (!host.connect(USB_SPEED_HIGH, milliseconds(5000))) {
		r.error = "the virtual host found no device on the bus within 5 s: the library did "
			  "not subscribe to the gadget's events";
		return r;
	}
	r.controls = read_controls(host);

	uint8_t format_index = 0, frame_index = 0;
	// The numbers come from demo_function(), so the gadget must have been set up from that same
	// offer.
	if (!find_frame(demo_function(), plan.fourcc, plan.width, plan.height, &format_index,
			&frame_index)) {
		r.error = "the function does not offer " + fourcc_name(plan.fourcc) + " " +
			  std::to_string(plan.width) + "x" + std::to_string(plan.height);
		host.disconnect();
		return r;
	}
	uvc_streaming_control ctrl{};
	// This hint bit asks the device to keep the frame interval and adjust other fields around it.
	ctrl.bmHint = 1;
	ctrl.bFormatIndex = format_index;
	ctrl.bFrameIndex = frame_index;
	ctrl.dwFrameInterval = plan.interval;
	vp::ControlResult res = host.probe_set(ctrl);
	if (res.ok())
		res = host.probe_get();
	// A reply of 34 bytes fills the whole uvc_streaming_control; any other length is refused
	// before decoding.
	if (!res.ok() || res.data.size() != 34) {
		r.error = std::string("probe failed: ") + vp::to_string(res.status);
		host.disconnect();
		return r;
	}
	ctrl = vp::decode_streaming_control(res.data);
	// Another format or size would make the inspector check every frame against the wrong picture.
	// The interval is not compared; the rate reported below is the one the device answered.
	if (ctrl.bFormatIndex != format_index || ctrl.bFrameIndex != frame_index) {
		r.error = "the device answered the probe with format " +
			  std::to_string(ctrl.bFormatIndex) + " frame " +
			  std::to_string(ctrl.bFrameIndex) + " instead of " +
			  std::to_string(format_index) + "/" + std::to_string(frame_index);
		host.disconnect();
		return r;
	}
	// Commits the device's own answer to the probe, including the sizes it filled in, and not the
	// original request.
	res = host.commit_set(ctrl);
	if (!res.ok()) {
		r.error = std::string("commit failed: ") + vp::to_string(res.status);
		host.disconnect();
		return r;
	}
	const uint32_t fps = ctrl.dwFrameInterval ? 10000000 / ctrl.dwFrameInterval : 0;
	r.negotiated = fourcc_name(plan.fourcc) + " " + std::to_string(plan.width) + "x" +
		       std::to_string(plan.height) + " @ " + std::to_string(fps) +
		       " fps, dwMaxVideoFrameSize " + std::to_string(ctrl.dwMaxVideoFrameSize) +
		       ", dwMaxPayloadTransferSize " +
		       std::to_string(ctrl.dwMaxPayloadTransferSize);

	res = host.select_streaming(true);
	if (!res.ok()) {
		r.error = std::string("the gadget did not start streaming (alternate setting 1: ") +
			  vp::to_string(res.status) + ")";
		host.disconnect();
		return r;
	}

	// One inspector sees every frame in arrival order, which H.264 needs because a picture may
	// build on earlier ones.
	FrameInspector inspector(plan.fourcc, plan.width, plan.height);
	// An H.264 frame is a picture only once decoded in order: snapshots take the decoded
	// picture (NV12) in its place.
	const bool h264 = plan.fourcc == V4L2_PIX_FMT_H264;
	Snapshots snaps(plan, h264 ? V4L2_PIX_FMT_NV12 : plan.fourcc, plan.width, plan.height);
	// The newest valid frame from before the brightness change, and the newest from after it.
	Kept before, last;
	bool first_saved = false, after_saved = false;
	bool have_code = false;
	uint32_t last_code = 0;
	uint32_t change_frame = 0;
	bool change_known = false;
	Clock::time_point set_at{};
	double latency_sum = 0;
	uint64_t latency_n = 0;
	std::deque<std::pair<Clock::time_point, double>> window; // recent frames and latencies
	const Clock::time_point start = Clock::now();
	// The silence timer starts with the stream, so it also limits the wait for the first frame.
	Clock::time_point first_frame{}, last_frame = start, last_progress = start;
	const auto deadline = start + std::chrono::duration<double>(plan.seconds);

	while (Clock::now() < deadline && !(plan.interrupt && plan.interrupt->load())) {
		// The short timeout lets the loop check the deadline, the interrupt flag and the silence
		// limit even when nothing arrives.
		std::optional<vp::HostFrame> f = host.read_frame(milliseconds(200));
		const Clock::time_point now = Clock::now();
		if (f) {
			if (r.frames == 0)
				first_frame = now;
			last_frame = now;
			r.frames++;
			r.bytes += f->bytes.size();
			const FrameInfo info = inspector.inspect(f->bytes.data(), f->bytes.size());
			// Swapped in after the byte count above, so the total still reflects the compressed
			// size received.
			if (h264 && info.valid)
				f->bytes = inspector.picture();
			double latency = -1;
			if (!info.valid) {
				// Every bad frame is counted, but only the first is printed.
				if (r.bad_frames++ == 0)
					fprintf(stderr, "\ntavrix-demo: bad frame: %s\n",
						info.error.c_str());
			} else if (!info.has_code) {
				r.undecoded++;
			} else {
				// A jump from 10 to 13 counts two dropped frames. A code at or below the highest
				// seen counts as repeated and does not move that mark back. The first code only
				// sets the starting point, so earlier frames are not counted as lost.
				if (have_code && info.code > last_code + 1)
					r.dropped += info.code - last_code - 1;
				else if (have_code && info.code <= last_code)
					r.repeated++;
				if (!have_code || info.code > last_code)
					last_code = info.code;
				have_code = true;
				const int64_t sent = feeder ? feeder->submit_time(info.code) : 0;
				// Zero means the submit time is not known; the latency then stays -1 and is left
				// out of the averages.
				if (sent) {
					latency = double(now_ns() - sent) / 1e6;
					latency_sum += latency;
					latency_n++;
					r.latency_max_ms = std::max(r.latency_max_ms, latency);
				}
			}
			// Bad frames enter the window too, so the progress rate counts everything that
			// arrives.
			window.emplace_back(now, latency);
			if (info.valid && !first_saved) {
				snaps.save("first", f->bytes, &r);
				first_saved = true;
			}
			// The brightness change is visible from the first frame drawn after it;
			// without a frame code (a camera) half a second later is close enough.
			if (r.brightness_set && !after_saved && info.valid) {
				// Asked again on each valid frame until the feeder knows which frame first carried
				// the new brightness.
				if (!change_known && feeder)
					change_known = feeder->brightness_change(plan.brightness,
										 &change_frame);
				// Frames drawn before the change can still arrive after it was set, so the frame
				// number decides when a feeder exists.
				const bool reached = feeder ? (change_known && info.has_code &&
							       info.code >= change_frame)
							    : since(set_at) > 0.5;
				if (reached) {
					r.mean_after = snaps.save("after-brightness", f->bytes, &r);
					// Set even if the file could not be written, so there is one attempt only.
					after_saved = true;
				}
			}
			if (info.valid) {
				Kept &k = r.brightness_set ? last : before;
				// Moves the bytes out of the frame, so this has to come after the snapshots above
				// that still use them.
				k.bytes = std::move(f->bytes);
				k.present = true;
			}
		} else if (now - last_frame > kFrameSilence) {
			r.error = r.frames ? "the host received no frame for 3 s"
					   : "the host received no frame within 3 s of starting "
					     "the stream";
			break;
		}

		// Runs once, halfway through the run and only after a frame has arrived: at 5 s of a 10 s
		// plan. A negative brightness means no change is wanted.
		if (!r.brightness_set && plan.brightness >= 0 && since(start) >= plan.seconds / 2 &&
		    r.frames > 0) {
			const uint16_t v = uint16_t(plan.brightness);
			res = host.class_set(kControlIntf, kProcessingUnit,
					     UVC_PU_BRIGHTNESS_CONTROL,
					     {uint8_t(v & 0xff), uint8_t(v >> 8)});
			if (!res.ok()) {
				r.error = std::string("setting brightness failed: ") +
					  vp::to_string(res.status);
				break;
			}
			// A failed read-back is not an error; the report's value is simply not filled in.
			vp::ControlResult back =
				host.class_get(UVC_GET_CUR, kControlIntf, kProcessingUnit,
					       UVC_PU_BRIGHTNESS_CONTROL, 2);
			if (back.ok())
				r.brightness_read_back = le16(back.data);
			// From here on frames are stored in last and no longer in before, and the loop starts
			// looking for the changed picture.
			r.brightness_set = true;
			set_at = Clock::now();
			// Saved after the change was sent, but the bytes were received earlier and still show
			// the old level.
			if (before.present)
				r.mean_before = snaps.save("before-brightness", before.bytes, &r);
		}

		// Keeps one second of frames, so the number of entries is itself the frame rate shown in
		// the progress.
		while (!window.empty() && now - window.front().first > std::chrono::seconds(1))
			window.pop_front();
		if (progress && now - last_progress >= milliseconds(500)) {
			last_progress = now;
			Progress p;
			p.elapsed = since(start);
			p.frames = r.frames;
			p.fps = double(window.size());
			p.dropped = r.dropped;
			double sum = 0;
			int n = 0;
			for (const auto &w : window)
				if (w.second >= 0) {
					sum += w.second;
					n++;
				}
			p.latency_ms = n ? sum / n : -1;
			progress(p);
		}
	}
	// Falls back to before when the brightness never changed or no valid frame followed the
	// change.
	if (last.present || before.present)
		snaps.save("last", last.present ? last.bytes : before.bytes, &r);

	host.select_streaming(false);
	host.disconnect();

	r.seconds =
		r.frames > 1 ? std::chrono::duration<double>(last_frame - first_frame).count() : 0;
	// Counts the gaps between frames: 31 frames over 1 s give 30 fps. Time runs from the first
	// frame to the last, so a slow start does not lower the rate.
	r.fps = r.seconds > 0 ? double(r.frames - 1) / r.seconds : 0;
	r.latency_avg_ms = latency_n ? latency_sum / double(latency_n) : -1;
	r.decode_errors = inspector.decode_errors();
	// Covers a run that ended or was interrupted before the silence limit; an earlier error is
	// kept.
	if (r.error.empty() && r.frames == 0)
		r.error = "no frames received";
	r.ok = r.error.empty();
	return r;
}

} // namespace demo
