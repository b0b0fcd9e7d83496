// SPDX-License-Identifier: MIT
#include "encoder.h"

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <mutex>
#include <string>

#include "h264.h"
#include "image.h"

namespace demo
{
namespace
{

struct EncoderState {
	std::mutex mutex;
	JpegEncoder jpeg;
	H264Encoder h264;
	uint32_t fourcc = 0; // what the running stream is encoded to
	int quality = 85;
	bool error_reported = false;
};

EncoderState &state()
{
	static EncoderState s;
	return s;
}

uint64_t thread_cpu_ns()
{
	timespec t{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

const char *name_of(uint32_t fourcc)
{
	return fourcc == V4L2_PIX_FMT_H264 ? "H.264" : "MJPEG";
}

// Called when an encoded stream starts: `fmt` is what the host committed; the frames come in
// the source's format, at the same size. The committed format decides the encoder: a format
// the demo cannot make is refused, and with it the stream.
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
	s.fourcc = 0;
	bool ok = false;
	switch (fmt->pixelformat) {
	case V4L2_PIX_FMT_MJPEG:
		ok = s.jpeg.init(layout, width, height, s.quality, &error);
		break;
	case V4L2_PIX_FMT_H264:
		// A new encoder for every stream: its first unit is an IDR picture, which a
		// host that starts to decode needs.
		ok = s.h264.init(layout, width, height, uvc_get_frame_rate(src), &error);
		break;
	default:
		error = "the demo encodes MJPEG and H.264 only";
		break;
	}
	if (!ok) {
		fprintf(stderr, "tavrix-demo: %s encoder: %s\n", name_of(fmt->pixelformat),
			error.c_str());
		return -EINVAL;
	}
	s.fourcc = fmt->pixelformat;
	return 0;
}

int encoder_deinit(struct uvc_source *)
{
	EncoderState &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.jpeg.deinit();
	s.h264.deinit();
	s.fourcc = 0;
	return 0;
}

int encoder_process(struct uvc_source *, struct video_buffer *in, struct video_buffer *out)
{
	EncoderState &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	std::string error;
	size_t n = 0;
	const uint64_t t0 = thread_cpu_ns();
	if (in && out && in->mem && out->mem) {
		const size_t in_size = in->bytesused ? in->bytesused : in->size;
		const auto *data = static_cast<const uint8_t *>(in->mem);
		auto *dst = static_cast<uint8_t *>(out->mem);
		if (s.fourcc == V4L2_PIX_FMT_H264) {
			bool key = false;
			n = s.h264.encode(data, in_size, dst, out->size, &error, &key);
			if (n && key)
				encoder_stats().keyframes.fetch_add(1);
		} else {
			n = s.jpeg.encode(data, in_size, dst, out->size, &error);
		}
	} else {
		error = "frame without memory";
	}
	if (n == 0) {
		if (out)
			out->bytesused = 0;
		encoder_stats().failures.fetch_add(1);
		if (!s.error_reported) {
			fprintf(stderr, "tavrix-demo: %s encoder: %s\n", name_of(s.fourcc),
				error.c_str());
			s.error_reported = true;
		}
		return -ENOSPC;
	}
	out->bytesused = static_cast<uint32_t>(n);
	encoder_stats().frames.fetch_add(1);
	encoder_stats().bytes.fetch_add(n);
	encoder_stats().cpu_ns.fetch_add(thread_cpu_ns() - t0);
	return 0;
}

struct uvc_encoder_funcs g_funcs = {encoder_init, encoder_deinit, encoder_process};

} // namespace

struct uvc_encoder_funcs *jpeg_encoder_funcs(int quality)
{
	// Read in encoder_init, so a new value applies from the next stream start.
	state().quality = quality;
	return &g_funcs;
}

EncoderStats &encoder_stats()
{
	static EncoderStats s;
	return s;
}

} // namespace demo
