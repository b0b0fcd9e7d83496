// SPDX-License-Identifier: MIT
// The demo's pattern, its frame code and the picture conversions the host side relies on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <png.h>
#include <turbojpeg.h>

#include "image.h"
#include "pattern.h"

using namespace demo;

namespace
{

// Draws pattern frames in memory and checks that the frame number coded into their bottom rows can
// still be read after picture controls, layout changes, JPEG compression and a reduced decode. A
// frame goes from draw() either straight to code_of() or through a conversion to RGB, where the
// two mean helpers reduce pictures to one number that can be compared with a tolerance. The
// remaining tests feed the converters, the encoder and the PNG writer input they must refuse, or
// read their output back with the plain library.
std::vector<uint8_t> draw(Layout layout, uint32_t w, uint32_t h, const PatternParams &p)
{
	// The 0xee fill gives bytes that the drawing skips a value other than zero.
	std::vector<uint8_t> frame(frame_bytes(layout, w, h), 0xee);
	draw_pattern(layout, frame.data(), w, h, p);
	return frame;
}

bool code_of(Layout layout, const std::vector<uint8_t> &f, uint32_t w, uint32_t h, uint32_t *n)
{
	// YUYV has a luma byte at every second position, so 640 pixels make a row of 1280 bytes read
	// in steps of 2.
	if (layout == Layout::Yuyv)
		return read_frame_code(f.data(), w * 2, 2, w, h, n);
	// NV12 begins with a full plane of luma, one byte a pixel, and the chroma behind it is not
	// needed.
	return read_frame_code(f.data(), w, 1, w, h, n);
}

// Mean of the RGB channels over a band of the bars that the moving block never crosses.
double bar_mean(const RgbImage &img)
{
	double sum = 0;
	size_t n = 0;
	// For 480 rows this covers rows 12 to 59, so n ends at 48 * 640 * 3 = 92160 samples.
	for (uint32_t y = img.height / 40; y < img.height / 8; y++)
		for (uint32_t x = 0; x < img.width * 3; x++, n++)
			sum += img.pixels[y * img.width * 3 + x];
	return sum / n;
}

// Both pictures must have the same size and not be empty: the loop runs over a's bytes and indexes
// b with them.
double mean_abs_diff(const RgbImage &a, const RgbImage &b)
{
	double sum = 0;
	for (size_t i = 0; i < a.pixels.size(); i++)
		sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
	return sum / a.pixels.size();
}

struct TempDir {
	std::string path;
	TempDir()
	{
		// mkdtemp() writes the final name over the X characters, so this must be a writable array
		// and not a pointer to a literal.
		char tmpl[] = "/tmp/tavrix-demo-test-XXXXXX";
		path = mkdtemp(tmpl);
	}
	~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

} // namespace

TEST(Pattern, FrameCodeSurvivesControlsAndLayouts)
{
	// Brightness and contrast at 0 or 255 and zoom up to 400 would ruin the code if they applied
	// to it, so it has to be drawn independently of them.
	struct Case {
		Layout layout;
		uint32_t w, h;
		uint32_t frame;
		int brightness, contrast, zoom;
		bool counter;
	} cases[] = {
		{Layout::Nv12, 640, 480, 0, 128, 128, 100, true},
		{Layout::Yuyv, 640, 480, 1234567, 128, 128, 100, true},
		{Layout::Nv12, 1920, 1080, 0xffffff, 255, 255, 400, false},
		{Layout::Yuyv, 1280, 720, 42, 0, 0, 250, true},
		{Layout::Nv12, 320, 240, 7, 200, 60, 100, true},
	};
	for (const Case &c : cases) {
		PatternParams p;
		p.frame = c.frame;
		p.brightness = c.brightness;
		p.contrast = c.contrast;
		p.zoom = c.zoom;
		p.show_counter = c.counter;
		const auto f = draw(c.layout, c.w, c.h, p);
		uint32_t n = 0;
		ASSERT_TRUE(code_of(c.layout, f, c.w, c.h, &n)) << c.w << "x" << c.h;
		EXPECT_EQ(n, c.frame);
	}
}

// The flipped cell covers columns 496 to 511 of rows 464 to 479. The reader must report failure,
// not return a wrong number.
TEST(Pattern, DamagedCodeIsRejected)
{
	PatternParams p;
	p.frame = 99;
	auto f = draw(Layout::Nv12, 640, 480, p);
	// Flip the last bit cell of the code (part of the check byte).
	for (uint32_t y = 480 - 16; y < 480; y++)
		for (uint32_t x = 31 * 16; x < 32 * 16; x++)
			f[y * 640 + x] ^= 0xff;
	uint32_t n = 0;
	EXPECT_FALSE(code_of(Layout::Nv12, f, 640, 480, &n));
}

TEST(Pattern, MovesAndFollowsBrightness)
{
	PatternParams p;
	RgbImage a, b, bright, dark;
	ASSERT_TRUE(yuv_to_rgb(Layout::Nv12, draw(Layout::Nv12, 640, 480, p).data(),
			       frame_bytes(Layout::Nv12, 640, 480), 640, 480, &a));
	p.frame = 10;
	ASSERT_TRUE(yuv_to_rgb(Layout::Nv12, draw(Layout::Nv12, 640, 480, p).data(),
			       frame_bytes(Layout::Nv12, 640, 480), 640, 480, &b));
	EXPECT_GT(mean_abs_diff(a, b), 0.5) << "the picture must move from frame to frame";

	p.brightness = 200;
	ASSERT_TRUE(yuv_to_rgb(Layout::Nv12, draw(Layout::Nv12, 640, 480, p).data(),
			       frame_bytes(Layout::Nv12, 640, 480), 640, 480, &bright));
	p.brightness = 40;
	ASSERT_TRUE(yuv_to_rgb(Layout::Nv12, draw(Layout::Nv12, 640, 480, p).data(),
			       frame_bytes(Layout::Nv12, 640, 480), 640, 480, &dark));
	// All three pictures show frame 10, so brightness alone accounts for the difference of more
	// than 40 levels.
	EXPECT_GT(bar_mean(bright), bar_mean(b) + 40);
	EXPECT_LT(bar_mean(dark), bar_mean(b) - 40);
}

TEST(Pattern, Nv12AndYuyvShowTheSamePicture)
{
	PatternParams p;
	p.frame = 77;
	RgbImage nv12, yuyv;
	ASSERT_TRUE(yuv_to_rgb(Layout::Nv12, draw(Layout::Nv12, 640, 480, p).data(),
			       frame_bytes(Layout::Nv12, 640, 480), 640, 480, &nv12));
	ASSERT_TRUE(yuv_to_rgb(Layout::Yuyv, draw(Layout::Yuyv, 640, 480, p).data(),
			       frame_bytes(Layout::Yuyv, 640, 480), 640, 480, &yuyv));
	// NV12 shares chroma between two rows and YUYV does not, so colour edges may differ slightly
	// and exact equality cannot be asked for.
	EXPECT_LT(mean_abs_diff(nv12, yuyv), 1.0);
	// Pure black in the code strip, and the white bar of the code is white.
	EXPECT_LT(nv12.pixels[(479 * 640 + 1 * 16 + 8) * 3], 10);
}

TEST(Pictures, ShortOrOddFramesAreRefused)
{
	// The buffer holds 64 * 48 * 2 = 6144 bytes, more than NV12 needs at 63x48, so that refusal
	// comes from the odd width and not from the length.
	std::vector<uint8_t> f(frame_bytes(Layout::Yuyv, 64, 48));
	RgbImage img;
	EXPECT_FALSE(yuv_to_rgb(Layout::Yuyv, f.data(), f.size() - 1, 64, 48, &img));
	EXPECT_FALSE(yuv_to_rgb(Layout::Nv12, f.data(), f.size(), 63, 48, &img));
	EXPECT_TRUE(yuv_to_rgb(Layout::Yuyv, f.data(), f.size(), 64, 48, &img));
}

TEST(Jpeg, RoundTripKeepsPictureAndCode)
{
	for (Layout layout : {Layout::Nv12, Layout::Yuyv}) {
		PatternParams p;
		p.frame = 4321;
		const auto raw = draw(layout, 640, 480, p);
		JpegEncoder enc;
		std::string err;
		ASSERT_TRUE(enc.init(layout, 640, 480, 85, &err)) << err;
		std::vector<uint8_t> jpeg(640 * 480 * 2);
		const size_t n = enc.encode(raw.data(), raw.size(), jpeg.data(), jpeg.size(), &err);
		ASSERT_GT(n, 0u) << err;
		EXPECT_LT(n, 200000u);

		RgbImage decoded, reference;
		ASSERT_TRUE(jpeg_to_rgb(jpeg.data(), n, &decoded, &err)) << err;
		ASSERT_TRUE(yuv_to_rgb(layout, raw.data(), raw.size(), 640, 480, &reference));
		ASSERT_EQ(decoded.width, 640u);
		ASSERT_EQ(decoded.height, 480u);
		// JPEG is lossy, so the mean error is bounded instead of comparing bytes.
		EXPECT_LT(mean_abs_diff(decoded, reference), 6.0);

		uint32_t code = 0;
		// Starting at byte 1 with a step of 3 reads the green channel in place of luma, which
		// works because the code is black and white.
		ASSERT_TRUE(
			read_frame_code(decoded.pixels.data() + 1, 640 * 3, 3, 640, 480, &code));
		EXPECT_EQ(code, 4321u);

		// A quarter-size decode is enough to read the code (what the host does per frame).
		tjhandle tj = tjInitDecompress();
		std::vector<uint8_t> small(160 * 120 * 3);
		ASSERT_EQ(tjDecompress2(tj, jpeg.data(), n, small.data(), 160, 0, 120, TJPF_RGB, 0),
			  0);
		tjDestroy(tj);
		// The full 640x480 size is still passed, and the last argument 4 tells the reader how far
		// the picture was reduced: a 16-pixel cell is now 4 pixels wide.
		ASSERT_TRUE(read_frame_code(small.data() + 1, 160 * 3, 3, 640, 480, &code, 4));
		EXPECT_EQ(code, 4321u);
	}
}

TEST(Jpeg, RefusesWhatDoesNotFit)
{
	PatternParams p;
	const auto raw = draw(Layout::Nv12, 640, 480, p);
	JpegEncoder enc;
	std::string err;
	std::vector<uint8_t> out(1000);
	EXPECT_EQ(enc.encode(raw.data(), raw.size(), out.data(), out.size(), &err), 0u)
		<< "not initialised";
	ASSERT_TRUE(enc.init(Layout::Nv12, 640, 480, 85, &err));
	EXPECT_EQ(enc.encode(raw.data(), raw.size(), out.data(), out.size(), &err), 0u);
	EXPECT_NE(err.find("does not fit"), std::string::npos) << err;
	// The output is still too small as well, so the message checked next also shows that a short
	// input is what gets reported.
	EXPECT_EQ(enc.encode(raw.data(), raw.size() - 1, out.data(), out.size(), &err), 0u);
	EXPECT_NE(err.find("too short"), std::string::npos) << err;
	EXPECT_FALSE(enc.init(Layout::Nv12, 641, 480, 85, &err));
	std::vector<uint8_t> junk(100, 0x55);
	RgbImage img;
	EXPECT_FALSE(jpeg_to_rgb(junk.data(), junk.size(), &img, &err));
}

TEST(Png, WritesAReadablePicture)
{
	TempDir dir;
	RgbImage img;
	img.width = 4;
	img.height = 2;
	img.pixels = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
	const std::string path = dir.path + "/x.png";
	std::string err;
	ASSERT_TRUE(write_png(path, img, &err)) << err;

	png_image read{};
	read.version = PNG_IMAGE_VERSION;
	ASSERT_TRUE(png_image_begin_read_from_file(&read, path.c_str()));
	// The format must be set between the two read calls, since PNG_IMAGE_SIZE and the final read
	// both depend on it: 4 * 2 * 3 = 24 bytes here.
	read.format = PNG_FORMAT_RGB;
	std::vector<uint8_t> px(PNG_IMAGE_SIZE(read));
	ASSERT_TRUE(png_image_finish_read(&read, nullptr, px.data(), 0, nullptr));
	EXPECT_EQ(read.width, 4u);
	EXPECT_EQ(read.height, 2u);
	EXPECT_EQ(px, img.pixels);

	// The directory does not exist, and write_png() has to fail instead of creating it.
	EXPECT_FALSE(write_png(dir.path + "/missing/x.png", img, &err));
	EXPECT_NE(err.find("cannot create"), std::string::npos);
}
