#include "offer.h"

#include <linux/videodev2.h>

namespace demo
{

const FunctionOffer &demo_function()
{
	static const FunctionOffer fn = {
		{
			{"YUYV", V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}},
			{"NV12", V4L2_PIX_FMT_NV12, {{640, 480}, {1280, 720}}},
			{"MJPG", V4L2_PIX_FMT_MJPEG, {{640, 480}, {1280, 720}, {1920, 1080}}},
		},
		{333333, 666666, 2000000},
	};
	return fn;
}

uint32_t max_frame_bytes(uint32_t fourcc, uint32_t width, uint32_t height)
{
	const uint32_t pixels = width * height;
	switch (fourcc) {
	case V4L2_PIX_FMT_NV12:
		return pixels * 3 / 2;
	case V4L2_PIX_FMT_YUYV:
	case V4L2_PIX_FMT_MJPEG: // room for any JPEG of a 4:2:0 picture at sane quality
	default:
		return pixels * 2;
	}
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
	return false;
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
			     std::to_string(f.frames[i].height);
		}
	}
	return s;
}

} // namespace demo
