// SPDX-License-Identifier: MIT
#include "frame_check.h"

#include <linux/videodev2.h>
#include <turbojpeg.h>

#include "h264.h"
#include "pattern.h"

namespace demo
{

// Checks received frames against the committed format and size and reads the number drawn into the
// pattern. Raw frames are read in place, JPEGs are decoded to RGB and H.264 units to NV12, each
// giving the code reader one byte per pixel at its own stride and step. The decoders live as long
// as the inspector, and the H.264 one carries state from unit to unit.
FrameInspector::FrameInspector(uint32_t fourcc, uint32_t width, uint32_t height)
    : fourcc_(fourcc), width_(width), height_(height)
{
	if (fourcc_ == V4L2_PIX_FMT_MJPEG)
		tj_ = tjInitDecompress();
	if (fourcc_ == V4L2_PIX_FMT_H264)
		h264_ = std::make_unique<H264Decoder>();
}

// Defined here, where H264Decoder is a complete type, because the unique_ptr member needs that to
// delete it.
FrameInspector::~FrameInspector()
{
	if (tj_)
		tjDestroy(tj_);
}

FrameInfo FrameInspector::inspect(const uint8_t *data, size_t size)
{
	FrameInfo info;
	if (fourcc_ == V4L2_PIX_FMT_YUYV || fourcc_ == V4L2_PIX_FMT_NV12) {
		const Layout layout = fourcc_ == V4L2_PIX_FMT_YUYV ? Layout::Yuyv : Layout::Nv12;
		const size_t need = frame_bytes(layout, width_, height_);
		// Raw frames carry no header, so the exact length is the one sign of a complete frame:
		// 640x480 takes 614400 bytes in YUYV and 460800 in NV12.
		if (size != need) {
			info.error = "frame of " + std::to_string(size) + " bytes, expected " +
				     std::to_string(need);
			return info;
		}
		info.valid = true;
		if (layout == Layout::Yuyv)
			info.has_code = read_frame_code(data, size_t(width_) * 2, 2, width_,
							height_, &info.code);
		else
			info.has_code =
				read_frame_code(data, width_, 1, width_, height_, &info.code);
		return info;
	}
	if (fourcc_ == V4L2_PIX_FMT_H264)
		return inspect_h264(data, size);
	// A null handle means TurboJPEG could not start; it is reported for each frame instead of
	// failing in the constructor.
	if (fourcc_ != V4L2_PIX_FMT_MJPEG || !tj_) {
		info.error = "no decoder for this format";
		return info;
	}
	int w = 0, h = 0, subsamp = 0, colorspace = 0;
	if (size == 0 || tjDecompressHeader3(tj_, data, size, &w, &h, &subsamp, &colorspace) != 0) {
		info.error = "not a JPEG";
		return info;
	}
	if (uint32_t(w) != width_ || uint32_t(h) != height_) {
		info.error = "JPEG of " + std::to_string(w) + "x" + std::to_string(h) +
			     ", committed " + std::to_string(width_) + "x" +
			     std::to_string(height_);
		return info;
	}
	// A quarter-size decode (DCT scaling) is enough for the code and keeps up with 1080p.
	const uint32_t scale = (width_ % 32 == 0 && height_ % 32 == 0) ? 4 : 1;
	// 640x480 is decoded to 160x120, 57600 bytes of RGB. A size that is not a multiple of 32 both
	// ways is decoded whole, with scale 1.
	const int sw = int(width_ / scale), sh = int(height_ / scale);
	small_.resize(size_t(sw) * sh * 3);
	if (tjDecompress2(tj_, data, size, small_.data(), sw, 0, sh, TJPF_RGB, TJFLAG_FASTDCT) !=
	    0) {
		info.error = std::string("JPEG decoding failed: ") + tjGetErrorStr2(tj_);
		return info;
	}
	info.valid = true;
	// Green follows luma closely enough for a black-or-white code.
	info.has_code = read_frame_code(small_.data() + 1, size_t(sw) * 3, 3, width_, height_,
					&info.code, scale);
	return info;
}

FrameInfo FrameInspector::inspect_h264(const uint8_t *data, size_t size)
{
	FrameInfo info;
	uint32_t w = 0, h = 0;
	std::string error;
	if (size == 0 || !h264_->decode(data, size, &picture_, &w, &h, &error)) {
		// An empty unit counts as a decode error too, but is not passed to the decoder.
		decode_errors_++;
		info.error = size ? error : "empty frame";
		return info;
	}
	if (w != width_ || h != height_) {
		info.error = "H.264 picture of " + std::to_string(w) + "x" + std::to_string(h) +
			     ", committed " + std::to_string(width_) + "x" +
			     std::to_string(height_);
		return info;
	}
	info.valid = true;
	info.has_code = read_frame_code(picture_.data(), width_, 1, width_, height_, &info.code);
	return info;
}

bool FrameInspector::to_rgb(const uint8_t *data, size_t size, RgbImage *out, std::string *error)
{
	if (fourcc_ == V4L2_PIX_FMT_MJPEG)
		return jpeg_to_rgb(data, size, out, error);
	if (fourcc_ == V4L2_PIX_FMT_H264) {
		*error = "an H.264 unit alone is no picture: take picture() after inspect()";
		return false;
	}
	// Any format other than YUYV is read as NV12 here.
	const Layout layout = fourcc_ == V4L2_PIX_FMT_YUYV ? Layout::Yuyv : Layout::Nv12;
	if (!yuv_to_rgb(layout, data, size, width_, height_, out)) {
		*error = "frame too short for its format";
		return false;
	}
	return true;
}

double bars_level(const RgbImage &img)
{
	double sum = 0;
	size_t n = 0;
	// For a height of 480 the band is rows 12 to 59, with red, green and blue averaged together.
	// Below 8 rows the band is empty and the result is 0.
	for (uint32_t y = img.height / 40; y < img.height / 8; y++)
		for (uint32_t x = 0; x < img.width * 3; x++, n++)
			sum += img.pixels[size_t(y) * img.width * 3 + x];
	return n ? sum / double(n) : 0;
}

} // namespace demo
