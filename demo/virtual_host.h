// SPDX-License-Identifier: MIT
// The demo on the virtual platform: a UVC function in a virtual configfs tree, its gadget
// node, optionally a virtual camera, and a USB host that negotiates a format, streams, sets a
// control mid-stream and looks at every frame it receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "offer.h"

namespace vp
{
class GadgetTree;
class UvcGadget;
class CameraDevice;
} // namespace vp

namespace demo
{

class PatternFeeder;

class VirtualBench
{
public:
	VirtualBench();
	~VirtualBench();
	VirtualBench(const VirtualBench &) = delete;
	VirtualBench &operator=(const VirtualBench &) = delete;

	// Installs the virtual platform with the function `fn`; with a non-empty `camera_path`
	// a virtual camera node is registered there too. False with `error` set.
	bool setup(const FunctionOffer &fn, const std::string &camera_path, uint32_t camera_fps,
		   std::string *error);
	void start_camera();
	std::shared_ptr<vp::UvcGadget> gadget() const { return gadget_; }
	// The function's directory in the virtual configfs tree (after setup).
	std::string function_dir() const;

private:
	std::unique_ptr<vp::GadgetTree> tree_;
	std::shared_ptr<vp::UvcGadget> gadget_;
	std::shared_ptr<vp::CameraDevice> camera_;
	uint32_t camera_fps_ = 30;
	bool installed_ = false;
};

struct HostPlan {
	uint32_t fourcc = 0;
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t interval = 333333; // 100 ns units
	double seconds = 5;
	int brightness = 200; // set mid-stream; < 0: no control change
	std::string out_dir;
	std::string tag; // file name prefix of the snapshots
	// Set from a signal handler: end the stream early, cleanly.
	const std::atomic<bool> *interrupt = nullptr;
};

struct Progress {
	double elapsed = 0;
	uint64_t frames = 0;
	double fps = 0;
	uint64_t dropped = 0;
	double latency_ms = -1; // < 0: not known
};

struct HostReport {
	bool ok = false;
	std::string error;
	std::string negotiated; // "YUYV 640x480 @ 30 fps, dwMaxVideoFrameSize 614400, ..."
	std::string controls;	// what the host read from the control units
	uint64_t frames = 0;
	uint64_t bytes = 0;
	uint64_t bad_frames = 0;    // wrong size or not decodable
	uint64_t undecoded = 0;	    // frame code not readable
	uint64_t dropped = 0;	    // frame numbers that never arrived
	uint64_t repeated = 0;	    // frame numbers that arrived again or out of order
	uint64_t decode_errors = 0; // H.264 units the decoder refused
	double seconds = 0;	    // from the first frame to the last
	double fps = 0;
	double latency_avg_ms = -1;
	double latency_max_ms = -1;
	bool brightness_set = false;
	int brightness_read_back = -1;
	double mean_before = -1; // mean level of the bars before and after the change
	double mean_after = -1;
	std::vector<std::string> snapshots;
};

// Runs the host side against the gadget: connect, probe/commit, stream, set brightness half
// way, read frames for plan.seconds, stop, disconnect. `feeder` (may be null for a camera)
// tells when each frame was submitted and when the brightness change took effect.
HostReport run_host(const std::shared_ptr<vp::UvcGadget> &gadget, const HostPlan &plan,
		    const PatternFeeder *feeder,
		    const std::function<void(const Progress &)> &progress);

} // namespace demo
