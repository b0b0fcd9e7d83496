// SPDX-License-Identifier: MIT
// An application of uvcvideo's H.264: it streams a node with MMAP buffers and decodes every
// buffer on its own, as one access unit.
#pragma once

#include <cstdint>
#include <string>

namespace lane_usbip
{

struct H264Result {
	int frames = 0;	 // buffers dequeued
	int decoded = 0; // of them, units that decoded to a picture of the asked size
	int errors = 0;	 // units that did not
	int flagged = 0; // buffers marked V4L2_BUF_FLAG_ERROR
	double seconds = 0;
	uint64_t bytes = 0;
	std::string error; // a failed ioctl, or the first decoding error
};

H264Result capture_h264(const std::string &node, uint32_t width, uint32_t height, int count);

} // namespace lane_usbip
