// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "vplatform/v4l2_devices.h"

namespace vp
{

namespace
{

// Plays a V4L2 camera and a V4L2 output without hardware. CameraDevice draws numbered test
// pictures into the buffers of the queue it gets from V4l2Node, either one per capture() call or
// at a steady rate from its own thread, and answers the control and crop ioctls. Control values
// and the crop rectangle are shared between callers and read or changed by those ioctls under
// mutex_, while thread_mutex_ serves the stop flag alone. OutputDevice is the opposite end: it
// hands queued buffers to a callback and counts them.
struct Yuv {
	uint8_t y, u, v;
};

// The eight colour bars, BT.601 limited range.
constexpr Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
			  {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

// With width 640 a bar is 80 pixels wide, so at x 0 frame 20 gives position 80, the second bar.
// The modulus is eight whole bars rather than the width, which keeps the index within 0 to 7 when
// the width is not a multiple of 8; the minimum of 1 avoids a division by zero below 8 pixels.
const Yuv &bar_at(uint32_t x, uint32_t width, uint64_t frame)
{
	// The bars move left by 4 pixels a frame.
	uint32_t bar_width = std::max<uint32_t>(width / 8, 1);
	uint64_t pos = (x + frame * 4) % (static_cast<uint64_t>(bar_width) * 8);
	return kBars[pos / bar_width];
}

} // namespace

NodeConfig CameraDevice::default_config(bool multiplanar)
{
	NodeConfig c;
	c.driver = "vp-camera";
	c.card = "Virtual Camera";
	c.bus_info = "platform:vp-camera";
	c.multiplanar = multiplanar;
	const std::vector<FrameSize> raw = {FrameSize::discrete(640, 480),
					    FrameSize::discrete(1280, 720)};
	c.formats = {
		{V4L2_PIX_FMT_YUYV, raw},
		{V4L2_PIX_FMT_NV12, raw},
		{V4L2_PIX_FMT_MJPEG,
		 {FrameSize::discrete(1280, 720, {FrameInterval::discrete(1, 30)}),
		  FrameSize::discrete(1920, 1080, {FrameInterval::discrete(1, 30)})}},
	};
	return c;
}

std::vector<CameraDevice::Control> CameraDevice::default_controls()
{
	// Each entry is id, minimum, maximum, step and default. Hue and gain have steps above 1, so
	// clamp_control rounds them as well as limiting them.
	return {
		{V4L2_CID_BRIGHTNESS, 0, 255, 1, 128}, {V4L2_CID_CONTRAST, 0, 255, 1, 128},
		{V4L2_CID_SATURATION, 0, 255, 1, 128}, {V4L2_CID_HUE, -180, 180, 2, 0},
		{V4L2_CID_GAIN, 0, 100, 5, 0},
	};
}

std::shared_ptr<CameraDevice> CameraDevice::create(NodeConfig config, std::vector<Control> controls)
{
	return std::make_shared<CameraDevice>(std::move(config), std::move(controls));
}

CameraDevice::CameraDevice(NodeConfig config, std::vector<Control> controls)
    : V4l2Node(std::move(config), false)
{
	// A repeated id overwrites the earlier entry, so the last one counts.
	for (const Control &c : controls)
		controls_[c.id] = ControlState{c, c.default_value};
	crop_ = {0, 0, format_.width, format_.height};
}

CameraDevice::~CameraDevice()
{
	// The capture thread uses this object, and destroying a std::thread that is still joinable
	// ends the program.
	stop_capturing();
}

void CameraDevice::format_changed()
{
	// The old rectangle may lie outside the new frame, so the crop starts again as the full
	// picture.
	crop_ = {0, 0, format_.width, format_.height};
}

// Draws picture number `frame` and returns the bytes used. NV12 and JPEG frames that do not fit in
// `length` give 0 with nothing written, whereas YUYV draws the whole rows that fit.
uint32_t CameraDevice::fill_pattern(const v4l2_pix_format &fmt, uint64_t frame, uint8_t *data,
				    size_t length)
{
	const uint32_t w = fmt.width, h = fmt.height;
	switch (fmt.pixelformat) {
	case V4L2_PIX_FMT_YUYV: {
		const uint32_t bpl = fmt.bytesperline ? fmt.bytesperline : w * 2;
		for (uint32_t y = 0; y < h && static_cast<size_t>(y + 1) * bpl <= length; y++) {
			uint8_t *row = data + static_cast<size_t>(y) * bpl;
			// Two pixels share one U and one V, so the colour at the even x serves both: x 2 fills
			// bytes 4 to 7. The bound x + 1 < w keeps an odd width from writing past its last
			// pair.
			for (uint32_t x = 0; x + 1 < w; x += 2) {
				const Yuv &c = bar_at(x, w, frame);
				row[x * 2] = c.y;
				row[x * 2 + 1] = c.u;
				row[x * 2 + 2] = c.y;
				row[x * 2 + 3] = c.v;
			}
		}
		return static_cast<uint32_t>(
			std::min<size_t>(length, static_cast<size_t>(bpl) * h));
	}
	case V4L2_PIX_FMT_NV12: {
		const uint32_t bpl = fmt.bytesperline ? fmt.bytesperline : w;
		const size_t luma = static_cast<size_t>(bpl) * h;
		// The chroma plane has half as many rows of the same stride: 640x480 needs 307200 + 153600
		// = 460800 bytes.
		const size_t total = luma + luma / 2;
		if (total > length)
			return 0;
		for (uint32_t y = 0; y < h; y++) {
			uint8_t *row = data + static_cast<size_t>(y) * bpl;
			uint8_t *chroma = data + luma + static_cast<size_t>(y / 2) * bpl;
			for (uint32_t x = 0; x < w; x++) {
				const Yuv &c = bar_at(x, w, frame);
				row[x] = c.y;
				// One U, V pair covers a 2x2 block, so it is written from the block's top left
				// pixel. As x is even there, it is also the byte offset of the pair in the chroma
				// row.
				if ((y & 1) == 0 && (x & 1) == 0 && x + 1 < w) {
					chroma[x] = c.u;
					chroma[x + 1] = c.v;
				}
			}
		}
		return static_cast<uint32_t>(total);
	}
	case V4L2_PIX_FMT_MJPEG:
	case V4L2_PIX_FMT_JPEG: {
		// A marker-framed stand-in for a compressed frame: SOI, a comment naming the
		// frame, EOI. It has the shape of a JPEG stream, not a decodable picture.
		char text[64];
		// The longest text, with a 20-digit frame number and two 10-digit sizes, is 51 characters,
		// so it is never cut and n is its true length.
		int n = std::snprintf(text, sizeof(text), "vp frame %llu %ux%u",
				      static_cast<unsigned long long>(frame), w, h);
		// SOI, the comment marker with its length field, the text and EOI. "vp frame 7 1280x720"
		// has 19 characters, so the total is 27; the length field holds 21 because it counts its
		// own two bytes.
		const size_t total = 2 + 4 + static_cast<size_t>(n) + 2;
		if (total > length)
			return 0;
		uint8_t *p = data;
		*p++ = 0xff;
		*p++ = 0xd8;
		*p++ = 0xff;
		*p++ = 0xfe;
		*p++ = static_cast<uint8_t>((n + 2) >> 8);
		*p++ = static_cast<uint8_t>(n + 2);
		std::memcpy(p, text, static_cast<size_t>(n));
		p += n;
		*p++ = 0xff;
		*p++ = 0xd9;
		return static_cast<uint32_t>(total);
	}
	default: {
		size_t total = std::min<size_t>(length, fmt.sizeimage);
		// The low byte of the frame number fills the buffer, so neighbouring frames differ: frame
		// 257 is filled with 1.
		std::memset(data, static_cast<int>(frame & 0xff), total);
		return static_cast<uint32_t>(total);
	}
	}
}

bool CameraDevice::capture(bool error)
{
	// Format and number are taken once, before the buffer is filled, so one picture does not mix
	// two formats.
	const v4l2_pix_format fmt = format();
	const uint64_t frame = frames_.load();
	bool done = queue().fill_next(
		[&](uint8_t *data, size_t length) {
			return fill_pattern(fmt, frame, data, length);
		},
		error);
	// The number advances only for a completed buffer; otherwise the next call draws the same
	// picture and the sequence has no gap.
	if (done)
		frames_++;
	return done;
}

void CameraDevice::start_capturing(uint32_t fps)
{
	// Assigning to a std::thread that is still running ends the program, so an earlier thread is
	// joined first.
	stop_capturing();
	if (!fps) {
		v4l2_fract t = interval();
		// The interval is seconds per frame, so the rate is its inverse: 1/30 gives 30 and
		// 1001/30000 gives 29. 2/1 would give 0 and is raised to 1, as the period below divides by
		// it.
		fps = t.numerator ? std::max<uint32_t>(t.denominator / t.numerator, 1) : 30;
	}
	{
		std::lock_guard<std::mutex> lock(thread_mutex_);
		// stop_capturing leaves the flag true; without this the new thread would leave its loop at
		// once.
		thread_stop_ = false;
	}
	thread_ = std::thread([this, fps] {
		const auto period = std::chrono::microseconds(1000000 / fps);
		auto next = std::chrono::steady_clock::now() + period;
		std::unique_lock<std::mutex> lock(thread_mutex_);
		// False means the deadline passed without a stop, which is the moment to capture.
		while (!thread_cond_.wait_until(lock, next, [this] { return thread_stop_; })) {
			// Capturing happens unlocked, so that stop_capturing can set the flag while a picture
			// is being drawn.
			lock.unlock();
			capture();
			lock.lock();
			// Counted from the previous deadline, not from now, so the time spent drawing does not
			// add up to drift. After a slow frame the overdue ones follow without a pause.
			next += period;
		}
	});
}

void CameraDevice::stop_capturing()
{
	{
		std::lock_guard<std::mutex> lock(thread_mutex_);
		// Set under the mutex, so the thread cannot miss the wake-up between testing the flag and
		// going to sleep. The join then waits for a capture in progress, so this must not be
		// called from the capture thread itself.
		thread_stop_ = true;
	}
	thread_cond_.notify_all();
	if (thread_.joinable())
		thread_.join();
}

int32_t CameraDevice::control(uint32_t id) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	auto it = controls_.find(id);
	// An unknown id reads as 0, the same as a control whose value is 0.
	return it == controls_.end() ? 0 : it->second.value;
}

v4l2_rect CameraDevice::crop() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return crop_;
}

int32_t CameraDevice::clamp_control(const Control &c, int64_t value) const
{
	value = std::clamp<int64_t>(value, c.minimum, c.maximum);
	// Rounds to the nearest step counted from the minimum: gain, with step 5, turns 12 into 10 and
	// 13 into 15. Rounding can pass a maximum that is not on a step (0 to 10 in steps of 4 turns
	// 10 into 12), hence the final limit.
	if (c.step > 1)
		value = c.minimum + (value - c.minimum + c.step / 2) / c.step * c.step;
	return static_cast<int32_t>(std::min<int64_t>(value, c.maximum));
}

int CameraDevice::ext_controls(v4l2_ext_controls *ext, bool set)
{
	if (ext->which == V4L2_CTRL_WHICH_REQUEST_VAL)
		return -EINVAL;
	if (set && ext->which == V4L2_CTRL_WHICH_DEF_VAL)
		return -EINVAL;
	if (ext->count == 0)
		return 0;
	if (ext->count > 1024)
		return -EINVAL;
	if (!ext->controls)
		return -EFAULT;
	std::lock_guard<std::mutex> lock(mutex_);
	// All or nothing: every id is checked before any value changes.
	for (uint32_t i = 0; i < ext->count; i++) {
		if (!controls_.count(ext->controls[i].id)) {
			// A failed set reports the count, meaning that nothing was applied, while a failed get
			// points at the unknown id.
			ext->error_idx = set ? ext->count : i;
			return -EINVAL;
		}
	}
	for (uint32_t i = 0; i < ext->count; i++) {
		v4l2_ext_control &c = ext->controls[i];
		ControlState &state = controls_[c.id];
		if (set) {
			state.value = clamp_control(state.info, c.value);
			// The caller gets back the value really stored, after limiting and rounding.
			c.value = state.value;
		} else {
			c.value = ext->which == V4L2_CTRL_WHICH_DEF_VAL ? state.info.default_value
									: state.value;
		}
	}
	return 0;
}

// Fits a requested crop into the frame, with sizes in multiples of 8 and even offsets. In 640x480
// a request of 101x50 at 635,11 becomes 96x48 at 544,10. It reads format_ without locking;
// selection() calls it with mutex_ held.
v4l2_rect CameraDevice::round_rect(v4l2_rect r) const
{
	const int32_t fw = static_cast<int32_t>(format_.width);
	const int32_t fh = static_cast<int32_t>(format_.height);
	// Limiting to 2^30 before the cast keeps huge unsigned sizes from turning negative. The upper
	// bound is at least 8 because std::clamp is undefined when its bounds cross.
	int32_t w = std::clamp<int32_t>(static_cast<int32_t>(std::min<uint32_t>(r.width, 1u << 30)),
					8, std::max(fw, 8));
	int32_t h = std::clamp<int32_t>(
		static_cast<int32_t>(std::min<uint32_t>(r.height, 1u << 30)), 8, std::max(fh, 8));
	w &= ~7;
	h &= ~7;
	// Uses the rounded width, so the rectangle's right edge stays inside the frame; rounding the
	// offset down cannot push it out again.
	int32_t left = std::clamp(r.left, 0, std::max(fw - w, 0)) & ~1;
	int32_t top = std::clamp(r.top, 0, std::max(fh - h, 0)) & ~1;
	return {left, top, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

int CameraDevice::selection(v4l2_selection *sel, bool set)
{
	// As the V4L2 core does, the single-planar type also names a multi-planar queue.
	if (sel->type != V4L2_BUF_TYPE_VIDEO_CAPTURE &&
	    sel->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE)
		return -EINVAL;
	std::lock_guard<std::mutex> lock(mutex_);
	const v4l2_rect full = {0, 0, format_.width, format_.height};
	switch (sel->target) {
	case V4L2_SEL_TGT_CROP:
		if (set)
			crop_ = round_rect(sel->r);
		// After a set this returns the adjusted rectangle, so the caller learns what was really
		// chosen.
		sel->r = crop_;
		return 0;
	case V4L2_SEL_TGT_CROP_DEFAULT:
	case V4L2_SEL_TGT_CROP_BOUNDS:
		if (set)
			return -EINVAL;
		sel->r = full;
		return 0;
	default:
		return -EINVAL;
	}
}

int CameraDevice::node_ioctl(unsigned long request, void *arg)
{
	switch (request) {
	case VIDIOC_G_CTRL:
	case VIDIOC_S_CTRL: {
		auto *c = static_cast<v4l2_control *>(arg);
		std::lock_guard<std::mutex> lock(mutex_);
		auto it = controls_.find(c->id);
		if (it == controls_.end())
			return -EINVAL;
		// Both requests share the path: a set stores the limited value first, and the line below
		// then reports it, so setting gain to 12 returns 10.
		if (request == VIDIOC_S_CTRL)
			it->second.value = clamp_control(it->second.info, c->value);
		c->value = it->second.value;
		return 0;
	}
	case VIDIOC_G_EXT_CTRLS:
		return ext_controls(static_cast<v4l2_ext_controls *>(arg), false);
	case VIDIOC_S_EXT_CTRLS:
		return ext_controls(static_cast<v4l2_ext_controls *>(arg), true);
	case VIDIOC_G_SELECTION:
		return selection(static_cast<v4l2_selection *>(arg), false);
	case VIDIOC_S_SELECTION:
		return selection(static_cast<v4l2_selection *>(arg), true);
	case VIDIOC_G_CROP:
	case VIDIOC_S_CROP: {
		auto *crop = static_cast<v4l2_crop *>(arg);
		// The older crop calls are carried out as a selection on the crop target, so they follow
		// the same type check and rounding.
		v4l2_selection sel{};
		sel.type = crop->type;
		sel.target = V4L2_SEL_TGT_CROP;
		sel.r = crop->c;
		int r = selection(&sel, request == VIDIOC_S_CROP);
		// VIDIOC_S_CROP copies nothing back to the caller.
		if (r == 0 && request == VIDIOC_G_CROP)
			crop->c = sel.r;
		return r;
	}
	default:
		return -ENOTTY;
	}
}

NodeConfig OutputDevice::default_config()
{
	NodeConfig c;
	c.driver = "vp-output";
	c.card = "Virtual Output";
	c.bus_info = "platform:vp-output";
	c.formats = {
		{V4L2_PIX_FMT_YUYV,
		 {FrameSize::discrete(640, 480), FrameSize::discrete(1280, 720)}},
		{V4L2_PIX_FMT_MJPEG, {FrameSize::discrete(1280, 720)}},
	};
	return c;
}

std::shared_ptr<OutputDevice> OutputDevice::create(NodeConfig config)
{
	return std::make_shared<OutputDevice>(std::move(config));
}

OutputDevice::OutputDevice(NodeConfig config) : V4l2Node(std::move(config), true) {}

// Passes the sink to the queue's consume_next and counts the frame only when that reports a buffer
// done; `error` is handed on unchanged.
bool OutputDevice::consume(
	const std::function<void(const uint8_t *data, size_t bytesused, uint64_t memory_id)> &sink,
	bool error)
{
	bool done = queue().consume_next(sink, error);
	if (done)
		frames_++;
	return done;
}

} // namespace vp
