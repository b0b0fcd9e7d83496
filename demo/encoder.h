// SPDX-License-Identifier: MIT
// The demo's MJPEG encoder, installed into the library's encoder table.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrix.h"

namespace demo
{

struct EncoderStats {
	std::atomic<uint64_t> frames{0};
	std::atomic<uint64_t> failures{0};
	std::atomic<uint64_t> bytes{0};
};

// The table to pass to uvc_set_encoder_funcs(); JPEG quality 1..100.
struct uvc_encoder_funcs *jpeg_encoder_funcs(int quality);
EncoderStats &encoder_stats();

} // namespace demo
