// SPDX-License-Identifier: MIT
// A model of videobuf2, the kernel's V4L2 buffer queue, for the virtual device nodes.
//
// One Vb2Queue stands for the vb2_queue of one node. The owning model (a camera, an output
// node, the UVC gadget) forwards the buffer ioctls, mmap, poll and the release of its files
// here, and plays the driver's part through the hooks and the driver-side calls below.
//
// User side (what the kernel's vb2 ioctl helpers do):
//   VIDIOC_REQBUFS   type and memory checked (EINVAL); MMAP and DMABUF allowed, USERPTR only
//                    when Config::userptr; EBUSY while streaming or when another file owns
//                    the queue (Config::owned); count 0 frees; any other request first frees
//                    the old set, then asks for max(min(count, max_buffers),
//                    min_buffers_needed) buffers, which queue_setup may change; answers the
//                    granted count in req->count and returns 0, or the count itself when
//                    Config::return_count (the UVC gadget does that). Freed MMAP memory stays
//                    alive while mapped or exported (ORPHANED_BUFS).
//   VIDIOC_QUERYBUF  index, state flags, length and mmap offset (vb2 of 6.1: page-aligned,
//                    cumulative offsets). Multi-planar types need a planes array (EINVAL).
//   VIDIOC_QBUF      EINVAL for a wrong type, index, memory, a buffer not dequeued, a DMABUF
//                    fd that is no vp::DmaBuf, a DMABUF or USERPTR length below the plane
//                    size, or (output) bytesused > length; bytesused 0 on output means the
//                    plane's length: MMAP the allocated size, DMABUF and USERPTR the
//                    caller's `length` (so DMABUF with length 0 keeps bytesused 0). A DMABUF
//                    length of 0 means the dma-buf's size; a length beyond the dma-buf gives
//                    EFAULT (vmalloc memory ops); single-planar DMABUF bytesused is first
//                    checked against the length the plane held before this QBUF (the
//                    allocated size at first). ENODEV while disconnected (return_all). EIO
//                    after set_error(true).
//   VIDIOC_DQBUF     EINVAL when not streaming, EIO after set_error(true), EAGAIN on an
//                    empty non-blocking queue; blocks otherwise. Buffers completed with an
//                    error carry V4L2_BUF_FLAG_ERROR.
//   VIDIOC_EXPBUF    MMAP only; flags O_CLOEXEC and the access mode (0 is read-only, as in
//                    the kernel); the new descriptor is a vp::DmaBuf over the buffer's memory
//                    (same Platform::memory_id) that outlives the queue.
//   VIDIOC_STREAMON  EINVAL without buffers; 0 when already streaming; start_streaming runs
//                    once min_buffers_needed buffers are queued.
//   VIDIOC_STREAMOFF always 0: stop_streaming, then every buffer returns to the user with
//                    nothing left to dequeue; buffers the driver is still holding (take())
//                    are reclaimed and their later complete() is ignored.
//   mmap             MMAP memory only, MAP_SHARED, PROT_WRITE on output and PROT_READ on
//                    capture queues; the offset of a buffer from QUERYBUF.
//   poll             as vb2_poll seen through select(): a queue that is not streaming (or
//                    a capture queue streaming without any QBUF since STREAMON) reports
//                    EPOLLERR, which select() shows in the read and the write sets
//                    (kReadable | kWritable); a done buffer makes a capture queue readable
//                    and an output queue writable. A vanished device (set_gone) shows in all
//                    three sets.
//
// Driver side: take() hands the oldest buffer that the driver owns (queued while streaming)
// to the model with its memory mapped; the model fills it (capture) or reads it (output)
// without holding any queue lock, then complete() puts it on the done list, stamped with a
// monotonic timestamp (capture) or the QBUF timestamp (Config::copy_timestamp).
// fill_next() and consume_next() wrap the pair. return_all() gives back every buffer the
// driver owns as an error buffer (a host that stopped streaming).
//
// Thread safety: every call may come from any thread. Hooks are set before the queue is used
// and run without the queue's lock, so they may call back into the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <linux/videodev2.h>
#include <mutex>
#include <sys/time.h>
#include <sys/types.h>
#include <vector>

namespace vp
{

class Vb2Queue
{
public:
	struct Config {
		uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		bool mmap = true;
		bool dmabuf = true;
		bool userptr = false;
		uint32_t max_buffers = 32; // VB2_MAX_FRAME
		uint32_t min_buffers_needed = 0;
		bool return_count = false;
		bool owned = true;
		bool copy_timestamp = false;
	};

	// A buffer the driver is working on, from take() to complete().
	struct Active {
		uint32_t index = 0;
		uint8_t *data = nullptr; // the buffer's memory, `length` bytes
		size_t length = 0;
		uint32_t bytesused = 0; // output: what the user queued
		uint64_t memory_id = 0; // Platform::memory_id of the memory behind the buffer
		struct timeval timestamp = {0, 0}; // the QBUF timestamp
		uint64_t generation = 0;
	};

	explicit Vb2Queue(Config config);
	~Vb2Queue();
	Vb2Queue(const Vb2Queue &) = delete;
	Vb2Queue &operator=(const Vb2Queue &) = delete;

	// Driver hooks. queue_setup gets the count to allocate and the plane size (preset to
	// plane_size()) and may change both; a negative result fails REQBUFS with it.
	std::function<int(uint32_t &count, uint32_t &plane_size)> queue_setup;
	// A negative result fails STREAMON with it and gives the queued buffers back.
	std::function<int()> start_streaming;
	std::function<void()> stop_streaming;
	// A buffer reached the driver (QBUF while started, or STREAMON with queued buffers).
	std::function<void()> buf_queued;

	// Plane size of the buffers that the next REQBUFS allocates (the format's sizeimage).
	void set_plane_size(uint32_t size);
	uint32_t plane_size() const;

	// True for the requests ioctl() answers.
	static bool handles(unsigned long request);
	// One buffer ioctl on behalf of `file` (any identity of the open file); the result is
	// >= 0 or -errno.
	int ioctl(const void *file, unsigned long request, void *arg, bool nonblock);
	void *mmap(size_t length, int prot, int flags, off_t offset, int *err);
	// kReadable | kWritable | kException as select() sees the queue.
	unsigned poll() const;
	// `file` was closed: when it owns the queue (or the queue is not owned), stream off and
	// free every buffer.
	void release(const void *file);
	// Stream off and free every buffer, whoever owns them.
	void free_all();

	// Driver side.
	// A taken buffer must be completed; stream off and buffer release wait until every
	// taken buffer is (the kernel waits for the requests in flight the same way).
	bool take(Active *out);
	void complete(const Active &buffer, uint32_t bytesused, bool error,
		      const struct timeval *timestamp = nullptr);
	// take() and complete() in one: `fill` writes the frame and returns its bytesused.
	bool fill_next(const std::function<uint32_t(uint8_t *data, size_t length)> &fill,
		       bool error = false);
	// take() and complete() in one for output: `consume` gets the queued bytes.
	bool consume_next(const std::function<void(const uint8_t *data, size_t bytesused,
						   uint64_t memory_id)> &consume,
			  bool error = false);
	// Every buffer the driver owns completes as an error buffer; with `disconnect`, QBUF
	// fails with ENODEV until the next STREAMOFF.
	void return_all(bool disconnect);
	// The queue's fatal error flag (vb2_queue_error): DQBUF and QBUF give EIO.
	void set_error(bool error);
	// The device vanished: every ioctl gives ENODEV.
	void set_gone();

	uint32_t type() const { return config_.type; }
	bool is_output() const;
	bool streaming() const;
	uint32_t count() const;
	uint32_t memory() const;
	// Buffers that the driver owns (queued, not yet done) and buffers on the done list.
	size_t queued() const;
	size_t done() const;

private:
	enum class State { Dequeued, Queued, Processing, Done };
	struct Buffer {
		State state = State::Dequeued;
		uint32_t length = 0;	   // plane size (the minimum for imported memory)
		uint32_t plane_length = 0; // DMABUF: the plane's length now (caller's or dma-buf's)
		uint32_t offset = 0;	   // mmap offset
		uint32_t bytesused = 0;
		bool error = false;
		struct timeval timestamp = {0, 0};
		uint32_t sequence = 0;
		int memfd = -1; // MMAP memory, or our own reference to an imported dma-buf
		uint8_t *map = nullptr;
		size_t map_length = 0;
		uint64_t memory_id = 0;
		int user_fd = -1; // the DMABUF descriptor given at QBUF
		unsigned long userptr = 0;
		uint32_t user_length = 0;
	};

	int reqbufs(const void *file, v4l2_requestbuffers *req);
	int querybuf(v4l2_buffer *b);
	int qbuf(const void *file, v4l2_buffer *b);
	int dqbuf(const void *file, v4l2_buffer *b, bool nonblock);
	int expbuf(v4l2_exportbuffer *e);
	int streamon(const void *file, const int *type);
	int streamoff(const void *file, const int *type);
	// ENODEV once the device is gone, EBUSY when another file owns the queue.
	int check_user(const void *file) const;
	int check_planes(const v4l2_buffer *b) const;
	void fill_user(const Buffer &buf, uint32_t index, v4l2_buffer *b) const;
	// The plane's dma-buf and length at QBUF (`length` 0: the dma-buf's size).
	int attach_dmabuf(Buffer &buf, int fd, uint32_t length);
	static void release_memory(Buffer &buf);
	// stop_streaming when the driver had started, then every buffer back to the user once
	// the driver side holds none; with `free`, the buffers are released as well.
	void stop(bool was_started, bool free);
	// Back to no streaming; the caller has run stop_streaming.
	void wait_idle(std::unique_lock<std::mutex> &lock);
	void cancel_locked();
	void free_locked();
	void wake();

	const Config config_;
	mutable std::mutex mutex_;
	std::condition_variable cond_;
	std::condition_variable idle_; // active_ dropped to 0
	uint32_t active_ = 0;	       // buffers taken by the driver side, not yet completed
	std::vector<Buffer> buffers_;
	std::deque<uint32_t> queued_; // owned by vb2 or the driver, in QBUF order
	std::deque<uint32_t> done_;
	uint32_t memory_ = 0;
	uint32_t plane_size_ = 0;
	const void *owner_ = nullptr;
	bool streaming_ = false;
	bool started_ = false; // start_streaming ran
	bool waiting_for_buffers_ = false;
	bool disconnected_ = false;
	bool error_ = false;
	bool gone_ = false;
	uint32_t sequence_ = 0;
	uint64_t generation_ = 1;
};

} // namespace vp
