// SPDX-License-Identifier: MIT
// The demo's encoders (MJPEG and H.264, as the host commits), installed into the library's
// encoder table.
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
	std::atomic<uint64_t> keyframes{0}; // H.264 IDR pictures
	std::atomic<uint64_t> cpu_ns{0};    // CPU time spent encoding
};

// The table to pass to uvc_set_encoder_funcs(); JPEG quality 1..100. It encodes to the format
// the host committed, MJPEG or H.264, and refuses any other.
struct uvc_encoder_funcs *jpeg_encoder_funcs(int quality);
EncoderStats &encoder_stats();

} // namespace demo
