// SPDX-License-Identifier: MIT
// The demo's moving test pattern: colour bars, a grey ramp, a block that moves with the
// frame number, the frame number in large digits and a machine-readable frame code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace demo
{

// Pixel layouts the pattern can be drawn in (V4L2 fourccs).
enum class Layout { Nv12, Yuyv };

struct PatternParams {
	uint32_t frame = 0;
	// Processing-unit brightness and contrast, 0..255, 128 leaves the pattern as drawn.
	int brightness = 128;
	int contrast = 128;
	// Camera-terminal zoom, 100..400 (percent): the size of the moving block.
	int zoom = 100;
	// Extension-unit vendor control: draw the frame number in digits.
	bool show_counter = true;
};

// Bytes of one tight frame (NV12: chroma plane directly after w*h luma bytes).
size_t frame_bytes(Layout layout, uint32_t width, uint32_t height);

// Draws one frame into `data` (at least frame_bytes() bytes). Width and height must be even.
void draw_pattern(Layout layout, uint8_t *data, uint32_t width, uint32_t height,
		  const PatternParams &params);

// The frame code sits in the bottom 16 rows; it survives brightness, contrast and JPEG.
constexpr uint32_t kCodeBits = 32;
constexpr uint32_t kCodeCellWidth = 16;
constexpr uint32_t kCodeHeight = 16;

// Reads the frame number back from a frame's luma (one byte per pixel, `stride` bytes per
// row, `step` bytes between pixels) of a picture drawn at `width` x `height` and scaled down
// by `scale` (1, 2, 4 or 8: a JPEG decoded at reduced size). Returns false when the code is
// not intact.
bool read_frame_code(const uint8_t *luma, size_t stride, size_t step, uint32_t width,
		     uint32_t height, uint32_t *frame, uint32_t scale = 1);

} // namespace demo
