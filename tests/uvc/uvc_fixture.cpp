// SPDX-License-Identifier: MIT
#include "uvc_fixture.h"

#include <cstdlib>

namespace uvc_test
{

namespace
{

// Brings up a real UVC device on a virtual gadget node, connects a virtual host to it and records
// what the device passes to the stream engine and to the control callbacks. A host transfer is
// submitted, the pending node events are processed on the test's own thread, and only then is the
// result awaited. The recorders live in function-local statics shared by the whole test program,
// so SetUp empties them before the device is opened. TearDown drops the host first and the default
// stream actions come back last.
int rec_set_format(uvc_stream *, const v4l2_pix_format *fmt, const v4l2_pix_format *max)
{
	calls().formats.push_back({*fmt, *max});
	return 0;
}

int rec_set_frame_rate(uvc_stream *, uint32_t fps)
{
	calls().rates.push_back(fps);
	return 0;
}

void rec_enable(uvc_stream *, int on)
{
	calls().enables.push_back(on);
}

void rec_exit(uvc_stream *, int type)
{
	// Stopping the loop is optional: a test that runs the loop sets it in the recorder, and
	// otherwise the exit is only noted.
	calls().exits.push_back(type);
	if (calls().loop)
		events_stop(calls().loop, type);
}

const tavrix::uvc::StreamActions kRecording = {rec_set_format, rec_set_frame_rate, rec_enable,
					       rec_exit, nullptr};

// The request is copied before it is changed, so the log keeps the xu_length the callback was
// given. Fill bytes are copied only for direction 0, and fill_offset plus the fill size must fit
// in the caller's block. An xu_length of 0 in the log means the request's value is left alone.
void record(CallbackLog &log, uvc_source *src, uvc_control_request *req, void *block)
{
	log.calls.push_back({src, *req, block});
	if (req->direction == 0 && !log.fill.empty())
		std::memcpy(static_cast<uint8_t *>(block) + log.fill_offset, log.fill.data(),
			    log.fill.size());
	if (log.xu_length)
		req->xu_length = log.xu_length;
}

} // namespace

StreamCalls &calls()
{
	static StreamCalls c;
	return c;
}

const tavrix::uvc::StreamActions &recording_actions()
{
	return kRecording;
}

CallbackLog &ct_log()
{
	static CallbackLog l;
	return l;
}
CallbackLog &pu_log()
{
	static CallbackLog l;
	return l;
}
CallbackLog &xu_log()
{
	static CallbackLog l;
	return l;
}

void ct_callback(uvc_source *src, uvc_control_request *req, void *block)
{
	record(ct_log(), src, req, block);
}
void pu_callback(uvc_source *src, uvc_control_request *req, void *block)
{
	record(pu_log(), src, req, block);
}
void xu_callback(uvc_source *src, uvc_control_request *req, void *block)
{
	record(xu_log(), src, req, block);
}

UvcDeviceTest::UvcDeviceTest(std::vector<FormatSpec> specs, bool bulk, uint32_t maxpacket)
    : config(std::move(specs), bulk, maxpacket)
{
}

void UvcDeviceTest::SetUp()
{
	calls() = StreamCalls{};
	ct_log() = CallbackLog{};
	pu_log() = CallbackLog{};
	xu_log() = CallbackLog{};
	// The recorder must be in place before uvc_open, so that no call from this device reaches the
	// real engine.
	tavrix::uvc::set_stream_actions(&recording_actions());

	vp::UvcGadgetConfig gc = vp::UvcGadgetConfig::typical();
	gc.kernel = kernel;
	gc.control_intf = control_intf;
	gc.streaming_intf = streaming_intf;
	// The interface numbers are copied here and not in the constructor because a derived fixture
	// may change them up to this point. The gadget and the parsed configuration must agree on
	// them.
	config.fc.control.intf = control_intf;
	config.fc.streaming.intf = streaming_intf;
	gc.bulk = config.fc.streaming.bulk != 0;
	gadget = std::make_shared<vp::UvcGadget>(gc);
	vp->add_device(kNode, gadget);
	host = std::make_unique<vp::UsbHost>(gadget);
	host->set_timeout(2000ms);

	// Zeroed C allocations, matched by free in TearDown; the lock and condition need their own
	// initialisation before the device sees the source.
	src = static_cast<uvc_source *>(calloc(1, sizeof(uvc_source)));
	pthread_mutex_init(&src->lock, nullptr);
	pthread_cond_init(&src->cond, nullptr);
	stream = static_cast<uvc_stream *>(calloc(1, sizeof(uvc_stream)));

	dev = uvc_open(kNode, stream);
	ASSERT_NE(dev, nullptr);
	uvc_set_source(dev, src);
	uvc_set_config(dev, &config.fc);
	loop = events_init();
	ASSERT_NE(loop, nullptr);
	ASSERT_EQ(uvc_events_init(dev, loop), 0);
	ASSERT_TRUE(host->connect());
	pump();
	// Drops the messages of the setup so that a test sees only those it causes.
	log.clear();
}

void UvcDeviceTest::TearDown()
{
	host.reset();
	if (dev) {
		// The source's pointer to the device is cleared under its lock before the device is
		// closed, so a holder of the lock never sees a closed device there.
		pthread_mutex_lock(&src->lock);
		src->uvc = nullptr;
		pthread_mutex_unlock(&src->lock);
		uvc_close(dev);
	}
	if (loop)
		events_cleanup(loop);
	free(stream);
	pthread_cond_destroy(&src->cond);
	pthread_mutex_destroy(&src->lock);
	free(src);
	tavrix::uvc::set_stream_actions(nullptr);
}

void UvcDeviceTest::pump()
{
	// V4L2 events are signalled as an exception condition on the descriptor. The limit of 64
	// rounds ends the loop if events keep coming.
	auto file = vp->file(dev->vdev->fd);
	for (int i = 0; i < 64 && (file->poll() & vp::kException); i++)
		uvc_events_process(dev);
}

vp::ControlResult UvcDeviceTest::transfer(const usb_ctrlrequest &setup,
					  const std::vector<uint8_t> &out, bool raw)
{
	// The device answers on this same thread, so waiting before the first pump would only run into
	// the host's timeout. The second pump handles events that completing the transfer raised.
	auto t = raw ? host->submit_raw(setup, out) : host->submit(setup, out);
	pump();
	vp::ControlResult r = host->wait(t);
	pump();
	return r;
}

vp::ControlResult UvcDeviceTest::get(uint8_t request, uint8_t intf, uint8_t entity,
				     uint8_t selector, uint16_t length)
{
	// The selector goes in the high byte of wValue, and wIndex holds the entity above the
	// interface: entity 2 on interface 0 gives 0x0200.
	return transfer(vp::make_setup(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, request,
				       static_cast<uint16_t>(selector << 8),
				       static_cast<uint16_t>(entity << 8 | intf), length));
}

vp::ControlResult UvcDeviceTest::set(uint8_t intf, uint8_t entity, uint8_t selector,
				     const std::vector<uint8_t> &data)
{
	return transfer(vp::make_setup(USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE,
				       UVC_SET_CUR, static_cast<uint16_t>(selector << 8),
				       static_cast<uint16_t>(entity << 8 | intf),
				       static_cast<uint16_t>(data.size())),
			data);
}

// Sets the probe control and reads it back, so the result is what the device negotiated and not
// what was asked.
uvc_streaming_control UvcDeviceTest::probe(uint8_t format, uint8_t frame_index, uint32_t interval)
{
	uvc_streaming_control c{};
	c.bFormatIndex = format;
	c.bFrameIndex = frame_index;
	c.dwFrameInterval = interval;
	EXPECT_TRUE(
		set(streaming_intf, 0, UVC_VS_PROBE_CONTROL, vp::encode_streaming_control(c)).ok());
	vp::ControlResult r = get(UVC_GET_CUR, streaming_intf, 0, UVC_VS_PROBE_CONTROL, 34);
	EXPECT_TRUE(r.ok());
	EXPECT_EQ(r.data.size(), 34u);
	return vp::decode_streaming_control(r.data);
}

vp::ControlResult UvcDeviceTest::commit(uint8_t format, uint8_t frame_index, uint32_t interval)
{
	uvc_streaming_control c{};
	c.bFormatIndex = format;
	c.bFrameIndex = frame_index;
	c.dwFrameInterval = interval;
	return set(streaming_intf, 0, UVC_VS_COMMIT_CONTROL, vp::encode_streaming_control(c));
}

std::vector<uint8_t> UvcDeviceTest::error_code()
{
	vp::ControlResult r = get(UVC_GET_CUR, control_intf, 0, 2, 1);
	EXPECT_TRUE(r.ok());
	return r.data;
}

} // namespace uvc_test
