// SPDX-License-Identifier: MIT
// The UVC function's output queue: videobuf2 as the function configures it, the buffer
// ioctls with the function's own checks, and the video pump that hands queued buffers to
// the host.
#include "uvc_function.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>

namespace vp
{

UvcGadget::Impl::Impl(const UvcGadgetConfig &c) : config(c), queue(queue_config(c.kernel))
{
	queue.set_plane_size(sizeimage);
	// The function's pump sends a buffer as soon as it is queued: a reading host
	// wakes at once instead of at its next poll slice. Called without the queue's
	// lock and, from QBUF and STREAMON, without the function's.
	queue.buf_queued = [this] {
		std::lock_guard<std::mutex> lock(mutex);
		cv.notify_all();
	};
}

Vb2Queue::Config UvcGadget::Impl::queue_config(KernelLine line)
{
	Vb2Queue::Config q;
	q.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	q.mmap = true;
	q.dmabuf = true;
	q.userptr = true;
	q.max_buffers = 32;
	q.return_count = true;
	// Flagged TIMESTAMP_COPY (5.10: MONOTONIC): QBUF keeps the application's timestamp, but
	// the function overwrites it with the completion time when a buffer has been sent.
	q.copy_timestamp = line != KernelLine::V5_10;
	// The queue has no owner: only the SETUP subscriber's close frees it.
	q.owned = false;
	return q;
}

int UvcGadget::Impl::buffer_ioctl(UvcGadgetFile *file, std::unique_lock<std::mutex> &lock,
				  unsigned long request, void *arg)
{
	// Buffer ioctls run without the function's lock: a blocking DQBUF waits inside the
	// queue, as the kernel drops its lock while it waits.
	const bool nonblock = file->status_flags() & O_NONBLOCK;
	switch (request) {
	case VIDIOC_REQBUFS: {
		auto *req = static_cast<v4l2_requestbuffers *>(arg);
		// uvc_queue_setup() computes the request size from ep->mult, which stays 0 until
		// the host first selects the streaming alternate setting: a divide error in 6.1
		// that kills the calling thread inside the ioctl and leaves the node hung. No
		// answer the model could give would be true, so the process ends here, loudly.
		if (req->count > 0 && !config.bulk && !alt1_seen) {
			std::fprintf(stderr,
				     "vplatform: uvc gadget: fatal: VIDIOC_REQBUFS before the host "
				     "ever selected the streaming alternate setting: divide error "
				     "in the kernel, the caller never returns\n");
			std::abort();
		}
		lock.unlock();
		return queue.ioctl(file, request, arg, nonblock);
	}
	case VIDIOC_STREAMON: {
		if (*static_cast<int *>(arg) != V4L2_BUF_TYPE_VIDEO_OUTPUT)
			return -EINVAL;
		// uvcg_video_enable(): vb2_streamon() succeeds on a queue that streams already,
		// then uvc_video_alloc_requests() starts with BUG_ON(video->req_size), which
		// still holds the requests of the first STREAMON (also after a host alt 0/1
		// cycle with no VIDIOC_STREAMOFF between). An oops inside the ioctl, with the
		// function's lock held: the caller never returns.
		if (requests_allocated) {
			std::fprintf(stderr,
				     "vplatform: uvc gadget: fatal: VIDIOC_STREAMON without "
				     "VIDIOC_STREAMOFF: BUG_ON(video->req_size) in "
				     "uvc_video_alloc_requests, the caller never returns\n");
			std::abort();
		}
		lock.unlock();
		int r = queue.ioctl(file, request, arg, nonblock);
		if (r < 0)
			return r;
		lock.lock();
		if (config.kernel >= KernelLine::V7 && !config.bulk) {
			// uvc_video_encode_isoc() copies a buffer's payload size into requests
			// of req_size bytes: a buffer queued before this stream-on was sized
			// from the last stream's requests (or the endpoint's largest).
			prep_requests();
			if (early_payload > req_size) {
				std::fprintf(stderr,
					     "vplatform: uvc gadget: fatal: a buffer queued before "
					     "VIDIOC_STREAMON carries payloads of %u bytes into "
					     "requests of %u: uvc_video_encode_isoc() overruns "
					     "the request's buffer\n",
					     early_payload, req_size);
				std::abort();
			}
			early_payload = 0;
		}
		requests_allocated = true;
		// 5.10's pump runs at once, finds no buffer and pauses the queue.
		paused = config.kernel == KernelLine::V5_10;
		setup_continue();
		state = State::Streaming;
		notify();
		return 0;
	}
	case VIDIOC_STREAMOFF: {
		if (*static_cast<int *>(arg) != V4L2_BUF_TYPE_VIDEO_OUTPUT)
			return -EINVAL;
		// uvcg_video_enable(0) dequeues the requests in flight (from 6.1.55 an
		// isochronous stream always has them: zero-length ones while no buffer waits)
		// and then frees them. Each dequeued request completes, goes back to the free
		// list and, because the state is still STREAMING (only the host's alt 0 or a
		// disconnect leaves it), queues the pump again; with the endpoint still enabled
		// the pump hands the request to the UDC once more, and the free that follows
		// releases requests the UDC still holds: a use-after-free (dummy_hcd printed
		// WARNINGs and list corruption, then panicked). The host's alt 0 first disables
		// the endpoint and leaves STREAMING, and then the same call is safe.
		if (config.kernel <= KernelLine::V6_1 && requests_allocated &&
		    state == State::Streaming && ep_enabled && !config.bulk) {
			std::fprintf(stderr,
				     "vplatform: uvc gadget: fatal: VIDIOC_STREAMOFF while the "
				     "host streams (alternate setting 1): the video pump queues "
				     "the dequeued requests again and they are freed in flight, "
				     "a use-after-free in the kernel\n");
			std::abort();
		}
		requests_allocated = false;
		early_payload = 0;
		disconnected = false;
		lock.unlock();
		queue.ioctl(file, request, arg, nonblock);
		lock.lock();
		if (config.kernel >= KernelLine::V6_12 && !config.bulk) {
			// uvc_v4l2_streamoff(): the buffers are back, then the endpoint goes
			// and the host's SET_INTERFACE(0) gets its status; 6.12 does it (and
			// marks the function connected) whatever the state, 7.x only while
			// streaming.
			if (config.kernel == KernelLine::V6_12 || state == State::Streaming) {
				state = State::Connected;
				ep_enabled = false;
				setup_continue();
			}
		}
		notify();
		return 0;
	}
	case VIDIOC_QBUF: {
		const uint32_t bytesused = static_cast<v4l2_buffer *>(arg)->bytesused;
		lock.unlock();
		int r = queue.ioctl(file, request, arg, nonblock);
		if (r >= 0 && config.kernel >= KernelLine::V7 && !config.bulk) {
			lock.lock();
			if (!requests_allocated)
				early_payload =
					std::max(early_payload, buffer_payload_size(bytesused));
			lock.unlock();
		}
		if (r < 0 || config.kernel != KernelLine::V5_10)
			return r;
		// uvcg_queue_buffer() on 5.10: 1 when the queue was paused.
		lock.lock();
		r = paused ? 1 : 0;
		paused = false;
		return r;
	}
	default:
		lock.unlock();
		return queue.ioctl(file, request, arg, nonblock);
	}
}

namespace
{

// The streaming endpoint as f_uvc.c's bind derives it from streaming_maxpacket and
// streaming_interval: up to 1024 bytes in one transaction, then 2 or 3 transactions a
// microframe of maxpacket / mult bytes each (a multiple of 1024 above 1024), and a
// high-bandwidth high-speed endpoint polled every microframe.
struct StreamingEndpoint {
	uint32_t maxpacket; // bytes per transaction
	uint32_t mult;
	uint32_t b_interval;
};

StreamingEndpoint streaming_endpoint(const UvcGadgetConfig &config, int speed)
{
	uint32_t n = std::clamp<uint32_t>(config.streaming_maxpacket, 1, 3072);
	if (n > 1024 && n % 1024)
		n = (n + 1023) / 1024 * 1024;
	const uint32_t mult = n <= 1024 ? 1 : n <= 2048 ? 2 : 3;
	const bool high_bandwidth = speed == USB_SPEED_HIGH && mult > 1;
	return {n / mult, mult, high_bandwidth ? 1 : config.streaming_interval};
}

} // namespace

// f_uvc.c: ep->maxpacket * max(ep->maxburst, 1) * ep->mult, as config_ep_by_speed() left
// them from the streaming endpoint's descriptors.
uint32_t UvcGadget::Impl::max_req_size() const
{
	const StreamingEndpoint ep = streaming_endpoint(config, speed);
	if (speed < USB_SPEED_HIGH)
		return std::min<uint32_t>(ep.maxpacket * ep.mult, 1023);
	const uint32_t burst = speed >= USB_SPEED_SUPER ? config.streaming_maxburst + 1 : 1;
	return ep.maxpacket * ep.mult * burst;
}

// uvc_buffer_prepare(): the payload size of a queued buffer.
uint32_t UvcGadget::Impl::buffer_payload_size(uint32_t bytesused) const
{
	if (!reqs_per_frame)
		return max_req_size();
	const uint32_t size =
		(bytesused + reqs_per_frame * 2 + reqs_per_frame - 1) / reqs_per_frame;
	return std::min(size, req_size);
}

// uvc_video_prep_requests(): a frame spread over the node's frame interval, a request per
// service interval, none larger than the endpoint takes.
void UvcGadget::Impl::prep_requests()
{
	const uint32_t b_interval = streaming_endpoint(config, speed).b_interval;
	uint64_t duration = uint64_t{1} << (std::clamp<uint32_t>(b_interval, 1, 16) - 1);
	duration *= speed < USB_SPEED_HIGH ? 10000 : 1250;
	const uint64_t frame = uint64_t{interval.numerator} * 10000000 /
			       std::max<uint32_t>(interval.denominator, 1);
	const uint32_t nreq = std::max<uint64_t>((frame + duration - 1) / duration, 1);
	const uint32_t size = (sizeimage + nreq * 2 + nreq - 1) / nreq;
	req_size = std::min(size, max_req_size());
	reqs_per_frame = nreq;
}

Vb2Queue &UvcGadget::impl_queue()
{
	return impl_->queue;
}

uint32_t UvcGadget::buffer_count() const
{
	return impl_->queue.count();
}

std::optional<HostFrame> UvcGadget::bus_read_frame(std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	std::unique_lock<std::mutex> lock(impl_->mutex);
	for (;;) {
		// The host polls the endpoint; the pump runs only while it is enabled and the
		// application has streamed on.
		const auto now = std::chrono::steady_clock::now();
		if (impl_->ep_enabled && impl_->requests_allocated && !impl_->unbound &&
		    now < impl_->next_frame) {
			// 7.x spreads each frame over the node's frame interval: the next one
			// starts only when that has passed.
			if (impl_->next_frame >= deadline)
				return std::nullopt;
			impl_->cv.wait_until(lock, impl_->next_frame);
			continue;
		}
		if (impl_->ep_enabled && impl_->requests_allocated && !impl_->unbound) {
			std::chrono::microseconds pace{0};
			if (impl_->config.kernel >= KernelLine::V7) {
				const v4l2_fract f = impl_->interval;
				pace = std::chrono::microseconds(uint64_t{f.numerator} * 1000000 /
								 f.denominator);
			}
			lock.unlock();
			Vb2Queue::Active active;
			if (impl_->queue.take(&active)) {
				if (pace.count()) {
					std::lock_guard<std::mutex> g(impl_->mutex);
					impl_->next_frame = now + pace;
				}
				HostFrame frame;
				frame.index = active.index;
				frame.bytesused = active.bytesused;
				frame.memory_id = active.memory_id;
				frame.memory = impl_->queue.memory();
				size_t n = std::min<size_t>(active.bytesused, active.length);
				frame.bytes.assign(active.data, active.data + n);
				// uvcg_complete_buffer(): the completion time replaces the
				// timestamp the application queued.
				timespec ts;
				clock_gettime(CLOCK_MONOTONIC, &ts);
				timeval done{ts.tv_sec, ts.tv_nsec / 1000};
				impl_->queue.complete(active, active.bytesused, false, &done);
				// 5.10's pump looks for the next buffer at once and pauses the
				// queue when there is none.
				if (impl_->config.kernel == KernelLine::V5_10 &&
				    impl_->queue.queued() == 0) {
					std::lock_guard<std::mutex> g(impl_->mutex);
					impl_->paused = true;
				}
				return frame;
			}
			lock.lock();
			if (impl_->config.kernel == KernelLine::V5_10)
				impl_->paused = true;
		}
		// buf_queued wakes us; the slice covers a wake-up between the check and the wait.
		auto slice = std::min(deadline, std::chrono::steady_clock::now() +
							std::chrono::milliseconds(5));
		if (impl_->cv.wait_until(lock, slice) == std::cv_status::timeout &&
		    std::chrono::steady_clock::now() >= deadline)
			return std::nullopt;
	}
}

} // namespace vp
