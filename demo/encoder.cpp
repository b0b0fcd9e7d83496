// SPDX-License-Identifier: MIT
#include "encoder.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "image.h"

namespace demo
{
namespace
{

struct EncoderState {
	std::mutex mutex;
	JpegEncoder jpeg;
	int quality = 85;
	bool error_reported = false;
};

EncoderState &state()
{
	static EncoderState s;
	return s;
}

// Called when an encoded stream starts: `fmt` is what the host committed; the frames come in
// the source's format, at the same size.
int encoder_init(struct uvc_source *src, struct v4l2_pix_format *fmt)
{
	EncoderState &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	const struct v4l2_pix_format *in = uvc_get_format(src);
	const Layout layout =
		in && in->pixelformat == V4L2_PIX_FMT_YUYV ? Layout::Yuyv : Layout::Nv12;
	const uint32_t width = in && in->width ? in->width : fmt->width;
	const uint32_t height = in && in->height ? in->height : fmt->height;
	std::string error;
	s.error_reported = false;
	if (!s.jpeg.init(layout, width, height, s.quality, &error)) {
		fprintf(stderr, "tavrix-demo: MJPEG encoder: %s\n", error.c_str());
		return -EINVAL;
	}
	return 0;
}

int encoder_deinit(struct uvc_source *)
{
	EncoderState &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.jpeg.deinit();
	return 0;
}

int encoder_process(struct uvc_source *, struct video_buffer *in, struct video_buffer *out)
{
	EncoderState &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	std::string error;
	size_t n = 0;
	if (in && out && in->mem && out->mem) {
		const size_t in_size = in->bytesused ? in->bytesused : in->size;
		n = s.jpeg.encode(static_cast<const uint8_t *>(in->mem), in_size,
				  static_cast<uint8_t *>(out->mem), out->size, &error);
	} else {
		error = "frame without memory";
	}
	if (n == 0) {
		if (out)
			out->bytesused = 0;
		encoder_stats().failures.fetch_add(1);
		if (!s.error_reported) {
			fprintf(stderr, "tavrix-demo: MJPEG encoder: %s\n", error.c_str());
			s.error_reported = true;
		}
		return -ENOSPC;
	}
	out->bytesused = static_cast<uint32_t>(n);
	encoder_stats().frames.fetch_add(1);
	encoder_stats().bytes.fetch_add(n);
	return 0;
}

struct uvc_encoder_funcs g_funcs = {encoder_init, encoder_deinit, encoder_process};

} // namespace

struct uvc_encoder_funcs *jpeg_encoder_funcs(int quality)
{
	state().quality = quality;
	return &g_funcs;
}

EncoderStats &encoder_stats()
{
	static EncoderStats s;
	return s;
}

} // namespace demo
