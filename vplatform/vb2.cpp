// SPDX-License-Identifier: MIT
#include "vplatform/vb2.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vplatform/platform.h"

namespace vp
{

namespace
{

// Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192, and 0 stays 0. The page size
// is asked for once and kept.
size_t page_align(size_t n)
{
	static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	return (n + page - 1) / page * page;
}

bool is_multiplanar(uint32_t type)
{
	return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ||
	       type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
}

// Uses the monotonic clock, which agrees with the V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC that fill_user
// reports for capture buffers.
struct timeval monotonic_now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	struct timeval tv;
	tv.tv_sec = ts.tv_sec;
	tv.tv_usec = ts.tv_nsec / 1000;
	return tv;
}

// A new descriptor of the same memory with its own access mode, as the kernel's dma-buf
// export and import give one.
int reopen(int fd, int flags)
{
	char path[64];
	// Opening through /proc makes a new open file description; dup() would share the old one along
	// with its access mode.
	std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	int n = ::open(path, flags);
	return n < 0 ? -errno : n;
}

} // namespace

Vb2Queue::Vb2Queue(Config config) : config_(config) {}

Vb2Queue::~Vb2Queue()
{
	std::lock_guard<std::mutex> lock(mutex_);
	free_locked();
}

// Affects the next REQBUFS only; buffers already allocated keep the length they were made with.
void Vb2Queue::set_plane_size(uint32_t size)
{
	std::lock_guard<std::mutex> lock(mutex_);
	plane_size_ = size;
}

uint32_t Vb2Queue::plane_size() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return plane_size_;
}

// Has to list the same requests as the switch in ioctl(): a request missing here would not reach
// the queue through V4l2Node.
bool Vb2Queue::handles(unsigned long request)
{
	switch (request) {
	case VIDIOC_REQBUFS:
	case VIDIOC_QUERYBUF:
	case VIDIOC_QBUF:
	case VIDIOC_DQBUF:
	case VIDIOC_EXPBUF:
	case VIDIOC_STREAMON:
	case VIDIOC_STREAMOFF:
		return true;
	default:
		return false;
	}
}

bool Vb2Queue::is_output() const
{
	return config_.type == V4L2_BUF_TYPE_VIDEO_OUTPUT ||
	       config_.type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
}

int Vb2Queue::ioctl(const void *file, unsigned long request, void *arg, bool nonblock)
{
	switch (request) {
	case VIDIOC_REQBUFS:
		return reqbufs(file, static_cast<v4l2_requestbuffers *>(arg));
	case VIDIOC_QUERYBUF:
		return querybuf(static_cast<v4l2_buffer *>(arg));
	case VIDIOC_QBUF:
		return qbuf(file, static_cast<v4l2_buffer *>(arg));
	case VIDIOC_DQBUF:
		return dqbuf(file, static_cast<v4l2_buffer *>(arg), nonblock);
	case VIDIOC_EXPBUF:
		return expbuf(static_cast<v4l2_exportbuffer *>(arg));
	case VIDIOC_STREAMON:
		return streamon(file, static_cast<const int *>(arg));
	case VIDIOC_STREAMOFF:
		return streamoff(file, static_cast<const int *>(arg));
	default:
		return -ENOTTY;
	}
}

// The caller holds mutex_. Until REQBUFS sets owner_ any file passes; afterwards, on an owned
// queue, other files get -EBUSY. A gone device is reported ahead of that.
int Vb2Queue::check_user(const void *file) const
{
	if (gone_)
		return -ENODEV;
	if (config_.owned && owner_ && owner_ != file)
		return -EBUSY;
	return 0;
}

// Guards the later writes through b->m.planes: a multi-planar caller must bring an array with room
// for at least one plane. Single-planar types have nothing to check.
int Vb2Queue::check_planes(const v4l2_buffer *b) const
{
	if (!is_multiplanar(config_.type))
		return 0;
	if (!b->m.planes)
		return -EFAULT;
	if (b->length < 1 || b->length > VIDEO_MAX_PLANES)
		return -EINVAL;
	return 0;
}

// Replaces the buffer set in stages: check under the lock, stop and free the old set, allocate
// without the lock, then install the new set under the lock. The old buffers are gone even if the
// allocation then fails.
int Vb2Queue::reqbufs(const void *file, v4l2_requestbuffers *req)
{
	if (req->type != config_.type)
		return -EINVAL;
	const uint32_t memory = req->memory;
	if (!(memory == V4L2_MEMORY_MMAP && config_.mmap) &&
	    !(memory == V4L2_MEMORY_DMABUF && config_.dmabuf) &&
	    !(memory == V4L2_MEMORY_USERPTR && config_.userptr))
		return -EINVAL;
	const uint32_t caps = (config_.mmap ? V4L2_BUF_CAP_SUPPORTS_MMAP : 0) |
			      (config_.dmabuf ? V4L2_BUF_CAP_SUPPORTS_DMABUF : 0) |
			      (config_.userptr ? V4L2_BUF_CAP_SUPPORTS_USERPTR : 0) |
			      V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;

	uint32_t count, size;
	bool was_started;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (int r = check_user(file))
			return r;
		if (streaming_)
			return -EBUSY;
		was_started = started_;
		// The request is limited to max_buffers and then raised to min_buffers_needed. With limits
		// of 32 and 2, asking for 1 yields 2 and asking for 100 yields 32.
		count = std::min(req->count, config_.max_buffers);
		count = std::max(count, config_.min_buffers_needed);
		size = plane_size_;
	}
	stop(was_started, true);
	req->capabilities = caps;
	req->flags = 0;
	// Tests the caller's count, not the adjusted one, which the minimum may have raised above 0. A
	// zero request ends here with the old buffers freed.
	if (req->count == 0)
		return 0;

	// Called without mutex_, so the hook may take locks of its own; it can change both count and
	// size.
	if (queue_setup) {
		int r = queue_setup(count, size);
		if (r < 0)
			return r;
	}
	if (count == 0)
		return -ENOMEM;
	if (size == 0)
		return -EINVAL;

	std::vector<Buffer> buffers(count);
	size_t offset = 0;
	for (Buffer &buf : buffers) {
		buf.length = size;
		buf.plane_length = size;
		// Offsets act as keys that mmap() looks buffers up by. They are spaced in whole pages, so
		// 5000-byte buffers get 0, 8192 and 16384.
		buf.offset = static_cast<uint32_t>(offset);
		offset += page_align(size);
		if (memory != V4L2_MEMORY_MMAP)
			continue;
		// MMAP memory is a memfd, so user mappings and exported dma-bufs can share it and outlive
		// this buffer. The other memory types get theirs at QBUF.
		buf.memfd = memfd_create("vb2-buffer", MFD_CLOEXEC);
		if (buf.memfd < 0 ||
		    ftruncate(buf.memfd, static_cast<off_t>(page_align(size))) < 0) {
			// Undoes the whole set, as earlier buffers in the vector may already hold memory.
			for (Buffer &b : buffers)
				release_memory(b);
			return -ENOMEM;
		}
		void *p = ::mmap(nullptr, page_align(size), PROT_READ | PROT_WRITE, MAP_SHARED,
				 buf.memfd, 0);
		if (p == MAP_FAILED) {
			for (Buffer &b : buffers)
				release_memory(b);
			return -ENOMEM;
		}
		buf.map = static_cast<uint8_t *>(p);
		buf.map_length = page_align(size);
		struct stat st;
		// The inode number identifies the memory itself and stays the same whichever descriptor
		// refers to it.
		buf.memory_id = fstat(buf.memfd, &st) == 0 ? st.st_ino : 0;
	}

	std::lock_guard<std::mutex> lock(mutex_);
	if (!buffers_.empty()) {
		// Another file allocated meanwhile.
		for (Buffer &b : buffers)
			release_memory(b);
		return -EBUSY;
	}
	buffers_ = std::move(buffers);
	memory_ = memory;
	owner_ = file;
	// Makes poll() on a capture queue report ready at once until the first buffer is queued,
	// instead of letting the caller wait for a frame that cannot come.
	waiting_for_buffers_ = !is_output();
	// A new generation makes complete() ignore buffers taken from an earlier set.
	generation_++;
	req->count = count;
	return config_.return_count ? static_cast<int>(count) : 0;
}

// Writes the caller's view of a buffer from its present state. The caller holds mutex_ and has
// passed check_planes, since the multi-planar branch writes through the planes pointer.
void Vb2Queue::fill_user(const Buffer &buf, uint32_t index, v4l2_buffer *b) const
{
	b->index = index;
	b->type = config_.type;
	b->memory = memory_;
	b->flags = config_.copy_timestamp ? V4L2_BUF_FLAG_TIMESTAMP_COPY
					  : V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
	switch (buf.state) {
	case State::Queued:
	// A buffer in the driver's hands still counts as queued for the user.
	case State::Processing:
		b->flags |= V4L2_BUF_FLAG_QUEUED;
		break;
	case State::Done:
		b->flags |= V4L2_BUF_FLAG_DONE;
		if (buf.error)
			b->flags |= V4L2_BUF_FLAG_ERROR;
		break;
	case State::Dequeued:
		break;
	}
	if (memory_ == V4L2_MEMORY_MMAP)
		b->flags |= V4L2_BUF_FLAG_MAPPED;
	b->field = V4L2_FIELD_NONE;
	b->timestamp = buf.timestamp;
	b->sequence = buf.sequence;
	uint32_t length = buf.length;
	if (memory_ == V4L2_MEMORY_DMABUF)
		length = buf.plane_length;
	// Until a pointer has been queued there is no user length, so the allocated plane length is
	// reported.
	if (memory_ == V4L2_MEMORY_USERPTR && buf.userptr)
		length = buf.user_length;
	if (is_multiplanar(config_.type)) {
		v4l2_plane *p = b->m.planes;
		b->length = 1;
		p->bytesused = buf.bytesused;
		p->length = length;
		p->data_offset = 0;
		if (memory_ == V4L2_MEMORY_MMAP)
			p->m.mem_offset = buf.offset;
		else if (memory_ == V4L2_MEMORY_DMABUF)
			p->m.fd = buf.user_fd;
		else
			p->m.userptr = buf.userptr;
	} else {
		b->bytesused = buf.bytesused;
		b->length = length;
		if (memory_ == V4L2_MEMORY_MMAP)
			b->m.offset = buf.offset;
		else if (memory_ == V4L2_MEMORY_DMABUF)
			b->m.fd = buf.user_fd;
		else
			b->m.userptr = buf.userptr;
	}
}

int Vb2Queue::querybuf(v4l2_buffer *b)
{
	if (b->type != config_.type)
		return -EINVAL;
	std::lock_guard<std::mutex> lock(mutex_);
	if (gone_)
		return -ENODEV;
	if (b->index >= buffers_.size())
		return -EINVAL;
	if (int r = check_planes(b))
		return r;
	fill_user(buffers_[b->index], b->index, b);
	return 0;
}

// Can be called repeatedly: what is not held is skipped, and the fields are reset so that a second
// call finds nothing to free.
void Vb2Queue::release_memory(Buffer &buf)
{
	if (buf.map)
		::munmap(buf.map, buf.map_length);
	if (buf.memfd >= 0)
		::close(buf.memfd);
	buf.map = nullptr;
	buf.map_length = 0;
	buf.memfd = -1;
	buf.memory_id = 0;
}

// Binds a caller's dma-buf to the buffer, with mutex_ held by qbuf. For a plane of 614400, a
// length of 0 takes the dma-buf's size, 600000 gives -EINVAL, and 700000 on a 614400-byte dma-buf
// gives -EFAULT.
int Vb2Queue::attach_dmabuf(Buffer &buf, int fd, uint32_t length)
{
	std::shared_ptr<DmaBuf> dmabuf = Platform::instance().file_as<DmaBuf>(fd);
	if (!dmabuf)
		return -EINVAL;
	size_t size = dmabuf->size();
	// The caller's length, or the dma-buf's size when the caller gave none; never below
	// the plane size that REQBUFS allocated for.
	if (length == 0)
		length = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
	if (length < buf.length)
		return -EINVAL;
	uint64_t id = Platform::memory_id(fd);
	// Queuing the same dma-buf again keeps the existing mapping. The memory id is compared as well
	// as the number, because a closed descriptor number can be reused for other memory.
	if (buf.memfd >= 0 && buf.memory_id == id && buf.user_fd == fd &&
	    buf.plane_length == length)
		return 0;
	// The vmalloc memory ops refuse a plane longer than the dma-buf behind it.
	if (size < length)
		return -EFAULT;
	// An own descriptor keeps the memory reachable after the caller closes fd.
	int own = reopen(fd, O_RDWR | O_CLOEXEC);
	if (own < 0)
		return -EINVAL;
	void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, own, 0);
	if (p == MAP_FAILED) {
		::close(own);
		return -ENOMEM;
	}
	// The old attachment is dropped only once the new mapping exists, so a failure above leaves it
	// usable. The fields are set afterwards because release_memory resets several of them.
	release_memory(buf);
	buf.memfd = own;
	buf.map = static_cast<uint8_t *>(p);
	buf.map_length = size;
	buf.plane_length = length;
	buf.memory_id = id;
	buf.user_fd = fd;
	return 0;
}

// Validates and queues a buffer under the lock, then runs the driver callbacks outside it, so they
// can call take() and complete().
int Vb2Queue::qbuf(const void *file, v4l2_buffer *b)
{
	if (b->type != config_.type)
		return -EINVAL;
	bool start = false, kick = false;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (int r = check_user(file))
			return r;
		if (b->index >= buffers_.size())
			return -EINVAL;
		if (b->memory != memory_)
			return -EINVAL;
		if (int r = check_planes(b))
			return r;
		if (error_)
			return -EIO;
		Buffer &buf = buffers_[b->index];
		// Refuses a buffer that is queued, being processed or waiting to be dequeued, so an index
		// is not put in the list twice.
		if (buf.state != State::Dequeued)
			return -EINVAL;

		const bool mp = is_multiplanar(config_.type);
		const uint32_t bytesused = mp ? b->m.planes[0].bytesused : b->bytesused;
		uint32_t length = buf.length;
		// What a zero bytesused on output stands for: the plane's full length, which for
		// DMABUF and USERPTR is the length the caller gives (possibly 0 as well).
		uint32_t fallback = buf.length;
		if (memory_ == V4L2_MEMORY_DMABUF) {
			int fd = mp ? b->m.planes[0].m.fd : b->m.fd;
			const uint32_t user_length = mp ? b->m.planes[0].length : b->length;
			// Checked before the dma-buf is looked at: against the caller's plane
			// length (multi-planar) or the length the plane holds now.
			if (is_output() && bytesused > (mp ? user_length : buf.plane_length))
				return -EINVAL;
			if (int r = attach_dmabuf(buf, fd, user_length))
				return r;
			length = buf.plane_length;
			fallback = user_length;
		} else if (memory_ == V4L2_MEMORY_USERPTR) {
			unsigned long ptr = mp ? b->m.planes[0].m.userptr : b->m.userptr;
			uint32_t len = mp ? b->m.planes[0].length : b->length;
			if (!ptr || len < buf.length)
				return -EINVAL;
			buf.userptr = ptr;
			buf.user_length = len;
			length = len;
			fallback = len;
		}
		if (is_output()) {
			// A payload of 0 stands for a full plane: on a 614400-byte MMAP buffer it becomes
			// 614400. The limit is checked after this substitution.
			const uint32_t payload = bytesused ? bytesused : fallback;
			if (payload > length)
				return -EINVAL;
			buf.bytesused = payload;
			buf.timestamp = b->timestamp;
		}
		// Set by return_all after a disconnect; queuing is refused until the queue is stopped,
		// which clears the flag.
		if (disconnected_)
			return -ENODEV;
		buf.state = State::Queued;
		buf.error = false;
		queued_.push_back(b->index);
		waiting_for_buffers_ = false;
		fill_user(buf, b->index, b);
		// Completes a start that STREAMON put off for lack of buffers. With a minimum of 3,
		// STREAMON after two QBUFs only sets streaming_, and the third QBUF starts the driver.
		if (streaming_ && !started_ && queued_.size() >= config_.min_buffers_needed) {
			started_ = true;
			start = true;
		}
		kick = started_;
	}
	if (start && start_streaming && start_streaming() < 0) {
		std::lock_guard<std::mutex> lock(mutex_);
		// The buffer stays queued and QBUF still succeeds; with started_ cleared, the next QBUF
		// tries the start again.
		started_ = false;
		kick = false;
	}
	if (kick && buf_queued)
		buf_queued();
	wake();
	return 0;
}

int Vb2Queue::dqbuf(const void *file, v4l2_buffer *b, bool nonblock)
{
	if (b->type != config_.type)
		return -EINVAL;
	// Checked before waiting, so a bad planes array fails at once and does not cost a finished
	// frame.
	if (int r = check_planes(b))
		return r;
	std::unique_lock<std::mutex> lock(mutex_);
	// Each condition is tested again after every wakeup, because the stream may have been stopped,
	// failed or unplugged while the lock was released. An error takes precedence over finished
	// buffers.
	for (;;) {
		if (int r = check_user(file))
			return r;
		if (!streaming_)
			return -EINVAL;
		if (error_)
			return -EIO;
		if (!done_.empty())
			break;
		if (nonblock)
			return -EAGAIN;
		cond_.wait(lock);
	}
	uint32_t index = done_.front();
	done_.pop_front();
	Buffer &buf = buffers_[index];
	// Runs before the state changes, since the error flag is reported only for a Done buffer. The
	// DONE flag is then removed, as the buffer now belongs to the user.
	fill_user(buf, index, b);
	b->flags &= ~V4L2_BUF_FLAG_DONE;
	buf.state = State::Dequeued;
	lock.unlock();
	wake();
	return 0;
}

int Vb2Queue::expbuf(v4l2_exportbuffer *e)
{
	if (e->type != config_.type)
		return -EINVAL;
	// Only close-on-exec and the access mode may be asked for; the access mode is applied by
	// reopening the memfd.
	if (e->flags & ~(O_CLOEXEC | O_ACCMODE))
		return -EINVAL;
	int memfd;
	size_t size;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (gone_)
			return -ENODEV;
		if (memory_ != V4L2_MEMORY_MMAP)
			return -EINVAL;
		if (e->index >= buffers_.size() || e->plane != 0)
			return -EINVAL;
		const Buffer &buf = buffers_[e->index];
		// The exported size is the mapped, page-aligned length, which can exceed the plane length.
		size = buf.map_length;
		memfd = reopen(buf.memfd, static_cast<int>(e->flags & (O_CLOEXEC | O_ACCMODE)));
	}
	if (memfd < 0)
		return memfd;
	auto dmabuf = std::make_shared<DmaBuf>(memfd, size);
	dmabuf->set_status_flags(static_cast<int>(e->flags & O_ACCMODE));
	int fd = Platform::instance().add_file(dmabuf, memfd);
	if (fd < 0) {
		::close(memfd);
		return fd;
	}
	e->fd = fd;
	return 0;
}

// Turns streaming on, and starts the driver only if enough buffers are queued; otherwise a later
// QBUF does it. Calling it on a running stream succeeds without effect.
int Vb2Queue::streamon(const void *file, const int *type)
{
	if (static_cast<uint32_t>(*type) != config_.type)
		return -EINVAL;
	bool start;
	uint64_t generation;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (int r = check_user(file))
			return r;
		if (streaming_)
			return 0;
		if (buffers_.empty() || buffers_.size() < config_.min_buffers_needed)
			return -EINVAL;
		if (error_)
			return -EIO;
		streaming_ = true;
		sequence_ = 0;
		start = queued_.size() >= config_.min_buffers_needed;
		started_ = start;
		// Remembered so that a failed start can tell whether someone stopped or reset the queue
		// while the lock was released.
		generation = generation_;
	}
	if (start && start_streaming) {
		int r = start_streaming();
		if (r < 0) {
			std::lock_guard<std::mutex> lock(mutex_);
			// If the generation moved, the state has already been reset and undoing it here would
			// disturb the newer state.
			if (generation_ == generation) {
				// The driver gives its buffers back; they stay queued in vb2.
				for (uint32_t i = 0; i < buffers_.size(); i++) {
					if (buffers_[i].state == State::Processing) {
						buffers_[i].state = State::Queued;
						queued_.push_front(i);
					}
				}
				streaming_ = false;
				started_ = false;
				generation_++;
			}
			return r;
		}
	}
	bool kick;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// Read again under the lock, because start_streaming may have taken the queued buffers
		// already.
		kick = started_ && !queued_.empty();
	}
	if (kick && buf_queued)
		buf_queued();
	wake();
	return 0;
}

// Also accepted when the stream is not running; it still returns all buffers to the user. Their
// memory stays allocated, so QBUF can follow directly.
int Vb2Queue::streamoff(const void *file, const int *type)
{
	if (static_cast<uint32_t>(*type) != config_.type)
		return -EINVAL;
	bool was_started;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (int r = check_user(file))
			return r;
		was_started = started_;
	}
	stop(was_started, false);
	return 0;
}

// The order matters: the driver is told to stop, then buffers in flight are awaited, and only then
// is state reset and memory freed. Must be called without mutex_, since the callback may use the
// queue.
void Vb2Queue::stop(bool was_started, bool free)
{
	if (was_started && stop_streaming)
		stop_streaming();
	{
		std::unique_lock<std::mutex> lock(mutex_);
		wait_idle(lock);
		cancel_locked();
		if (free) {
			free_locked();
			memory_ = 0;
			owner_ = nullptr;
		}
	}
	wake();
}

void Vb2Queue::wait_idle(std::unique_lock<std::mutex> &lock)
{
	// Like the kernel's stop, which waits for the requests in flight, nothing is taken away
	// from a buffer the driver side is still reading or writing.
	idle_.wait(lock, [this] { return active_ == 0; });
}

// Returns the queue to its idle state with the buffers kept, under mutex_. Error and disconnect
// are cleared, while gone_ stays set.
void Vb2Queue::cancel_locked()
{
	streaming_ = false;
	started_ = false;
	disconnected_ = false;
	error_ = false;
	for (Buffer &buf : buffers_) {
		buf.state = State::Dequeued;
		buf.error = false;
	}
	queued_.clear();
	done_.clear();
	waiting_for_buffers_ = !is_output();
	generation_++;
}

void Vb2Queue::free_locked()
{
	for (Buffer &buf : buffers_)
		release_memory(buf);
	buffers_.clear();
	queued_.clear();
	done_.clear();
}

// Maps the buffer whose offset was reported by QUERYBUF. Failures before the system call report
// EINVAL, or ENODEV once the device is gone.
void *Vb2Queue::mmap(size_t length, int prot, int flags, off_t offset, int *err)
{
	std::lock_guard<std::mutex> lock(mutex_);
	*err = EINVAL;
	if (gone_) {
		*err = ENODEV;
		return MAP_FAILED;
	}
	if (memory_ != V4L2_MEMORY_MMAP || !(flags & MAP_SHARED))
		return MAP_FAILED;
	// The user writes output buffers and reads capture buffers, so the matching access is
	// required.
	if (is_output() ? !(prot & PROT_WRITE) : !(prot & PROT_READ))
		return MAP_FAILED;
	for (const Buffer &buf : buffers_) {
		if (static_cast<off_t>(buf.offset) != offset)
			continue;
		// Lengths up to the page-rounded size are accepted: a 5000-byte buffer may be mapped with
		// 8192.
		if (length == 0 || length > page_align(buf.length))
			return MAP_FAILED;
		// Each buffer has a memfd of its own, so the mapping starts at 0; the caller's offset only
		// selected the buffer.
		void *p = ::mmap(nullptr, length, prot, flags, buf.memfd, 0);
		if (p == MAP_FAILED)
			*err = errno;
		return p;
	}
	return MAP_FAILED;
}

// States in which DQBUF would fail rather than wait are reported as ready, so a waiting caller
// wakes up and sees the error.
unsigned Vb2Queue::poll() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (gone_)
		return kReadable | kWritable | kException;
	if (!streaming_ || error_)
		return kReadable | kWritable;
	if (!is_output() && waiting_for_buffers_)
		return kReadable | kWritable;
	if (!done_.empty())
		return is_output() ? kWritable : kReadable;
	return 0;
}

// Closing a file frees the buffers only if it owns the queue. The lock is dropped first because
// free_all takes it again.
void Vb2Queue::release(const void *file)
{
	bool mine;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		mine = config_.owned && owner_ == file;
	}
	if (mine)
		free_all();
}

void Vb2Queue::free_all()
{
	bool was_started;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		was_started = started_;
	}
	stop(was_started, true);
}

// Hands the oldest queued buffer to the driver side. Each success raises active_ and must be
// matched by one complete(), or stopping the queue waits forever. Until then the data pointer
// stays valid, as stop() frees nothing while a buffer is active.
bool Vb2Queue::take(Active *out)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (!started_ || gone_ || queued_.empty())
		return false;
	uint32_t index = queued_.front();
	queued_.pop_front();
	Buffer &buf = buffers_[index];
	buf.state = State::Processing;
	out->index = index;
	if (memory_ == V4L2_MEMORY_USERPTR) {
		out->data = reinterpret_cast<uint8_t *>(buf.userptr);
		out->length = buf.user_length;
		out->memory_id = Platform::memory_id_of_address(out->data);
	} else {
		out->data = buf.map;
		out->length = memory_ == V4L2_MEMORY_DMABUF ? buf.plane_length : buf.length;
		out->memory_id = buf.memory_id;
	}
	out->bytesused = buf.bytesused;
	out->timestamp = buf.timestamp;
	out->generation = generation_;
	active_++;
	return true;
}

void Vb2Queue::complete(const Active &active, uint32_t bytesused, bool error,
			const struct timeval *timestamp)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// Counted down even for an outdated buffer, because stop() waits on the number taken, not
		// on their outcome.
		if (active_ > 0 && --active_ == 0)
			idle_.notify_all();
		// A changed generation means the buffer was cancelled or given back meanwhile, so its
		// result is dropped.
		if (active.generation != generation_ || active.index >= buffers_.size())
			return;
		Buffer &buf = buffers_[active.index];
		if (buf.state != State::Processing)
			return;
		buf.bytesused = bytesused;
		buf.error = error;
		// A given timestamp wins; otherwise capture takes the current time and output keeps the
		// one stored by QBUF.
		if (timestamp)
			buf.timestamp = *timestamp;
		else if (!config_.copy_timestamp)
			buf.timestamp = monotonic_now();
		buf.sequence = sequence_++;
		buf.state = State::Done;
		done_.push_back(active.index);
	}
	wake();
}

// Produces one capture frame. The callback runs without the lock and returns the bytes written; an
// empty callback completes the buffer with 0 bytes. False means no buffer was available.
bool Vb2Queue::fill_next(const std::function<uint32_t(uint8_t *data, size_t length)> &fill,
			 bool error)
{
	Active a;
	if (!take(&a))
		return false;
	uint32_t used = fill ? fill(a.data, a.length) : 0;
	complete(a, used, error);
	return true;
}

bool Vb2Queue::consume_next(const std::function<void(const uint8_t *data, size_t bytesused,
						     uint64_t memory_id)> &consume,
			    bool error)
{
	Active a;
	if (!take(&a))
		return false;
	if (consume)
		consume(a.data, a.bytesused, a.memory_id);
	// The payload length is handed back as it was queued.
	complete(a, a.bytesused, error);
	return true;
}

// Fails all outstanding buffers, those being processed first and then the queued ones. Streaming
// stays on, so the user can still dequeue them, each marked with the error flag.
void Vb2Queue::return_all(bool disconnect)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		auto give_back = [this](uint32_t i) {
			Buffer &buf = buffers_[i];
			buf.state = State::Done;
			buf.error = true;
			buf.sequence = sequence_++;
			done_.push_back(i);
		};
		for (uint32_t i = 0; i < buffers_.size(); i++)
			if (buffers_[i].state == State::Processing)
				give_back(i);
		for (uint32_t i : queued_)
			give_back(i);
		queued_.clear();
		if (disconnect)
			disconnected_ = true;
		// Makes a complete() that arrives late for one of these buffers have no effect besides
		// lowering active_.
		generation_++;
	}
	wake();
}

// While set, QBUF and DQBUF fail with -EIO and poll reports ready. Stopping the queue clears it as
// well.
void Vb2Queue::set_error(bool error)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		error_ = error;
	}
	wake();
}

void Vb2Queue::set_gone()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		gone_ = true;
	}
	wake();
}

bool Vb2Queue::streaming() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return streaming_;
}

uint32_t Vb2Queue::count() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return static_cast<uint32_t>(buffers_.size());
}

uint32_t Vb2Queue::memory() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return memory_;
}

// Counts buffers waiting in the list and those the driver has taken but not completed.
size_t Vb2Queue::queued() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	size_t n = queued_.size();
	for (const Buffer &buf : buffers_)
		if (buf.state == State::Processing)
			n++;
	return n;
}

size_t Vb2Queue::done() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return done_.size();
}

// Reaches both kinds of waiter: DQBUF callers blocked on cond_ and, through the platform, those
// outside the queue. It is called with mutex_ released, so a woken thread can take the lock at
// once.
void Vb2Queue::wake()
{
	cond_.notify_all();
	Platform::instance().notify();
}

} // namespace vp
