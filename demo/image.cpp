// SPDX-License-Identifier: MIT
#include "image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <png.h>
#include <turbojpeg.h>

namespace demo
{
namespace
{

// Turns raw YUV or JPEG data into packed RGB, RGB into a PNG file, and raw YUV frames into JPEG.
// The free functions keep nothing between calls, while the JPEG encoder holds a compressor handle
// and buffers that init() sizes for one layout and size and encode() reuses for each frame. A
// successful init() must therefore come before encode(), and deinit() drops only the handle.
// Failures come back as false or 0, with the reason written through `error` where there is such a
// parameter.
uint8_t clamp_u8(int v)
{
	return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// BT.601 limited range in fixed point (16.16).
void yuv_pixel(int y, int u, int v, uint8_t *rgb)
{
	// 76309 is 255/219 in 16.16, so black at 16 gives 0. White at 235 gives 219 * 76309 =
	// 16711671, and with the rounding half of 32768 the shift yields 255.
	const int c = (y - 16) * 76309;
	const int d = u - 128;
	const int e = v - 128;
	// Strong colours leave the byte range and need the clamp: y 235 with v 240 gives 434 here,
	// stored as 255.
	rgb[0] = clamp_u8((c + 104597 * e + 32768) >> 16);
	rgb[1] = clamp_u8((c - 25675 * d - 53279 * e + 32768) >> 16);
	rgb[2] = clamp_u8((c + 132201 * d + 32768) >> 16);
}

} // namespace

bool yuv_to_rgb(Layout layout, const uint8_t *data, size_t size, uint32_t width, uint32_t height,
		RgbImage *out)
{
	// Chroma is shared by pairs of columns, in NV12 also by pairs of rows, so an odd side is
	// refused; the OR tests both low bits at once.
	if (width == 0 || height == 0 || (width | height) & 1 ||
	    size < frame_bytes(layout, width, height))
		return false;
	out->width = width;
	out->height = height;
	out->pixels.assign(static_cast<size_t>(width) * height * 3, 0);
	const uint8_t *chroma = data + static_cast<size_t>(width) * height;
	for (uint32_t row = 0; row < height; row++) {
		uint8_t *rgb = out->pixels.data() + static_cast<size_t>(row) * width * 3;
		for (uint32_t x = 0; x < width; x++, rgb += 3) {
			int y, u, v;
			if (layout == Layout::Yuyv) {
				// Two pixels share four bytes, Y0 U Y1 V. For x = 5 the group starts at byte 8 of
				// the row and the pixel's luma is p[2], byte 10.
				const uint8_t *p =
					data + static_cast<size_t>(row) * width * 2 + (x & ~1u) * 2;
				y = p[(x & 1) * 2];
				u = p[1];
				v = p[3];
			} else {
				y = data[static_cast<size_t>(row) * width + x];
				// A chroma row is `width` bytes of U, V pairs and serves two picture rows: row 3,
				// x 5 reads the pair at offset 4 of chroma row 1.
				const uint8_t *p =
					chroma + static_cast<size_t>(row / 2) * width + (x & ~1u);
				u = p[0];
				v = p[1];
			}
			yuv_pixel(y, u, v, rgb);
		}
	}
	return true;
}

bool jpeg_to_rgb(const uint8_t *data, size_t size, RgbImage *out, std::string *error)
{
	std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
	if (!tj) {
		*error = "cannot start the JPEG decoder";
		return false;
	}
	int w = 0, h = 0, subsamp = 0, colorspace = 0;
	if (tjDecompressHeader3(tj.get(), data, size, &w, &h, &subsamp, &colorspace) != 0 ||
	    w <= 0 || h <= 0) {
		*error = std::string("not a JPEG: ") + tjGetErrorStr2(tj.get());
		return false;
	}
	out->width = static_cast<uint32_t>(w);
	out->height = static_cast<uint32_t>(h);
	out->pixels.assign(static_cast<size_t>(w) * h * 3, 0);
	// A pitch of 0 means rows without padding, which is the layout RgbImage promises.
	if (tjDecompress2(tj.get(), data, size, out->pixels.data(), w, 0, h, TJPF_RGB, 0) != 0) {
		*error = std::string("JPEG decoding failed: ") + tjGetErrorStr2(tj.get());
		return false;
	}
	return true;
}

bool write_png(const std::string &path, const RgbImage &image, std::string *error)
{
	if (image.width == 0 || image.height == 0 ||
	    image.pixels.size() < static_cast<size_t>(image.width) * image.height * 3) {
		*error = "empty image";
		return false;
	}
	FILE *f = fopen(path.c_str(), "wb");
	if (!f) {
		*error = "cannot create " + path + ": " + strerror(errno);
		return false;
	}
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
	png_infop info = png ? png_create_info_struct(png) : nullptr;
	if (!info) {
		png_destroy_write_struct(&png, nullptr);
		fclose(f);
		*error = "cannot start the PNG writer";
		return false;
	}
	// libpng reports errors by jumping back here, so this must be set before the first call that
	// writes, and it has to release both the structures and the file.
	if (setjmp(png_jmpbuf(png))) {
		png_destroy_write_struct(&png, &info);
		fclose(f);
		*error = "PNG writing failed for " + path;
		return false;
	}
	png_init_io(png, f);
	png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB,
		     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
	png_set_compression_level(png, 3);
	png_write_info(png, info);
	for (uint32_t row = 0; row < image.height; row++)
		png_write_row(png,
			      image.pixels.data() + static_cast<size_t>(row) * image.width * 3);
	png_write_end(png, nullptr);
	png_destroy_write_struct(&png, &info);
	// Buffered data may reach the disk only on closing, so a full disk can first show up here.
	if (fclose(f) != 0) {
		*error = "cannot write " + path + ": " + strerror(errno);
		return false;
	}
	return true;
}

JpegEncoder::~JpegEncoder()
{
	deinit();
}

bool JpegEncoder::init(Layout layout, uint32_t width, uint32_t height, int quality,
		       std::string *error)
{
	// Drops the handle of an earlier init(), which would otherwise leak when the format changes.
	deinit();
	if (width == 0 || height == 0 || (width | height) & 1 || width > 16384 || height > 16384) {
		*error = "unsupported JPEG size " + std::to_string(width) + "x" +
			 std::to_string(height);
		return false;
	}
	handle_ = tjInitCompress();
	if (!handle_) {
		*error = "cannot start the JPEG encoder";
		return false;
	}
	layout_ = layout;
	width_ = width;
	height_ = height;
	quality_ = quality;
	const int subsamp = layout == Layout::Yuyv ? TJSAMP_422 : TJSAMP_420;
	planes_.resize(frame_bytes(layout, width, height));
	// The compressor is told not to reallocate, so the buffer must hold the largest JPEG this size
	// and subsampling can give.
	scratch_.resize(tjBufSize(static_cast<int>(width), static_cast<int>(height), subsamp));
	return true;
}

void JpegEncoder::deinit()
{
	if (handle_)
		tjDestroy(handle_);
	handle_ = nullptr;
}

size_t JpegEncoder::encode(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size,
			   std::string *error)
{
	if (!handle_) {
		*error = "JPEG encoder not initialised";
		return 0;
	}
	const size_t need = frame_bytes(layout_, width_, height_);
	if (!in || in_size < need) {
		*error = "input frame too short (" + std::to_string(in_size) + " of " +
			 std::to_string(need) + " bytes)";
		return 0;
	}
	// The compressor takes planar YUV: split the interleaved chroma (NV12) or the packed
	// pixels (YUYV) into Y, U and V planes. JFIF's YCbCr is full range, video's is limited:
	// without the expansion every decoder shows a washed-out picture.
	static const struct Ranges {
		uint8_t y[256], c[256];
		Ranges()
		{
			for (int i = 0; i < 256; i++) {
				// 109 is half of 219, for rounding: 235 gives 55954 / 219 = 255. Values below 16
				// go negative and clamp to 0.
				y[i] = clamp_u8(((i - 16) * 255 + 109) / 219);
				// Integer division cuts toward zero, so the rounding half takes the sign of the
				// value: 16 maps to 0, 128 stays 128, and 240 reaches 256 and clamps to 255.
				c[i] = clamp_u8(128 +
						((i - 128) * 255 + (i >= 128 ? 112 : -112)) / 224);
			}
		}
	} r;
	const size_t pixels = static_cast<size_t>(width_) * height_;
	uint8_t *py = planes_.data();
	uint8_t *pu = py + pixels;
	uint8_t *pv;
	int subsamp;
	int chroma_w;
	if (layout_ == Layout::Nv12) {
		subsamp = TJSAMP_420;
		chroma_w = static_cast<int>(width_ / 2);
		// Each 4:2:0 chroma plane has a quarter of the luma samples: at 640x480 U starts at 307200
		// and V at 384000.
		pv = pu + pixels / 4;
		for (size_t i = 0; i < pixels; i++)
			py[i] = r.y[in[i]];
		const uint8_t *uv = in + pixels;
		for (size_t i = 0; i < pixels / 4; i++) {
			pu[i] = r.c[uv[2 * i]];
			pv[i] = r.c[uv[2 * i + 1]];
		}
	} else {
		subsamp = TJSAMP_422;
		chroma_w = static_cast<int>(width_ / 2);
		pv = pu + pixels / 2;
		for (size_t i = 0; i < pixels / 2; i++) {
			py[2 * i] = r.y[in[4 * i]];
			pu[i] = r.c[in[4 * i + 1]];
			py[2 * i + 1] = r.y[in[4 * i + 2]];
			pv[i] = r.c[in[4 * i + 3]];
		}
	}
	const unsigned char *planes[3] = {py, pu, pv};
	const int strides[3] = {static_cast<int>(width_), chroma_w, chroma_w};
	unsigned char *jpeg = scratch_.data();
	// Goes in as the capacity of the scratch buffer and comes back as the JPEG's length.
	unsigned long jpeg_size = scratch_.size();
	if (tjCompressFromYUVPlanes(handle_, planes, static_cast<int>(width_), strides,
				    static_cast<int>(height_), subsamp, &jpeg, &jpeg_size, quality_,
				    TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
		*error = std::string("JPEG compression failed: ") + tjGetErrorStr2(handle_);
		return 0;
	}
	if (jpeg_size > out_size) {
		*error = "JPEG of " + std::to_string(jpeg_size) + " bytes does not fit a " +
			 std::to_string(out_size) + "-byte buffer";
		return 0;
	}
	memcpy(out, jpeg, jpeg_size);
	return jpeg_size;
}

} // namespace demo
