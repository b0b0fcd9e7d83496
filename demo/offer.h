// SPDX-License-Identifier: MIT
// The UVC function the demo offers on the virtual platform (and that scripts/gadget-setup.sh
// creates on a board by default): its formats, frame sizes and intervals, in the order the
// host sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace demo
{

// The function's isochronous endpoint: 3072 bytes (3 x 1024) per 125 us microframe, the
// most a high-speed endpoint carries: 24.6 MB/s.
constexpr uint32_t kMaxPacket = 3072;

struct FrameSize {
	uint32_t width;
	uint32_t height;
	// Frame intervals, in 100 ns units, fastest first: the rates that fit the endpoint.
	std::vector<uint32_t> intervals;
};

struct FormatOffer {
	std::string name; // "YUYV", "NV12", "MJPG"
	uint32_t fourcc;  // V4L2 fourcc
	std::vector<FrameSize> frames;
};

struct FunctionOffer {
	std::vector<FormatOffer> formats;
	// The rates the demo offers (100 ns units, fastest first); a frame lists those its
	// size can be carried at.
	std::vector<uint32_t> intervals;
	// "YUYV 1280x720 at 30 fps", ...: the modes left out because the endpoint cannot
	// carry them.
	std::vector<std::string> left_out;
};

// YUYV and NV12 at 640x480 and 1280x720, MJPG at 640x480, 1280x720 and 1920x1080; 30, 15
// and 5 frames per second where the endpoint carries the frames that fast (YUYV 1280x720
// only at 5, NV12 1280x720 at 15 and 5).
const FunctionOffer &demo_function();

// Bytes of the largest frame the host may receive for a format at a size.
uint32_t max_frame_bytes(uint32_t fourcc, uint32_t width, uint32_t height);

// Whether frames of a format and size fit an isochronous endpoint of `bytes_per_microframe`
// at `interval` (100 ns units): each 125 us microframe carries one payload, a 2-byte header
// and the rest of the frame, so an uncompressed frame takes ceil(bytes / (b - 2))
// microframes. Compressed frames are far smaller than their buffers and always fit.
bool fits_endpoint(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t interval,
		   uint32_t bytes_per_microframe = kMaxPacket);

// 1-based positions of a format and frame in the function, as the host addresses them;
// false when the function does not offer them.
bool find_frame(const FunctionOffer &fn, uint32_t fourcc, uint32_t width, uint32_t height,
		uint8_t *format_index, uint8_t *frame_index);

// "YUYV 640x480 (30/15/5 fps), 1280x720 (5 fps); NV12 ...", for messages.
std::string describe(const FunctionOffer &fn);

// "30/15/5" for a list of intervals.
std::string rates(const std::vector<uint32_t> &intervals);

} // namespace demo
