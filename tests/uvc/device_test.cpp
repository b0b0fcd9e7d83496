// SPDX-License-Identifier: MIT
// The device object: its exported calls, the handle-based registration and set-up.
#include <atomic>
#include <thread>

#include "events/list.h"
#include "uvc_fixture.h"

namespace uvc_test
{
namespace
{

// Exercises the device object through the calls that open, bind, set up and close it, and through
// those that take a uvc_source handle. Handle and device point at each other (src->uvc and
// dev->source), and the handle outlives the devices bound to it. Tests that retire the bound
// device reset src->uvc under src->lock, so that later handle calls find null instead of a closed
// device. Ioctl failures are injected with vp->fail and judged by return value, exact log text,
// open file count and the gadget's pull-up.
class Device : public UvcDeviceTest
{
};

void other_callback(uvc_source *, uvc_control_request *, void *) {}

TEST_F(Device, RegistrationFillsTheEntitysSlot)
{
	EXPECT_EQ(uvc_control_func_register(src, 3, ct_callback), -1);
	EXPECT_EQ(uvc_control_func_register(src, 0, ct_callback), -1);
	EXPECT_EQ(dev->funcs.ct, nullptr);
	EXPECT_EQ(dev->funcs.pu, nullptr);
	EXPECT_EQ(dev->funcs.xu, nullptr);
	// A function without extension units has unit 6, and the refusal says so.
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "UVC control register failed: no unit 3; the "
						    "function's extension units: 6\n"));
	EXPECT_EQ(log.count_containing("UVC control register failed"), 2u);

	EXPECT_EQ(uvc_control_func_register(src, UVC_ENTITY_CT, other_callback), 0);
	EXPECT_EQ(uvc_control_func_register(src, UVC_ENTITY_CT, ct_callback), 0);
	EXPECT_EQ(uvc_control_func_register(src, UVC_ENTITY_PU, pu_callback), 0);
	EXPECT_EQ(uvc_control_func_register(src, UVC_ENTITY_XU, xu_callback), 0);
	EXPECT_EQ(dev->funcs.ct, &ct_callback);
	EXPECT_EQ(dev->funcs.pu, &pu_callback);
	EXPECT_EQ(dev->funcs.xu, &xu_callback);

	uvc_control_func_unregister(src);
	EXPECT_EQ(dev->funcs.ct, nullptr);
	EXPECT_EQ(dev->funcs.pu, nullptr);
	EXPECT_EQ(dev->funcs.xu, nullptr);
}

// Registrations belong to the handle: the next device bound to it has them from the start,
// and an unregistration, even between two cycles, takes them from later devices too.
TEST_F(Device, RegistrationsGoWithTheHandleToTheNextDevice)
{
	ASSERT_EQ(uvc_control_func_register(src, UVC_ENTITY_PU, pu_callback), 0);
	ASSERT_EQ(uvc_control_func_register(src, UVC_ENTITY_XU, xu_callback), 0);
	// Ends one cycle and starts the next. The slot check between uvc_open and uvc_set_source shows
	// that a new device has no callbacks of its own: they arrive with the binding to the handle.
	auto next_cycle = [&] {
		pthread_mutex_lock(&src->lock);
		src->uvc = nullptr;
		pthread_mutex_unlock(&src->lock);
		uvc_close(dev);
		dev = uvc_open(kNode, stream);
		EXPECT_EQ(dev->funcs.pu, nullptr);
		uvc_set_source(dev, src);
	};
	const uint32_t cycles = src->cycles;
	next_cycle();
	EXPECT_EQ(src->cycles, cycles + 1) << "an application tells the new cycle by it";
	EXPECT_EQ(dev->funcs.ct, nullptr);
	EXPECT_EQ(dev->funcs.pu, &pu_callback);
	EXPECT_EQ(dev->funcs.xu, &xu_callback);

	pthread_mutex_lock(&src->lock);
	src->uvc = nullptr;
	pthread_mutex_unlock(&src->lock);
	// No device is bound at this point, so the call logs an error, yet it must still drop what the
	// handle remembers; the next device then starts without callbacks.
	uvc_control_func_unregister(src);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR,
				 "UVC control unregister failed, uvc_device is NULL.\n"));
	next_cycle();
	EXPECT_EQ(dev->funcs.pu, nullptr);
	EXPECT_EQ(dev->funcs.xu, nullptr);
}

TEST_F(Device, HandleCallsWithoutADeviceFailWithTheirMessage)
{
	pthread_mutex_lock(&src->lock);
	src->uvc = nullptr;
	pthread_mutex_unlock(&src->lock);
	// A handle without a device and a null handle must behave alike. The log is cleared each round
	// because the comparison is with the exact list of messages, in call order.
	for (uvc_source *handle : {src, static_cast<uvc_source *>(nullptr)}) {
		log.clear();
		EXPECT_EQ(uvc_control_func_register(handle, UVC_ENTITY_CT, ct_callback), -1);
		uvc_control_func_unregister(handle);
		EXPECT_EQ(uvc_get_uvc_format(handle), nullptr);
		EXPECT_EQ(log.texts(ANDROID_LOG_ERROR),
			  (std::vector<std::string>{
				  "UVC control register failed, uvc_device is NULL.\n",
				  "UVC control unregister failed, uvc_device is NULL.\n",
				  "UVC get format failed, uvc_device is NULL.\n"}));
	}
	// The device is still open, only unknown to the handle: the refused registration must not have
	// reached it.
	EXPECT_EQ(dev->funcs.ct, nullptr);
}

TEST_F(Device, AccessorsReachTheNode)
{
	EXPECT_EQ(uvc_v4l2_device(dev), dev->vdev);
	EXPECT_EQ(src->uvc, dev);
	EXPECT_EQ(dev->source, src);
	EXPECT_EQ(dev->stream, stream);
	EXPECT_FALSE(uvc_is_bulk(dev));

	// The node's format, refreshed from the driver.
	v4l2_pix_format *fmt = uvc_get_uvc_format(src);
	// The result points at the node's own format member, so it is valid only as long as the device
	// is.
	ASSERT_EQ(fmt, &dev->vdev->format);
	EXPECT_EQ(fmt->pixelformat, V4L2_PIX_FMT_YUYV);
	EXPECT_EQ(fmt->width, 320u);

	v4l2_pix_format want{};
	want.width = 1280;
	want.height = 720;
	want.pixelformat = V4L2_PIX_FMT_YUYV;
	// YUYV takes two bytes per pixel: 1280 * 720 * 2 = 1843200.
	want.sizeimage = 1280 * 720 * 2;
	EXPECT_EQ(uvc_set_format(dev, &want), 0);
	EXPECT_EQ(gadget->format().width, 1280u);
	EXPECT_EQ(uvc_get_uvc_format(src)->height, 720u);
	want.pixelformat = V4L2_PIX_FMT_NV12;
	EXPECT_EQ(uvc_set_format(dev, &want), -EINVAL);
}

TEST_F(Device, ANewDeviceStartsEmptyAndFailsWithoutItsNode)
{
	uvc_device *fresh = uvc_open(kNode, stream);
	ASSERT_NE(fresh, nullptr);
	EXPECT_EQ(fresh->fc, nullptr);
	EXPECT_EQ(fresh->source, nullptr);
	EXPECT_EQ(fresh->pending, 0u);
	// The error code control answers its byte from the start: no error.
	EXPECT_EQ(fresh->request_error_code.length, 1);
	EXPECT_EQ(fresh->request_error_code.data[0], 0);
	EXPECT_EQ(fresh->funcs.ct, nullptr);
	uvc_close(fresh);

	EXPECT_EQ(uvc_open("/dev/video99", stream), nullptr);
	size_t files = vp->open_files();
	vp->fail(vp::Op::Ioctl, EIO, 1, VIDIOC_QUERYCAP);
	EXPECT_EQ(uvc_open(kNode, stream), nullptr);
	EXPECT_EQ(vp->open_files(), files);
}

TEST_F(Device, SetupOwnedElsewhereFailsTheSetUp)
{
	// The fixture's device holds SETUP; a second device cannot serve the host.
	uvc_device *second = uvc_open(kNode, stream);
	ASSERT_NE(second, nullptr);
	uvc_set_config(second, &config.fc);
	events *other = events_init();
	EXPECT_EQ(uvc_events_init(second, other), -EBUSY);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "UVC subscribe setup event failed: Device or "
						    "resource busy (16)\n"));
	// A failed set-up must leave no entry in the caller's event list.
	EXPECT_TRUE(tavrix::list_empty(&other->list));
	events_cleanup(other);
	uvc_close(second);
}

// Every subscription is needed to serve the host, and SETUP, which turns the pull-up on
// and lets the host in, comes last. An interrupted one is simply made again.
TEST_F(Device, EverySubscriptionIsNeededAndSetupComesLast)
{
	// The fixture's device holds SETUP. Left open, it would make the last subscription below fail
	// with EBUSY instead of the injected error.
	uvc_close(dev);
	dev = nullptr;
	pthread_mutex_lock(&src->lock);
	src->uvc = nullptr;
	pthread_mutex_unlock(&src->lock);

	const char *const in_order[] = {"data",	   "streamon",	 "streamoff",
					"connect", "disconnect", "setup"};
	// Round nth lets the nth subscription fail: with nth = 3, "streamoff" at index 2 is the one
	// named in the log. The exact one-element list also shows that set-up stops at the first
	// failure.
	for (int nth = 1; nth <= 6; nth++) {
		SCOPED_TRACE(nth);
		log.clear();
		uvc_device *d = uvc_open(kNode, stream);
		ASSERT_NE(d, nullptr);
		uvc_set_config(d, &config.fc);
		events *other = events_init();
		vp->fail(vp::Op::Ioctl, EINVAL, nth, VIDIOC_SUBSCRIBE_EVENT);
		EXPECT_EQ(uvc_events_init(d, other), -EINVAL);
		EXPECT_EQ(log.texts(ANDROID_LOG_ERROR),
			  std::vector<std::string>{std::string("UVC subscribe ") +
						   in_order[nth - 1] +
						   " event failed: Invalid argument (22)\n"});
		EXPECT_TRUE(tavrix::list_empty(&other->list));
		// Until SETUP is subscribed the host cannot see the device.
		EXPECT_FALSE(gadget->pullup());
		events_cleanup(other);
		uvc_close(d);
	}

	log.clear();
	uvc_device *d = uvc_open(kNode, stream);
	uvc_set_config(d, &config.fc);
	events *other = events_init();
	vp->fail(vp::Op::Ioctl, EINTR, 1, VIDIOC_SUBSCRIBE_EVENT);
	// Six subscriptions and one retry: attempt 1 is the interrupted "data", attempt 2 repeats it,
	// and attempt 7 is the first try of "setup".
	vp->fail(vp::Op::Ioctl, EINTR, 7, VIDIOC_SUBSCRIBE_EVENT);
	EXPECT_EQ(uvc_events_init(d, other), 0);
	EXPECT_TRUE(log.texts(ANDROID_LOG_ERROR).empty());
	EXPECT_FALSE(tavrix::list_empty(&other->list));
	EXPECT_TRUE(gadget->pullup());
	events_cleanup(other);
	uvc_close(d);
}

// A registration racing with the end of a cycle never writes into a closed device.
TEST_F(Device, RegistrationRacingWithTeardownNeverTouchesAClosedDevice)
{
	std::atomic<bool> stop{false};
	std::atomic<int> registered{0}, refused{0};
	std::thread app([&] {
		while (!stop) {
			if (uvc_control_func_register(src, UVC_ENTITY_PU, pu_callback) == 0)
				registered++;
			else
				refused++;
			uvc_control_func_unregister(src);
		}
	});
	// Teardown starts only after a registration has succeeded, so the other thread is known to be
	// running against the live device.
	while (registered == 0)
		std::this_thread::yield();
	// The worker's teardown: forget the device under the handle's lock, then close it.
	pthread_mutex_lock(&src->lock);
	src->uvc = nullptr;
	pthread_mutex_unlock(&src->lock);
	uvc_close(dev);
	dev = nullptr;
	// Waits for a refusal, which shows that the thread went on calling after the device was gone.
	while (refused == 0)
		std::this_thread::yield();
	// Must come before the join, because the thread's loop ends on nothing else.
	stop = true;
	app.join();
	EXPECT_GT(refused.load(), 0);
}

} // namespace
} // namespace uvc_test
