// SPDX-License-Identifier: MIT
// Virtual V4L2 video nodes: a camera (capture node) and a plain output node, both on the
// videobuf2 queue model (vb2.h).
//
// A node answers QUERYCAP, ENUM_FMT, ENUM_FRAMESIZES, ENUM_FRAMEINTERVALS, G/S/TRY_FMT
// (a format it does not know becomes its first one, sizes snap to the nearest offered one,
// S_FMT gives EBUSY while buffers are allocated), G/S_PARM (the interval snaps to an offered
// one), the vb2 buffer ioctls, mmap and poll. The camera adds G/S_CTRL and G/S_EXT_CTRLS
// (integer controls, values clamped and rounded to the step, unknown ids EINVAL, extended
// requests all or nothing), G/S_SELECTION and G/S_CROP on the crop target (rectangles are
// rounded: left and top even, width and height to multiples of 8, inside the frame).
//
// Knobs make a node misbehave the way some drivers do; set them before the library opens
// the node. Register a node with Platform::add_device("/dev/videoN", node).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <linux/videodev2.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vplatform/platform.h"
#include "vplatform/vb2.h"

namespace vp
{

struct FrameInterval {
	uint32_t type = V4L2_FRMIVAL_TYPE_DISCRETE;
	v4l2_fract min = {1, 30}; // the discrete value for a discrete interval
	v4l2_fract max = {1, 30};
	v4l2_fract step = {1, 1};

	static FrameInterval discrete(uint32_t numerator, uint32_t denominator);
	static FrameInterval stepwise(v4l2_fract min, v4l2_fract max, v4l2_fract step);
	static FrameInterval continuous(v4l2_fract min, v4l2_fract max);
};

struct FrameSize {
	uint32_t type = V4L2_FRMSIZE_TYPE_DISCRETE;
	uint32_t min_width = 0, min_height = 0; // the discrete size for a discrete one
	uint32_t max_width = 0, max_height = 0;
	uint32_t step_width = 1, step_height = 1;
	// Empty: 1/30 and 1/15.
	std::vector<FrameInterval> intervals;

	static FrameSize discrete(uint32_t width, uint32_t height,
				  std::vector<FrameInterval> intervals = {});
	static FrameSize stepwise(uint32_t min_width, uint32_t min_height, uint32_t max_width,
				  uint32_t max_height, uint32_t step_width, uint32_t step_height,
				  std::vector<FrameInterval> intervals = {});
	static FrameSize continuous(uint32_t min_width, uint32_t min_height, uint32_t max_width,
				    uint32_t max_height, std::vector<FrameInterval> intervals = {});
	bool contains(uint32_t width, uint32_t height) const;
};

// A stepwise or continuous size must be the only size of its format, as V4L2 requires.
struct PixelFormat {
	uint32_t fourcc = 0;
	std::vector<FrameSize> sizes;
};

struct NodeKnobs {
	// Non-zero: the node's capabilities instead of the ones of its kind.
	uint32_t capabilities = 0;
	// QUERYCAP reports device_caps 0, as drivers older than the field do.
	bool device_caps_zero = false;
	// Enumeration answers that differ from the question.
	bool wrong_format_index = false;   // index + 1
	bool wrong_format_type = false;	   // another buffer type
	bool format_ignores_index = false; // every index answers with the first format
	bool wrong_size_index = false;
	bool wrong_size_pixel_format = false; // the fourcc with its lowest byte changed
	bool size_ignores_index = false;
	uint32_t size_type = 0; // non-zero: the type every frame size answer carries
	bool wrong_ival_index = false;
	bool wrong_ival_pixel_format = false;
	bool wrong_ival_width = false; // width + 1
	bool wrong_ival_height = false;
	bool ival_ignores_index = false;
	uint32_t ival_type = 0;
	// REQBUFS grants this many buffers more (negative: fewer) than asked.
	int grant_delta = 0;
	// DQBUF answers carry this much added to the buffer's index.
	uint32_t dqbuf_index_offset = 0;
};

// What a camera or an output node is and offers. An empty format list means no formats at
// all (ENUM_FMT fails at index 0, formats cannot be set).
struct NodeConfig {
	std::string driver;
	std::string card;
	std::string bus_info;
	bool multiplanar = false;
	bool userptr = false;
	bool return_count = false; // REQBUFS returns the granted count (as the UVC gadget)
	std::vector<PixelFormat> formats;
	NodeKnobs knobs;
};

// The common part of both nodes.
class V4l2Node : public Device, public std::enable_shared_from_this<V4l2Node>
{
public:
	~V4l2Node() override;
	std::shared_ptr<File> open(int flags, int *err) override;

	Vb2Queue &queue() { return queue_; }
	// The current format as G_FMT reports it (single-planar view).
	v4l2_pix_format format() const;
	v4l2_fract interval() const;
	NodeKnobs knobs() const;
	void set_knobs(const NodeKnobs &knobs);
	// Width and height of every ENUM_FRAMEINTERVALS question, in order.
	std::vector<std::pair<uint32_t, uint32_t>> interval_queries() const;
	size_t open_count() const;
	// The device vanished: every ioctl gives ENODEV, select() shows every set.
	void unplug();

	// Bytes per line and image size of a frame, as the nodes compute them.
	static void frame_layout(uint32_t fourcc, uint32_t width, uint32_t height,
				 uint32_t *bytesperline, uint32_t *sizeimage);

	// Dispatch from the node's files.
	int ioctl(const void *file, unsigned long request, void *arg, bool nonblock);
	unsigned poll();
	void release(const void *file);

protected:
	V4l2Node(NodeConfig config, bool output);
	// Requests a subclass adds; -ENOTTY by default.
	virtual int node_ioctl(unsigned long request, void *arg);
	// The format changed (mutex_ held).
	virtual void format_changed() {}

	bool type_matches(uint32_t type) const;
	const NodeConfig config_;
	const bool output_;
	mutable std::mutex mutex_;
	NodeKnobs knobs_;
	v4l2_pix_format format_{};
	v4l2_fract interval_{1, 30};

private:
	int querycap(v4l2_capability *cap);
	int enum_fmt(v4l2_fmtdesc *desc);
	int enum_framesizes(v4l2_frmsizeenum *fs);
	int enum_frameintervals(v4l2_frmivalenum *fi);
	int get_fmt(v4l2_format *fmt);
	int try_fmt(v4l2_format *fmt, bool set);
	int parm(v4l2_streamparm *parm, bool set);
	const PixelFormat *find_format(uint32_t fourcc) const;
	v4l2_fract snap_interval(v4l2_fract wanted) const;

	Vb2Queue queue_;
	std::vector<std::pair<uint32_t, uint32_t>> interval_queries_;
	size_t open_count_ = 0;
	bool gone_ = false;
};

// A camera: V4L2_CAP_VIDEO_CAPTURE (or _MPLANE) with YUYV, NV12 and MJPG by default.
// capture() fills the oldest queued buffer with the next frame of a moving test pattern;
// start_capturing() does it at the frame rate on a thread of its own.
class CameraDevice : public V4l2Node
{
public:
	struct Control {
		uint32_t id;
		int32_t minimum, maximum, step, default_value;
	};

	// Formats YUYV and NV12 (640x480, 1280x720 at 1/30 and 1/15) and MJPG (1280x720,
	// 1920x1080 at 1/30); controls brightness, contrast, saturation (0..255, 128), hue
	// (-180..180 step 2, 0) and gain (0..100 step 5, 0).
	static NodeConfig default_config(bool multiplanar = false);
	static std::vector<Control> default_controls();

	static std::shared_ptr<CameraDevice>
	create(NodeConfig config = default_config(),
	       std::vector<Control> controls = default_controls());
	~CameraDevice() override;

	// Fills the oldest buffer the driver holds; false when there is none (or not streaming).
	// With `error` the buffer comes back flagged V4L2_BUF_FLAG_ERROR.
	bool capture(bool error = false);
	// Captures at `fps` (0: the current frame interval) until stop_capturing().
	void start_capturing(uint32_t fps = 0);
	void stop_capturing();
	uint64_t frames() const { return frames_.load(); }

	int32_t control(uint32_t id) const;
	v4l2_rect crop() const;

	// The test pattern of frame number `frame`; returns the bytes used.
	static uint32_t fill_pattern(const v4l2_pix_format &fmt, uint64_t frame, uint8_t *data,
				     size_t length);

	CameraDevice(NodeConfig config, std::vector<Control> controls);

protected:
	int node_ioctl(unsigned long request, void *arg) override;
	void format_changed() override;

private:
	struct ControlState {
		Control info;
		int32_t value;
	};
	int32_t clamp_control(const Control &c, int64_t value) const;
	int ext_controls(v4l2_ext_controls *ext, bool set);
	int selection(v4l2_selection *sel, bool set);
	v4l2_rect round_rect(v4l2_rect r) const;

	std::map<uint32_t, ControlState> controls_;
	v4l2_rect crop_{};
	std::atomic<uint64_t> frames_{0};

	std::mutex thread_mutex_;
	std::condition_variable thread_cond_;
	bool thread_stop_ = false;
	std::thread thread_;
};

// An output node (V4L2_CAP_VIDEO_OUTPUT) with YUYV and MJPG. consume() takes the oldest
// queued buffer, hands its bytes to the caller and completes it.
class OutputDevice : public V4l2Node
{
public:
	static NodeConfig default_config();
	static std::shared_ptr<OutputDevice> create(NodeConfig config = default_config());

	// False when no buffer is queued (or not streaming).
	bool consume(const std::function<void(const uint8_t *data, size_t bytesused,
					      uint64_t memory_id)> &sink = nullptr,
		     bool error = false);
	uint64_t frames() const { return frames_.load(); }

	explicit OutputDevice(NodeConfig config);

private:
	std::atomic<uint64_t> frames_{0};
};

} // namespace vp
