// SPDX-License-Identifier: MIT
#include "h264_capture.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "h264.h"
#include "lane.h"

namespace lane_usbip
{

std::string H264Result::describe() const
{
	std::string s;
	for (const H264Frame &f : list) {
		s += std::to_string(f.sequence) + ":" + std::to_string(f.bytesused) + "#" +
		     std::to_string(f.frame_num);
		if (f.flags & V4L2_BUF_FLAG_ERROR)
			s += ":E";
		if (!f.decoded)
			s += "!";
		s += " ";
	}
	return s;
}

namespace
{

// Reads Exp-Golomb and fixed-width fields of a NAL unit's payload, emulation prevention bytes
// taken out.
class BitReader
{
public:
	BitReader(const uint8_t *p, size_t n)
	{
		for (size_t i = 0; i < n; i++) {
			if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0)
				continue;
			rbsp_.push_back(p[i]);
		}
	}
	bool ok() const { return pos_ <= rbsp_.size() * 8; }
	uint32_t bits(int n)
	{
		uint32_t v = 0;
		for (int i = 0; i < n; i++, pos_++)
			v = (v << 1) |
			    (pos_ < rbsp_.size() * 8 ? (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u
						     : 0u);
		return v;
	}
	uint32_t ue()
	{
		int zeros = 0;
		while (zeros < 32 && ok() && bits(1) == 0)
			zeros++;
		return (1u << zeros) - 1 + bits(zeros);
	}

private:
	std::vector<uint8_t> rbsp_;
	size_t pos_ = 0;
};

// The frame_num of a unit's first slice (-1 when it has none), learning the field's width
// from the unit's SPS when it carries one. The encoder counts its reference pictures with it
// (an IDR picture is 0), so it shows in which order the device sent its units.
int frame_num_of(const uint8_t *p, size_t n, uint32_t *log2_max)
{
	for (size_t i = 0; i + 3 < n; i++) {
		if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1)
			continue;
		const uint8_t type = p[i + 3] & 0x1f;
		size_t end = i + 4;
		while (end + 2 < n && !(p[end] == 0 && p[end + 1] == 0 && p[end + 2] == 1))
			end++;
		BitReader r(p + i + 4, (end + 2 < n ? end : n) - (i + 4));
		if (type == 7) {
			r.bits(24); // profile, constraints, level
			r.ue();	    // seq_parameter_set_id
			*log2_max = r.ue() + 4;
		} else if (type == 1 || type == 5) {
			r.ue(); // first_mb_in_slice
			r.ue(); // slice_type
			r.ue(); // pic_parameter_set_id
			return r.ok() ? int(r.bits(int(*log2_max))) : -1;
		}
		i = end - 1;
	}
	return -1;
}

// Counts what the sequence numbers of the frames handed over say: uvcvideo numbers the
// stream's frames from 0 and steps on to the next number with every frame the device
// sends, whether a buffer took it or not.
void count_sequence(H264Result *r)
{
	std::set<uint32_t> seen;
	for (const H264Frame &f : r->list)
		seen.insert(f.sequence);
	r->repeated = int(r->list.size() - seen.size());
	// Handed over out of order is no loss: uvcvideo copies payloads on a workqueue.
	if (!seen.empty())
		r->lost = int(uint64_t(*seen.rbegin()) + 1 - seen.size());
}

} // namespace

H264Result capture_h264(const std::string &node, uint32_t width, uint32_t height, int count,
			uint32_t buffers, const std::function<void(int i)> &holding)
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
	req.count = buffers;
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	req.memory = V4L2_MEMORY_MMAP;
	std::vector<std::pair<void *, size_t>> maps;
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	if (ioctl(fd, VIDIOC_S_FMT, &fmt) != 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_H264) {
		r.error = "VIDIOC_S_FMT H264 refused";
	} else if (ioctl(fd, VIDIOC_REQBUFS, &req) != 0 || req.count < 2) {
		r.error = "VIDIOC_REQBUFS refused";
	} else {
		r.buffers = req.count;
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
	std::vector<std::vector<uint8_t>> units;
	if (r.error.empty()) {
		units.reserve(size_t(count));
		r.list.reserve(size_t(count));
		std::chrono::steady_clock::time_point first{};
		for (int i = 0; i < count; i++) {
			if (!lane::wait_for(fd, POLLIN, 5000)) {
				r.error = "no frame within 5 s after " + std::to_string(i);
				break;
			}
			v4l2_buffer b{};
			b.type = type;
			b.memory = V4L2_MEMORY_MMAP;
			if (ioctl(fd, VIDIOC_DQBUF, &b) != 0 || b.index >= maps.size()) {
				r.error = std::string("VIDIOC_DQBUF: ") + strerror(errno);
				break;
			}
			if (i == 0)
				first = std::chrono::steady_clock::now();
			const auto *data = static_cast<const uint8_t *>(maps[b.index].first);
			units.emplace_back(
				data, data + std::min<size_t>(b.bytesused, maps[b.index].second));
			H264Frame f;
			f.sequence = b.sequence;
			f.bytesused = b.bytesused;
			f.flags = b.flags;
			r.list.push_back(f);
			if (holding)
				holding(i);
			if (ioctl(fd, VIDIOC_QBUF, &b) != 0) {
				r.error = std::string("VIDIOC_QBUF: ") + strerror(errno);
				break;
			}
		}
		if (!r.list.empty())
			r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
								  first)
					    .count();
		ioctl(fd, VIDIOC_STREAMOFF, &type);
	}
	for (auto &m : maps)
		munmap(m.first, m.second);
	close(fd);

	demo::H264Decoder decoder;
	std::vector<uint8_t> picture;
	uint32_t log2_max_frame_num = 4;
	for (size_t i = 0; i < units.size(); i++) {
		H264Frame &f = r.list[i];
		r.frames++;
		r.bytes += f.bytesused;
		if (f.flags & V4L2_BUF_FLAG_ERROR)
			r.flagged++;
		f.frame_num = frame_num_of(units[i].data(), units[i].size(), &log2_max_frame_num);
		uint32_t w = 0, h = 0;
		std::string error;
		if (decoder.decode(units[i].data(), units[i].size(), &picture, &w, &h, &error) &&
		    w == width && h == height) {
			f.decoded = true;
			r.decoded++;
		} else if (r.errors++ == 0 && r.error.empty()) {
			r.error = "frame " + std::to_string(i) + " (sequence " +
				  std::to_string(f.sequence) + "): " +
				  (error.empty() ? "a picture of " + std::to_string(w) + "x" +
							   std::to_string(h)
						 : error);
		}
	}
	count_sequence(&r);
	return r;
}

} // namespace lane_usbip
