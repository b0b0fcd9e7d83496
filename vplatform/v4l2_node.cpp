// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <linux/version.h>

#include "vplatform/v4l2_devices.h"

namespace vp
{

namespace
{

// Returned by reference from a function-local static, so intervals_of can hand out either this
// list or a size's own without copying. The first entry, 1/30 s, is also the starting interval of
// a node whose first size lists none.
const std::vector<FrameInterval> &default_intervals()
{
	static const std::vector<FrameInterval> ivals = {FrameInterval::discrete(1, 30),
							 FrameInterval::discrete(1, 15)};
	return ivals;
}

// The result refers either into size or to the static default list, so it lives no longer than the
// FrameSize it was asked about. It has at least one entry, which is why callers may use front()
// unchecked.
const std::vector<FrameInterval> &intervals_of(const FrameSize &size)
{
	return size.intervals.empty() ? default_intervals() : size.intervals;
}

// A zero denominator gives 0.0 instead of a division by zero. The value is a duration, so 1/30 is
// about 0.033 and a smaller result means a higher frame rate.
double seconds(v4l2_fract f)
{
	return f.denominator ? static_cast<double>(f.numerator) / f.denominator : 0.0;
}

// Truncates to size - 1 bytes so that the zeroed last byte stays as terminator: a 16-byte field
// keeps at most 15 characters. size must be at least 1.
void copy_string(uint8_t *out, size_t size, const std::string &s)
{
	std::memset(out, 0, size);
	std::memcpy(out, s.data(), std::min(s.size(), size - 1));
}

// Clamps first, so the subtraction of min below cannot wrap, then rounds to the nearest step
// counted from min. With min 160, max 1920 and step 16, 650 becomes 160 + (490 + 8) / 16 * 16 =
// 656.
uint32_t snap(uint32_t value, uint32_t min, uint32_t max, uint32_t step)
{
	value = std::clamp(value, min, max);
	if (step > 1)
		value = min + (value - min + step / 2) / step * step;
	// Rounding up can pass max when the range is not a whole number of steps, hence the second
	// limit.
	return std::min(value, max);
}

// One open descriptor of a node. The shared pointer keeps the node alive while a file is open, and
// the object's own address serves as the identity by which the queue recognises its owner.
class NodeFile : public File
{
public:
	explicit NodeFile(std::shared_ptr<V4l2Node> node) : node_(std::move(node)) {}
	int ioctl(unsigned long request, void *arg) override
	{
		// O_NONBLOCK is read on each call, so a change of the status flags applies to the next
		// DQBUF.
		return node_->ioctl(this, request, arg, status_flags() & O_NONBLOCK);
	}
	void *mmap(void *, size_t length, int prot, int flags, off_t offset, int *err) override
	{
		// The address hint is dropped; the queue picks the buffer by offset alone.
		return node_->queue().mmap(length, prot, flags, offset, err);
	}
	unsigned poll() override { return node_->poll(); }
	void release() override { node_->release(this); }

private:
	std::shared_ptr<V4l2Node> node_;
};

} // namespace

FrameInterval FrameInterval::discrete(uint32_t numerator, uint32_t denominator)
{
	FrameInterval f;
	f.min = f.max = {numerator, denominator};
	return f;
}

// min and max are durations: min is the shortest interval and so the highest rate.
FrameInterval FrameInterval::stepwise(v4l2_fract min, v4l2_fract max, v4l2_fract step)
{
	FrameInterval f;
	f.type = V4L2_FRMIVAL_TYPE_STEPWISE;
	f.min = min;
	f.max = max;
	f.step = step;
	return f;
}

FrameInterval FrameInterval::continuous(v4l2_fract min, v4l2_fract max)
{
	// The step of 1/1 is just a filler for the stepwise fields; snap_interval does not look at the
	// step.
	FrameInterval f = stepwise(min, max, {1, 1});
	f.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
	return f;
}

FrameSize FrameSize::discrete(uint32_t width, uint32_t height, std::vector<FrameInterval> ivals)
{
	FrameSize s;
	// Equal minimum and maximum let contains() and snap() treat a discrete size as a range of one
	// value, without a case of its own.
	s.min_width = s.max_width = width;
	s.min_height = s.max_height = height;
	s.intervals = std::move(ivals);
	return s;
}

FrameSize FrameSize::stepwise(uint32_t min_width, uint32_t min_height, uint32_t max_width,
			      uint32_t max_height, uint32_t step_width, uint32_t step_height,
			      std::vector<FrameInterval> ivals)
{
	FrameSize s;
	s.type = V4L2_FRMSIZE_TYPE_STEPWISE;
	s.min_width = min_width;
	s.min_height = min_height;
	s.max_width = max_width;
	s.max_height = max_height;
	s.step_width = step_width;
	s.step_height = step_height;
	s.intervals = std::move(ivals);
	return s;
}

FrameSize FrameSize::continuous(uint32_t min_width, uint32_t min_height, uint32_t max_width,
				uint32_t max_height, std::vector<FrameInterval> ivals)
{
	FrameSize s =
		stepwise(min_width, min_height, max_width, max_height, 1, 1, std::move(ivals));
	s.type = V4L2_FRMSIZE_TYPE_CONTINUOUS;
	return s;
}

// Tells whether a size is on offer. For widths 160 to 1920 in steps of 16, 656 passes because 656
// - 160 = 496 divides by 16, while 650 leaves a remainder of 10 and fails.
bool FrameSize::contains(uint32_t width, uint32_t height) const
{
	if (width < min_width || width > max_width || height < min_height || height > max_height)
		return false;
	// For a discrete size the range test was already an equality test, and a continuous one
	// accepts each value in range.
	if (type != V4L2_FRMSIZE_TYPE_STEPWISE)
		return true;
	// A step of 0 means no step restriction and is tested first to keep it out of the modulo.
	return (step_width == 0 || (width - min_width) % step_width == 0) &&
	       (step_height == 0 || (height - min_height) % step_height == 0);
}

namespace
{

Vb2Queue::Config queue_config(const NodeConfig &c, bool output)
{
	Vb2Queue::Config q;
	if (output)
		q.type = c.multiplanar ? V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE
				       : V4L2_BUF_TYPE_VIDEO_OUTPUT;
	else
		q.type = c.multiplanar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE
				       : V4L2_BUF_TYPE_VIDEO_CAPTURE;
	q.userptr = c.userptr;
	q.return_count = c.return_count;
	// An output queue hands back the timestamp the caller queued; a capture queue stamps its
	// frames itself.
	q.copy_timestamp = output;
	return q;
}

} // namespace

// Starts the node on the first format, its first size at minimum dimensions and that size's first
// interval. With no formats configured the layout step is skipped, and try_fmt later refuses
// requests with -EINVAL.
V4l2Node::V4l2Node(NodeConfig config, bool output)
    : config_(std::move(config)), output_(output), knobs_(config_.knobs),
      queue_(queue_config(config_, output))
{
	if (!config_.formats.empty()) {
		const PixelFormat &f = config_.formats.front();
		format_.pixelformat = f.fourcc;
		if (!f.sizes.empty()) {
			format_.width = f.sizes.front().min_width;
			format_.height = f.sizes.front().min_height;
			interval_ = intervals_of(f.sizes.front()).front().min;
		}
		frame_layout(format_.pixelformat, format_.width, format_.height,
			     &format_.bytesperline, &format_.sizeimage);
	}
	format_.field = V4L2_FIELD_NONE;
	format_.colorspace = V4L2_COLORSPACE_SRGB;
	// REQBUFS sizes its buffers from this value, so it has to follow format_ here and again in
	// try_fmt.
	queue_.set_plane_size(format_.sizeimage);
	// Runs inside REQBUFS while the queue's own lock is released. That matters because try_fmt
	// takes the queue's lock while holding mutex_; taking mutex_ under the queue's lock would
	// reverse that order and could deadlock.
	queue_.queue_setup = [this](uint32_t &count, uint32_t &) {
		std::lock_guard<std::mutex> lock(mutex_);
		// Signed 64-bit arithmetic keeps a negative delta from wrapping: a count of 4 with a delta
		// of -6 gives -2, is raised to 0, and REQBUFS then answers -ENOMEM.
		int64_t n = static_cast<int64_t>(count) + knobs_.grant_delta;
		count = static_cast<uint32_t>(std::max<int64_t>(n, 0));
		return 0;
	};
}

V4l2Node::~V4l2Node() = default;

// The node must itself be owned by a shared_ptr, since shared_from_this is what the new file holds
// on to. Each successful open is balanced by one decrement in release().
std::shared_ptr<File> V4l2Node::open(int, int *err)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (gone_) {
		*err = ENODEV;
		return nullptr;
	}
	open_count_++;
	return std::make_shared<NodeFile>(shared_from_this());
}

void V4l2Node::release(const void *file)
{
	// Done before mutex_ is taken, because freeing the owner's buffers can run the stop callback
	// and wait for buffers in flight.
	queue_.release(file);
	std::lock_guard<std::mutex> lock(mutex_);
	open_count_--;
}

size_t V4l2Node::open_count() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return open_count_;
}

// Marks the node first, so new opens and ioctls fail with -ENODEV, then the queue, which wakes
// callers blocked in DQBUF. Files already open stay valid objects and can still be released.
void V4l2Node::unplug()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		gone_ = true;
	}
	queue_.set_gone();
}

v4l2_pix_format V4l2Node::format() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return format_;
}

v4l2_fract V4l2Node::interval() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return interval_;
}

NodeKnobs V4l2Node::knobs() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return knobs_;
}

void V4l2Node::set_knobs(const NodeKnobs &knobs)
{
	std::lock_guard<std::mutex> lock(mutex_);
	knobs_ = knobs;
}

// Returns a copy taken under the lock, so the caller can walk it while further queries are being
// recorded.
std::vector<std::pair<uint32_t, uint32_t>> V4l2Node::interval_queries() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return interval_queries_;
}

// Computes stride and image size for one frame. For 640x480, NV12 gives 640 and 460800, the
// compressed formats 0 and 307200, and the default 1280 and 614400.
void V4l2Node::frame_layout(uint32_t fourcc, uint32_t width, uint32_t height,
			    uint32_t *bytesperline, uint32_t *sizeimage)
{
	switch (fourcc) {
	case V4L2_PIX_FMT_NV12:
		*bytesperline = width;
		*sizeimage = width * height * 3 / 2;
		break;
	// Compressed data has no fixed line length, so the stride is 0 and one byte per pixel serves
	// as the upper bound for a frame.
	case V4L2_PIX_FMT_MJPEG:
	case V4L2_PIX_FMT_JPEG:
	case V4L2_PIX_FMT_H264:
		*bytesperline = 0;
		*sizeimage = width * height;
		break;
	// Other formats are laid out as packed, two bytes per pixel.
	default:
		*bytesperline = width * 2;
		*sizeimage = width * height * 2;
		break;
	}
}

bool V4l2Node::type_matches(uint32_t type) const
{
	return type == queue_.type();
}

const PixelFormat *V4l2Node::find_format(uint32_t fourcc) const
{
	for (const PixelFormat &f : config_.formats)
		if (f.fourcc == fourcc)
			return &f;
	return nullptr;
}

// Buffer and streaming requests go to the queue, the common node requests are answered here, and
// what remains falls to node_ioctl. Results are 0 or a negative errno, apart from a REQBUFS that
// is configured to return its count.
int V4l2Node::ioctl(const void *file, unsigned long request, void *arg, bool nonblock)
{
	{
		// The lock covers just this check. Holding it across the queue call would let a blocking
		// DQBUF stall all other users of the node, and the handlers below take it themselves.
		std::lock_guard<std::mutex> lock(mutex_);
		if (gone_)
			return -ENODEV;
	}
	if (Vb2Queue::handles(request)) {
		int r = queue_.ioctl(file, request, arg, nonblock);
		// Shifts just the index reported to the caller, and only after a successful dequeue; the
		// queue's own bookkeeping keeps the real one.
		if (r == 0 && request == VIDIOC_DQBUF)
			static_cast<v4l2_buffer *>(arg)->index += knobs().dqbuf_index_offset;
		return r;
	}
	switch (request) {
	case VIDIOC_QUERYCAP:
		return querycap(static_cast<v4l2_capability *>(arg));
	case VIDIOC_ENUM_FMT:
		return enum_fmt(static_cast<v4l2_fmtdesc *>(arg));
	case VIDIOC_ENUM_FRAMESIZES:
		return enum_framesizes(static_cast<v4l2_frmsizeenum *>(arg));
	case VIDIOC_ENUM_FRAMEINTERVALS:
		return enum_frameintervals(static_cast<v4l2_frmivalenum *>(arg));
	case VIDIOC_G_FMT:
		return get_fmt(static_cast<v4l2_format *>(arg));
	case VIDIOC_TRY_FMT:
		return try_fmt(static_cast<v4l2_format *>(arg), false);
	case VIDIOC_S_FMT:
		return try_fmt(static_cast<v4l2_format *>(arg), true);
	case VIDIOC_G_PARM:
		return parm(static_cast<v4l2_streamparm *>(arg), false);
	case VIDIOC_S_PARM:
		return parm(static_cast<v4l2_streamparm *>(arg), true);
	default:
		return node_ioctl(request, arg);
	}
}

int V4l2Node::node_ioctl(unsigned long, void *)
{
	return -ENOTTY;
}

unsigned V4l2Node::poll()
{
	return queue_.poll();
}

int V4l2Node::querycap(v4l2_capability *cap)
{
	std::lock_guard<std::mutex> lock(mutex_);
	*cap = v4l2_capability{};
	copy_string(cap->driver, sizeof(cap->driver), config_.driver);
	copy_string(cap->card, sizeof(cap->card), config_.card);
	copy_string(cap->bus_info, sizeof(cap->bus_info), config_.bus_info);
	cap->version = KERNEL_VERSION(6, 1, 0);
	// A nonzero knob replaces the computed capabilities entirely; zero means derive them from
	// direction and planarity.
	uint32_t caps = knobs_.capabilities;
	if (!caps) {
		if (output_)
			caps = config_.multiplanar ? V4L2_CAP_VIDEO_OUTPUT_MPLANE
						   : V4L2_CAP_VIDEO_OUTPUT;
		else
			caps = config_.multiplanar ? V4L2_CAP_VIDEO_CAPTURE_MPLANE
						   : V4L2_CAP_VIDEO_CAPTURE;
		caps |= V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
	}
	cap->device_caps = knobs_.device_caps_zero ? 0 : caps;
	// V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in, so the flag is dropped
	// together with the field.
	cap->capabilities = caps | (knobs_.device_caps_zero ? 0 : V4L2_CAP_DEVICE_CAPS);
	return 0;
}

int V4l2Node::enum_fmt(v4l2_fmtdesc *desc)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (!type_matches(desc->type))
		return -EINVAL;
	// Ignoring the index makes each query succeed with the first entry, so a caller that loops
	// until -EINVAL sees no end of the list.
	uint32_t index = knobs_.format_ignores_index ? 0 : desc->index;
	if (index >= config_.formats.size())
		return -EINVAL;
	const PixelFormat &f = config_.formats[index];
	// The request values are saved before the structure is cleared, since the reply echoes them.
	// The caller's index is echoed even when the lookup used 0.
	const uint32_t asked = desc->index;
	const uint32_t type = desc->type;
	*desc = v4l2_fmtdesc{};
	desc->index = knobs_.wrong_format_index ? asked + 1 : asked;
	uint32_t other = output_ ? V4L2_BUF_TYPE_VIDEO_CAPTURE : V4L2_BUF_TYPE_VIDEO_OUTPUT;
	desc->type = knobs_.wrong_format_type ? other : type;
	desc->pixelformat = f.fourcc;
	if (f.fourcc == V4L2_PIX_FMT_MJPEG || f.fourcc == V4L2_PIX_FMT_JPEG ||
	    f.fourcc == V4L2_PIX_FMT_H264)
		desc->flags = V4L2_FMT_FLAG_COMPRESSED;
	// A fourcc holds its first character in the lowest byte, so YUYV prints in reading order.
	std::snprintf(reinterpret_cast<char *>(desc->description), sizeof(desc->description),
		      "%c%c%c%c", f.fourcc & 0xff, (f.fourcc >> 8) & 0xff, (f.fourcc >> 16) & 0xff,
		      (f.fourcc >> 24) & 0xff);
	return 0;
}

int V4l2Node::enum_framesizes(v4l2_frmsizeenum *fs)
{
	std::lock_guard<std::mutex> lock(mutex_);
	const PixelFormat *f = find_format(fs->pixel_format);
	if (!f)
		return -EINVAL;
	uint32_t index = knobs_.size_ignores_index ? 0 : fs->index;
	if (index >= f->sizes.size())
		return -EINVAL;
	const FrameSize &s = f->sizes[index];
	const uint32_t asked = fs->index;
	*fs = v4l2_frmsizeenum{};
	fs->index = knobs_.wrong_size_index ? asked + 1 : asked;
	// Flipping the lowest bit is sure to give a value different from the real one: YUYV becomes
	// XUYV.
	fs->pixel_format = knobs_.wrong_size_pixel_format ? f->fourcc ^ 0x01 : f->fourcc;
	fs->type = s.type;
	if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
		fs->discrete.width = s.min_width;
		fs->discrete.height = s.min_height;
	} else {
		fs->stepwise.min_width = s.min_width;
		fs->stepwise.max_width = s.max_width;
		fs->stepwise.step_width = s.step_width;
		fs->stepwise.min_height = s.min_height;
		fs->stepwise.max_height = s.max_height;
		fs->stepwise.step_height = s.step_height;
	}
	// Applied after the union is filled, so a forced type can disagree with the members that were
	// written.
	if (knobs_.size_type)
		fs->type = knobs_.size_type;
	return 0;
}

int V4l2Node::enum_frameintervals(v4l2_frmivalenum *fi)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// Recorded before any validation, so that queries refused below are listed too.
	interval_queries_.emplace_back(fi->width, fi->height);
	const PixelFormat *f = find_format(fi->pixel_format);
	if (!f)
		return -EINVAL;
	const FrameSize *size = nullptr;
	for (const FrameSize &s : f->sizes) {
		// The first size that contains the asked dimensions decides which intervals are offered.
		if (s.contains(fi->width, fi->height)) {
			size = &s;
			break;
		}
	}
	if (!size)
		return -EINVAL;
	const std::vector<FrameInterval> &ivals = intervals_of(*size);
	uint32_t index = knobs_.ival_ignores_index ? 0 : fi->index;
	if (index >= ivals.size())
		return -EINVAL;
	const FrameInterval &iv = ivals[index];
	// The whole request is copied because clearing *fi would lose the dimensions that are echoed
	// back.
	const v4l2_frmivalenum asked = *fi;
	*fi = v4l2_frmivalenum{};
	fi->index = knobs_.wrong_ival_index ? asked.index + 1 : asked.index;
	fi->pixel_format = knobs_.wrong_ival_pixel_format ? f->fourcc ^ 0x01 : f->fourcc;
	fi->width = knobs_.wrong_ival_width ? asked.width + 1 : asked.width;
	fi->height = knobs_.wrong_ival_height ? asked.height + 1 : asked.height;
	fi->type = iv.type;
	if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
		fi->discrete = iv.min;
	} else {
		fi->stepwise.min = iv.min;
		fi->stepwise.max = iv.max;
		fi->stepwise.step = iv.step;
	}
	if (knobs_.ival_type)
		fi->type = knobs_.ival_type;
	return 0;
}

namespace
{

// Writes the single-planar description into the union member the buffer type calls for. The
// multi-planar form carries one plane, matching the single plane the queue handles. The type field
// of fmt is left alone.
void put_format(v4l2_format *fmt, const v4l2_pix_format &pix, bool multiplanar)
{
	if (multiplanar) {
		v4l2_pix_format_mplane &mp = fmt->fmt.pix_mp;
		mp = v4l2_pix_format_mplane{};
		mp.width = pix.width;
		mp.height = pix.height;
		mp.pixelformat = pix.pixelformat;
		mp.field = pix.field;
		mp.colorspace = pix.colorspace;
		mp.num_planes = 1;
		mp.plane_fmt[0].bytesperline = pix.bytesperline;
		mp.plane_fmt[0].sizeimage = pix.sizeimage;
	} else {
		fmt->fmt.pix = pix;
	}
}

} // namespace

int V4l2Node::get_fmt(v4l2_format *fmt)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (!type_matches(fmt->type))
		return -EINVAL;
	put_format(fmt, format_, config_.multiplanar);
	return 0;
}

// Serves TRY_FMT and S_FMT: both adjust the request to something on offer and report it, but only
// set stores it. An unknown fourcc is replaced by the first format instead of being refused.
int V4l2Node::try_fmt(v4l2_format *fmt, bool set)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (!type_matches(fmt->type))
		return -EINVAL;
	if (config_.formats.empty())
		return -EINVAL;
	const bool mp = config_.multiplanar;
	uint32_t fourcc = mp ? fmt->fmt.pix_mp.pixelformat : fmt->fmt.pix.pixelformat;
	uint32_t width = mp ? fmt->fmt.pix_mp.width : fmt->fmt.pix.width;
	uint32_t height = mp ? fmt->fmt.pix_mp.height : fmt->fmt.pix.height;

	const PixelFormat *f = find_format(fourcc);
	if (!f)
		f = &config_.formats.front();
	if (f->sizes.empty())
		return -EINVAL;
	// The offered size closest to the asked one.
	uint64_t best = UINT64_MAX;
	uint32_t w = 0, h = 0;
	// Each size is first snapped to its own range, then compared by the sum of both differences.
	// Asked for 1000x600, 640x480 is 480 away and 1280x720 is 400 away, so the latter wins. On a
	// tie the earlier entry stays.
	for (const FrameSize &s : f->sizes) {
		uint32_t cw = snap(width, s.min_width, s.max_width, s.step_width);
		uint32_t ch = snap(height, s.min_height, s.max_height, s.step_height);
		uint64_t d = static_cast<uint64_t>(std::abs(static_cast<int64_t>(cw) - width)) +
			     static_cast<uint64_t>(std::abs(static_cast<int64_t>(ch) - height));
		if (d < best) {
			best = d;
			w = cw;
			h = ch;
		}
	}
	v4l2_pix_format pix{};
	pix.width = w;
	pix.height = h;
	pix.pixelformat = f->fourcc;
	pix.field = V4L2_FIELD_NONE;
	pix.colorspace = V4L2_COLORSPACE_SRGB;
	frame_layout(f->fourcc, w, h, &pix.bytesperline, &pix.sizeimage);
	if (set) {
		// The plane size may not change under allocated buffers, so setting a format is refused
		// until REQBUFS has freed them, even if the stream is off.
		if (queue_.count())
			return -EBUSY;
		format_ = pix;
		queue_.set_plane_size(pix.sizeimage);
		// Runs after format_ is replaced, because the permitted intervals are looked up from the
		// new format and size.
		interval_ = snap_interval(interval_);
		// Called with mutex_ held, so it must not call methods that take that lock again, such as
		// format() or knobs().
		format_changed();
	}
	put_format(fmt, pix, mp);
	return 0;
}

// Finds the closest interval for the current format and size; the caller holds mutex_. With the
// defaults, 1/25 is 0.0067 s from 1/30 and 0.0267 s from 1/15, so it becomes 1/30.
v4l2_fract V4l2Node::snap_interval(v4l2_fract wanted) const
{
	const PixelFormat *f = find_format(format_.pixelformat);
	if (!f)
		return wanted;
	const FrameSize *size = nullptr;
	for (const FrameSize &s : f->sizes)
		if (s.contains(format_.width, format_.height))
			size = &s;
	if (!size)
		return wanted;
	const std::vector<FrameInterval> &ivals = intervals_of(*size);
	// A fraction with a zero part names no usable duration and selects the first interval.
	if (!wanted.numerator || !wanted.denominator)
		return ivals.front().min;
	const double t = seconds(wanted);
	v4l2_fract best = ivals.front().min;
	double best_d = INFINITY;
	for (const FrameInterval &iv : ivals) {
		v4l2_fract candidate;
		// A discrete entry offers its one value; a range offers the request itself when it lies
		// inside, otherwise the nearer end.
		if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE)
			candidate = iv.min;
		else if (t < seconds(iv.min))
			candidate = iv.min;
		else if (t > seconds(iv.max))
			candidate = iv.max;
		else
			candidate = wanted;
		double d = std::fabs(seconds(candidate) - t);
		if (d < best_d) {
			best_d = d;
			best = candidate;
		}
	}
	return best;
}

int V4l2Node::parm(v4l2_streamparm *p, bool set)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (!type_matches(p->type))
		return -EINVAL;
	// The capture and the output variants keep timeperframe at the same place.
	v4l2_captureparm &c = p->parm.capture;
	// The wanted interval must be read before the structure is cleared, since c refers into it.
	// The reply then carries the interval really chosen, which may differ from the one asked for.
	if (set)
		interval_ = snap_interval(c.timeperframe);
	const uint32_t type = p->type;
	*p = v4l2_streamparm{};
	p->type = type;
	p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
	p->parm.capture.timeperframe = interval_;
	return 0;
}

} // namespace vp
