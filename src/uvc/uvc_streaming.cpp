// SPDX-License-Identifier: MIT
// Probe/commit negotiation on the VideoStreaming interface.
#include <cstring>

#include "base/log.h"
#include "uvc/uvc_internal.h"

namespace
{

constexpr uint32_t kBulkPayloadTransferSize = 204800;
// Used when a frame lists no interval and the host asks for none: 30 fps.
constexpr uint32_t kFallbackInterval = 333333;

// Upper bound in bytes for one frame; compressed formats get a bound by pixel count. At 1280x720,
// YUYV and MJPEG give 1843200, NV12 gives 1382400 and H264 gives 921600. The products are 32-bit,
// so the configured dimensions must keep them in range. An unlisted format gives 0.
uint32_t max_video_frame_size(uint32_t fcc, uint32_t width, uint32_t height)
{
	switch (fcc) {
	case V4L2_PIX_FMT_YUYV:
	case V4L2_PIX_FMT_MJPEG:
		return width * height * 2;
	case V4L2_PIX_FMT_NV12:
		return width * height * 3 / 2;
	case V4L2_PIX_FMT_H264:
		return width * height;
	default:
		return 0;
	}
}

// A 1-based position, 0 taken as 1 and anything above `count` (compared unsigned) as
// `count`.
uint32_t clamp_position(int index, uint32_t count)
{
	// The cast turns -1 into the largest unsigned value, which then clamps to the last position.
	// With a count of 0 the result is 0, which format_at and frame_at reject.
	uint32_t pos = static_cast<uint32_t>(index);
	if (pos == 0)
		pos = 1;
	if (pos > count)
		pos = count;
	return pos;
}

// Positions are 1-based as on the wire. Null covers a missing configuration, an empty list and a
// position out of range, so callers need one test.
const uvc_format_desc *format_at(const uvc_function *fc, uint32_t pos)
{
	if (!fc || !fc->streaming.formats || pos == 0 || pos > fc->streaming.num_formats)
		return nullptr;
	return &fc->streaming.formats[pos - 1];
}

// Accepts the null that format_at may return, so the two lookups can be chained without a check in
// between.
const uvc_frame_desc *frame_at(const uvc_format_desc *format, uint32_t pos)
{
	if (!format || !format->frames || pos == 0 || pos > format->num_frames)
		return nullptr;
	return &format->frames[pos - 1];
}

// Writes the low byte first whatever the CPU's order: 333333 in four bytes becomes 15 16 05 00 in
// hex.
void put_le(uint8_t *out, uint32_t v, int bytes)
{
	for (int i = 0; i < bytes; i++)
		out[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

void uvc_fill_streaming_control(struct uvc_device *dev, struct uvc_streaming_control *ctrl,
				int iformat, int iframe, uint32_t ival)
{
	const uvc_function *fc = dev->fc;
	// Fields not set below, such as the key frame rate and the delay, therefore reach the host as
	// zero.
	memset(ctrl, 0, sizeof(*ctrl));

	uint32_t nformats = fc ? fc->streaming.num_formats : 0;
	uint32_t fpos = clamp_position(iformat, nformats);
	const uvc_format_desc *format = format_at(fc, fpos);
	uint32_t rpos = clamp_position(iframe, format ? format->num_frames : 0);
	const uvc_frame_desc *frame = frame_at(format, rpos);

	uint32_t interval = ival;
	if (frame && frame->num_intervals && frame->intervals) {
		// Starts from the last interval, the answer when the host asks for more than any listed.
		// The loop takes the first one not below the request, so the list must be in ascending
		// order. With 333333, 666666 and 1000000, a request for 400000 gives 666666, 2000000 gives
		// 1000000 and 0 gives 333333.
		interval = frame->intervals[frame->num_intervals - 1];
		for (uint32_t i = 0; i < frame->num_intervals; i++) {
			if (frame->intervals[i] >= ival) {
				interval = frame->intervals[i];
				break;
			}
		}
	} else if (interval == 0) {
		interval = kFallbackInterval;
	}

	ctrl->bmHint = 1;
	ctrl->bFormatIndex = static_cast<uint8_t>(fpos);
	// Zero marks that no frame was found; apply_commit then refuses the control.
	ctrl->bFrameIndex = static_cast<uint8_t>(frame ? rpos : 0);
	ctrl->dwFrameInterval = interval;
	if (format && frame)
		ctrl->dwMaxVideoFrameSize =
			max_video_frame_size(format->fcc, frame->width, frame->height);
	if (fc)
		ctrl->dwMaxPayloadTransferSize =
			fc->streaming.bulk ? kBulkPayloadTransferSize : fc->streaming.maxpacket;
	ctrl->bmFramingInfo = 3;
	ctrl->bPreferedVersion = 1;
	ctrl->bMinVersion = 0;
	ctrl->bMaxVersion = 1;
}

namespace tavrix::uvc
{
namespace
{

// Hands the commit control's current value to the stream engine. False when it names no
// configured format and frame.
bool apply_commit(uvc_device *dev)
{
	const uvc_streaming_control *ctrl = &dev->commit;
	const uvc_function *fc = dev->fc;
	// The positions were already clamped when the control was filled, so the lookup fails only
	// when the configuration has no such format or frame.
	const uvc_format_desc *format = format_at(fc, ctrl->bFormatIndex);
	const uvc_frame_desc *frame = frame_at(format, ctrl->bFrameIndex);
	if (!format || !frame) {
		TVX_LOGE("UVC commit without a configured format or frame.\n");
		return false;
	}
	const bool bulk = fc->streaming.bulk != 0;

	v4l2_pix_format fmt;
	memset(&fmt, 0, sizeof(fmt));
	fmt.width = frame->width;
	fmt.height = frame->height;
	fmt.pixelformat = format->fcc;
	fmt.field = V4L2_FIELD_NONE;
	fmt.sizeimage = ctrl->dwMaxVideoFrameSize;

	// A bulk stream keeps its buffers across commits, so they are sized for the largest
	// frame of the format.
	v4l2_pix_format max_fmt;
	// Stays all zero for a stream that is not bulk.
	memset(&max_fmt, 0, sizeof(max_fmt));
	if (bulk) {
		// The frame lookup above succeeded, so the list has at least one entry and `largest` is
		// set after the loop. Areas are compared in 64 bits to avoid overflow, and of equal areas
		// the later frame wins.
		const uvc_frame_desc *largest = nullptr;
		uint64_t largest_area = 0;
		for (uint32_t i = 0; i < format->num_frames; i++) {
			const uvc_frame_desc *f = &format->frames[i];
			uint64_t area = static_cast<uint64_t>(f->width) * f->height;
			if (!largest || area >= largest_area) {
				largest = f;
				largest_area = area;
			}
		}
		max_fmt.width = largest->width;
		max_fmt.height = largest->height;
		max_fmt.sizeimage =
			max_video_frame_size(format->fcc, largest->width, largest->height);
	}

	// Fetched once, so both calls go to the same table even if another is installed meanwhile.
	const StreamActions &actions = stream_actions();
	actions.set_format(dev->stream, &fmt, &max_fmt);
	actions.set_frame_rate(dev->stream, interval_to_fps(ctrl->dwFrameInterval));
	// From here on streaming_on starts the stream without applying the commit control again.
	dev->committed = true;
	return true;
}

} // namespace

// Integer division, then a clamp: 333333 gives 30, 100000 gives 100 and so 60, and 20000000 gives
// 0 and so 1. Zero is caught first to avoid dividing by it.
uint32_t interval_to_fps(uint32_t interval)
{
	if (interval == 0)
		return 60;
	uint32_t fps = 10000000u / interval;
	if (fps < 1)
		return 1;
	if (fps > 60)
		return 60;
	return fps;
}

// Written field by field because the struct's padding and byte order need not match the wire. Each
// offset is the sum of the widths before it, so the four-byte frame size sits at 18, unaligned.
void encode_streaming_control(const struct uvc_streaming_control *c, uint8_t out[34])
{
	memset(out, 0, 34);
	put_le(out + 0, c->bmHint, 2);
	out[2] = c->bFormatIndex;
	out[3] = c->bFrameIndex;
	put_le(out + 4, c->dwFrameInterval, 4);
	put_le(out + 8, c->wKeyFrameRate, 2);
	put_le(out + 10, c->wPFrameRate, 2);
	put_le(out + 12, c->wCompQuality, 2);
	put_le(out + 14, c->wCompWindowSize, 2);
	put_le(out + 16, c->wDelay, 2);
	put_le(out + 18, c->dwMaxVideoFrameSize, 4);
	put_le(out + 22, c->dwMaxPayloadTransferSize, 4);
	put_le(out + 26, c->dwClockFrequency, 4);
	out[30] = c->bmFramingInfo;
	out[31] = c->bPreferedVersion;
	out[32] = c->bMinVersion;
	out[33] = c->bMaxVersion;
}

void streaming_request(struct uvc_device *dev, uint8_t request, uint8_t selector,
		       struct uvc_request_data *resp)
{
	TVX_LOGI("streaming request (req:%s cs:%s)\n", request_name(request),
		 vs_selector_name(selector));

	if (selector != UVC_VS_PROBE_CONTROL && selector != UVC_VS_COMMIT_CONTROL)
		return;
	// A request code the class does not define is stalled (USB 2.0 9.2.7).
	if (!uvc_request_defined(request))
		return;

	const uvc_streaming_control *ctrl =
		selector == UVC_VS_PROBE_CONTROL ? &dev->probe : &dev->commit;
	uvc_streaming_control scratch;

	resp->length = 34;
	memset(resp->data, 0, sizeof(resp->data));
	switch (request) {
	case UVC_GET_CUR:
		encode_streaming_control(ctrl, resp->data);
		break;
	case UVC_GET_MIN:
	case UVC_GET_DEF:
		uvc_fill_streaming_control(dev, &scratch, 1, 1, 0);
		encode_streaming_control(&scratch, resp->data);
		break;
	case UVC_GET_MAX:
		uvc_fill_streaming_control(dev, &scratch, -1, -1, UINT32_MAX);
		encode_streaming_control(&scratch, resp->data);
		break;
	case UVC_GET_LEN:
		resp->length = 2;
		resp->data[0] = 34;
		resp->data[1] = 0;
		break;
	case UVC_GET_INFO:
		resp->length = 1;
		resp->data[0] = 0x03;
		break;
	case UVC_SET_CUR:
		dev->pending = selector;
		break;
	default: // GET_RES: 34 zero bytes
		break;
	}
}

// `length` must be 0 to 60, which data_event has checked; the copy below relies on it.
void streaming_data(struct uvc_device *dev, const uint8_t *data, int length)
{
	const bool commit = dev->pending == UVC_VS_COMMIT_CONTROL;
	if (commit)
		TVX_LOGI("setting commit control, length = %d\n", length);
	else
		TVX_LOGI("setting probe control, length = %d\n", length);

	// Bytes the host did not send read as zero.
	uint8_t bytes[60] = {};
	memcpy(bytes, data, static_cast<size_t>(length));
	uint32_t interval = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
			    static_cast<uint32_t>(bytes[6]) << 16 |
			    static_cast<uint32_t>(bytes[7]) << 24;
	uvc_streaming_control *ctrl = commit ? &dev->commit : &dev->probe;
	// Only the format, the frame and the interval are taken from the host. The rest is recomputed,
	// so a following GET_CUR shows what the device settled on.
	uvc_fill_streaming_control(dev, ctrl, bytes[2], bytes[3], interval);
	if (!commit || !apply_commit(dev))
		return;
	// A bulk streaming interface has no alternate setting: the commit starts the stream.
	if (dev->fc->streaming.bulk != 0)
		stream_actions().enable(dev->stream, 1);
}

void streaming_on(struct uvc_device *dev)
{
	// A host that selects the streaming setting without a commit gets the commit
	// control's current value, which GET_CUR would have shown it: the default until a
	// commit. Its SET_INTERFACE cannot be stalled once the kernel has taken it.
	if (!dev->committed) {
		TVX_LOGW("UVC stream on without a commit: streaming format %u frame %u\n",
			 dev->commit.bFormatIndex, dev->commit.bFrameIndex);
		if (!apply_commit(dev)) {
			uvc_refuse_stream_on(dev);
			return;
		}
	}
	stream_actions().enable(dev->stream, 1);
}

} // namespace tavrix::uvc
