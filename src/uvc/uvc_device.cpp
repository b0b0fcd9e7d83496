// SPDX-License-Identifier: MIT
// The UVC device: the gadget's output node, its negotiation state and the application's
// control callbacks.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "base/log.h"
#include "stream/stream_internal.h"
#include "uvc/uvc_internal.h"

namespace tavrix::uvc
{
namespace
{

const StreamActions kStreamEngine = {
	uvc_stream_set_format, uvc_stream_set_frame_rate,	 uvc_stream_enable,
	uvc_stream_exit,       tavrix::uvc_stream_abandon_start,
};

std::atomic<const StreamActions *> g_actions{&kStreamEngine};

} // namespace

const StreamActions &stream_actions()
{
	return *g_actions.load(std::memory_order_acquire);
}

void set_stream_actions(const StreamActions *actions)
{
	g_actions.store(actions ? actions : &kStreamEngine, std::memory_order_release);
}

} // namespace tavrix::uvc

namespace
{

// Subscribing SETUP turns the function's pull-up on, so a host may enumerate, stream and
// unplug at once: these events must already be subscribed by then, or they are lost.
const struct {
	uint32_t type;
	const char *name;
} kEvents[] = {
	{UVC_EVENT_DATA, "data"},
	{UVC_EVENT_STREAMON, "streamon"},
	{UVC_EVENT_STREAMOFF, "streamoff"},
	{UVC_EVENT_CONNECT, "connect"},
	{UVC_EVENT_DISCONNECT, "disconnect"},
};

// The application writes the slots from its own thread while the worker reads them.
void store_slot(uvc_control_callback *slot, uvc_control_callback cb)
{
	__atomic_store_n(slot, cb, __ATOMIC_RELEASE);
}

// The handle's device, with the handle's lock held on success; the worker clears `uvc`
// under the same lock before it closes the device.
uvc_device *lock_device(uvc_source *src)
{
	if (!src)
		return nullptr;
	pthread_mutex_lock(&src->lock);
	if (!src->uvc) {
		pthread_mutex_unlock(&src->lock);
		return nullptr;
	}
	return src->uvc;
}

// A refused registration names the units the function has.
void log_extension_units(const uvc_device *dev, uint8_t entity)
{
	// At most 255 ids of up to 3 digits and their separators.
	char ids[255 * 5 + 1] = {};
	size_t used = 0;
	const uvc_function *fc = dev->fc;
	if (!fc || fc->num_extensions == 0 || !fc->extensions) {
		snprintf(ids, sizeof(ids), "%d", UVC_ENTITY_XU);
	} else {
		for (uint32_t i = 0; i < fc->num_extensions && used < sizeof(ids); i++) {
			int n = snprintf(ids + used, sizeof(ids) - used, "%s%u", i ? ", " : "",
					 fc->extensions[i].unit_id);
			if (n < 0)
				break;
			used += static_cast<size_t>(n);
		}
	}
	TVX_LOGE("UVC control register failed: no unit %u; the function's extension units: "
		 "%s\n",
		 entity, ids);
}

} // namespace

extern "C" TAVRIX_API struct uvc_device *uvc_open(const char *devname, struct uvc_stream *stream)
{
	auto *dev = static_cast<uvc_device *>(calloc(1, sizeof(uvc_device)));
	if (!dev)
		return nullptr;
	dev->vdev = v4l2_open(devname);
	if (!dev->vdev) {
		free(dev);
		return nullptr;
	}
	dev->stream = stream;
	// The error code control always answers its byte: no error until a request fails.
	dev->request_error_code.length = 1;
	return dev;
}

extern "C" TAVRIX_API void uvc_close(struct uvc_device *dev)
{
	v4l2_close(dev->vdev);
	free(dev);
}

extern "C" TAVRIX_API bool uvc_is_bulk(struct uvc_device *dev)
{
	return dev->fc && dev->fc->streaming.bulk != 0;
}

extern "C" TAVRIX_API void uvc_set_config(struct uvc_device *dev, struct uvc_function *fc)
{
	dev->fc = fc;
}

extern "C" TAVRIX_API int uvc_set_format(struct uvc_device *dev, struct v4l2_pix_format *fmt)
{
	return v4l2_set_format(dev->vdev, fmt);
}

int uvc_set_frame_interval(struct uvc_device *dev, uint32_t interval)
{
	if (interval == 0)
		return -EINVAL;
	v4l2_streamparm parm;
	memset(&parm, 0, sizeof(parm));
	parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	parm.parm.output.timeperframe.numerator = interval;
	parm.parm.output.timeperframe.denominator = 10000000;
	if (tavrix::sys::ioctl(dev->vdev->fd, VIDIOC_S_PARM, &parm) == 0) {
		TVX_LOGI("gadget node frame interval %u/%u s\n",
			 parm.parm.output.timeperframe.numerator,
			 parm.parm.output.timeperframe.denominator);
		return 0;
	}
	const int err = errno;
	// Nodes before Linux 7 have no frame interval: their requests do not depend on it.
	if (err == ENOTTY)
		TVX_LOGD("gadget node takes no frame interval\n");
	else
		TVX_LOGE("%s: unable to set the frame interval: %s (%d)\n", dev->vdev->name,
			 strerror(err), err);
	return -err;
}

extern "C" TAVRIX_API struct v4l2_dev *uvc_v4l2_device(struct uvc_device *dev)
{
	return dev->vdev;
}

extern "C" TAVRIX_API void uvc_set_source(struct uvc_device *dev, struct uvc_source *src)
{
	dev->source = src;
	if (!src)
		return;
	// The handle's registrations are in place before the device is reachable, and so
	// before its events are watched: the host reads the controls once, when it binds.
	pthread_mutex_lock(&src->lock);
	store_slot(&dev->funcs.ct, src->controls.ct);
	store_slot(&dev->funcs.pu, src->controls.pu);
	store_slot(&dev->funcs.xu, src->controls.xu);
	src->uvc = dev;
	__atomic_add_fetch(&src->cycles, 1, __ATOMIC_RELEASE);
	pthread_mutex_unlock(&src->lock);
}

extern "C" TAVRIX_API struct v4l2_pix_format *uvc_get_uvc_format(struct uvc_source *src)
{
	uvc_device *dev = lock_device(src);
	if (!dev) {
		TVX_LOGE("UVC get format failed, uvc_device is NULL.\n");
		return nullptr;
	}
	v4l2_pix_format scratch;
	v4l2_get_format(dev->vdev, &scratch);
	v4l2_pix_format *fmt = &dev->vdev->format;
	pthread_mutex_unlock(&src->lock);
	return fmt;
}

extern "C" TAVRIX_API int uvc_control_func_register(struct uvc_source *src, uint8_t entity,
						    uvc_control_callback callback)
{
	uvc_device *dev = lock_device(src);
	if (!dev) {
		TVX_LOGE("UVC control register failed, uvc_device is NULL.\n");
		return -1;
	}
	// The registration belongs to the handle, so every later cycle's device has it too.
	int ret = 0;
	switch (entity) {
	case UVC_ENTITY_CT:
		src->controls.ct = callback;
		store_slot(&dev->funcs.ct, callback);
		break;
	case UVC_ENTITY_PU:
		src->controls.pu = callback;
		store_slot(&dev->funcs.pu, callback);
		break;
	default:
		// One callback serves every extension unit of the function; the request's
		// entity tells them apart.
		if (uvc_is_extension_unit(dev, entity)) {
			src->controls.xu = callback;
			store_slot(&dev->funcs.xu, callback);
			break;
		}
		log_extension_units(dev, entity);
		ret = -1;
		break;
	}
	pthread_mutex_unlock(&src->lock);
	return ret;
}

extern "C" TAVRIX_API void uvc_control_func_unregister(struct uvc_source *src)
{
	uvc_device *dev = nullptr;
	if (src) {
		// Also between cycles: no later device gets the callbacks back.
		pthread_mutex_lock(&src->lock);
		src->controls = uvc_control_funcs{};
		dev = src->uvc;
		if (dev) {
			store_slot(&dev->funcs.ct, nullptr);
			store_slot(&dev->funcs.pu, nullptr);
			store_slot(&dev->funcs.xu, nullptr);
		}
		pthread_mutex_unlock(&src->lock);
	}
	if (!dev)
		TVX_LOGE("UVC control unregister failed, uvc_device is NULL.\n");
}

namespace
{

int subscribe(uvc_device *dev, uint32_t type, const char *name)
{
	v4l2_event_subscription sub;
	memset(&sub, 0, sizeof(sub));
	sub.type = type;
	if (tavrix::sys::ioctl(dev->vdev->fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == 0)
		return 0;
	int err = errno;
	TVX_LOGE("UVC subscribe %s event failed: %s (%d)\n", name, strerror(err), err);
	return err ? -err : -EIO;
}

void drop_pending_events(uvc_device *dev)
{
	for (int i = 0; i < 64; i++) {
		v4l2_event ev;
		memset(&ev, 0, sizeof(ev));
		if (tavrix::sys::ioctl(dev->vdev->fd, VIDIOC_DQEVENT, &ev) < 0)
			return;
	}
}

} // namespace

extern "C" TAVRIX_API int uvc_events_init(struct uvc_device *dev, struct events *events)
{
	uvc_fill_streaming_control(dev, &dev->probe, 1, 1, 0);
	uvc_fill_streaming_control(dev, &dev->commit, 1, 1, 0);
	// A device kept from the previous cycle meets a new host session: nothing of the old
	// negotiation counts any more.
	dev->pending = 0;
	dev->committed = false;
	dev->host_left = false;
	const bool kept = dev->events_subscribed;

	// Without any one of them the cycle cannot serve the host: no SETUP (another process
	// owns the function) and its requests never reach us; no STREAMON and its
	// SET_INTERFACE is never completed; no DISCONNECT and a cable pull is never seen.
	// A kept device holds them already: subscribing SETUP again would be refused, and
	// dropping it would take the device off the bus.
	if (!dev->events_subscribed) {
		for (const auto &event : kEvents) {
			if (int ret = subscribe(dev, event.type, event.name))
				return ret;
		}
		dev->events_subscribed = true;
	}
	if (!dev->setup_subscribed) {
		if (int ret =
			    kept ? uvc_rejoin_host(dev) : subscribe(dev, UVC_EVENT_SETUP, "setup"))
			return ret;
		dev->setup_subscribed = true;
	}

	events_watch_fd(events, dev->vdev->fd, EVENTS_EXCEPT, uvc_events_process, nullptr, dev);
	return 0;
}

namespace
{

// VIDIOC_SUBSCRIBE_EVENT or VIDIOC_UNSUBSCRIBE_EVENT of SETUP, which turns the function's
// pull-up on or off; false, with an error line, when the node refused.
bool setup_subscription(uvc_device *dev, unsigned long request)
{
	v4l2_event_subscription sub;
	memset(&sub, 0, sizeof(sub));
	sub.type = UVC_EVENT_SETUP;
	if (tavrix::sys::ioctl(dev->vdev->fd, request, &sub) == 0) {
		dev->setup_subscribed = request == VIDIOC_SUBSCRIBE_EVENT;
		return true;
	}
	int err = errno;
	TVX_LOGE("UVC %s setup event failed: %s (%d)\n",
		 request == VIDIOC_SUBSCRIBE_EVENT ? "subscribe" : "unsubscribe", strerror(err),
		 err);
	return false;
}

} // namespace

bool uvc_leave_host(struct uvc_device *dev)
{
	return setup_subscription(dev, VIDIOC_UNSUBSCRIBE_EVENT);
}

void uvc_stall_stream_on(struct uvc_device *dev)
{
	// A negative length halts ep0 (usb_ep_set_halt on every line). While the host's
	// SET_INTERFACE waits for its delayed status nothing else can be under way on ep0, so
	// that status stage is what the host sees stalled.
	uvc_request_data resp;
	memset(&resp, 0, sizeof(resp));
	resp.length = -EL2HLT;
	if (tavrix::sys::ioctl(dev->vdev->fd, UVCIOC_SEND_RESPONSE, &resp) != 0) {
		int err = errno;
		TVX_LOGE("UVCIOC_SEND_RESPONSE failed: %s (%d)\n", strerror(err), err);
	}
}

void uvc_refuse_stream_on(struct uvc_device *dev)
{
	uvc_stall_stream_on(dev);
	// The stall does not give back composite's delayed-status count: only the stream-on
	// that never came, or a new configuration, brings it down. Left up, every later
	// SET_INTERFACE of this connection would wait for a status that is never sent. The
	// function leaves the host (its disconnect resets the configuration and the count) and
	// comes back at once; the host enumerates it again.
	if (!uvc_leave_host(dev))
		return;
	// What the leaving queued (the function's DISCONNECT) belongs to the connection that
	// ended: no host can reach the function until it is back.
	if (uvc_rejoin_host(dev) != 0) {
		// No host can reach the function any more: the cycle ends as on a disconnect.
		tavrix::uvc::stream_actions().exit(dev->stream, 1);
		return;
	}
	TVX_LOGE("UVC stream start failed: the host's SET_INTERFACE was stalled and the "
		 "function reconnected\n");
}

int uvc_rejoin_host(struct uvc_device *dev)
{
	// The device left the host, and holds what the function raised as it went (its
	// DISCONNECT): no host saw the device since, so none of it is news, and the host
	// that finds it again negotiates from the start.
	drop_pending_events(dev);
	uvc_fill_streaming_control(dev, &dev->probe, 1, 1, 0);
	uvc_fill_streaming_control(dev, &dev->commit, 1, 1, 0);
	dev->committed = false;
	return setup_subscription(dev, VIDIOC_SUBSCRIBE_EVENT) ? 0 : -EIO;
}
