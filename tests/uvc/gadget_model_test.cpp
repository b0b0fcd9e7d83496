// SPDX-License-Identifier: MIT
// The virtual UVC gadget node and USB host: the kernel behaviours that the library (and the
// other tests) rely on.
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>

#include "emulator.h"
#include "platform/platform.h"
#include "wait.h"
#include "vplatform/uvc_gadget.h"

namespace
{

using namespace std::chrono_literals;
using Status = vp::ControlResult::Status;

constexpr const char *kNode = "/dev/video7";

class GadgetModel : public ::testing::Test
{
protected:
	void SetUp() override
	{
		gadget = std::make_shared<vp::UvcGadget>();
		vp->add_device(kNode, gadget);
		host = std::make_unique<vp::UsbHost>(gadget);
		host->set_timeout(2000ms);
		fd = tavrix::sys::open(kNode, O_RDWR | O_NONBLOCK);
		ASSERT_GE(fd, 0);
	}
	void TearDown() override
	{
		host.reset();
		if (fd >= 0)
			tavrix::sys::close(fd);
	}

	int subscribe(int on_fd, uint32_t type)
	{
		v4l2_event_subscription sub{};
		sub.type = type;
		return tavrix::sys::ioctl(on_fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0 ? -errno : 0;
	}
	void subscribe_all()
	{
		for (uint32_t t = UVC_EVENT_FIRST; t <= UVC_EVENT_LAST; t++)
			ASSERT_EQ(subscribe(fd, t), 0);
	}
	// -errno, or the event type.
	long dqevent(v4l2_event *ev)
	{
		*ev = {};
		return tavrix::sys::ioctl(fd, VIDIOC_DQEVENT, ev) < 0 ? -errno
								      : static_cast<long>(ev->type);
	}
	uint32_t next_type()
	{
		v4l2_event ev;
		long r = dqevent(&ev);
		return r < 0 ? 0 : static_cast<uint32_t>(r);
	}
	int respond(int32_t length, const std::vector<uint8_t> &bytes = {})
	{
		uvc_request_data r{};
		r.length = length;
		std::copy(bytes.begin(), bytes.end(), r.data);
		return tavrix::sys::ioctl(fd, UVCIOC_SEND_RESPONSE, &r) < 0 ? -errno : 0;
	}
	// Connected, with alt 1 selected and VIDIOC_STREAMON done on `count` MMAP buffers.
	void stream_on(uint32_t count = 2)
	{
		subscribe_all();
		ASSERT_TRUE(host->connect());
		EXPECT_EQ(next_type(), UVC_EVENT_CONNECT);
		auto alt = std::async(std::launch::async,
				      [&] { return host->select_streaming(true); });
		ASSERT_TRUE(wait_for([&] { return gadget->streaming_endpoint_enabled(); }));
		EXPECT_EQ(next_type(), UVC_EVENT_STREAMON);
		v4l2_requestbuffers req{};
		req.count = count;
		req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
		req.memory = V4L2_MEMORY_MMAP;
		ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_REQBUFS, &req), static_cast<int>(count));
		int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
		ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_STREAMON, &type), 0);
		EXPECT_EQ(alt.get().status, Status::Ok);
	}
	int qbuf(uint32_t index, uint32_t bytesused)
	{
		v4l2_buffer b{};
		b.index = index;
		b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
		b.memory = V4L2_MEMORY_MMAP;
		b.bytesused = bytesused;
		return tavrix::sys::ioctl(fd, VIDIOC_QBUF, &b) < 0 ? -errno : 0;
	}
	template <typename F>
	static bool wait_for(F cond)
	{
		return tavrix_test::wait_until(cond, 2s);
	}

	vp::ScopedPlatform vp;
	std::shared_ptr<vp::UvcGadget> gadget;
	std::unique_ptr<vp::UsbHost> host;
	int fd = -1;
};

TEST_F(GadgetModel, QueryCapAndFormatsFollowTheConfiguration)
{
	v4l2_capability cap{};
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
	EXPECT_STREQ(reinterpret_cast<char *>(cap.driver), "g_uvc");
	EXPECT_EQ(cap.device_caps, 0x04200002u);

	v4l2_fmtdesc d{};
	d.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_ENUM_FMT, &d), 0);
	EXPECT_EQ(d.pixelformat, V4L2_PIX_FMT_YUYV);
	d.index = 1;
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_ENUM_FMT, &d), 0);
	EXPECT_EQ(d.pixelformat, V4L2_PIX_FMT_MJPEG);
	EXPECT_TRUE(d.flags & V4L2_FMT_FLAG_COMPRESSED);
	d.index = 2;
	EXPECT_LT(tavrix::sys::ioctl(fd, VIDIOC_ENUM_FMT, &d), 0);

	// S_FMT snaps to the closest frame; an unknown fourcc is refused.
	v4l2_format f{};
	f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
	f.fmt.pix.width = 1200;
	f.fmt.pix.height = 700;
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_S_FMT, &f), 0);
	EXPECT_EQ(f.fmt.pix.width, 1280u);
	EXPECT_EQ(f.fmt.pix.sizeimage, 1280u * 720 * 2);
	f.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
	errno = 0;
	EXPECT_LT(tavrix::sys::ioctl(fd, VIDIOC_S_FMT, &f), 0);
	EXPECT_EQ(errno, EINVAL);

	v4l2_frmivalenum fi{};
	fi.pixel_format = V4L2_PIX_FMT_YUYV;
	fi.width = 640;
	fi.height = 360;
	fi.index = 1;
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &fi), 0);
	EXPECT_EQ(fi.discrete.numerator, 1u);
	EXPECT_EQ(fi.discrete.denominator, 15u);

	for (unsigned long r : {(unsigned long)VIDIOC_S_PARM, (unsigned long)VIDIOC_EXPBUF,
				(unsigned long)VIDIOC_G_CTRL}) {
		char buf[256] = {};
		errno = 0;
		EXPECT_LT(tavrix::sys::ioctl(fd, r, buf), 0);
		EXPECT_EQ(errno, ENOTTY);
	}
}

TEST_F(GadgetModel, HostSeesTheDeviceOnlyWhileOneFdHoldsSetup)
{
	EXPECT_FALSE(host->connect(USB_SPEED_HIGH, 20ms));
	ASSERT_EQ(subscribe(fd, UVC_EVENT_CONNECT), 0);
	ASSERT_EQ(subscribe(fd, UVC_EVENT_SETUP), 0);
	EXPECT_EQ(subscribe(fd, UVC_EVENT_SETUP), -EBUSY);
	int other = tavrix::sys::open(kNode, O_RDWR | O_NONBLOCK);
	EXPECT_EQ(subscribe(other, UVC_EVENT_SETUP), -EBUSY);

	ASSERT_TRUE(host->connect(USB_SPEED_SUPER));
	v4l2_event ev;
	ASSERT_EQ(dqevent(&ev), UVC_EVENT_CONNECT);
	uvc_event payload;
	std::memcpy(&payload, ev.u.data, sizeof(payload));
	EXPECT_EQ(payload.speed, USB_SPEED_SUPER);
	EXPECT_EQ(dqevent(&ev), -ENOENT);

	// Closing the owner disconnects the host; the slot is free again.
	tavrix::sys::close(fd);
	fd = -1;
	EXPECT_FALSE(gadget->pullup());
	EXPECT_EQ(host->class_get(UVC_GET_CUR, 1, 0, 1, 34).status, Status::NoDevice);
	EXPECT_EQ(subscribe(other, UVC_EVENT_SETUP), 0);
	tavrix::sys::close(other);
}

TEST_F(GadgetModel, ControlTransfersWaitForTheApplicationsAnswer)
{
	subscribe_all();
	ASSERT_TRUE(host->connect());
	EXPECT_EQ(next_type(), UVC_EVENT_CONNECT);

	// IN: the answer is cut to wLength.
	auto t = host->submit(vp::make_setup(0xa1, UVC_GET_CUR, 0x0100, 0x0001, 2));
	v4l2_event ev;
	ASSERT_EQ(dqevent(&ev), UVC_EVENT_SETUP);
	EXPECT_EQ(respond(4, {1, 2, 3, 4}), 0);
	auto r = host->wait(t);
	ASSERT_TRUE(r.ok());
	EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2}));
	EXPECT_EQ(respond(1, {9}), -EBUSY);

	// A negative length stalls.
	t = host->submit(vp::make_setup(0xa1, UVC_GET_CUR, 0x0100, 0x0001, 2));
	ASSERT_EQ(dqevent(&ev), UVC_EVENT_SETUP);
	EXPECT_EQ(respond(-51), 0);
	EXPECT_EQ(host->wait(t).status, Status::Stall);

	// OUT: the host sees success, then the data arrives as an event.
	t = host->submit(vp::make_setup(0x21, UVC_SET_CUR, 0x0100, 0x0001, 3), {7, 8, 9});
	ASSERT_EQ(dqevent(&ev), UVC_EVENT_SETUP);
	EXPECT_EQ(respond(3), 0);
	EXPECT_TRUE(host->wait(t).ok());
	ASSERT_EQ(dqevent(&ev), UVC_EVENT_DATA);
	uvc_request_data data;
	std::memcpy(&data, ev.u.data, sizeof(data));
	EXPECT_EQ(data.length, 3);
	EXPECT_EQ(data.data[2], 9);

	// Nobody answers: the host times out; the late answer goes nowhere.
	host->set_timeout(20ms);
	EXPECT_EQ(host->class_get(UVC_GET_CUR, 1, 0, 1, 34).status, Status::Timeout);
	EXPECT_EQ(respond(34), 0);
	EXPECT_EQ(gadget->late_responses(), 1);

	// Vendor requests and wLength above 64 never reach the application.
	host->set_timeout(2000ms);
	while (dqevent(&ev) > 0) {
	}
	EXPECT_TRUE(host->control(vp::make_setup(0xc1, 0x01, 0, 0, 4)).stalled());
	EXPECT_TRUE(host->class_get(UVC_GET_CUR, 1, 0, 1, 65).stalled());
	EXPECT_EQ(dqevent(&ev), -ENOENT);
}

TEST_F(GadgetModel, EachEventTypeKeepsItsTwoNewestEvents)
{
	subscribe_all();
	ASSERT_TRUE(host->connect());
	host->set_timeout(1ms);
	for (uint16_t i = 1; i <= 3; i++)
		host->class_get(UVC_GET_CUR, 1, 0, static_cast<uint8_t>(i), 34);
	EXPECT_EQ(next_type(), UVC_EVENT_CONNECT);
	for (uint16_t want : {2, 3}) {
		v4l2_event ev;
		ASSERT_EQ(dqevent(&ev), UVC_EVENT_SETUP);
		usb_ctrlrequest req;
		std::memcpy(&req, ev.u.data, sizeof(req));
		EXPECT_EQ(vp::setup_value(req) >> 8, want);
	}
	EXPECT_EQ(next_type(), 0u);
}

// The kernel divides by zero there and the caller never returns: no test may pass over it.
TEST_F(GadgetModel, ReqbufsBeforeTheHostEverSelectedAltOneEndsTheProcess)
{
	// A user-mode emulator cannot execute the test binary again: there the death test forks
	// without a new image.
	GTEST_FLAG_SET(death_test_style, tavrix_test::under_emulator() ? "fast" : "threadsafe");
	subscribe_all();
	ASSERT_TRUE(host->connect());
	v4l2_requestbuffers none{};
	none.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	none.memory = V4L2_MEMORY_MMAP;
	EXPECT_EQ(tavrix::sys::ioctl(fd, VIDIOC_REQBUFS, &none), 0) << "count 0 sets nothing up";
	v4l2_requestbuffers early = none;
	early.count = 2;
	EXPECT_DEATH(tavrix::sys::ioctl(fd, VIDIOC_REQBUFS, &early),
		     "VIDIOC_REQBUFS before the host ever selected the streaming alternate "
		     "setting");
}

TEST_F(GadgetModel, StreamingAlternateSettingWaitsForStreamOnAndFramesCarryTheirMemory)
{
	stream_on(2);
	EXPECT_EQ(gadget->state(), vp::UvcGadget::State::Streaming);

	v4l2_buffer qb{};
	qb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	qb.memory = V4L2_MEMORY_MMAP;
	qb.index = 1;
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_QUERYBUF, &qb), 0);
	void *mem = tavrix::sys::mmap(nullptr, qb.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
				      qb.m.offset);
	ASSERT_NE(mem, MAP_FAILED);
	std::memset(mem, 0x5a, 100);
	ASSERT_EQ(qbuf(1, 100), 0);

	auto frame = host->read_frame(1000ms);
	ASSERT_TRUE(frame);
	EXPECT_EQ(frame->index, 1u);
	EXPECT_EQ(frame->bytesused, 100u);
	EXPECT_EQ(frame->bytes, std::vector<uint8_t>(100, 0x5a));
	EXPECT_EQ(frame->memory_id, vp::Platform::memory_id_of_address(mem));
	EXPECT_NE(frame->memory_id, 0u);
	EXPECT_FALSE(host->read_frame(10ms));

	v4l2_buffer db{};
	db.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	db.memory = V4L2_MEMORY_MMAP;
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_DQBUF, &db), 0);
	EXPECT_EQ(db.index, 1u);
	tavrix::sys::munmap(mem, qb.length);
}

// BUG_ON(video->req_size) in the request allocator, inside the ioctl: an oops, the caller
// never returns. The same after the host's alt 0 and alt 1: the STREAMOFF event is no
// VIDIOC_STREAMOFF, and the first stream's requests are still allocated.
TEST_F(GadgetModel, StreamOnWithoutStreamOffEndsTheProcess)
{
	GTEST_FLAG_SET(death_test_style, tavrix_test::under_emulator() ? "fast" : "threadsafe");
	stream_on(2);
	int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	EXPECT_DEATH(tavrix::sys::ioctl(fd, VIDIOC_STREAMON, &type),
		     "VIDIOC_STREAMON without VIDIOC_STREAMOFF");
	int wrong = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	EXPECT_LT(tavrix::sys::ioctl(fd, VIDIOC_STREAMON, &wrong), 0) << "the type comes first";
	EXPECT_EQ(errno, EINVAL);

	ASSERT_TRUE(host->select_streaming(false).ok());
	EXPECT_EQ(next_type(), UVC_EVENT_STREAMOFF);
	host->set_timeout(50ms);
	EXPECT_FALSE(host->select_streaming(true).ok()) << "delayed until VIDIOC_STREAMON";
	EXPECT_EQ(next_type(), UVC_EVENT_STREAMON);
	EXPECT_DEATH(tavrix::sys::ioctl(fd, VIDIOC_STREAMON, &type),
		     "VIDIOC_STREAMON without VIDIOC_STREAMOFF");
}

// The pump queues the requests STREAMOFF dequeues again while the host still streams, and
// STREAMOFF then frees them in flight. After the host's alt 0 the same call is safe.
TEST_F(GadgetModel, StreamOffWhileTheHostStreamsEndsTheProcess)
{
	GTEST_FLAG_SET(death_test_style, tavrix_test::under_emulator() ? "fast" : "threadsafe");
	stream_on(2);
	int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	EXPECT_DEATH(tavrix::sys::ioctl(fd, VIDIOC_STREAMOFF, &type),
		     "VIDIOC_STREAMOFF while the host streams");
	ASSERT_TRUE(host->select_streaming(false).ok());
	EXPECT_EQ(next_type(), UVC_EVENT_STREAMOFF);
	EXPECT_EQ(tavrix::sys::ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
	// A STREAMON with the host at alt 0 leaves the endpoint off: nothing is in flight, and
	// its STREAMOFF is safe as well.
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_STREAMON, &type), 0);
	EXPECT_EQ(tavrix::sys::ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
}

TEST_F(GadgetModel, HostAltZeroReturnsBuffersAsErrorsUntilStreamOff)
{
	stream_on(2);
	ASSERT_EQ(qbuf(0, 10), 0);
	ASSERT_TRUE(host->select_streaming(false).ok());
	EXPECT_EQ(next_type(), UVC_EVENT_STREAMOFF);

	v4l2_buffer db{};
	db.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	db.memory = V4L2_MEMORY_MMAP;
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_DQBUF, &db), 0);
	EXPECT_TRUE(db.flags & V4L2_BUF_FLAG_ERROR);
	EXPECT_EQ(qbuf(0, 10), -ENODEV);

	int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	ASSERT_EQ(tavrix::sys::ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
	EXPECT_EQ(qbuf(0, 10), 0);

	// A host disconnect raises DISCONNECT; closing the SETUP owner frees the buffers.
	host->disconnect();
	EXPECT_EQ(next_type(), UVC_EVENT_DISCONNECT);
	EXPECT_EQ(gadget->buffer_count(), 2u);
	tavrix::sys::close(fd);
	fd = -1;
	EXPECT_EQ(gadget->buffer_count(), 0u);
}

TEST_F(GadgetModel, UnboundNodeFailsEveryIoctlWithNoDevice)
{
	subscribe_all();
	gadget->unbind();
	v4l2_event ev;
	EXPECT_EQ(dqevent(&ev), -ENODEV);
	EXPECT_TRUE(vp->file(fd)->poll() & vp::kException);
}

} // namespace
