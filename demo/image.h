// SPDX-License-Identifier: MIT
// Pictures of the demo: what the host received turned into RGB and PNG, and the JPEG coder
// behind the MJPEG format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pattern.h"

namespace demo
{

struct RgbImage {
	uint32_t width = 0;
	uint32_t height = 0;
	std::vector<uint8_t> pixels; // 3 bytes per pixel, rows without padding
};

// Converts a raw YUV frame (BT.601, limited range) to RGB. False when `size` is too small
// for the frame or the size is odd.
bool yuv_to_rgb(Layout layout, const uint8_t *data, size_t size, uint32_t width, uint32_t height,
		RgbImage *out);

// Decodes a JPEG; false with `error` set when it is not one.
bool jpeg_to_rgb(const uint8_t *data, size_t size, RgbImage *out, std::string *error);

// Writes an RGB image as an 8-bit PNG; false with `error` set.
bool write_png(const std::string &path, const RgbImage &image, std::string *error);

// Compresses raw NV12 or YUYV frames of one size to JPEG.
class JpegEncoder
{
public:
	JpegEncoder() = default;
	~JpegEncoder();
	JpegEncoder(const JpegEncoder &) = delete;
	JpegEncoder &operator=(const JpegEncoder &) = delete;

	// Prepares for frames of this layout and size; false with `error` set.
	bool init(Layout layout, uint32_t width, uint32_t height, int quality, std::string *error);
	void deinit();
	bool ready() const { return handle_ != nullptr; }

	// Compresses one tight frame of `in_size` bytes into `out` (capacity `out_size`).
	// Returns the JPEG's length, or 0 with `error` set when the input is short or the result
	// does not fit.
	size_t encode(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size,
		      std::string *error);

private:
	void *handle_ = nullptr;
	Layout layout_ = Layout::Nv12;
	uint32_t width_ = 0;
	uint32_t height_ = 0;
	int quality_ = 85;
	std::vector<uint8_t> planes_;  // planar Y, U, V for the compressor
	std::vector<uint8_t> scratch_; // worst-case JPEG
};

} // namespace demo
