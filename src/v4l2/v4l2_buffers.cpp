// SPDX-License-Identifier: MIT
// The buffer half of an opened V4L2 node: requesting, mapping, exporting and importing
// buffers, queueing and dequeueing them, streaming, and releasing everything.
//
// The bookkeeping is guarded by dev->lock: on the gadget's node frames are queued from
// timer threads while the worker dequeues.
#include <cerrno>
#include <cstdlib>
#include <sys/mman.h>

#include "platform/platform.h"
#include "base/log.h"
#include "base/mutex_lock.h"
#include "tavrix.h"
#include "v4l2/v4l2_internal.h"

using tavrix::v4l2::is_multiplanar;

namespace
{

// Keeps one video_buffer record per driver buffer and takes it through the V4L2 life cycle.
// v4l2_alloc_buffers creates the records and fixes the memory type; MMAP buffers are then mapped
// or exported, while DMABUF buffers are imported from another set or backed by memory kept in
// dev->mem. Queueing and dequeueing exchange indices with the driver and update the records.
// v4l2_free_buffers undoes all of it, after which a new allocation is possible.
constexpr uint32_t kMemSlots = sizeof(v4l2_dev::mem) / sizeof(v4l2_dev::mem[0]);

// VIDIOC_REQBUFS with count 0: the driver drops its buffers.
int release_driver_buffers(v4l2_dev *dev, uint32_t memtype)
{
	v4l2_requestbuffers req{};
	req.count = 0;
	req.type = dev->type;
	req.memory = memtype;
	return tavrix::sys::ioctl(dev->fd, VIDIOC_REQBUFS, &req) < 0 ? -errno : 0;
}

// A v4l2_buffer addressing buffer `index`; on a multi-planar node its one plane is `plane`.
void prepare_buffer(const v4l2_dev *dev, uint32_t index, uint32_t memtype, v4l2_buffer *buf,
		    v4l2_plane *plane)
{
	*buf = v4l2_buffer{};
	*plane = v4l2_plane{};
	buf->index = index;
	buf->type = dev->type;
	buf->memory = memtype;
	// On a multi-planar node buf->length counts planes, here 1, and the driver writes sizes and
	// payload into the plane, so the plane must live as long as buf is in use.
	if (is_multiplanar(dev->type)) {
		buf->m.planes = plane;
		buf->length = 1;
	}
}

// VIDIOC_QUERYBUF of buffer `index`; `plane` receives plane 0 on a multi-planar node.
int query_buffer(v4l2_dev *dev, uint32_t index, uint32_t memtype, v4l2_buffer *buf,
		 v4l2_plane *plane)
{
	prepare_buffer(dev, index, memtype, buf, plane);
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_QUERYBUF, buf) < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to query buffer %u (%d).\n", dev->name, index, err);
		return -err;
	}
	return 0;
}

// Drops what a record holds before it is filled again, so that a repeated export or import
// does not leak the earlier descriptor.
void drop_descriptor(v4l2_dev *dev, uint32_t i)
{
	video_buffer &buf = dev->buffers.buffers[i];
	// A descriptor from dev->mem goes with that memory, so this path returns before the close
	// below; closing the number again could hit an unrelated file that has since received it.
	if (i < kMemSlots && dev->mem[i]) {
		video_buffer_free(dev->mem[i]);
		dev->mem[i] = nullptr;
		buf.mem = nullptr;
		buf.dmabuf = -1;
		return;
	}
	if (buf.dmabuf != -1) {
		tavrix::sys::close(buf.dmabuf);
		buf.dmabuf = -1;
	}
}

} // namespace

extern "C" int v4l2_alloc_buffers(struct v4l2_dev *dev, uint32_t memtype, uint32_t nbufs)
{
	tavrix::MutexLock lock(&dev->lock);
	// A second request would overwrite the records and lose their mappings and descriptors, so
	// v4l2_free_buffers has to come first.
	if (dev->buffers.count)
		return -EBUSY;
	if (memtype != V4L2_MEMORY_MMAP && memtype != V4L2_MEMORY_DMABUF)
		return -EINVAL;

	v4l2_requestbuffers req{};
	req.count = nbufs;
	req.type = dev->type;
	req.memory = memtype;
	// Some drivers (the UVC gadget among them) return the granted count.
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_REQBUFS, &req) < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to request buffers (%d).\n", dev->name, err);
		return -err;
	}
	// A driver may raise the count to its own minimum: asked for 2 and granted 4, the grant is
	// handed back and the call fails.
	if (req.count > nbufs) {
		TVX_LOGE("%s: driver needs more buffers (%u) than available (%u).\n", dev->name,
			 req.count, nbufs);
		release_driver_buffers(dev, memtype);
		return -E2BIG;
	}
	const char *label = memtype == V4L2_MEMORY_MMAP ? "MMAP"
			    : dev->use_dma_heap		? "DMA"
							: "DRM";
	TVX_LOGI("%s: %u buffers requested (%s).\n", dev->name, req.count, label);

	dev->memtype = memtype;
	// A grant of zero is a success without records: the count stays 0, so another allocation is
	// still accepted.
	if (req.count == 0)
		return 0;
	// Sized by the request, while the count is the grant: asked for 4 and granted 3, the array has
	// 4 zeroed slots, of which 0 to 2 are set up and used.
	auto *buffers = static_cast<video_buffer *>(std::calloc(nbufs, sizeof(video_buffer)));
	if (!buffers) {
		release_driver_buffers(dev, memtype);
		return -ENOMEM;
	}
	for (uint32_t i = 0; i < req.count; i++) {
		buffers[i].index = i;
		// -1 means no descriptor; the 0 left by calloc would be a valid one and would get closed
		// on release.
		buffers[i].dmabuf = -1;
		buffers[i].mem = nullptr;
		buffers[i].dequeued = false;
	}
	dev->buffers.buffers = buffers;
	dev->buffers.count = req.count;
	return 0;
}

extern "C" int v4l2_free_buffers(struct v4l2_dev *dev)
{
	tavrix::MutexLock lock(&dev->lock);
	if (!dev->buffers.count)
		return 0;

	// One failing step does not keep the others from releasing what they hold: the first
	// error is reported, and the node is left without buffers either way.
	int first_error = 0;
	// Mappings and descriptors go before the driver's buffers, since a driver may refuse to drop
	// buffers that are still mapped.
	for (uint32_t i = 0; i < dev->buffers.count; i++) {
		video_buffer &buf = dev->buffers.buffers[i];
		// Memory the node allocated owns the mapping and the descriptor the record
		// borrowed.
		const bool own_memory = i < kMemSlots && dev->mem[i];
		if (!own_memory && buf.mem) {
			if (tavrix::sys::munmap(buf.mem, buf.size) < 0) {
				int err = errno;
				TVX_LOGE("%s: unable to unmap buffer %u (%d)\n", dev->name, i, err);
				if (!first_error)
					first_error = -err;
			}
			buf.mem = nullptr;
		}
		drop_descriptor(dev, i);
		buf.size = 0;
	}

	// The request must name the memory type used at allocation, which is why dev->memtype is kept.
	if (int err = release_driver_buffers(dev, dev->memtype)) {
		TVX_LOGE("%s: unable to release buffers (%d)\n", dev->name, -err);
		if (!first_error)
			first_error = err;
	}
	std::free(dev->buffers.buffers);
	dev->buffers.buffers = nullptr;
	dev->buffers.count = 0;
	return first_error;
}

// Hands the mapping of one buffer to the caller: once the record's mem is null, v4l2_free_buffers
// no longer unmaps it and the caller has to. The address must match the record, so an outdated
// pointer cannot claim a newer mapping. Size and descriptor stay in the record.
int tavrix::v4l2::disown_mapping(v4l2_dev *dev, uint32_t index, const void *addr)
{
	tavrix::MutexLock lock(&dev->lock);
	if (dev->memtype != V4L2_MEMORY_MMAP || index >= dev->buffers.count || !addr ||
	    dev->buffers.buffers[index].mem != addr) {
		TVX_LOGE("%s: buffer %u is not mapped at %p, its mapping stays the node's.\n",
			 dev->name, index, addr);
		return -EINVAL;
	}
	dev->buffers.buffers[index].mem = nullptr;
	return 0;
}

extern "C" int v4l2_mmap_buffers(struct v4l2_dev *dev)
{
	tavrix::MutexLock lock(&dev->lock);
	if (dev->memtype != V4L2_MEMORY_MMAP || is_multiplanar(dev->type))
		return -EINVAL;

	for (uint32_t i = 0; i < dev->buffers.count; i++) {
		video_buffer &record = dev->buffers.buffers[i];
		v4l2_buffer buf;
		v4l2_plane plane;
		if (int err = query_buffer(dev, i, V4L2_MEMORY_MMAP, &buf, &plane))
			return err;
		void *mem = tavrix::sys::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE,
					      MAP_SHARED, dev->fd, buf.m.offset);
		if (mem == MAP_FAILED) {
			int err = errno;
			TVX_LOGE("%s: unable to map buffer %u (%d)\n", dev->name, i, err);
			return -err;
		}
		if (record.mem && tavrix::sys::munmap(record.mem, record.size) < 0) {
			int unmap_err = errno;
			TVX_LOGE("%s: unable to unmap buffer %u (%d)\n", dev->name, i, unmap_err);
		}
		record.mem = mem;
		record.size = buf.length;
		TVX_LOGI("%s: buffer %u mapped at address %p size:%d.\n", dev->name, i, mem,
			 static_cast<int>(buf.length));
	}
	return 0;
}

extern "C" int v4l2_export_buffers(struct v4l2_dev *dev)
{
	tavrix::MutexLock lock(&dev->lock);
	if (!dev->buffers.count)
		return -EINVAL;
	// DMABUF memory comes from outside the driver, so there is nothing to export and the call
	// counts as a success.
	if (dev->memtype != V4L2_MEMORY_MMAP)
		return 0;

	const bool mp = is_multiplanar(dev->type);
	for (uint32_t i = 0; i < dev->buffers.count; i++) {
		video_buffer &record = dev->buffers.buffers[i];
		v4l2_buffer buf;
		v4l2_plane plane;
		if (int err = query_buffer(dev, i, V4L2_MEMORY_MMAP, &buf, &plane))
			return err;

		v4l2_exportbuffer expbuf{};
		expbuf.type = dev->type;
		expbuf.index = i;
		expbuf.plane = 0;
		expbuf.flags = 0;
		if (tavrix::sys::ioctl(dev->fd, VIDIOC_EXPBUF, &expbuf) < 0) {
			int err = errno;
			TVX_LOGE("Failed to export buffer %u.\n", i);
			return -err;
		}
		if (record.dmabuf != -1)
			tavrix::sys::close(record.dmabuf);
		// With one plane of 614400 bytes, buf.length on a multi-planar node is 1, the plane count;
		// the byte size is in plane.length.
		record.size = mp ? plane.length : buf.length;
		record.dmabuf = expbuf.fd;
		TVX_LOGI("%s: buffer %u exported with fd %u size:%d.\n", dev->name, i,
			 static_cast<unsigned>(expbuf.fd), static_cast<int>(record.size));
	}
	return 0;
}

// Gives each DMABUF buffer its memory: with a set, a duplicate of the descriptor at the same
// index; with null, memory allocated here and kept in dev->mem. A failure part way leaves the
// buffers already done in place for v4l2_free_buffers.
extern "C" int v4l2_import_buffers(struct v4l2_dev *dev, struct video_buffer_set *buffers)
{
	tavrix::MutexLock lock(&dev->lock);
	if (!dev->buffers.count)
		return -EINVAL;
	if (dev->memtype != V4L2_MEMORY_DMABUF)
		return 0;
	// Buffers are matched by index, so the set may be larger but not smaller: 6 can back 4, 3
	// cannot.
	if (buffers && buffers->count < dev->buffers.count) {
		TVX_LOGE("%s: buffer set of %u buffers cannot back %u buffers.\n", dev->name,
			 buffers->count, dev->buffers.count);
		return -EINVAL;
	}
	if (!buffers && dev->buffers.count > kMemSlots) {
		TVX_LOGE("%s: at most %u buffers can be backed by memory of their own, not %u.\n",
			 dev->name, kMemSlots, dev->buffers.count);
		return -EINVAL;
	}

	v4l2_pix_format current;
	// Called with dev->lock held, which works because v4l2_get_format does not take that lock. On
	// success it refreshes dev->format, which the records point to.
	v4l2_get_format(dev, &current);

	const bool mp = is_multiplanar(dev->type);
	for (uint32_t i = 0; i < dev->buffers.count; i++) {
		video_buffer &record = dev->buffers.buffers[i];
		v4l2_buffer buf;
		v4l2_plane plane;
		if (int err = query_buffer(dev, i, dev->memtype, &buf, &plane))
			return err;

		if (buffers) {
			const video_buffer &source = buffers->buffers[i];
			const uint32_t required = mp ? plane.length : buf.length;
			if (source.size < required) {
				TVX_LOGE("%s: buffer %u too small (%u bytes required, %u bytes "
					 "available).\n",
					 dev->name, i, required, source.size);
				return -EINVAL;
			}
			// The duplicate gives the node a descriptor of its own, so the node and the source set
			// can close theirs in either order.
			int fd = tavrix::sys::dup(source.dmabuf);
			if (fd < 0) {
				int err = errno;
				TVX_LOGE("%s: failed to duplicate dmabuf fd %d.\n", dev->name,
					 source.dmabuf);
				return -err;
			}
			// Dropped only once the duplicate exists, so a failed dup leaves the record as it was.
			drop_descriptor(dev, i);
			record.dmabuf = fd;
			record.size = source.size;
		} else {
			drop_descriptor(dev, i);
			// buffer_size is set by v4l2_set_format, which therefore has to run before an import
			// without a set.
			video_buffer_mem *mem =
				video_buffer_alloc(dev->buffer_size, dev->use_dma_heap);
			if (!mem) {
				TVX_LOGE("%s: unable to allocate memory for buffer %u.\n",
					 dev->name, i);
				return -ENOMEM;
			}
			dev->mem[i] = mem;
			record.mem = mem->mem;
			record.dmabuf = mem->fd;
			record.size = dev->buffer_size;
		}
		// Points at the node's live format instead of a copy, so a later format change shows
		// through the record, and the pointer is valid only as long as the node.
		record.format = &dev->format;
		TVX_LOGI("%s: buffer[%u] import. %ux%u %c%c%c%c (size:%d).\n", dev->name, i,
			 dev->format.width, dev->format.height,
			 TVX_FOURCC_ARGS(dev->format.pixelformat), static_cast<int>(record.size));
	}
	return 0;
}

extern "C" int v4l2_queue_buffer(struct v4l2_dev *dev, struct video_buffer *buffer)
{
	tavrix::MutexLock lock(&dev->lock);
	const uint32_t index = buffer->index;
	if (index >= dev->buffers.count)
		return -EINVAL;
	video_buffer &own = dev->buffers.buffers[index];

	v4l2_buffer buf;
	v4l2_plane plane;
	prepare_buffer(dev, index, dev->memtype, &buf, &plane);
	if (is_multiplanar(dev->type)) {
		if (dev->memtype == V4L2_MEMORY_DMABUF)
			plane.m.fd = own.dmabuf;
	} else {
		if (dev->memtype == V4L2_MEMORY_DMABUF)
			buf.m.fd = own.dmabuf;
		if (dev->type == V4L2_BUF_TYPE_VIDEO_OUTPUT)
			buf.bytesused = buffer->bytesused;
	}
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_QBUF, &buf) < 0) {
		int err = errno;
		// An output queue refuses buffers with ENODEV from the moment the host stops the
		// stream (or leaves) until the stream-off that follows: an ordinary end of a
		// stream, not a fault.
		const int prio = err == ENODEV && dev->type == V4L2_BUF_TYPE_VIDEO_OUTPUT
					 ? ANDROID_LOG_INFO
					 : ANDROID_LOG_ERROR;
		TVX_LOG(prio, "%s: unable to queue buffer index %u/%u (%d)\n", dev->name, index,
			dev->buffers.count, err);
		return -err;
	}
	own.dequeued = false;
	return 0;
}

extern "C" int v4l2_dequeue_buffer(struct v4l2_dev *dev, struct video_buffer *buffer)
{
	return tavrix::v4l2::dequeue_buffer(dev, buffer, true);
}

int tavrix::v4l2::dequeue_buffer(v4l2_dev *dev, video_buffer *buffer, bool log_failure)
{
	tavrix::MutexLock lock(&dev->lock);
	v4l2_buffer buf;
	v4l2_plane plane;
	prepare_buffer(dev, 0, dev->memtype, &buf, &plane);
	const bool mp = is_multiplanar(dev->type);
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_DQBUF, &buf) < 0) {
		int err = errno;
		// A non-blocking node with nothing done yet answers EAGAIN: the caller looks
		// again later (a select() that woke for another reason, a stream the host just
		// stopped), so that is no failure.
		const int prio =
			err == EAGAIN || !log_failure ? ANDROID_LOG_DEBUG : ANDROID_LOG_ERROR;
		TVX_LOG(prio, "%s: unable to dequeue buffer index %u/%u (%d)\n", dev->name,
			buf.index, dev->buffers.count, err);
		return -err;
	}
	const uint32_t i = buf.index;
	if (i >= dev->buffers.count) {
		TVX_LOGE("%s: driver returned buffer index %u, the node has %u buffers.\n",
			 dev->name, i, dev->buffers.count);
		return -EINVAL;
	}
	video_buffer &own = dev->buffers.buffers[i];
	if (own.dequeued) {
		// Ours since its last dequeue (the stream engine may be sending it): a driver
		// that hands it out again would give the same memory to two users.
		TVX_LOGE("%s: driver returned buffer index %u, which is not queued.\n", dev->name,
			 i);
		return -EINVAL;
	}
	const uint32_t bytesused = mp ? plane.bytesused : buf.bytesused;
	own.bytesused = bytesused;
	own.dequeued = true;
	buffer->index = i;
	buffer->bytesused = bytesused;
	buffer->timestamp = buf.timestamp;
	buffer->error = (buf.flags & V4L2_BUF_FLAG_ERROR) != 0;
	buffer->size = own.size;
	buffer->mem = own.mem;
	buffer->dmabuf = own.dmabuf;
	buffer->dequeued = own.dequeued;
	return 0;
}

// Hands out a pointer to the node's own record, not a copy. It dangles after v4l2_free_buffers,
// and dev->lock is no longer held when the caller reads through it.
extern "C" int v4l2_get_buffer(struct v4l2_dev *dev, uint32_t index, struct video_buffer **out)
{
	tavrix::MutexLock lock(&dev->lock);
	if (index >= dev->buffers.count) {
		*out = nullptr;
		return -EINVAL;
	}
	*out = &dev->buffers.buffers[index];
	return 0;
}

extern "C" int v4l2_stream_on(struct v4l2_dev *dev)
{
	TVX_LOGI("Device %s stream on. \n", dev->name);
	int type = static_cast<int>(dev->type);
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_STREAMON, &type) < 0) {
		int err = errno;
		TVX_LOGE("%s stream on fail: %d.\n", dev->name, err);
		return -err;
	}
	return 0;
}

extern "C" int v4l2_stream_off(struct v4l2_dev *dev)
{
	TVX_LOGI("Device %s stream off. \n", dev->name);
	int type = static_cast<int>(dev->type);
	// Stopping also takes back the buffers still queued in the driver, so they must be queued
	// again before the next stream.
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_STREAMOFF, &type) < 0) {
		int err = errno;
		TVX_LOGE("%s stream off fail: %d.\n", dev->name, err);
		return -err;
	}
	return 0;
}
