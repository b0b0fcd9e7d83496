// The UVC function the demo offers on the virtual platform (and that scripts/gadget-setup.sh
// creates on a board by default): its formats, frame sizes and intervals, in the order the
// host sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace demo
{

struct FrameSize {
	uint32_t width;
	uint32_t height;
};

struct FormatOffer {
	std::string name; // "YUYV", "NV12", "MJPG"
	uint32_t fourcc;  // V4L2 fourcc
	std::vector<FrameSize> frames;
};

struct FunctionOffer {
	std::vector<FormatOffer> formats;
	// Frame intervals of every frame, in 100 ns units, fastest first.
	std::vector<uint32_t> intervals;
};

// YUYV and NV12 at 640x480 and 1280x720, MJPG at 640x480, 1280x720 and 1920x1080; 30, 15
// and 5 frames per second.
const FunctionOffer &demo_function();

// Bytes of the largest frame the host may receive for a format at a size.
uint32_t max_frame_bytes(uint32_t fourcc, uint32_t width, uint32_t height);

// 1-based positions of a format and frame in the function, as the host addresses them;
// false when the function does not offer them.
bool find_frame(const FunctionOffer &fn, uint32_t fourcc, uint32_t width, uint32_t height,
		uint8_t *format_index, uint8_t *frame_index);

// "YUYV 640x480, 1280x720; NV12 ...", for messages.
std::string describe(const FunctionOffer &fn);

} // namespace demo
