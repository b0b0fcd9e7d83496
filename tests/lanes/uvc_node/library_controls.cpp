// SPDX-License-Identifier: MIT
// The library's answers to control requests on the kernel's own function, for a host that
// does not clamp: the scripted usbfs host sends what uvcvideo never would (signed extremes,
// values a control does not offer, undefined request codes, long reads).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <linux/usb/ch9.h>
#include <linux/usb/video.h>

#include "lane.h"
#include "log_capture.h"
#include "tavrix.h"
#include "usbfs_host.h"
#include "wait.h"

namespace
{

using namespace std::chrono_literals;
using Status = uvc_cases::Transfer::Status;

// Brightness -64..64 (signed), auto-exposure mode manual or aperture priority (GET_RES 9).
void pu_callback(struct uvc_source *, struct uvc_control_request *, void *block)
{
	auto *pu = static_cast<struct uvc_pu_controls *>(block);
	pu->brightness.min = static_cast<uint16_t>(-64);
	pu->brightness.max = 64;
	pu->brightness.res = 1;
}

void ct_callback(struct uvc_source *, struct uvc_control_request *, void *block)
{
	auto *ct = static_cast<struct uvc_ct_controls *>(block);
	ct->ae_mode.res = 0x09;
	ct->ae_mode.def = 0x01;
	if (ct->ae_mode.cur == 0)
		ct->ae_mode.cur = 0x01;
}

// A one-byte vendor control on selector 1; `entity` is the unit of the last request.
struct {
	std::atomic<uint8_t> value{7};
	std::atomic<int> entity{-1};
} g_xu;

void xu_callback(struct uvc_source *, struct uvc_control_request *req, void *block)
{
	auto *data = static_cast<uint8_t *>(block);
	g_xu.entity = req->entity;
	if (req->selector != 1)
		return;
	if (req->direction == 1)
		g_xu.value = data[0];
	else if (req->request == UVC_GET_LEN)
		req->xu_length = 1;
	else if (req->direction == 0)
		data[0] = g_xu.value;
}

// The function's first extension unit (Linux 6.12 and newer), or 6 on a function without.
uint8_t extension_unit(struct uvc_source *src)
{
	uint8_t id = UVC_ENTITY_XU;
	pthread_mutex_lock(&src->lock);
	if (src->uvc && src->uvc->fc && src->uvc->fc->num_extensions)
		id = static_cast<uint8_t>(src->uvc->fc->extensions[0].unit_id);
	pthread_mutex_unlock(&src->lock);
	return id;
}

usb_ctrlrequest request(uint8_t type, uint8_t code, uint16_t value, uint16_t index, uint16_t length)
{
	usb_ctrlrequest r{};
	r.bRequestType = type;
	r.bRequest = code;
	r.wValue = __cpu_to_le16(value);
	r.wIndex = __cpu_to_le16(index);
	r.wLength = __cpu_to_le16(length);
	return r;
}

TEST(LibraryControls, AHostThatDoesNotClampGetsTheClassAnswers)
{
	// The library answers every request with UVCIOC_SEND_RESPONSE.
	if (std::string why = lane::compat_response_missing(); !why.empty())
		LANE_NOT_ON_THIS_KERNEL(why);
	tavrix_test::LogCapture log;
	ASSERT_FALSE(lane::video_node("dummy_udc").empty()) << "no UVC function bound";
	struct uvc_source *src = uvc_source_create(TAVRIX_ARG_SOURCE_YUYV, nullptr);
	ASSERT_NE(src, nullptr);
	ASSERT_EQ(tavrix_create(src), 0) << log.dump();
	ASSERT_EQ(uvc_control_func_register(src, UVC_ENTITY_PU, pu_callback), 0);
	ASSERT_EQ(uvc_control_func_register(src, UVC_ENTITY_CT, ct_callback), 0);
	const uint8_t xu = extension_unit(src);
	ASSERT_EQ(uvc_control_func_register(src, xu, xu_callback), 0);
	{
		lane::UsbfsHost host;
		ASSERT_TRUE(host.attach(10000ms));
		ASSERT_EQ(host.set_configuration(1).status, Status::Ok);
		const uint16_t vc = host.control_intf(), vs = host.streaming_intf();
		auto get = [&](uint8_t code, uint8_t entity, uint8_t cs, uint16_t len) {
			return host.control(request(0xa1, code, cs << 8, entity << 8 | vc, len),
					    {});
		};
		auto set = [&](uint8_t entity, uint8_t cs, const std::vector<uint8_t> &data) {
			return host.control(request(0x21, UVC_SET_CUR, cs << 8, entity << 8 | vc,
						    static_cast<uint16_t>(data.size())),
					    data);
		};
		auto error_code = [&] { return get(UVC_GET_CUR, 0, 2, 1); };
		const uint8_t PU = UVC_ENTITY_PU, CT = UVC_ENTITY_CT;

		// The error code control answers its byte before anything failed.
		auto e = error_code();
		ASSERT_EQ(e.status, Status::Ok);
		EXPECT_EQ(e.data, std::vector<uint8_t>{0x00});
		// GET_LEN is two bytes on a one-byte control.
		auto len = get(UVC_GET_LEN, CT, UVC_CT_AE_MODE_CONTROL, 2);
		ASSERT_EQ(len.status, Status::Ok) << uvc_cases::to_string(len.status);
		EXPECT_EQ(len.data, (std::vector<uint8_t>{0x01, 0x00}));
		// A long read gets the control's size.
		auto cur = get(UVC_GET_CUR, PU, UVC_PU_BRIGHTNESS_CONTROL, 34);
		ASSERT_EQ(cur.status, Status::Ok);
		EXPECT_EQ(cur.data.size(), 2u);

		// Brightness is signed: -1 is taken, 65 is not.
		ASSERT_EQ(set(PU, UVC_PU_BRIGHTNESS_CONTROL, {0xff, 0xff}).status, Status::Ok);
		EXPECT_EQ(get(UVC_GET_CUR, PU, UVC_PU_BRIGHTNESS_CONTROL, 2).data,
			  (std::vector<uint8_t>{0xff, 0xff}));
		EXPECT_EQ(error_code().data, std::vector<uint8_t>{0x00});
		ASSERT_EQ(set(PU, UVC_PU_BRIGHTNESS_CONTROL, {65, 0}).status, Status::Ok);
		EXPECT_EQ(error_code().data, std::vector<uint8_t>{0x04});
		EXPECT_EQ(get(UVC_GET_CUR, PU, UVC_PU_BRIGHTNESS_CONTROL, 2).data,
			  (std::vector<uint8_t>{0xff, 0xff}));
		// Auto-exposure modes GET_RES does not offer are not applied.
		for (uint8_t mode : {2, 4, 27}) {
			ASSERT_EQ(set(CT, UVC_CT_AE_MODE_CONTROL, {mode}).status, Status::Ok);
			EXPECT_EQ(error_code().data, std::vector<uint8_t>{0x04}) << int(mode);
			EXPECT_EQ(get(UVC_GET_CUR, CT, UVC_CT_AE_MODE_CONTROL, 1).data,
				  std::vector<uint8_t>{0x01});
		}
		// Wrong length, a control nobody announces, undefined request codes: stalls.
		EXPECT_EQ(set(PU, UVC_PU_BRIGHTNESS_CONTROL, {1}).status, Status::Stall);
		EXPECT_EQ(get(UVC_GET_INFO, PU, UVC_PU_GAMMA_CONTROL, 1).status, Status::Stall);
		EXPECT_EQ(error_code().data, std::vector<uint8_t>{0x06});
		for (uint8_t code : {0x00, 0x55})
			EXPECT_EQ(
				host.control(request(0xa1, code, UVC_VS_PROBE_CONTROL << 8, vs, 8),
					     {})
					.status,
				Status::Stall)
				<< int(code);

		// The extension unit the function has (4 where configfs made one) reaches the
		// callback with its id; GET_LEN is two bytes.
		auto xlen = get(UVC_GET_LEN, xu, 1, 2);
		ASSERT_EQ(xlen.status, Status::Ok) << "unit " << int(xu);
		EXPECT_EQ(xlen.data, (std::vector<uint8_t>{0x01, 0x00}));
		EXPECT_EQ(g_xu.entity.load(), xu);
		EXPECT_EQ(get(UVC_GET_CUR, xu, 1, 1).data, std::vector<uint8_t>{7});
		ASSERT_EQ(set(xu, 1, {9}).status, Status::Ok);
		EXPECT_TRUE(tavrix_test::wait_until([] { return g_xu.value.load() == 9; }, 2000ms));
		EXPECT_EQ(get(UVC_GET_CUR, xu, 1, 1).data, std::vector<uint8_t>{9});
		if (xu != UVC_ENTITY_XU) {
			EXPECT_EQ(get(UVC_GET_CUR, UVC_ENTITY_XU, 1, 1).status, Status::Stall);
			EXPECT_EQ(uvc_control_func_register(src, UVC_ENTITY_XU, xu_callback), -1);
		}
		std::fprintf(stderr, "extension unit %d served\n", xu);
		host.set_configuration(0);
		tavrix_wait_complete(src, 1);
		tavrix_wait_complete(src, 0);
		EXPECT_TRUE(host.wait_gone(5000ms)) << "the device stayed on the bus";
	}
	uvc_source_destroy(src);
	if (HasFailure())
		ADD_FAILURE() << log.dump();
}

} // namespace
