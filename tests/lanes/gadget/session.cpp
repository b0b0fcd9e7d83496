// SPDX-License-Identifier: MIT
#include "session.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/select.h>
#include <unistd.h>

#include "jpeg.h"
#include "lane.h"
#include "wait.h"

namespace gadget_lane
{

using namespace std::chrono_literals;

namespace
{

// The current session, for the C callbacks.
Session *g_session = nullptr;
// Guards g_brightness and g_jpeg, which the library's callbacks and the Session methods both
// touch.
std::mutex g_mutex;
std::vector<uint16_t> g_brightness;

void pu_callback(uvc_source *, uvc_control_request *req, void *block)
{
	auto *pu = static_cast<uvc_pu_controls *>(block);
	std::lock_guard<std::mutex> lock(g_mutex);
	// Direction 0 fills in the range. The current value is set to 128 only until the first
	// recorded set; after that `cur` is left as the block holds it, so a value from the host is
	// not overwritten.
	if (req->direction == 0) {
		pu->brightness.min = 0;
		pu->brightness.max = 255;
		pu->brightness.def = 128;
		pu->brightness.res = 1;
		if (g_brightness.empty())
			pu->brightness.cur = 128;
	} else if (req->direction == 1 && req->selector == 0x02) {
		g_brightness.push_back(pu->brightness.cur);
	}
}

// YUYV in, baseline 4:2:2 JPEG out.
struct Jpeg {
	tjhandle handle = nullptr;
	uint32_t width = 0, height = 0;
	// Scratch space for yuyv_to_jpeg, kept between frames instead of being a local of
	// encoder_process.
	std::vector<uint8_t> planes;
	// Points at the live session's counter; null outside a session, so encoder_process checks it
	// before counting.
	std::atomic<uint64_t> *encoded = nullptr;
} g_jpeg;

int encoder_init(uvc_source *, v4l2_pix_format *fmt)
{
	if (fmt->pixelformat != V4L2_PIX_FMT_MJPEG)
		return -EINVAL;
	std::lock_guard<std::mutex> lock(g_mutex);
	g_jpeg.width = fmt->width;
	g_jpeg.height = fmt->height;
	g_jpeg.handle = tjInitCompress();
	return g_jpeg.handle ? 0 : -ENOMEM;
}

int encoder_deinit(uvc_source *)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	// Clearing the handle makes a repeated deinit harmless and makes a later encoder_process
	// return -EINVAL.
	if (g_jpeg.handle)
		tjDestroy(g_jpeg.handle);
	g_jpeg.handle = nullptr;
	return 0;
}

int encoder_process(uvc_source *, video_buffer *in, video_buffer *out)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	const uint32_t w = g_jpeg.width, h = g_jpeg.height;
	// YUYV takes two bytes a pixel, so a 640x480 input must hold at least 614400 bytes.
	if (!g_jpeg.handle || !in || !out || !in->mem || !out->mem || in->size < w * h * 2)
		return -EINVAL;
	// Goes in as the room in the output buffer and comes back as the JPEG's length, which becomes
	// bytesused.
	unsigned long size = out->size;
	if (!lane::yuyv_to_jpeg(g_jpeg.handle, static_cast<const uint8_t *>(in->mem), w, h,
				static_cast<uint8_t *>(out->mem), &size, g_jpeg.planes))
		return -ENOSPC;
	out->bytesused = static_cast<uint32_t>(size);
	if (g_jpeg.encoded)
		g_jpeg.encoded->fetch_add(1);
	return 0;
}

uvc_encoder_funcs g_encoder = {encoder_init, encoder_deinit, encoder_process};

} // namespace

Session::Session(uint32_t args, std::string camera) : camera_(std::move(camera)), args_(args)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	// The list outlives a session, so values from an earlier one must not show up here.
	g_brightness.clear();
	g_session = this;
	g_jpeg.encoded = &encoded_;
}

Session::~Session()
{
	// Comes before the lock: stop() joins threads, and a callback waiting for g_mutex would never
	// let a join finish if it were held here.
	stop();
	std::lock_guard<std::mutex> lock(g_mutex);
	g_session = nullptr;
	g_jpeg.encoded = nullptr;
}

bool Session::start()
{
	src = uvc_source_create(args_, camera_.empty() ? nullptr : camera_.c_str());
	if (!src)
		return false;
	if (args_ & TAVRIX_ARG_ENCODER)
		uvc_set_encoder_funcs(src, &g_encoder);
	if (tavrix_create(src) != 0) {
		tavrix_wait_complete(src, 0);
		fprintf(stderr, "tavrix_create failed:\n%s\n", log.dump().c_str());
		return false;
	}
	// Set before the callbacks are registered, so that if registration fails stop() still joins
	// the worker.
	running_ = true;
	if (!register_controls())
		return false;
	if (!(args_ & TAVRIX_ARG_V4L2_SOURCE)) {
		feeding_ = true;
		feeder_ = std::thread([this] { feed(); });
	}
	return true;
}

bool Session::register_controls()
{
	if (controls)
		return controls(src) == 0;
	return uvc_control_func_register(src, UVC_ENTITY_PU, pu_callback) == 0;
}

bool Session::stop()
{
	// The order matters: the flag ends the feeder's loop, the queue exit and join follow, and only
	// then may src be destroyed, since feed() uses it throughout.
	feeding_ = false;
	if (feeder_.joinable()) {
		uvc_source_exit_queue(src);
		feeder_.join();
	}
	bool joined = false;
	if (running_) {
		tavrix_wait_complete(src, 1);
		tavrix_wait_complete(src, 0);
		running_ = false;
		joined = true;
	}
	// Also reached when start() failed early. Nulling src lets the destructor call stop() again
	// after an explicit stop; that second call does nothing and returns false.
	if (src) {
		uvc_source_func_unregister(src);
		uvc_source_destroy(src);
		src = nullptr;
	}
	return joined;
}

std::vector<uint16_t> Session::brightness_sets()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_brightness;
}

void Session::feed()
{
	// Told apart from the library's threads by the frame cost case.
	pthread_setname_np(pthread_self(), "lane-feeder");
	// Numbering starts at 1 because capture() takes 0 to mean that a frame carries no number.
	uint32_t k = 1;
	while (feeding_) {
		// Read afresh on each pass, since the host may pick another format between streams. At
		// 640x480 a YUYV frame is 614400 bytes and an NV12 one 460800.
		const v4l2_pix_format *f = uvc_get_format(src);
		video_buffer *b = nullptr;
		uint32_t size = 0;
		if (uvc_get_stream_on(src) && f && f->width) {
			// the source's own layout: YUYV, or NV12 (also the encoder's input); a
			// ready frame of its own size
			size = (args_ & TAVRIX_ARG_SOURCE_YUYV) ? f->width * f->height * 2
								: f->width * f->height * 3 / 2;
			if (frame)
				size = f->sizeimage;
			uvc_buffer_export(src, size, O_NONBLOCK, &b);
		}
		// Not streaming yet, or no buffer to be had without blocking: a short sleep avoids
		// spinning and returns to the feeding_ check.
		if (!b) {
			std::this_thread::sleep_for(2ms);
			continue;
		}
		if (frame) {
			const uint32_t n = frame(static_cast<uint8_t *>(b->mem), b->size, k);
			b->bytesused = n;
		} else {
			lane::fill_pattern(static_cast<uint8_t *>(b->mem), size, k);
		}
		// The exchange takes the request in one step, so one request holds one buffer. k does not
		// advance, so the next buffer carries the same number.
		if (hold_one.exchange(false)) {
			held = b;
			continue;
		}
		// A refused buffer leaves k alone and its number is used again, so the source itself makes
		// no gaps. `submitted` equals the last accepted number.
		if (uvc_buffer_submit(src, b) == 0)
			submitted = k++;
	}
}

namespace
{

struct Mapping {
	void *mem = MAP_FAILED;
	size_t length = 0;
};

} // namespace

Capture capture(const std::string &node, uint32_t fourcc, uint32_t width, uint32_t height,
		uint32_t fps, uint32_t count, const FrameCheck &check, std::chrono::seconds limit)
{
	Capture c;
	const int fd = ::open(node.c_str(), O_RDWR);
	if (fd < 0) {
		c.error = "open " + node + ": " + strerror(errno);
		return c;
	}
	std::vector<Mapping> maps;
	const int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	// Reads errno, so it must run straight after the failed call. A non-empty c.error then skips
	// the remaining setup and streaming, while the cleanup below still runs.
	auto fail = [&](const char *what) { c.error = std::string(what) + ": " + strerror(errno); };
	v4l2_format fmt{};
	fmt.type = type;
	fmt.fmt.pix.width = width;
	fmt.fmt.pix.height = height;
	fmt.fmt.pix.pixelformat = fourcc;
	v4l2_streamparm parm{};
	parm.type = type;
	parm.parm.capture.timeperframe = {1, fps};
	v4l2_requestbuffers req{};
	req.count = 8; // room for a busy VM: a frame with no buffer is lost
	req.type = type;
	req.memory = V4L2_MEMORY_MMAP;
	// S_FMT may succeed with adjusted values, hence the comparison with what was asked for.
	if (ioctl(fd, VIDIOC_S_FMT, &fmt) != 0) {
		fail("VIDIOC_S_FMT");
	} else if (fmt.fmt.pix.width != width || fmt.fmt.pix.height != height ||
		   fmt.fmt.pix.pixelformat != fourcc) {
		c.error = "the host driver did not take the format";
	} else if (ioctl(fd, VIDIOC_S_PARM, &parm) != 0) {
		fail("VIDIOC_S_PARM");
	} else if (ioctl(fd, VIDIOC_REQBUFS, &req) != 0) {
		fail("VIDIOC_REQBUFS");
	}
	// REQBUFS writes back the number of buffers granted, which may differ from 8.
	for (uint32_t i = 0; c.error.empty() && i < req.count; i++) {
		v4l2_buffer b{};
		b.type = type;
		b.memory = V4L2_MEMORY_MMAP;
		b.index = i;
		if (ioctl(fd, VIDIOC_QUERYBUF, &b) != 0) {
			fail("VIDIOC_QUERYBUF");
			break;
		}
		Mapping m;
		m.length = b.length;
		m.mem = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
		if (m.mem == MAP_FAILED) {
			fail("mmap");
			break;
		}
		maps.push_back(m);
		if (ioctl(fd, VIDIOC_QBUF, &b) != 0)
			fail("VIDIOC_QBUF");
	}
	const auto start = std::chrono::steady_clock::now();
	if (c.error.empty() && ioctl(fd, VIDIOC_STREAMON, &type) != 0)
		fail("VIDIOC_STREAMON");
	std::chrono::steady_clock::time_point first{}, last{};
	std::set<uint32_t> numbers;
	uint32_t last_sequence = 0;
	// Tested once per pass, and select waits at most a second, so a silent stream ends soon after
	// the limit.
	const auto deadline = start + limit;
	while (c.error.empty() && c.frames < count) {
		if (std::chrono::steady_clock::now() > deadline) {
			c.error = "timed out after " + std::to_string(c.frames) + " frames";
			break;
		}
		fd_set set;
		FD_ZERO(&set);
		FD_SET(fd, &set);
		timeval tv{1, 0};
		if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0)
			continue;
		v4l2_buffer b{};
		b.type = type;
		b.memory = V4L2_MEMORY_MMAP;
		if (ioctl(fd, VIDIOC_DQBUF, &b) != 0) {
			if (errno == EAGAIN)
				continue;
			fail("VIDIOC_DQBUF");
			break;
		}
		last = std::chrono::steady_clock::now();
		// Counted before the frame is judged, so error and bad frames also count towards `count`.
		if (c.frames++ == 0)
			first = last;
		const auto *p = static_cast<const uint8_t *>(maps[b.index].mem);
		// After sequence 7, a 10 means 10 - 7 - 1 = 2 lost frames. The first frame has nothing to
		// compare with.
		if (c.frames > 1 && b.sequence > last_sequence + 1)
			c.host_dropped += b.sequence - last_sequence - 1;
		last_sequence = b.sequence;
		// Stays 0 for an error buffer, or when the check sets no number; such frames are left out
		// of the drop and repeat counts.
		uint32_t number = 0;
		if (b.flags & V4L2_BUF_FLAG_ERROR)
			c.errors++;
		else if (!check(p, b.bytesused, &number))
			c.bad++;
		// uvcvideo may complete frames out of order on a slow machine: what is
		// missing from the range is counted at the end
		if (number && !numbers.insert(number).second)
			c.bad++; // a source frame came twice
		// The check must be done with the data by now: once queued, the buffer may be overwritten
		// by the driver.
		if (ioctl(fd, VIDIOC_QBUF, &b) != 0) {
			fail("VIDIOC_QBUF");
			break;
		}
	}
	ioctl(fd, VIDIOC_STREAMOFF, &type);
	for (auto &m : maps)
		munmap(m.mem, m.length);
	::close(fd);
	if (numbers.size() > 1) {
		// Numbers 5, 6 and 9 give 9 - 5 + 1 - 3 = 2 dropped, listed as 7 and 8. Losses before the
		// first or after the last received number do not show.
		c.dropped = *numbers.rbegin() - *numbers.begin() + 1 - numbers.size();
		for (uint32_t k = *numbers.begin(); k < *numbers.rbegin() && c.missing.size() < 8;
		     k++)
			if (!numbers.count(k))
				c.missing.push_back(k);
	}
	const double span = std::chrono::duration<double>(last - first).count();
	// Counts intervals, not frames: 31 frames spanning one second are 30 fps.
	c.fps = c.frames > 1 && span > 0 ? (c.frames - 1) / span : 0;
	c.seconds = std::chrono::duration<double>(last - start).count();
	return c;
}

bool wait_host(bool present, std::chrono::milliseconds limit)
{
	return tavrix_test::wait_until(
		[present] { return lane::uvcvideo_node().empty() != present; }, limit);
}

Dmabufs dmabufs()
{
	Dmabufs out;
	std::set<ino_t> inodes;
	glob_t g{};
	if (glob("/proc/self/fd/*", 0, nullptr, &g) == 0) {
		for (size_t i = 0; i < g.gl_pathc; i++) {
			char link[64] = {};
			struct stat st {
			};
			// readlink adds no terminator; the byte held back in the zeroed array supplies it. A
			// descriptor already closed since the glob fails here and is skipped.
			if (readlink(g.gl_pathv[i], link, sizeof(link) - 1) <= 0 ||
			    std::string(link).find("dmabuf") == std::string::npos ||
			    stat(g.gl_pathv[i], &st) != 0)
				continue;
			out.descriptors++;
			// Descriptors of the same buffer share an inode, so the set's size is the number of
			// distinct buffers.
			inodes.insert(st.st_ino);
		}
	}
	globfree(&g);
	out.buffers = static_cast<int>(inodes.size());
	return out;
}

std::string kernel_faults()
{
	// Not checked afterwards: grep exits with 1 when no line matches, which is the wanted outcome.
	int status = -1;
	return lane::run("dmesg | grep -E 'WARNING|BUG|Oops|divide error|general protection'",
			 &status);
}

} // namespace gadget_lane
