// SPDX-License-Identifier: MIT
// H.264 for the demo, through Cisco's openh264 (BSD-licensed, Debian's libopenh264): the
// encoder behind the H264 format, and the decoder the virtual host checks frames with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pattern.h"

class ISVCEncoder;
class ISVCDecoder;

namespace demo
{

// Compresses raw NV12 or YUYV frames of one size into H.264 access units (Annex B byte
// stream, constrained baseline, one slice): every call gives exactly one access unit, the
// first one after init() an IDR picture with its SPS and PPS.
class H264Encoder
{
public:
	H264Encoder() = default;
	~H264Encoder();
	H264Encoder(const H264Encoder &) = delete;
	H264Encoder &operator=(const H264Encoder &) = delete;

	// Prepares for frames of this layout, size and rate, an IDR picture every
	// `keyframe_every` frames (0: every two seconds); false with `error` set.
	bool init(Layout layout, uint32_t width, uint32_t height, uint32_t fps, std::string *error,
		  uint32_t keyframe_every = 0);
	void deinit();
	bool ready() const { return encoder_ != nullptr; }
	uint32_t bit_rate() const { return bit_rate_; }

	// Encodes one tight frame of `in_size` bytes into `out` (capacity `out_size`). Returns the
	// access unit's length, or 0 with `error` set when the input is short, the encoder fails
	// or the unit does not fit. `keyframe`, when given, tells whether it is an IDR picture.
	size_t encode(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size,
		      std::string *error, bool *keyframe = nullptr);

private:
	ISVCEncoder *encoder_ = nullptr;
	Layout layout_ = Layout::Nv12;
	uint32_t width_ = 0;
	uint32_t height_ = 0;
	uint32_t bit_rate_ = 0;
	uint64_t frames_ = 0;
	std::vector<uint8_t> planes_; // planar Y, U, V for the encoder
};

// Decodes access units one at a time into a tight NV12 picture.
class H264Decoder
{
public:
	H264Decoder() = default;
	~H264Decoder();
	H264Decoder(const H264Decoder &) = delete;
	H264Decoder &operator=(const H264Decoder &) = delete;

	// Decodes one access unit. True with the picture in `nv12` and its size when the unit
	// gave one; false with `error` set on a decoding error or when it gave no picture.
	bool decode(const uint8_t *data, size_t size, std::vector<uint8_t> *nv12, uint32_t *width,
		    uint32_t *height, std::string *error);

private:
	ISVCDecoder *decoder_ = nullptr;
};

} // namespace demo
