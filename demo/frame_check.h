// SPDX-License-Identifier: MIT
// What the host does with each received frame: check its size, read the frame code, and
// turn it into a picture for a snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image.h"

namespace demo
{

struct FrameInfo {
	bool valid = false;    // the right size (raw) or a decodable JPEG of the right size
	bool has_code = false; // the pattern's frame code was read
	uint32_t code = 0;
	std::string error;
};

class FrameInspector
{
public:
	// `fourcc`: V4L2_PIX_FMT_YUYV, _NV12 or _MJPEG; the size the host committed.
	FrameInspector(uint32_t fourcc, uint32_t width, uint32_t height);
	~FrameInspector();
	FrameInspector(const FrameInspector &) = delete;
	FrameInspector &operator=(const FrameInspector &) = delete;

	FrameInfo inspect(const uint8_t *data, size_t size);
	bool to_rgb(const uint8_t *data, size_t size, RgbImage *out, std::string *error);

private:
	uint32_t fourcc_, width_, height_;
	void *tj_ = nullptr;
	std::vector<uint8_t> small_;
};

// Mean level (0..255) of a band across the bars that the moving block never crosses.
double bars_level(const RgbImage &image);

} // namespace demo
