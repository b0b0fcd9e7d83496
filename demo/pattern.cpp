// SPDX-License-Identifier: MIT
#include "pattern.h"

#include <algorithm>
#include <cstring>

namespace demo
{
namespace
{

// Paints a test picture that follows entirely from its size, the frame number and the control
// values, and reads the frame number back out of a received picture. draw_pattern() stacks bars,
// ramp, counter and code strip from the top down through Canvas, which hides the difference
// between the two pixel layouts. Later fills cover earlier ones, so the drawing order matters.
// Drawing and reading share code_cell() and code_word(), which keeps the two sides in step.
struct Yuv {
	uint8_t y, u, v;
};

// 75 % colour bars, BT.601 limited range.
constexpr Yuv kBars[8] = {
	{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
	{84, 184, 198},	 {65, 100, 212}, {35, 212, 114}, {16, 128, 128},
};
constexpr Yuv kWhite = {235, 128, 128};
constexpr Yuv kBlack = {16, 128, 128};
constexpr Yuv kOrange = {151, 60, 190};

class Canvas
{
public:
	Canvas(Layout layout, uint8_t *data, uint32_t w, uint32_t h)
	    : layout_(layout), data_(data), w_(w), h_(h)
	{
	}

	// Fills [x0, x1) x [y0, y1), clipped; chroma is written per 2x2 (NV12) or 2x1 (YUYV)
	// cell, so edges snap to even columns.
	void fill(int x0, int y0, int x1, int y1, Yuv c, const uint8_t *lut)
	{
		// Rounding down to even columns keeps each chroma pair whole: 5 to 9 becomes 4 to 8.
		x0 = std::clamp(x0, 0, static_cast<int>(w_)) & ~1;
		x1 = std::clamp(x1, 0, static_cast<int>(w_)) & ~1;
		y0 = std::clamp(y0, 0, static_cast<int>(h_));
		y1 = std::clamp(y1, 0, static_cast<int>(h_));
		if (x0 >= x1 || y0 >= y1)
			return;
		// Only luma goes through the table; chroma is written as given, and a null table leaves
		// luma unchanged too.
		const uint8_t y = lut ? lut[c.y] : c.y;
		if (layout_ == Layout::Yuyv) {
			for (int row = y0; row < y1; row++) {
				uint8_t *p = data_ + static_cast<size_t>(row) * w_ * 2 + x0 * 2;
				for (int x = x0; x < x1; x += 2, p += 4) {
					p[0] = y;
					p[1] = c.u;
					p[2] = y;
					p[3] = c.v;
				}
			}
			return;
		}
		for (int row = y0; row < y1; row++)
			memset(data_ + static_cast<size_t>(row) * w_ + x0, y, x1 - x0);
		uint8_t *chroma = data_ + static_cast<size_t>(w_) * h_;
		// Rounding the end up includes a chroma row that is only half covered: y0 = 3 and y1 = 5
		// write chroma rows 1 and 2.
		for (int row = y0 / 2; row < (y1 + 1) / 2; row++) {
			uint8_t *p = chroma + static_cast<size_t>(row) * w_ + x0;
			for (int x = x0; x < x1; x += 2, p += 2) {
				p[0] = c.u;
				p[1] = c.v;
			}
		}
	}

	// One luma value per pixel column over a band (the grey ramp).
	void ramp(int y0, int y1, const uint8_t *lut)
	{
		for (int row = y0; row < y1; row++) {
			for (uint32_t x = 0; x < w_; x++) {
				// Spreads luma 16 to 235 across the picture, so the width must be greater than 1.
				const uint8_t v = lut[16 + x * 219 / (w_ - 1)];
				if (layout_ == Layout::Yuyv) {
					uint8_t *p =
						data_ + static_cast<size_t>(row) * w_ * 2 + x * 2;
					p[0] = v;
					// This byte is U on even columns and V on odd ones; 128 in both gives grey.
					p[1] = 128;
				} else {
					data_[static_cast<size_t>(row) * w_ + x] = v;
				}
			}
		}
		if (layout_ == Layout::Nv12) {
			uint8_t *chroma = data_ + static_cast<size_t>(w_) * h_;
			for (int row = y0 / 2; row < (y1 + 1) / 2; row++)
				memset(chroma + static_cast<size_t>(row) * w_, 128, w_);
		}
	}

private:
	Layout layout_;
	uint8_t *data_;
	uint32_t w_, h_;
};

// Segments a..g of a seven-segment digit.
constexpr uint8_t kSegments[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

// Paints only the lit segments, so the background must be cleared first. The digit indexes the
// table and must be 0 to 9.
void draw_digit(Canvas &c, int x, int y, int dw, int dh, int digit, const uint8_t *lut)
{
	const int t = std::max(2, dh / 9);
	const int mid = y + dh / 2;
	const uint8_t s = kSegments[digit];
	if (s & 0x01)
		c.fill(x, y, x + dw, y + t, kWhite, lut);
	if (s & 0x02)
		c.fill(x + dw - t, y, x + dw, mid, kWhite, lut);
	if (s & 0x04)
		c.fill(x + dw - t, mid, x + dw, y + dh, kWhite, lut);
	if (s & 0x08)
		c.fill(x, y + dh - t, x + dw, y + dh, kWhite, lut);
	if (s & 0x10)
		c.fill(x, mid, x + t, y + dh, kWhite, lut);
	if (s & 0x20)
		c.fill(x, y, x + t, mid, kWhite, lut);
	// Splitting the thickness this way keeps odd values whole: t = 5 covers mid - 2 to mid + 3.
	if (s & 0x40)
		c.fill(x, mid - t / 2, x + dw, mid + t - t / 2, kWhite, lut);
}

uint32_t code_cell(uint32_t width)
{
	// A width of 640 would allow 20 pixels per bit and is capped at 16; a width of 320 gives 10.
	return std::min<uint32_t>(kCodeCellWidth, width / kCodeBits);
}

uint32_t code_word(uint32_t frame)
{
	const uint32_t n = frame & 0xffffff;
	// The constant stops a blank strip from passing as frame 0, whose check byte is 0xa5 and not
	// 0. Only 24 bits of the frame number are kept, so the code wraps after 16777215.
	const uint32_t check = (n ^ (n >> 8) ^ (n >> 16) ^ 0xa5) & 0xff;
	return (n << 8) | check;
}

} // namespace

size_t frame_bytes(Layout layout, uint32_t width, uint32_t height)
{
	const size_t pixels = static_cast<size_t>(width) * height;
	return layout == Layout::Yuyv ? pixels * 2 : pixels * 3 / 2;
}

void draw_pattern(Layout layout, uint8_t *data, uint32_t width, uint32_t height,
		  const PatternParams &params)
{
	uint8_t lut[256];
	for (int i = 0; i < 256; i++) {
		// Contrast scales around mid-grey, then brightness shifts: contrast 64 and brightness 148
		// turn 180 into 26 + 128 + 20 = 174.
		const int v = (i - 128) * params.contrast / 128 + 128 + (params.brightness - 128);
		lut[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
	}
	Canvas c(layout, data, width, height);
	const int w = static_cast<int>(width);
	const int h = static_cast<int>(height);
	// For 640x480 the strip starts at row 464, the bars end at 309 and the ramp at 360. Pictures
	// under 64 rows get a thinner strip.
	const int code_top = h - static_cast<int>(std::min<uint32_t>(kCodeHeight, height / 4));
	const int bars_bottom = code_top * 2 / 3;
	const int ramp_bottom = bars_bottom + (code_top - bars_bottom) / 3;

	for (int i = 0; i < 8; i++)
		c.fill(w * i / 8, 0, w * (i + 1) / 8, bars_bottom, kBars[i], lut);
	c.ramp(bars_bottom, ramp_bottom, lut);
	c.fill(0, ramp_bottom, w, code_top, kBlack, lut);

	// The block bounces left and right across the bars, 8 pixels per frame.
	const int side = std::clamp(bars_bottom / 3 * std::clamp(params.zoom, 100, 400) / 100, 2,
				    std::min(w, bars_bottom));
	const int travel = std::max(1, w - side);
	// The position folds back at the right edge. At 640x480 and zoom 100 the block is 103 wide and
	// travels 537: frame 67 puts it at 536, frame 68 at 530.
	int pos = static_cast<int>((params.frame * 8u) % (2u * travel));
	if (pos > travel)
		pos = 2 * travel - pos;
	const int top = (bars_bottom - side) / 2;
	const int border = std::max(2, side / 16);
	c.fill(pos, top, pos + side, top + side, kBlack, lut);
	c.fill(pos + border, top + border, pos + side - border, top + side - border, kOrange, lut);

	if (params.show_counter) {
		const int dh = (code_top - ramp_bottom) * 3 / 4;
		const int dw = dh / 2;
		const int gap = std::max(2, dw / 3);
		int x = gap;
		const int y = ramp_bottom + (code_top - ramp_bottom - dh) / 2;
		uint32_t digits[8];
		uint32_t n = params.frame % 100000000u;
		for (int i = 7; i >= 0; i--, n /= 10)
			digits[i] = n % 10;
		// A narrow picture loses the right-hand digits, the fastest changing ones, because drawing
		// stops at the edge.
		for (int i = 0; i < 8 && x + dw < w; i++, x += dw + gap)
			draw_digit(c, x, y, dw, dh, static_cast<int>(digits[i]), lut);
	}

	// The code is drawn after the brightness table so a control change cannot break it.
	const uint32_t cell = code_cell(width);
	const uint32_t word = code_word(params.frame);
	c.fill(0, code_top, w, h, kBlack, nullptr);
	// The highest bit goes leftmost, the order in which read_frame_code() shifts bits in. Cells
	// under 2 pixels are not drawn, and the reader refuses them as well.
	for (uint32_t bit = 0; bit < kCodeBits && cell >= 2; bit++) {
		const bool one = (word >> (kCodeBits - 1 - bit)) & 1;
		c.fill(static_cast<int>(bit * cell), code_top, static_cast<int>((bit + 1) * cell),
		       h, one ? kWhite : kBlack, nullptr);
	}
}

bool read_frame_code(const uint8_t *luma, size_t stride, size_t step, uint32_t width,
		     uint32_t height, uint32_t *frame, uint32_t scale)
{
	if (scale == 0)
		return false;
	const uint32_t cell = code_cell(width);
	const uint32_t strip = std::min<uint32_t>(kCodeHeight, height / 4);
	if (cell < 2 || strip < 2)
		return false;
	// Samples the middle of the strip and of each cell, away from blurred edges: height 480 gives
	// row 472, or 59 at scale 8.
	const size_t row = (height - strip + strip / 2) / scale;
	uint32_t word = 0;
	for (uint32_t bit = 0; bit < kCodeBits; bit++) {
		const size_t x = (bit * cell + cell / 2) / scale;
		word = (word << 1) | (luma[row * stride + x * step] >= 128 ? 1u : 0u);
	}
	// Rebuilds the whole word from the number just read, so a wrong bit in either part shows up.
	// The output is written only on a match.
	if (code_word(word >> 8) != word)
		return false;
	*frame = word >> 8;
	return true;
}

} // namespace demo
