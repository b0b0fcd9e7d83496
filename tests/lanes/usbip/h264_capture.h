// SPDX-License-Identifier: MIT
// An application of uvcvideo's H.264: it streams a node with MMAP buffers, copies each buffer
// out and queues it again at once, and decodes the copies, each as one access unit, once the
// stream is off. So the host keeps pace with the stream even in an emulated machine (a
// decoder that ran between a dequeue and the next queue left uvcvideo without a free buffer
// on the first frames, and it dropped one), and a frame the host lost shows as a gap in
// uvcvideo's sequence numbers, which count every frame the device sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lane_usbip
{

// One dequeued buffer as uvcvideo handed it over.
struct H264Frame {
	uint32_t sequence = 0;
	uint32_t bytesused = 0;
	uint32_t flags = 0;
	int frame_num = -1; // of its first slice: the encoder's count of its pictures
	bool decoded = false;
};

struct H264Result {
	int frames = 0;	  // buffers dequeued
	int decoded = 0;  // of them, units that decoded to a picture of the asked size
	int errors = 0;	  // units that did not
	int flagged = 0;  // buffers marked V4L2_BUF_FLAG_ERROR
	int lost = 0;	  // frames of the stream never handed over (sequence numbers missing)
	int repeated = 0; // sequence numbers handed over more than once
	uint32_t buffers = 0;
	double seconds = 0; // from the first buffer dequeued to the last
	uint64_t bytes = 0;
	std::vector<H264Frame> list;
	std::string error; // a failed ioctl, or the first decoding error

	// Every buffer in order as "sequence:bytes#frame_num", with ":E" when it was flagged and
	// "!" when it did not decode.
	std::string describe() const;
};

// Streams `count` frames of H.264 at `width`x`height` through `buffers` MMAP buffers.
// `holding`, when given, runs with the i-th frame copied and its buffer not yet queued
// again: a host that is slow there.
H264Result capture_h264(const std::string &node, uint32_t width, uint32_t height, int count,
			uint32_t buffers = 16, const std::function<void(int i)> &holding = {});

} // namespace lane_usbip
