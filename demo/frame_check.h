// SPDX-License-Identifier: MIT
// What the host does with each received frame: check its size, read the frame code, and
// turn it into a picture for a snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image.h"

namespace demo
{

struct FrameInfo {
	bool valid = false;    // the right size (raw), or a JPEG or H.264 unit of the right size
	bool has_code = false; // the pattern's frame code was read
	uint32_t code = 0;
	std::string error;
};

class H264Decoder;

class FrameInspector
{
public:
	// `fourcc`: V4L2_PIX_FMT_YUYV, _NV12, _MJPEG or _H264; the size the host committed.
	FrameInspector(uint32_t fourcc, uint32_t width, uint32_t height);
	~FrameInspector();
	FrameInspector(const FrameInspector &) = delete;
	FrameInspector &operator=(const FrameInspector &) = delete;

	// H.264 units are decoded in order, each once: inspect every frame of a stream.
	FrameInfo inspect(const uint8_t *data, size_t size);
	bool to_rgb(const uint8_t *data, size_t size, RgbImage *out, std::string *error);
	// H.264: the last picture inspect() decoded, as tight NV12 (empty before the first).
	const std::vector<uint8_t> &picture() const { return picture_; }
	uint64_t decode_errors() const { return decode_errors_; }

private:
	FrameInfo inspect_h264(const uint8_t *data, size_t size);

	uint32_t fourcc_, width_, height_;
	void *tj_ = nullptr;
	std::vector<uint8_t> small_;
	std::unique_ptr<H264Decoder> h264_;
	std::vector<uint8_t> picture_;
	uint64_t decode_errors_ = 0;
};

// Mean level (0..255) of a band across the bars that the moving block never crosses.
double bars_level(const RgbImage &image);

} // namespace demo
