// SPDX-License-Identifier: MIT
// The function's configuration as its configfs tree sets it: formats, frames, GUIDs.
#include "vplatform/uvc_config.h"

#include <cstring>
#include <linux/videodev2.h>

namespace vp
{

namespace
{

// Builds the format and frame descriptions of a UVC function and maps their GUIDs back to V4L2
// pixel formats. The factories fill a UvcFormatConfig by value, taking over the caller's frame
// list, and typical() combines two of them into a ready gadget configuration. The uncompressed and
// frame-based factories write a four-character code followed by this suffix, which fourcc()
// requires before it searches the table.
constexpr uint8_t kGuidSuffix[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
				     0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// uvc_format_by_guid(): the GUID's leading fourcc to the V4L2 pixel format.
struct GuidMap {
	// Four characters plus the terminator; comparisons cover only the four, so shorter codes are
	// padded with spaces, as in "Y8  ".
	const char guid[5];
	uint32_t v4l2;
};
constexpr GuidMap kGuidMap[] = {
	{"YUY2", V4L2_PIX_FMT_YUYV},   {"NV12", V4L2_PIX_FMT_NV12},   {"I420", V4L2_PIX_FMT_YUV420},
	{"YV12", V4L2_PIX_FMT_YVU420}, {"M420", V4L2_PIX_FMT_M420},   {"UYVY", V4L2_PIX_FMT_UYVY},
	{"Y800", V4L2_PIX_FMT_GREY},   {"Y8  ", V4L2_PIX_FMT_GREY},   {"Y10 ", V4L2_PIX_FMT_Y10},
	{"Y12 ", V4L2_PIX_FMT_Y12},    {"Y16 ", V4L2_PIX_FMT_Y16},    {"RGBP", V4L2_PIX_FMT_RGB565},
	{"BGR3", V4L2_PIX_FMT_BGR24},  {"BGR4", V4L2_PIX_FMT_XBGR32}, {"H264", V4L2_PIX_FMT_H264},
	{"H265", V4L2_PIX_FMT_HEVC},   {"HEVC", V4L2_PIX_FMT_HEVC},   {"Z16 ", V4L2_PIX_FMT_Z16},
	{"INZI", V4L2_PIX_FMT_INZI},   {"CNF4", V4L2_PIX_FMT_CNF4},   {"Y8I ", V4L2_PIX_FMT_Y8I},
	{"Y12I", V4L2_PIX_FMT_Y12I},
};

} // namespace

UvcFormatConfig UvcFormatConfig::uncompressed(const char guid_fourcc[4], uint8_t bits_per_pixel,
					      std::vector<UvcFrameConfig> frames)
{
	UvcFormatConfig f;
	// The array parameter is really a pointer, so the caller must supply at least four readable
	// bytes; no terminator is copied.
	std::memcpy(f.guid, guid_fourcc, 4);
	std::memcpy(f.guid + 4, kGuidSuffix, sizeof(kGuidSuffix));
	f.bits_per_pixel = bits_per_pixel;
	f.frames = std::move(frames);
	return f;
}

UvcFormatConfig UvcFormatConfig::mjpeg_format(std::vector<UvcFrameConfig> frames)
{
	UvcFormatConfig f;
	f.mjpeg = true;
	f.bits_per_pixel = 0;
	f.frames = std::move(frames);
	return f;
}

UvcFormatConfig UvcFormatConfig::frame_based_format(const char guid_fourcc[4],
						    std::vector<UvcFrameConfig> frames)
{
	UvcFormatConfig f = uncompressed(guid_fourcc, 0, std::move(frames));
	f.frame_based = true;
	// Walks f.frames because the parameter has been moved from; any buffer size the caller set is
	// overwritten.
	for (UvcFrameConfig &fr : f.frames)
		fr.max_video_frame_buffer_size = kFrameBasedBufferSize;
	return f;
}

uint32_t UvcFormatConfig::fourcc() const
{
	// Tested first because mjpeg_format() writes no GUID.
	if (mjpeg)
		return V4L2_PIX_FMT_MJPEG;
	if (std::memcmp(guid + 4, kGuidSuffix, sizeof(kGuidSuffix)) != 0)
		return 0;
	for (const GuidMap &m : kGuidMap)
		if (std::memcmp(guid, m.guid, 4) == 0)
			return m.v4l2;
	// Zero means unrecognised, for an unlisted code as for a foreign suffix.
	return 0;
}

UvcGadgetConfig UvcGadgetConfig::typical()
{
	UvcGadgetConfig c;
	// Intervals are in 100 ns units: 333333 is about 30 fps, 666666 about 15. At 16 bits per pixel
	// the buffer takes 640 * 360 * 2 = 460800 bytes.
	UvcFrameConfig f360{640, 360, 640 * 360 * 2, 333333, {333333, 666666}};
	UvcFrameConfig f720{1280, 720, 1280 * 720 * 2, 333333, {333333, 666666}};
	c.formats.push_back(UvcFormatConfig::uncompressed("YUY2", 16, {f360, f720}));
	UvcFrameConfig m720{1280, 720, 1280 * 720 * 2, 333333, {333333}};
	UvcFrameConfig m1080{1920, 1080, 1920 * 1080 * 2, 333333, {333333}};
	c.formats.push_back(UvcFormatConfig::mjpeg_format({m720, m1080}));
	return c;
}

} // namespace vp

namespace vp
{

const char *to_string(KernelLine line)
{
	switch (line) {
	case KernelLine::V5_10:
		return "5.10";
	case KernelLine::V6_1:
		return "6.1";
	case KernelLine::V6_12:
		return "6.12";
	case KernelLine::V7:
		return "7.x";
	}
	// Reached when the value matches no case, so callers still get a printable string.
	return "?";
}

} // namespace vp
