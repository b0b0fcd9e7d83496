// SPDX-License-Identifier: MIT
// QUERYCAP and the format ioctls of the UVC function's node: every format, frame size and
// interval comes from the function's configuration.
#include "uvc_function.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/version.h>

namespace vp
{

namespace
{

// Answers an application's V4L2 questions about the node and keeps the current video format that
// the buffer queue and the video pump work from. UvcGadget::ioctl() enters through format_ioctl()
// with the gadget's mutex held, so the helpers take no lock, while the two public getters at the
// end lock for themselves. A requested format is first fitted to the configured frames, then
// stored in bpp, fourcc, width, height and sizeimage, and its image size is passed on to the
// queue. The 5.10 kernel line has its own path, which skips the fitting.
const char *format_description(uint32_t pixelformat)
{
	switch (pixelformat) {
	case V4L2_PIX_FMT_YUYV:
		return "YUYV 4:2:2";
	case V4L2_PIX_FMT_MJPEG:
		return "Motion-JPEG";
	case V4L2_PIX_FMT_NV12:
		return "Y/UV 4:2:0";
	case V4L2_PIX_FMT_YUV420:
		return "Planar YUV 4:2:0";
	case V4L2_PIX_FMT_H264:
		return "H.264";
	case V4L2_PIX_FMT_HEVC:
		return "HEVC";
	default:
		return "Video format";
	}
}

// v4l2_simplify_fraction() with the kernel's arguments for frame intervals (8 terms,
// threshold 333).
void simplify_fraction(uint32_t *numerator, uint32_t *denominator)
{
	// Expands the ratio as a continued fraction, cuts it at the first term of 333 or more, and
	// folds the kept terms back. 333333/10000000 has the terms 0, 30 and 33333; the third is
	// dropped, and folding 0 and 30 gives 1/30.
	constexpr unsigned kTerms = 8, kThreshold = 333;
	uint32_t an[kTerms];
	uint32_t x = *numerator, y = *denominator;
	unsigned n;
	for (n = 0; n < kTerms && y != 0; ++n) {
		an[n] = x / y;
		if (an[n] >= kThreshold) {
			// A large term in one of the first two places is kept, or the value would collapse:
			// 10000/10000000 has the terms 0 and 1000, and without the second the result would be
			// 0/1 instead of 1/1000.
			if (n < 2)
				n++;
			break;
		}
		uint32_t r = x - an[n] * y;
		x = y;
		y = r;
	}
	x = 0;
	y = 1;
	// Folds from the innermost kept term outwards; y ends as the numerator and x as the
	// denominator.
	for (unsigned i = n; i > 0; --i) {
		uint32_t r = y;
		y = an[i - 1] * y + x;
		x = r;
	}
	*numerator = y;
	*denominator = x;
}

} // namespace

// TRY_FMT / S_FMT: the closest frame of every linked format of the same kind.
int UvcGadget::Impl::try_format(v4l2_format *fmt)
{
	if (fmt->type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
		return -EINVAL;
	const UvcFormatConfig *format = nullptr;
	for (const auto &f : config.formats)
		if (f.fourcc() && f.fourcc() == fmt->fmt.pix.pixelformat) {
			format = &f;
			break;
		}
	if (!format)
		return -EINVAL;
	// Only the low 16 bits count, so a width of 65537 is matched as 1.
	uint32_t rw = fmt->fmt.pix.width & 0xffff, rh = fmt->fmt.pix.height & 0xffff;
	const UvcFrameConfig *best = nullptr;
	uint64_t best_d = UINT64_MAX;
	for (const auto &f : config.formats) {
		if (f.kind() != format->kind())
			continue;
		for (const auto &fr : f.frames) {
			// The distance is the area the two rectangles do not share when laid corner on corner.
			// For a request of 800x600, a 640x480 frame scores 307200 + 480000 - 2 * 307200 =
			// 172800 and a 1280x720 frame 921600 + 480000 - 2 * 480000 = 441600, so 640x480 wins.
			uint64_t inter = static_cast<uint64_t>(std::min<uint32_t>(fr.width, rw)) *
					 std::min<uint32_t>(fr.height, rh);
			uint64_t d = static_cast<uint64_t>(fr.width) * fr.height +
				     static_cast<uint64_t>(rw) * rh - 2 * inter;
			// The strict comparison keeps the earliest frame in configuration order when two are
			// equally far.
			if (d < best_d) {
				best_d = d;
				best = &fr;
			}
		}
	}
	// No format of this kind has a frame. Each failure returns before the first write, so a
	// rejected request goes back to the caller unchanged.
	if (!best)
		return -EINVAL;
	v4l2_pix_format &p = fmt->fmt.pix;
	p.width = best->width;
	p.height = best->height;
	p.field = V4L2_FIELD_NONE;
	p.colorspace = V4L2_COLORSPACE_SRGB;
	p.priv = 0xfeedcafe;
	// Compressed data has no fixed line length; the buffer size comes from the chosen frame's own
	// limit.
	if (format->compressed()) {
		p.bytesperline = 0;
		p.sizeimage = best->max_video_frame_buffer_size;
	} else if (config.kernel >= KernelLine::V6_12) {
		// v4l2_fill_pixfmt(): a planar format's line is its luma plane's.
		const bool planar =
			p.pixelformat == V4L2_PIX_FMT_NV12 || p.pixelformat == V4L2_PIX_FMT_YUV420;
		// The image size is computed from the bits per pixel, not from the line: 640x480 NV12 at
		// 12 bits has a 640-byte line but a 460800-byte image.
		p.bytesperline = planar ? best->width : format->bits_per_pixel * best->width / 8u;
		p.sizeimage = format->bits_per_pixel * best->width * best->height / 8u;
	} else {
		// Here the line averages all planes: 640 pixels at 12 bits give 960 bytes, and 480 such
		// lines again make 460800.
		p.bytesperline = format->bits_per_pixel * best->width / 8;
		p.sizeimage = p.bytesperline * best->height;
	}
	return 0;
}

// 5.10's S_FMT knows two formats of its own, whatever configfs offers, and takes the size
// as it comes.
int UvcGadget::Impl::set_format_5_10(v4l2_format *fmt)
{
	if (fmt->type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
		return -EINVAL;
	v4l2_pix_format &p = fmt->fmt.pix;
	uint8_t format_bpp;
	if (p.pixelformat == V4L2_PIX_FMT_YUYV)
		format_bpp = 16;
	else if (p.pixelformat == V4L2_PIX_FMT_MJPEG)
		format_bpp = 0;
	else
		return -EINVAL; // "uvc: Unsupported format 0x%08x."
	// YUYV at 640x480 gives 1280 bytes a line and 614400 an image. MJPEG gives 0, and then the
	// caller's own sizeimage is kept.
	const uint32_t bpl = format_bpp * p.width / 8u;
	p.field = V4L2_FIELD_NONE;
	p.bytesperline = bpl;
	p.sizeimage = bpl ? bpl * p.height : p.sizeimage;
	p.colorspace = V4L2_COLORSPACE_SRGB;
	p.priv = 0;
	bpp = format_bpp;
	fourcc = p.pixelformat;
	width = p.width;
	height = p.height;
	sizeimage = p.sizeimage;
	queue.set_plane_size(sizeimage);
	return 0;
}

const UvcFormatConfig *UvcGadget::Impl::format_by_fourcc(uint32_t pixelformat) const
{
	// A configured format whose fourcc() is 0 is skipped, so a pixelformat of 0 matches nothing.
	// The pointer returned refers into config.formats.
	for (const auto &f : config.formats)
		if (f.fourcc() && f.fourcc() == pixelformat)
			return &f;
	return nullptr;
}

int UvcGadget::Impl::enum_framesizes(v4l2_frmsizeenum *fs) const
{
	const UvcFormatConfig *format = format_by_fourcc(fs->pixel_format);
	// The index is checked against the format the caller named, although the size may then come
	// from another of the same kind. That format takes part in the loop itself, so match is set by
	// the time it is read.
	if (!format || fs->index >= format->frames.size())
		return -EINVAL;
	const UvcFrameConfig *match = nullptr;
	// With two formats of one kind holding 3 and 2 frames, a query on the first takes indexes 0
	// and 1 from the second and index 2 from the first.
	for (const auto &f : config.formats) {
		if (f.kind() != format->kind())
			continue;
		if (fs->index < f.frames.size())
			match = &f.frames[fs->index]; // the last match wins
	}
	fs->type = V4L2_FRMSIZE_TYPE_DISCRETE;
	fs->discrete.width = match->width;
	fs->discrete.height = match->height;
	return 0;
}

int UvcGadget::Impl::enum_frameintervals(v4l2_frmivalenum *fi) const
{
	const UvcFormatConfig *format = format_by_fourcc(fi->pixel_format);
	if (!format)
		return -EINVAL;
	// The first frame of exactly this size decides; a later one with the same size is not looked
	// at.
	for (const auto &fr : format->frames) {
		if (fr.width != fi->width || fr.height != fi->height)
			continue;
		if (fi->index >= fr.intervals.size())
			return -EINVAL;
		fi->type = V4L2_FRMIVAL_TYPE_DISCRETE;
		fi->discrete.numerator = fr.intervals[fi->index];
		// Configured intervals count units of 100 ns, ten million to the second, so 333333 is
		// reported as 1/30.
		fi->discrete.denominator = 10000000;
		simplify_fraction(&fi->discrete.numerator, &fi->discrete.denominator);
		return 0;
	}
	return -EINVAL;
}

// 7.x only: the frame interval that paces the isochronous requests (default 1/15 s).
// Older nodes have no such ioctl.
int UvcGadget::Impl::parm_ioctl(unsigned long request, v4l2_streamparm *parm)
{
	if (config.kernel < KernelLine::V7)
		return -ENOTTY;
	if (parm->type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
		return -EINVAL;
	if (request == VIDIOC_S_PARM) {
		const v4l2_fract &want = parm->parm.output.timeperframe;
		// A zero in either part keeps the current interval. That also keeps interval.denominator
		// nonzero, which bus_read_frame() needs when it divides by it.
		if (want.numerator && want.denominator)
			interval = want;
	}
	// Both requests answer with the interval in force. want refers into this union, so it has to
	// be copied before the clearing.
	std::memset(&parm->parm, 0, sizeof(parm->parm));
	parm->parm.output.capability = V4L2_CAP_TIMEPERFRAME;
	parm->parm.output.timeperframe = interval;
	return 0;
}

int UvcGadget::Impl::format_ioctl(unsigned long request, void *arg)
{
	// This first switch settles what does not depend on the stored format and what differs on
	// 5.10. G_FMT is not listed here, so it reaches the second switch on every kernel line.
	switch (request) {
	case VIDIOC_QUERYCAP: {
		auto *cap = static_cast<v4l2_capability *>(arg);
		std::memset(cap, 0, sizeof(*cap));
		std::snprintf(reinterpret_cast<char *>(cap->driver), sizeof(cap->driver), "g_uvc");
		std::snprintf(reinterpret_cast<char *>(cap->card), sizeof(cap->card), "%s",
			      config.card.c_str());
		// A configured bus name takes precedence over the one derived from the kernel line.
		const std::string bus = !config.bus_info.empty()	     ? config.bus_info
					: config.kernel == KernelLine::V5_10 ? "gadget"
									     : "gadget.0";
		std::snprintf(reinterpret_cast<char *>(cap->bus_info), sizeof(cap->bus_info), "%s",
			      bus.c_str());
		cap->version = LINUX_VERSION_CODE;
		cap->device_caps = 0x04200002;
		cap->capabilities = 0x84200002;
		return 0;
	}
	case VIDIOC_G_PRIORITY:
		*static_cast<uint32_t *>(arg) = V4L2_PRIORITY_DEFAULT;
		return 0;
	case VIDIOC_S_PRIORITY:
		// The priority is only checked for range, not stored, so G_PRIORITY keeps reporting the
		// default.
		return *static_cast<uint32_t *>(arg) <= V4L2_PRIORITY_RECORD ? 0 : -EINVAL;
	case VIDIOC_TRY_FMT:
	case VIDIOC_ENUM_FMT:
	case VIDIOC_ENUM_FRAMESIZES:
	case VIDIOC_ENUM_FRAMEINTERVALS:
		// 5.10's node answers no format question.
		if (config.kernel == KernelLine::V5_10)
			return -ENOTTY;
		break;
	case VIDIOC_S_FMT:
		if (config.kernel == KernelLine::V5_10)
			return set_format_5_10(static_cast<v4l2_format *>(arg));
		break;
	default:
		break;
	}
	switch (request) {
	case VIDIOC_ENUM_FMT: {
		auto *d = static_cast<v4l2_fmtdesc *>(arg);
		if (d->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || d->index >= config.formats.size())
			return -EINVAL;
		const UvcFormatConfig &fmt = config.formats[d->index];
		if (!fmt.fourcc())
			return -EINVAL;
		// Index and type are the caller's input and are saved across the clearing.
		uint32_t index = d->index, type = d->type;
		std::memset(d, 0, sizeof(*d));
		d->index = index;
		d->type = type;
		d->pixelformat = fmt.fourcc();
		d->flags = fmt.compressed() ? V4L2_FMT_FLAG_COMPRESSED : 0;
		std::snprintf(reinterpret_cast<char *>(d->description), sizeof(d->description),
			      "%s", format_description(d->pixelformat));
		return 0;
	}
	case VIDIOC_G_FMT: {
		auto *fmt = static_cast<v4l2_format *>(arg);
		if (fmt->type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
			return -EINVAL;
		v4l2_pix_format &p = fmt->fmt.pix;
		std::memset(&p, 0, sizeof(p));
		p.width = width;
		p.height = height;
		p.pixelformat = fourcc;
		p.field = V4L2_FIELD_NONE;
		// Recomputed from the stored bpp, so a compressed format, stored with 0, reports 0.
		p.bytesperline = bpp * width / 8;
		p.sizeimage = sizeimage;
		p.colorspace = V4L2_COLORSPACE_SRGB;
		p.priv = 0xfeedcafe;
		return 0;
	}
	case VIDIOC_TRY_FMT:
		return try_format(static_cast<v4l2_format *>(arg));
	case VIDIOC_S_FMT: {
		auto *fmt = static_cast<v4l2_format *>(arg);
		// Fitting comes first: on an error the stored format and the queue's plane size stay as
		// they were.
		int r = try_format(fmt);
		if (r < 0)
			return r;
		// The kernel derives bpp from the new bytesperline and the previous width.
		bpp = static_cast<uint8_t>(fmt->fmt.pix.bytesperline * 8 / width);
		fourcc = fmt->fmt.pix.pixelformat;
		width = fmt->fmt.pix.width;
		height = fmt->fmt.pix.height;
		sizeimage = fmt->fmt.pix.sizeimage;
		queue.set_plane_size(sizeimage);
		return 0;
	}
	case VIDIOC_G_PARM:
	case VIDIOC_S_PARM:
		return parm_ioctl(request, static_cast<v4l2_streamparm *>(arg));
	case VIDIOC_ENUM_FRAMESIZES:
		return enum_framesizes(static_cast<v4l2_frmsizeenum *>(arg));
	case VIDIOC_ENUM_FRAMEINTERVALS:
		return enum_frameintervals(static_cast<v4l2_frmivalenum *>(arg));
	default:
		return -ENOTTY;
	}
}

v4l2_fract UvcGadget::frame_interval() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->interval;
}

v4l2_pix_format UvcGadget::format() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	// Same values as G_FMT, except that priv stays 0.
	v4l2_pix_format f{};
	f.width = impl_->width;
	f.height = impl_->height;
	f.pixelformat = impl_->fourcc;
	f.sizeimage = impl_->sizeimage;
	f.field = V4L2_FIELD_NONE;
	f.bytesperline = impl_->bpp * impl_->width / 8;
	f.colorspace = V4L2_COLORSPACE_SRGB;
	return f;
}

} // namespace vp
