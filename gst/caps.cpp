// SPDX-License-Identifier: MIT
// Caps of the pipeline's side: what the UVC function offers, and the one format a host's
// commit asks of the pipeline.
#include "tavrixsink.h"

namespace tavrixsink
{
namespace
{

// The library's rate for a frame interval (100 ns units): whole frames per second.
uint32_t fps_of_interval(uint32_t interval)
{
	// Integer division drops the remainder: 333333 gives 30, 400000 gives 25, and an interval
	// above 10000000 gives 0. A zero interval would divide by zero, so it counts as 60.
	return interval ? 10000000u / interval : 60u;
}

const char *raw_name(uint32_t fourcc)
{
	return fourcc == V4L2_PIX_FMT_NV12 ? "NV12" : "YUY2";
}

} // namespace

// Bytes of one raw frame without row padding: 640x480 is 614400 in YUYV (2 bytes a pixel) and
// 460800 in NV12 (3 bytes for 2 pixels). A size that does not fit 32 bits comes back as 0.
uint32_t source_bytes(uint32_t fourcc, uint32_t width, uint32_t height)
{
	// Widened before multiplying, since the product of two 32-bit sides can wrap.
	const uint64_t pixels = uint64_t(width) * height;
	const uint64_t bytes = fourcc == V4L2_PIX_FMT_NV12 ? pixels * 3 / 2 : pixels * 2;
	return bytes > UINT32_MAX ? 0 : uint32_t(bytes);
}

// The caller owns the returned caps and must unref them or pass them on, as caps_for_function does
// to the merge.
GstCaps *caps_for_format(const TavrixFormat &fmt)
{
	GstCaps *caps;
	if (fmt.fourcc == V4L2_PIX_FMT_MJPEG)
		caps = gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, int(fmt.width),
					   "height", G_TYPE_INT, int(fmt.height), nullptr);
	else if (fmt.fourcc == V4L2_PIX_FMT_H264)
		// One access unit per buffer: the host sees each buffer as one frame.
		caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING,
					   "byte-stream", "alignment", G_TYPE_STRING, "au", "width",
					   G_TYPE_INT, int(fmt.width), "height", G_TYPE_INT,
					   int(fmt.height), nullptr);
	else
		caps = gst_caps_new_simple(
			"video/x-raw", "format", G_TYPE_STRING, raw_name(fmt.fourcc), "width",
			G_TYPE_INT, int(fmt.width), "height", G_TYPE_INT, int(fmt.height), nullptr);
	// Without a rate the field is left out, and caps without a framerate match any rate.
	if (fmt.fps)
		gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, int(fmt.fps), 1, nullptr);
	return caps;
}

GstCaps *caps_for_function(const struct uvc_function *fc, bool yuy2_source)
{
	GstCaps *caps = gst_caps_new_empty();
	const uint32_t raw = yuy2_source ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_NV12;
	const uvc_streaming_desc &s = fc->streaming;
	for (uint32_t i = 0; i < s.num_formats; i++) {
		const uvc_format_desc &f = s.formats[i];
		const bool compressed = f.fcc == V4L2_PIX_FMT_MJPEG || f.fcc == V4L2_PIX_FMT_H264;
		if (!compressed && f.fcc != V4L2_PIX_FMT_YUYV && f.fcc != V4L2_PIX_FMT_NV12)
			continue; // other formats: the pipeline cannot feed them here
		for (uint32_t j = 0; j < f.num_frames; j++) {
			const uvc_frame_desc &fr = f.frames[j];
			TavrixFormat t;
			// Both raw formats are announced as the one the pipeline is to make, so an NV12 frame
			// of the function appears as YUY2 when yuy2_source is set.
			t.fourcc = compressed ? f.fcc : raw;
			t.width = fr.width;
			t.height = fr.height;
			GstCaps *one = caps_for_format(t);
			GValue rates = G_VALUE_INIT;
			g_value_init(&rates, GST_TYPE_LIST);
			for (uint32_t k = 0; k < fr.num_intervals; k++) {
				GValue v = G_VALUE_INIT;
				g_value_init(&v, GST_TYPE_FRACTION);
				gst_value_set_fraction(&v, int(fps_of_interval(fr.intervals[k])),
						       1);
				gst_value_list_append_and_take_value(&rates, &v);
			}
			// A single rate is set as a plain fraction, several as a list; a frame without
			// intervals gets no framerate field.
			if (gst_value_list_get_size(&rates) == 1)
				gst_structure_set_value(gst_caps_get_structure(one, 0), "framerate",
							gst_value_list_get_value(&rates, 0));
			else if (gst_value_list_get_size(&rates) > 1)
				gst_structure_set_value(gst_caps_get_structure(one, 0), "framerate",
							&rates);
			g_value_unset(&rates);
			// The merge takes over both references and drops what is already covered: YUYV and
			// NV12 frames of the same size and rates become one entry.
			caps = gst_caps_merge(caps, one);
		}
	}
	return caps;
}

// Reads only the first structure, so the caps should be fixed. On false, `fmt` may be partly
// written, and `compressed` is not set if the size was missing. For compressed caps buffer_bytes
// is left as it was.
bool format_from_caps(GstCaps *caps, TavrixFormat *fmt, GstVideoInfo *info, bool *compressed)
{
	GstStructure *s = gst_caps_get_structure(caps, 0);
	int w = 0, h = 0, num = 0, den = 1;
	if (!gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h) ||
	    w <= 0 || h <= 0)
		return false;
	if (gst_structure_get_fraction(s, "framerate", &num, &den) && den > 0)
		fmt->fps = uint32_t(num / den);
	else
		fmt->fps = 0;
	fmt->width = uint32_t(w);
	fmt->height = uint32_t(h);
	const bool jpeg = gst_structure_has_name(s, "image/jpeg");
	const bool h264 = gst_structure_has_name(s, "video/x-h264");
	*compressed = jpeg || h264;
	if (*compressed) {
		fmt->fourcc = jpeg ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_H264;
		gst_video_info_init(info);
		return true;
	}
	if (!gst_video_info_from_caps(info, caps))
		return false;
	switch (GST_VIDEO_INFO_FORMAT(info)) {
	case GST_VIDEO_FORMAT_YUY2:
		fmt->fourcc = V4L2_PIX_FMT_YUYV;
		break;
	case GST_VIDEO_FORMAT_NV12:
		fmt->fourcc = V4L2_PIX_FMT_NV12;
		break;
	default:
		return false;
	}
	fmt->buffer_bytes = source_bytes(fmt->fourcc, fmt->width, fmt->height);
	return true;
}

} // namespace tavrixsink
