// SPDX-License-Identifier: MIT
#include "h264.h"

#include <cstring>
#include <wels/codec_api.h>

namespace demo
{

// Turns raw NV12 or YUYV frames into H.264 access units with openh264, and such units back into
// NV12 pictures. The encoder needs a successful init() before encode(), which rearranges each
// frame into I420, encodes it and joins the resulting layers in the caller's buffer. The decoder
// starts itself on the first unit and copies each picture out of the library's memory. Failures
// come back as 0 or false with a text in error.
H264Encoder::~H264Encoder()
{
	deinit();
}

bool H264Encoder::init(Layout layout, uint32_t width, uint32_t height, uint32_t fps,
		       std::string *error, uint32_t keyframe_every)
{
	// Releases the encoder of an earlier stream, so init() may be called again without a deinit()
	// between.
	deinit();
	if (width == 0 || height == 0 || width % 2 || height % 2) {
		*error = "H.264 needs an even frame size, not " + std::to_string(width) + "x" +
			 std::to_string(height);
		return false;
	}
	if (fps == 0)
		fps = 30;
	if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
		encoder_ = nullptr;
		*error = "openh264 has no encoder to give";
		return false;
	}
	// An eighth of a bit per pixel and frame: a clear picture of the pattern that USB 2.0
	// carries many times over (about 1.2 Mbit/s for 640x480 at 30 fps).
	bit_rate_ = static_cast<uint32_t>(uint64_t(width) * height * fps / 8);
	SEncParamExt p;
	// Gives every parameter a value first; the lines below replace only some of them, so this call
	// must stay ahead of them.
	encoder_->GetDefaultParams(&p);
	p.iUsageType = CAMERA_VIDEO_REAL_TIME;
	p.iPicWidth = static_cast<int>(width);
	p.iPicHeight = static_cast<int>(height);
	p.iTargetBitrate = static_cast<int>(bit_rate_);
	p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
	p.iRCMode = RC_BITRATE_MODE;
	p.fMaxFrameRate = static_cast<float>(fps);
	p.iTemporalLayerNum = 1;
	p.iSpatialLayerNum = 1;
	// A host that joins late, or loses a frame, has a fresh picture within two seconds.
	p.uiIntraPeriod = keyframe_every ? keyframe_every : fps * 2;
	p.eSpsPpsIdStrategy = CONSTANT_ID;
	p.bPrefixNalAddingCtrl = false;
	// Every frame becomes one access unit: the UVC frame boundary is the unit boundary.
	p.bEnableFrameSkip = false;
	// With one thread the encoding runs on the caller, so the thread CPU clock that
	// encoder_process() reads covers all of it.
	p.iMultipleThreadIdc = 1;
	// Selects CAVLC: the baseline profile set below does not allow CABAC.
	p.iEntropyCodingModeFlag = 0;
	// The single spatial layer has its own size, rate and bitrate, which must agree with those of
	// the whole stream above.
	p.sSpatialLayers[0].iVideoWidth = p.iPicWidth;
	p.sSpatialLayers[0].iVideoHeight = p.iPicHeight;
	p.sSpatialLayers[0].fFrameRate = p.fMaxFrameRate;
	p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
	p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
	p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
	p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
	if (encoder_->InitializeExt(&p) != cmResultSuccess) {
		*error = "openh264 refused " + std::to_string(width) + "x" +
			 std::to_string(height) + " at " + std::to_string(fps) + " fps";
		WelsDestroySVCEncoder(encoder_);
		// A null pointer marks an encoder that is not initialised: encode() and deinit() test for
		// it, so a destroyed one must not stay here.
		encoder_ = nullptr;
		return false;
	}
	int video_format = videoFormatI420;
	encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &video_format);
	layout_ = layout;
	width_ = width;
	height_ = height;
	frames_ = 0;
	// I420 is a full luma plane and two quarter-size chroma planes: 640x480 takes 307200 + 2 *
	// 76800 = 460800 bytes.
	planes_.resize(size_t(width) * height * 3 / 2);
	return true;
}

void H264Encoder::deinit()
{
	if (!encoder_)
		return;
	encoder_->Uninitialize();
	WelsDestroySVCEncoder(encoder_);
	encoder_ = nullptr;
}

size_t H264Encoder::encode(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size,
			   std::string *error, bool *keyframe)
{
	if (!encoder_) {
		*error = "the H.264 encoder is not initialised";
		return 0;
	}
	const size_t need = frame_bytes(layout_, width_, height_);
	if (in_size < need) {
		*error = "frame of " + std::to_string(in_size) + " bytes, expected " +
			 std::to_string(need);
		return 0;
	}
	// The encoder takes I420; video levels stay as they are (limited range).
	const size_t pixels = size_t(width_) * height_;
	uint8_t *py = planes_.data();
	uint8_t *pu = py + pixels;
	// For 640x480, U starts at byte 307200 and V at byte 384000.
	uint8_t *pv = pu + pixels / 4;
	if (layout_ == Layout::Nv12) {
		memcpy(py, in, pixels);
		const uint8_t *uv = in + pixels;
		for (size_t i = 0; i < pixels / 4; i++) {
			pu[i] = uv[2 * i];
			pv[i] = uv[2 * i + 1];
		}
	} else {
		// 4:2:2 to 4:2:0: each chroma sample is the mean of its two rows.
		const size_t stride = size_t(width_) * 2;
		// Rows are taken in pairs; init() has refused odd heights, so r1 stays inside the frame.
		for (uint32_t y = 0; y < height_; y += 2) {
			const uint8_t *r0 = in + y * stride;
			const uint8_t *r1 = r0 + stride;
			uint8_t *y0 = py + size_t(y) * width_;
			uint8_t *y1 = y0 + width_;
			uint8_t *u = pu + size_t(y / 2) * (width_ / 2);
			uint8_t *v = pv + size_t(y / 2) * (width_ / 2);
			for (uint32_t x = 0; x < width_ / 2; x++) {
				// YUYV packs two pixels into four bytes: for x = 1, bytes 4 and 6 are luma, byte 5
				// is U and byte 7 is V.
				y0[2 * x] = r0[4 * x];
				y0[2 * x + 1] = r0[4 * x + 2];
				y1[2 * x] = r1[4 * x];
				y1[2 * x + 1] = r1[4 * x + 2];
				// Adding 1 rounds a half up: rows with 100 and 103 give 204 / 2 = 102.
				u[x] = static_cast<uint8_t>((r0[4 * x + 1] + r1[4 * x + 1] + 1) /
							    2);
				v[x] = static_cast<uint8_t>((r0[4 * x + 3] + r1[4 * x + 3] + 1) /
							    2);
			}
		}
	}
	SSourcePicture pic{};
	pic.iColorFormat = videoFormatI420;
	pic.iPicWidth = static_cast<int>(width_);
	pic.iPicHeight = static_cast<int>(height_);
	pic.iStride[0] = static_cast<int>(width_);
	pic.iStride[1] = pic.iStride[2] = static_cast<int>(width_ / 2);
	pic.pData[0] = py;
	pic.pData[1] = pu;
	pic.pData[2] = pv;
	pic.uiTimeStamp = static_cast<long long>(frames_++);
	SFrameBSInfo info{};
	if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess) {
		*error = "openh264 failed to encode a frame";
		return 0;
	}
	if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
		*error = "openh264 skipped a frame";
		return 0;
	}
	size_t n = 0;
	for (int l = 0; l < info.iLayerNum; l++) {
		const SLayerBSInfo &layer = info.sLayerInfo[l];
		// The NAL units of a layer lie one after another in pBsBuf, so the sum of their lengths is
		// the size of a single copy.
		size_t bytes = 0;
		for (int k = 0; k < layer.iNalCount; k++)
			bytes += static_cast<size_t>(layer.pNalLengthInByte[k]);
		// Tested before each copy, so nothing is written past out_size. Earlier layers may already
		// be in the buffer; the returned 0 tells the caller not to use them.
		if (n + bytes > out_size) {
			*error = "an access unit of more than " + std::to_string(out_size) +
				 " bytes does not fit its buffer";
			return 0;
		}
		memcpy(out + n, layer.pBsBuf, bytes);
		n += bytes;
	}
	if (keyframe)
		*keyframe = info.eFrameType == videoFrameTypeIDR;
	return n;
}

H264Decoder::~H264Decoder()
{
	if (decoder_) {
		decoder_->Uninitialize();
		WelsDestroyDecoder(decoder_);
	}
}

bool H264Decoder::decode(const uint8_t *data, size_t size, std::vector<uint8_t> *nv12,
			 uint32_t *width, uint32_t *height, std::string *error)
{
	// Created once and kept, because later pictures are predicted from earlier ones.
	if (!decoder_) {
		if (WelsCreateDecoder(&decoder_) != 0 || !decoder_) {
			decoder_ = nullptr;
			*error = "openh264 has no decoder to give";
			return false;
		}
		SDecodingParam p{};
		p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
		// Without concealment a damaged unit gives an error instead of a patched-up picture.
		p.eEcActiveIdc = ERROR_CON_DISABLE;
		if (decoder_->Initialize(&p) != 0) {
			*error = "openh264 refused to start a decoder";
			return false;
		}
	}
	unsigned char *planes[3] = {};
	SBufferInfo info{};
	const DECODING_STATE state =
		decoder_->DecodeFrameNoDelay(data, static_cast<int>(size), planes, &info);
	if (state != dsErrorFree) {
		*error = "H.264 decoding error " + std::to_string(int(state));
		return false;
	}
	// A unit can decode without an error and still complete no picture. Until this test has
	// passed, the caller's outputs are unchanged.
	if (info.iBufferStatus != 1) {
		*error = "the access unit gave no picture";
		return false;
	}
	const SSysMEMBuffer &b = info.UsrData.sSystemBuffer;
	*width = static_cast<uint32_t>(b.iWidth);
	*height = static_cast<uint32_t>(b.iHeight);
	const size_t pixels = size_t(*width) * *height;
	nv12->resize(pixels * 3 / 2);
	// The planes belong to the decoder, which may reuse them on its next call, and their rows can
	// be padded: copy now, row by row, stepping by the stride.
	for (uint32_t y = 0; y < *height; y++)
		memcpy(nv12->data() + size_t(y) * *width, planes[0] + size_t(y) * b.iStride[0],
		       *width);
	uint8_t *uv = nv12->data() + pixels;
	// openh264 gives one stride for both chroma planes, so V is stepped by iStride[1] too.
	for (uint32_t y = 0; y < *height / 2; y++)
		for (uint32_t x = 0; x < *width / 2; x++) {
			*uv++ = planes[1][size_t(y) * b.iStride[1] + x];
			*uv++ = planes[2][size_t(y) * b.iStride[1] + x];
		}
	return true;
}

} // namespace demo
