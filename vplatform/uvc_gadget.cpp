// SPDX-License-Identifier: MIT
// The UVC function's node: open, the ioctl dispatch to the function's parts, poll, release
// and the observations tests read.
#include "uvc_function.h"

#include <cerrno>

namespace vp
{

// Gives each open file its entry into the gadget and sends its ioctls to the event, buffer or
// format code. All files share one Impl, guarded by its mutex; once unbound is set, open and ioctl
// fail with ENODEV. The getters at the end each read one piece of that state under the same mutex.
void UvcGadget::Impl::notify()
{
	cv.notify_all();
	Platform::instance().notify();
}

// Impl keeps a reference to config_ and reads it while being built, so config_ must be declared
// before impl_ in the class.
UvcGadget::UvcGadget(UvcGadgetConfig config)
    : config_(std::move(config)), impl_(std::make_unique<Impl>(config_))
{
}

UvcGadget::~UvcGadget() = default;

std::shared_ptr<File> UvcGadget::open(int, int *err)
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	if (impl_->unbound) {
		*err = ENODEV;
		return nullptr;
	}
	// The file holds only a weak reference, so an open file does not keep the gadget alive.
	// weak_from_this() needs the gadget to be owned by a shared_ptr.
	auto f = std::make_shared<UvcGadgetFile>(weak_from_this());
	std::erase_if(impl_->files, [](const auto &w) { return w.expired(); });
	impl_->files.push_back(f);
	return f;
}

int UvcGadget::ioctl(UvcGadgetFile *file, unsigned long request, void *arg)
{
	std::unique_lock<std::mutex> lock(impl_->mutex);
	if (impl_->unbound)
		return -ENODEV;
	// Refused before Vb2Queue::handles() is asked, so the queue never sees them.
	switch (request) {
	case VIDIOC_EXPBUF:
	case VIDIOC_CREATE_BUFS:
	case VIDIOC_PREPARE_BUF:
		return -ENOTTY;
	case VIDIOC_SUBSCRIBE_EVENT:
	case VIDIOC_UNSUBSCRIBE_EVENT:
	case VIDIOC_DQEVENT:
	case UVCIOC_SEND_RESPONSE:
		return impl_->event_ioctl(file, lock, request, arg);
	default:
		break;
	}
	// The lock is handed over because the buffer code releases it around queue calls that may
	// block.
	if (Vb2Queue::handles(request))
		return impl_->buffer_ioctl(file, lock, request, arg);
	return impl_->format_ioctl(request, arg);
}

unsigned UvcGadget::poll(UvcGadgetFile *file)
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	// Everything is reported ready so that a waiting application wakes and meets -ENODEV on its
	// next ioctl.
	if (impl_->unbound)
		return kReadable | kWritable | kException;
	unsigned mask = file->events.empty() ? 0 : kException;
	// The queue's own exception bit is masked out, leaving kException to mean a pending event.
	return mask | (impl_->queue.poll() & (kReadable | kWritable));
}

void UvcGadget::release(UvcGadgetFile *file)
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	file->released = true;
	// Only closing the file that owns the SETUP subscription drops the pull-up and frees the
	// buffers; other files come and go without touching the stream.
	if (impl_->setup_owner == file)
		impl_->deactivate();
	std::erase_if(impl_->files, [&](const auto &w) {
		auto f = w.lock();
		return !f || f.get() == file;
	});
}

UvcGadget::State UvcGadget::state() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->state;
}

void UvcGadget::on_pullup(std::function<void()> hook)
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	impl_->pullup_hook = std::move(hook);
}

bool UvcGadget::pullup() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	// The pull-up has no flag of its own: it is up while a file owns the SETUP subscription and
	// the function is bound.
	return impl_->setup_owner != nullptr && !impl_->unbound;
}

int UvcGadget::pullup_drops() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->pullup_drops;
}

bool UvcGadget::streaming_endpoint_enabled() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->ep_enabled;
}

int UvcGadget::responses() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->responses;
}

int UvcGadget::late_responses() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->late_responses;
}

} // namespace vp
