// SPDX-License-Identifier: MIT
#include "h264_capture.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "h264.h"
#include "lane.h"

namespace lane_usbip
{

H264Result capture_h264(const std::string &node, uint32_t width, uint32_t height, int count)
{
	H264Result r;
	const int fd = open(node.c_str(), O_RDWR);
	if (fd < 0) {
		r.error = node + ": " + strerror(errno);
		return r;
	}
	v4l2_format fmt{};
	fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	fmt.fmt.pix.width = width;
	fmt.fmt.pix.height = height;
	fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_H264;
	v4l2_requestbuffers req{};
	req.count = 4;
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	req.memory = V4L2_MEMORY_MMAP;
	std::vector<std::pair<void *, size_t>> maps;
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	if (ioctl(fd, VIDIOC_S_FMT, &fmt) != 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_H264) {
		r.error = "VIDIOC_S_FMT H264 refused";
	} else if (ioctl(fd, VIDIOC_REQBUFS, &req) != 0 || req.count < 2) {
		r.error = "VIDIOC_REQBUFS refused";
	} else {
		for (uint32_t i = 0; i < req.count && r.error.empty(); i++) {
			v4l2_buffer b{};
			b.type = req.type;
			b.memory = V4L2_MEMORY_MMAP;
			b.index = i;
			void *m = MAP_FAILED;
			if (ioctl(fd, VIDIOC_QUERYBUF, &b) == 0)
				m = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
			if (m == MAP_FAILED || ioctl(fd, VIDIOC_QBUF, &b) != 0)
				r.error = "buffer " + std::to_string(i) + " could not be set up";
			if (m != MAP_FAILED)
				maps.emplace_back(m, b.length);
		}
	}
	if (r.error.empty() && ioctl(fd, VIDIOC_STREAMON, &type) != 0)
		r.error = std::string("VIDIOC_STREAMON: ") + strerror(errno);
	if (r.error.empty()) {
		demo::H264Decoder decoder;
		std::vector<uint8_t> picture;
		const auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < count; i++) {
			if (!lane::wait_for(fd, POLLIN, 5000))
				break;
			v4l2_buffer b{};
			b.type = type;
			b.memory = V4L2_MEMORY_MMAP;
			if (ioctl(fd, VIDIOC_DQBUF, &b) != 0 || b.index >= maps.size())
				break;
			r.frames++;
			if (b.flags & V4L2_BUF_FLAG_ERROR)
				r.flagged++;
			uint32_t w = 0, h = 0;
			std::string error;
			const auto *data = static_cast<const uint8_t *>(maps[b.index].first);
			r.bytes += b.bytesused;
			if (decoder.decode(data, b.bytesused, &picture, &w, &h, &error) &&
			    w == width && h == height)
				r.decoded++;
			else if (r.errors++ == 0)
				r.error = "frame " + std::to_string(i) + ": " + error;
			ioctl(fd, VIDIOC_QBUF, &b);
		}
		r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
				    .count();
		ioctl(fd, VIDIOC_STREAMOFF, &type);
	}
	for (auto &m : maps)
		munmap(m.first, m.second);
	close(fd);
	return r;
}

} // namespace lane_usbip
