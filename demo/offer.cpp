// SPDX-License-Identifier: MIT
#include "offer.h"

#include <linux/videodev2.h>

namespace demo
{
namespace
{

// Decides which picture modes the demo's camera function offers and answers questions about them.
// demo_function() builds the one shared offer on first use by passing each format through offer(),
// which asks fits_endpoint() about every rate and records the refused ones as text. A host
// addresses formats and frames by their place in the resulting lists, so find_frame() is right
// only while the gadget is declared in the same order.
constexpr uint32_t kPayloadHeader = 2;
constexpr uint64_t kMicroframe = 1250; // 125 us in 100 ns units

FormatOffer offer(const std::string &name, uint32_t fourcc,
		  const std::vector<std::pair<uint32_t, uint32_t>> &sizes,
		  const std::vector<uint32_t> &intervals, std::vector<std::string> *left_out)
{
	FormatOffer f{name, fourcc, {}};
	for (auto [w, h] : sizes) {
		FrameSize fr{w, h, {}};
		for (uint32_t iv : intervals) {
			if (fits_endpoint(fourcc, w, h, iv))
				fr.intervals.push_back(iv);
			else
				left_out->push_back(name + " " + std::to_string(w) + "x" +
						    std::to_string(h) + " at " +
						    std::to_string(10000000 / iv) + " fps");
		}
		// A size with no rate left is dropped whole, so frame numbers count only the sizes kept.
		if (!fr.intervals.empty())
			f.frames.push_back(std::move(fr));
	}
	return f;
}

} // namespace

const FunctionOffer &demo_function()
{
	static const FunctionOffer fn = [] {
		FunctionOffer o;
		// Set before the formats, because each offer() call below reads this list. The order of
		// the formats then fixes their host numbers, from 1 for YUYV to 4 for H264.
		o.intervals = {333333, 666666, 2000000};
		o.formats = {
			offer("YUYV", V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}, o.intervals,
			      &o.left_out),
			offer("NV12", V4L2_PIX_FMT_NV12, {{640, 480}, {1280, 720}}, o.intervals,
			      &o.left_out),
			offer("MJPG", V4L2_PIX_FMT_MJPEG, {{640, 480}, {1280, 720}, {1920, 1080}},
			      o.intervals, &o.left_out),
			// A frame-based format, as Linux 7's function offers one.
			offer("H264", V4L2_PIX_FMT_H264, {{640, 480}, {1280, 720}, {1920, 1080}},
			      o.intervals, &o.left_out),
		};
		return o;
	}();
	return fn;
}

uint32_t max_frame_bytes(uint32_t fourcc, uint32_t width, uint32_t height)
{
	const uint32_t pixels = width * height;
	switch (fourcc) {
	case V4L2_PIX_FMT_NV12:
		return pixels * 3 / 2;
	case V4L2_PIX_FMT_H264: // one byte per pixel: far more than any access unit needs
		return pixels;
	case V4L2_PIX_FMT_YUYV:
	case V4L2_PIX_FMT_MJPEG: // room for any JPEG of a 4:2:0 picture at sane quality
	default:
		return pixels * 2;
	}
}

bool fits_endpoint(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t interval,
		   uint32_t bytes_per_microframe)
{
	if (fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_H264)
		return true;
	// With 2 bytes or fewer there is no room for picture data, and the subtraction below would
	// give zero or wrap around.
	if (bytes_per_microframe <= kPayloadHeader)
		return false;
	const uint64_t per_packet = bytes_per_microframe - kPayloadHeader;
	// Rounds up: YUYV 1280x720 is 1843200 bytes, so 601 packets of 3070. They take 751250 units,
	// too long for 666666 (15 fps) but within 2000000 (5 fps).
	const uint64_t packets =
		(max_frame_bytes(fourcc, width, height) + per_packet - 1) / per_packet;
	return packets * kMicroframe <= interval;
}

bool find_frame(const FunctionOffer &fn, uint32_t fourcc, uint32_t width, uint32_t height,
		uint8_t *format_index, uint8_t *frame_index)
{
	for (size_t f = 0; f < fn.formats.size(); f++) {
		if (fn.formats[f].fourcc != fourcc)
			continue;
		for (size_t i = 0; i < fn.formats[f].frames.size(); i++) {
			const FrameSize &fr = fn.formats[f].frames[i];
			if (fr.width == width && fr.height == height) {
				*format_index = static_cast<uint8_t>(f + 1);
				*frame_index = static_cast<uint8_t>(i + 1);
				return true;
			}
		}
	}
	// Both outputs are left untouched on this path.
	return false;
}

std::string rates(const std::vector<uint32_t> &intervals)
{
	std::string s;
	for (uint32_t iv : intervals) {
		if (!s.empty())
			s += '/';
		// A zero interval prints as 0 instead of dividing by zero; 333333 prints as 30.
		s += std::to_string(iv ? 10000000 / iv : 0);
	}
	return s;
}

std::string describe(const FunctionOffer &fn)
{
	std::string s;
	for (const FormatOffer &f : fn.formats) {
		if (!s.empty())
			s += "; ";
		s += f.name;
		for (size_t i = 0; i < f.frames.size(); i++) {
			s += i ? ", " : " ";
			s += std::to_string(f.frames[i].width) + "x" +
			     std::to_string(f.frames[i].height) + " (" +
			     rates(f.frames[i].intervals) + " fps)";
		}
	}
	return s;
}

} // namespace demo
