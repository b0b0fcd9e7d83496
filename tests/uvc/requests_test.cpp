// SPDX-License-Identifier: MIT
// Class-request dispatch: control interface, value blocks, extension unit, error code,
// link events and the answer's delivery.
#include <thread>

#include "events/list.h"
#include "uvc_fixture.h"

namespace uvc_test
{
namespace
{

// Sends class requests from the virtual host and checks the reply, the value blocks in the device,
// the recorded callbacks, the stored error code and the log. A read is one SETUP event; a SET_CUR
// is a SETUP event followed by a DATA event, and dev->request carries the entity and selector from
// the first to the second. Tests without a running loop process events themselves with pump or
// uvc_events_process, and forge events with gadget->inject_event. Error code, value blocks and
// xu_length persist between requests, so the order of requests within a test matters.
constexpr uint8_t CT = UVC_ENTITY_CT, PU = UVC_ENTITY_PU, XU = UVC_ENTITY_XU;

class Requests : public UvcDeviceTest
{
protected:
	// Callbacks are not registered by default, since some tests need them missing. A test calls
	// this again after uvc_control_func_unregister, which clears all three.
	void register_all()
	{
		ASSERT_EQ(uvc_control_func_register(src, CT, ct_callback), 0);
		ASSERT_EQ(uvc_control_func_register(src, PU, pu_callback), 0);
		ASSERT_EQ(uvc_control_func_register(src, XU, xu_callback), 0);
	}
	// Reads from an entity on the control interface. The entity comes before the selector here,
	// although on the wire the selector is in wValue's high byte and the entity in wIndex's.
	vp::ControlResult vc_get(uint8_t request, uint8_t entity, uint8_t selector, uint16_t len)
	{
		return get(request, kControlIntf, entity, selector, len);
	}
};

TEST_F(Requests, ProcessingUnitReadRefreshesTheValueFirst)
{
	register_all();
	// The callback writes brightness.cur = 0x0102 when asked for a value.
	pu_log().fill = {0x02, 0x01};
	// The callback writes these bytes into the block it is handed, so the reply can carry them
	// only if the callback runs before the answer is built.
	pu_log().fill_offset = offsetof(uvc_pu_controls, brightness);
	auto r = vc_get(UVC_GET_CUR, PU, UVC_PU_BRIGHTNESS_CONTROL, 2);
	ASSERT_TRUE(r.ok());
	EXPECT_EQ(r.data, (std::vector<uint8_t>{0x02, 0x01}));
	ASSERT_EQ(pu_log().calls.size(), 1u);
	const auto &call = pu_log().calls[0];
	EXPECT_EQ(call.src, src);
	// The callback gets the device's own block, not a copy; that is how an application changes the
	// values.
	EXPECT_EQ(call.block, &dev->pu_controls);
	EXPECT_EQ(call.req.direction, 0u);
	EXPECT_EQ(call.req.entity, PU);
	EXPECT_EQ(call.req.selector, UVC_PU_BRIGHTNESS_CONTROL);
	EXPECT_EQ(call.req.request, UVC_GET_CUR);
	EXPECT_EQ(call.req.length, 2);
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "control request (entity:PU "
						   "cs:BRIGHTNESS[0x2] req:GET_CUR len:2)\n"));
	// A served request sets the error code to 0.
	EXPECT_EQ(error_code(), std::vector<uint8_t>{0x00});
}

TEST_F(Requests, CameraTerminalAndProcessingUnitAnswersComeFromTheValueGroups)
{
	register_all();
	dev->ct_controls.zoom_absolute = {0x0101, 0x0202, 0x0303, 0x0404, 0x0505};
	dev->ct_controls.ae_mode = {1, 2, 4, 8, 16};
	dev->ct_controls.exposure_time_absolute = {0x11223344, 1, 2, 3, 4};
	dev->ct_controls.pantilt_absolute.def[7] = 0x77;
	dev->pu_controls.white_balance_component = {0, 0, 0, 0xaabbccdd, 0};

	struct Case {
		uint8_t entity, selector, request;
		uint16_t length;
		std::vector<uint8_t> want; // empty: stalled
		uint8_t error_code;	   // after the request; 0xff: not changed from 0x06
	} cases[] = {
		{CT, UVC_CT_ZOOM_ABSOLUTE_CONTROL, UVC_GET_MIN, 2, {0x02, 0x02}, 0},
		{CT, UVC_CT_ZOOM_ABSOLUTE_CONTROL, UVC_GET_MAX, 2, {0x03, 0x03}, 0},
		{CT, UVC_CT_ZOOM_ABSOLUTE_CONTROL, UVC_GET_DEF, 2, {0x04, 0x04}, 0},
		{CT, UVC_CT_ZOOM_ABSOLUTE_CONTROL, UVC_GET_RES, 2, {0x05, 0x05}, 0},
		{CT, UVC_CT_ZOOM_ABSOLUTE_CONTROL, UVC_GET_RES, 1, {0x05}, 0},
		{CT, UVC_CT_AE_MODE_CONTROL, UVC_GET_RES, 1, {16}, 0},
		{CT,
		 UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL,
		 UVC_GET_CUR,
		 4,
		 {0x44, 0x33, 0x22, 0x11},
		 0},
		{CT,
		 UVC_CT_PANTILT_ABSOLUTE_CONTROL,
		 UVC_GET_DEF,
		 8,
		 {0, 0, 0, 0, 0, 0, 0, 0x77},
		 0},
		{PU,
		 UVC_PU_WHITE_BALANCE_COMPONENT_CONTROL,
		 UVC_GET_DEF,
		 4,
		 {0xdd, 0xcc, 0xbb, 0xaa},
		 0},
		// GET_LEN answers two bytes, the control's size, whatever the control's size; a
		// host that asks fewer gets fewer (the kernel cuts the answer to wLength).
		{CT, UVC_CT_ZOOM_ABSOLUTE_CONTROL, UVC_GET_LEN, 2, {0x02, 0x00}, 0},
		{CT, UVC_CT_AE_MODE_CONTROL, UVC_GET_LEN, 1, {0x01}, 0},
		{CT, UVC_CT_PANTILT_ABSOLUTE_CONTROL, UVC_GET_LEN, 2, {0x08, 0x00}, 0},
		{CT, UVC_CT_AE_MODE_CONTROL, UVC_GET_LEN, 2, {0x01, 0x00}, 0},
		{PU, UVC_PU_WHITE_BALANCE_COMPONENT_CONTROL, UVC_GET_LEN, 4, {0x04, 0x00}, 0},
		// Iris relative is one byte on the wire.
		{CT, UVC_CT_IRIS_RELATIVE_CONTROL, UVC_GET_LEN, 2, {0x01, 0x00}, 0},
		// Longer than the control: the control's size.
		{CT,
		 UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL,
		 UVC_GET_CUR,
		 8,
		 {0x44, 0x33, 0x22, 0x11},
		 0},
		{CT, UVC_CT_ZOOM_ABSOLUTE_CONTROL, UVC_GET_MAX, 60, {0x03, 0x03}, 0},
		// Unserved request code.
		{CT, UVC_CT_AE_MODE_CONTROL, 0x88, 1, {}, 0x07},
		{PU, UVC_PU_HUE_CONTROL, 0x84 + 0x10, 2, {}, 0x07},
		// Selectors outside the tables.
		{CT, 0, UVC_GET_CUR, 1, {}, 0xff},
		{PU, 0, UVC_GET_CUR, 1, {}, 0xff},
		{CT, 0x12, UVC_GET_CUR, 1, {}, 0x06},
		{PU, 0x13, UVC_GET_CUR, 1, {}, 0xff},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
			     << "entity " << int(c.entity) << " cs " << int(c.selector) << " req "
			     << int(c.request) << " len " << c.length);
		// Start from a known error code: 6 (request to an absent entity).
		ASSERT_TRUE(vc_get(UVC_GET_CUR, 4, 1, 1).stalled());
		auto r = vc_get(c.request, c.entity, c.selector, c.length);
		if (c.want.empty()) {
			EXPECT_TRUE(r.stalled());
		} else {
			ASSERT_TRUE(r.ok());
			EXPECT_EQ(r.data, c.want);
		}
		EXPECT_EQ(error_code(),
			  std::vector<uint8_t>{c.error_code == 0xff ? uint8_t(6) : c.error_code});
	}
	// A long read is no error: a debug line, with the setup trace on.
	EXPECT_EQ(log.count(" The UVC set fixed param length is too large! \n"), 0u);
	src->log_level = TAVRIX_LOG_SETUP;
	ASSERT_TRUE(vc_get(UVC_GET_CUR, PU, UVC_PU_GAIN_CONTROL, 34).ok());
	EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG,
				 " The UVC set fixed param length is too large! \n"));
	EXPECT_FALSE(log.contains(ANDROID_LOG_ERROR,
				  " The UVC set fixed param length is too large! \n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "not support in camera terminal.\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "not support in process unit.\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "control request (entity:CT "
						   "cs:[0x4] req:GET_CUR len:8)\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "control request (entity:PU "
						   "cs:UNKNOWN[0x13] req:GET_CUR len:1)\n"));
}

TEST_F(Requests, GetInfoAnswersWithoutAskingTheApplication)
{
	register_all();
	for (auto [entity, cs] : {std::pair{CT, uint8_t(UVC_CT_PRIVACY_CONTROL)},
				  std::pair{PU, uint8_t(UVC_PU_ANALOG_LOCK_STATUS_CONTROL)}}) {
		// The answer is the fixed 0x03, the GET and SET support bits, whichever control is asked.
		// The empty call lists below show that the callbacks are not involved, though they must be
		// registered for the request to be served.
		auto r = vc_get(UVC_GET_INFO, entity, cs, 1);
		ASSERT_TRUE(r.ok());
		EXPECT_EQ(r.data, std::vector<uint8_t>{0x03});
	}
	EXPECT_TRUE(ct_log().calls.empty());
	EXPECT_TRUE(pu_log().calls.empty());
}

TEST_F(Requests, SetCurStoresTheDataAndCallsBackWithDirectionOne)
{
	register_all();
	dev->pu_controls.gain = {7, 0, 0xffff, 0, 1};
	ASSERT_TRUE(set(kControlIntf, PU, UVC_PU_GAIN_CONTROL, {0x34, 0x12}).ok());
	EXPECT_EQ(dev->pu_controls.gain.cur, 0x1234);
	// First a refresh of the limits the value is checked against, then the value.
	ASSERT_EQ(pu_log().calls.size(), 2u);
	EXPECT_EQ(pu_log().calls[0].req.direction, 0u);
	EXPECT_EQ(pu_log().calls[0].req.request, UVC_SET_CUR);
	EXPECT_EQ(pu_log().calls[1].req.direction, 1u);
	EXPECT_EQ(pu_log().calls[1].req.selector, UVC_PU_GAIN_CONTROL);
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "setting control[0x0], length = 2\n"));
	// Wire bytes are little-endian; byte-array controls keep the host's bytes as they came.
	dev->ct_controls.exposure_time_absolute = {0, 0, UINT32_MAX, 0, 1};
	ASSERT_TRUE(set(kControlIntf, CT, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL,
			{0x44, 0x33, 0x22, 0x11})
			    .ok());
	EXPECT_EQ(dev->ct_controls.exposure_time_absolute.cur, 0x11223344u);
	dev->ct_controls.zoom_relative.min[2] = 1;
	dev->ct_controls.zoom_relative.max[2] = 3;
	ASSERT_TRUE(set(kControlIntf, CT, UVC_CT_ZOOM_RELATIVE_CONTROL, {1, 1, 3}).ok());
	EXPECT_EQ(std::vector<uint8_t>(dev->ct_controls.zoom_relative.cur,
				       dev->ct_controls.zoom_relative.cur + 3),
		  (std::vector<uint8_t>{1, 1, 3}));

	// A data stage longer than the control changes nothing, and the application is not
	// told of a value it never got.
	dev->ct_controls.focus_absolute = {0, 0, 0xffff, 0, 1};
	auto t = host->submit(vp::make_setup(0x21, UVC_SET_CUR, UVC_CT_FOCUS_ABSOLUTE_CONTROL << 8,
					     CT << 8 | kControlIntf, 2),
			      {1, 2});
	pump();
	ASSERT_TRUE(host->wait(t).ok());
	EXPECT_EQ(dev->ct_controls.focus_absolute.cur, 0x0201);
	ct_log().calls.clear();
	uvc_event data{};
	data.data.length = 3;
	data.data.data[0] = 9;
	dev->request.direction = 1; // as the SET_CUR's setup left it
	gadget->inject_event(UVC_EVENT_DATA, data);
	pump();
	EXPECT_EQ(dev->ct_controls.focus_absolute.cur, 0x0201);
	EXPECT_TRUE(ct_log().calls.empty());
	EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, "UVC SET_CUR data of 3 bytes for the 2-byte "
						   "control 0x6 of CT ignored.\n"));

	// Out-of-table selectors store nothing and still call back.
	ASSERT_TRUE(vc_get(UVC_GET_CUR, 4, 1, 1).stalled());
	for (auto [entity, cs, text] :
	     {std::tuple{CT, uint8_t(0x12), "not support in camera terminal.\n"},
	      std::tuple{PU, uint8_t(0x13), "not support out process unit.\n"}}) {
		log.clear();
		dev->request.entity = entity;
		dev->request.selector = cs;
		dev->request.direction = 1; // as a SET_CUR leaves it
		data.data.length = 1;
		gadget->inject_event(UVC_EVENT_DATA, data);
		pump();
		EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, text));
	}
}

TEST_F(Requests, RequestErrorCodeControlReportsTheLastRecordedCode)
{
	// Nothing recorded yet, no callback registered, a unit's request stalled: the host's
	// query still gets its one byte, "no error" (uvcvideo expects exactly one).
	EXPECT_TRUE(vc_get(UVC_GET_CUR, PU, UVC_PU_BRIGHTNESS_CONTROL, 2).stalled());
	for (uint8_t code : {UVC_GET_INFO, UVC_GET_CUR}) {
		auto r = vc_get(code, 0, 2, 1);
		ASSERT_TRUE(r.ok());
		EXPECT_EQ(r.data, std::vector<uint8_t>{0x00});
	}
	// Codes the class does not define are stalled here too.
	EXPECT_TRUE(vc_get(0x55, 0, 2, 1).stalled());
	EXPECT_EQ(error_code(), std::vector<uint8_t>{0x07});
	auto r = vc_get(UVC_GET_CUR, 0, 2, 1);

	EXPECT_TRUE(vc_get(UVC_GET_CUR, 4, 1, 1).stalled());
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "control request (entity:UNKNOWN "
						   "cs:[0x1] req:GET_CUR len:1)\n"));
	EXPECT_EQ(error_code(), std::vector<uint8_t>{0x06});

	// Streaming requests and missing callbacks keep it.
	get(UVC_GET_CUR, kStreamingIntf, 0, UVC_VS_PROBE_CONTROL, 34);
	EXPECT_TRUE(vc_get(UVC_GET_CUR, PU, UVC_PU_GAIN_CONTROL, 2).stalled());
	EXPECT_EQ(error_code(), std::vector<uint8_t>{0x06});

	// Another interface selector records 6 as well; any request code reads the control.
	register_all();
	ASSERT_TRUE(vc_get(UVC_GET_CUR, CT, UVC_CT_AE_MODE_CONTROL, 1).ok());
	EXPECT_TRUE(vc_get(UVC_GET_CUR, 0, 1, 1).stalled());
	r = vc_get(UVC_GET_INFO, 0, 2, 1);
	ASSERT_TRUE(r.ok());
	EXPECT_EQ(r.data, std::vector<uint8_t>{0x06});
}

TEST_F(Requests, ExtensionUnitRequests)
{
	register_all();
	// GET_LEN with xu_length set by the callback.
	xu_log().xu_length = 4;
	auto r = vc_get(UVC_GET_LEN, XU, 1, 2);
	ASSERT_TRUE(r.ok());
	EXPECT_EQ(r.data, (std::vector<uint8_t>{0x04, 0x00}));
	EXPECT_EQ(dev->request.xu_length, 4);
	// xu_length is kept from one request to the next.
	xu_log().xu_length = 0;
	xu_log().fill = {1, 2, 3};
	r = vc_get(UVC_GET_LEN, XU, 2, 2);
	ASSERT_TRUE(r.ok());
	EXPECT_EQ(r.data, (std::vector<uint8_t>{0x04, 0x00}));

	r = vc_get(UVC_GET_CUR, XU, 3, 4);
	ASSERT_TRUE(r.ok());
	// The callback supplied three bytes for a four-byte read; the fourth comes from xu_data as it
	// stands.
	EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3, 0}));
	EXPECT_EQ(xu_log().calls.back().block, dev->xu_data);
	r = vc_get(UVC_GET_INFO, XU, 3, 1);
	EXPECT_EQ(r.data, std::vector<uint8_t>{0x03});
	EXPECT_EQ(error_code(), std::vector<uint8_t>{0x00});
	EXPECT_TRUE(vc_get(0x90, XU, 3, 1).stalled());
	EXPECT_EQ(error_code(), std::vector<uint8_t>{0x07});

	// Too long for xu_data: stalled before the application can write past it.
	size_t before = xu_log().calls.size();
	// 60 bytes is the longest read accepted, so 61 is the first refused length, and 64 is the
	// longest the gadget passes on at all. The unchanged call count shows that the stall comes
	// before the callback.
	for (uint16_t len : {61, 64}) {
		EXPECT_TRUE(vc_get(UVC_GET_CUR, XU, 3, len).stalled());
		EXPECT_EQ(xu_log().calls.size(), before);
	}
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR,
				 " The UVC set variable param length is too large! \n"));
	// Still the 7 from request code 0x90: a refusal for length records nothing.
	EXPECT_EQ(error_code(), std::vector<uint8_t>{0x07});
	auto ok = vc_get(UVC_GET_CUR, XU, 3, 60);
	ASSERT_TRUE(ok.ok());
	EXPECT_EQ(ok.data.size(), 60u);

	// SET_CUR: the data lands in xu_data and the callback hears it.
	xu_log().calls.clear();
	ASSERT_TRUE(set(kControlIntf, XU, 5, {9, 8, 7}).ok());
	ASSERT_EQ(xu_log().calls.size(), 1u);
	EXPECT_EQ(xu_log().calls[0].req.direction, 1u);
	EXPECT_EQ(dev->xu_data[0], 9);
	EXPECT_EQ(dev->xu_data[2], 7);
}

TEST_F(Requests, ExtensionUnitsFollowTheFunction)
{
	// Two units as Linux 6.12 numbers them: 4 and 5; unit 6 is no extension unit then.
	uvc_extension_desc units[2] = {};
	units[0].unit_id = 4;
	units[1].unit_id = 5;
	config.fc.extensions = units;
	config.fc.num_extensions = 2;

	EXPECT_EQ(uvc_control_func_register(src, XU, xu_callback), -1);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "UVC control register failed: no unit 6; the "
						    "function's extension units: 4, 5\n"));
	EXPECT_EQ(dev->funcs.xu, nullptr);
	ASSERT_EQ(uvc_control_func_register(src, 5, xu_callback), 0);
	EXPECT_EQ(dev->funcs.xu, &xu_callback);

	xu_log().fill = {7, 8};
	for (uint8_t unit : {4, 5}) {
		SCOPED_TRACE(int(unit));
		xu_log().calls.clear();
		auto r = vc_get(UVC_GET_CUR, unit, 1, 2);
		ASSERT_TRUE(r.ok());
		EXPECT_EQ(r.data, (std::vector<uint8_t>{7, 8}));
		// GET_INFO is the application's too; left alone it is GET and SET.
		r = vc_get(UVC_GET_INFO, unit, 1, 1);
		EXPECT_EQ(r.data, std::vector<uint8_t>{0x03});
		// GET_LEN is two bytes whatever the host asks.
		xu_log().xu_length = 2;
		r = vc_get(UVC_GET_LEN, unit, 1, 4);
		EXPECT_EQ(r.data, (std::vector<uint8_t>{0x02, 0x00}));
		xu_log().xu_length = 0;
		ASSERT_TRUE(set(kControlIntf, unit, 1, {1, 0}).ok());
		ASSERT_EQ(xu_log().calls.size(), 4u);
		for (const auto &call : xu_log().calls)
			EXPECT_EQ(call.req.entity, unit);
		EXPECT_EQ(xu_log().calls[1].req.request, UVC_GET_INFO);
		EXPECT_EQ(xu_log().calls[3].req.direction, 1u);
		EXPECT_EQ(dev->xu_data[0], 1);
	}
	EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "control request (entity:XU "
						   "cs:[0x1] req:GET_CUR len:2)\n"));
	const size_t calls = xu_log().calls.size();
	EXPECT_TRUE(vc_get(UVC_GET_CUR, XU, 1, 2).stalled());
	EXPECT_EQ(error_code(), std::vector<uint8_t>{0x06});
	EXPECT_EQ(xu_log().calls.size(), calls);
}

TEST_F(Requests, DataOfAnotherRequestNeverReachesTheLastControl)
{
	register_all();
	dev->ct_controls.ae_mode = {1, 0, 0, 1, 0x03}; // manual and auto offered
	// The last control request before it: a refused 64-byte extension-unit read, or a
	// completed camera-terminal SET_CUR.
	for (uint8_t entity : {XU, CT}) {
		if (entity == XU)
			ASSERT_TRUE(vc_get(UVC_GET_CUR, XU, 1, 64).stalled());
		else
			ASSERT_TRUE(set(kControlIntf, CT, UVC_CT_AE_MODE_CONTROL, {2}).ok());
		const size_t xu_calls = xu_log().calls.size(), ct_calls = ct_log().calls.size();
		// A host-to-device request with a read code on the streaming interface is
		// answered, and the host sends its data stage.
		auto r = transfer(vp::make_setup(0x21, UVC_GET_CUR, UVC_VS_PROBE_CONTROL << 8,
						 kStreamingIntf, 4),
				  {4, 4, 4, 4}, true);
		EXPECT_TRUE(r.ok()) << int(entity);
		EXPECT_EQ(xu_log().calls.size(), xu_calls) << int(entity);
		EXPECT_EQ(ct_log().calls.size(), ct_calls) << int(entity);
		EXPECT_EQ(dev->ct_controls.ae_mode.cur, entity == CT ? 2 : 1) << int(entity);
		EXPECT_TRUE(log.contains(ANDROID_LOG_WARN,
					 "UVC data event without a control SET_CUR ignored.\n"));
	}
}

TEST_F(Requests, MissingCallbacksStallAndWarnEveryTime)
{
	struct Case {
		uint8_t entity, selector;
		const char *text;
	} cases[] = {
		{CT, UVC_CT_AE_MODE_CONTROL, "uvc not support CT events process!"},
		{PU, UVC_PU_GAIN_CONTROL, "uvc not support PU events process!"},
		{XU, 1, "uvc not support XU events process!"},
	};
	for (const Case &c : cases) {
		EXPECT_TRUE(vc_get(UVC_GET_CUR, c.entity, c.selector, 1).stalled());
		EXPECT_TRUE(vc_get(UVC_GET_INFO, c.entity, c.selector, 1).stalled());
		EXPECT_EQ(log.count(c.text), 2u) << c.text;
	}

	// A callback unregistered between the setup and its data stage.
	for (auto [entity, text] : {std::pair{CT, "uvc not support CT events!"},
				    std::pair{PU, "uvc not support PU events!"},
				    std::pair{XU, "uvc not support XU events!"}}) {
		register_all();
		auto t = host->submit(
			vp::make_setup(0x21, UVC_SET_CUR,
				       (entity == PU ? UVC_PU_POWER_LINE_FREQUENCY_CONTROL : 1)
					       << 8,
				       entity << 8 | kControlIntf, 1),
			{1});
		uvc_events_process(dev); // SETUP
		ASSERT_TRUE(host->wait(t).ok());
		uvc_control_func_unregister(src);
		pump(); // DATA
		EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, text)) << text;
	}
}

TEST_F(Requests, StandardVendorAndMisroutedRequestsAreStalled)
{
	register_all();
	struct Case {
		uint8_t type;
		uint16_t index;
	} cases[] = {
		{USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE, 0},
		{USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_INTERFACE, CT << 8},
		{USB_DIR_IN | USB_TYPE_RESERVED | USB_RECIP_INTERFACE, CT << 8},
		{USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_ENDPOINT, 0x81},
		{USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, CT << 8 | 5},
	};
	// Where wIndex has room for an entity it names the camera terminal, which has a callback: what
	// stalls the request is its type, its recipient or, in the last row, interface 5.
	for (const Case &c : cases) {
		auto r =
			transfer(vp::make_setup(c.type, UVC_GET_CUR, 0x0100, c.index, 1), {}, true);
		EXPECT_TRUE(r.stalled()) << int(c.type);
	}
	EXPECT_EQ(log.count("standard request\n"), 1u);
	EXPECT_TRUE(ct_log().calls.empty());
	// These requests are refused before control dispatch, so not even its trace line appears.
	EXPECT_EQ(log.count_containing("control request"), 0u);
}

TEST_F(Requests, SetupTraceFollowsTheLogLevel)
{
	get(UVC_GET_CUR, kStreamingIntf, 0, UVC_VS_PROBE_CONTROL, 34);
	EXPECT_EQ(log.texts(ANDROID_LOG_DEBUG).size(), 0u);
	// The level is read from the handle while requests are served: changing it needs no new
	// binding. In the trace, the length 34 shows as 0022.
	src->log_level = TAVRIX_LOG_SETUP;
	get(UVC_GET_CUR, kStreamingIntf, 0, UVC_VS_PROBE_CONTROL, 34);
	EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "bRequestType a1 bRequest 81 wValue 0100 "
						    "wIndex 0001 wLength 0022\n"));
}

TEST_F(Requests, DataStagesOutsideTheKernelsBoundsChangeNothing)
{
	// A probe SET_CUR whose data stage is dropped leaves pending at 1; then forge data
	// events the kernel would not send.
	auto t = host->submit(
		vp::make_setup(0x21, UVC_SET_CUR, UVC_VS_PROBE_CONTROL << 8, kStreamingIntf, 34),
		std::vector<uint8_t>(34, 0));
	uvc_events_process(dev);
	ASSERT_TRUE(host->wait(t).ok());
	// Takes the DATA event straight from the node, behind the library's back. The device goes on
	// waiting for a data stage, with pending at 1.
	while (vp->file(dev->vdev->fd)->poll() & vp::kException) {
		v4l2_event drop{};
		tavrix::sys::ioctl(dev->vdev->fd, VIDIOC_DQEVENT, &drop);
	}
	uvc_streaming_control before = dev->probe;
	// A data event has room for 60 bytes, so 61 is the first length beyond it; the negative ones
	// must not turn into huge sizes.
	for (int32_t len : {-1, 61, INT32_MIN}) {
		uvc_event ev{};
		ev.data.length = len;
		// Byte 2 is bFormatIndex, so an accepted event would show in the comparison of the probe
		// below.
		ev.data.data[2] = 2;
		gadget->inject_event(UVC_EVENT_DATA, ev);
		pump();
		EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "UVC data event with invalid length " +
								    std::to_string(len) +
								    " ignored.\n"));
	}
	EXPECT_EQ(std::memcmp(&before, &dev->probe, sizeof(before)), 0);
	EXPECT_FALSE(log.contains(ANDROID_LOG_INFO, "setting probe control, length = 61\n"));
	// An ignored event does not use up the pending data stage; the valid one below still belongs
	// to the probe.
	EXPECT_EQ(dev->pending, 1u);

	// A short probe reads the missing bytes as zero.
	uvc_event ev{};
	// Three bytes cover bmHint and bFormatIndex only. Frame index and interval are read as 0 and
	// come out as valid settings: frame 1 and 333333, in units of 100 ns, about 30 frames per
	// second.
	ev.data.length = 3;
	ev.data.data[2] = 2;
	ev.data.data[5] = 0x7f; // beyond the length: ignored
	gadget->inject_event(UVC_EVENT_DATA, ev);
	pump();
	EXPECT_EQ(dev->probe.bFormatIndex, 2);
	EXPECT_EQ(dev->probe.bFrameIndex, 1);
	EXPECT_EQ(uint32_t(dev->probe.dwFrameInterval), 333333u);
}

TEST_F(Requests, LinkEventsReachTheStreamEngine)
{
	// Alt 1 raises STREAMON; alt 0 after VIDIOC_STREAMON raises STREAMOFF.
	auto alt = host->submit(vp::make_setup(0x01, USB_REQ_SET_INTERFACE, 1, kStreamingIntf, 0));
	pump();
	EXPECT_EQ(calls().enables, std::vector<int>{1});
	// The host's SET_INTERFACE stays open until VIDIOC_STREAMON, and the engine here merely
	// records the call.
	EXPECT_FALSE(alt->done());
	uvc_event ev{};
	gadget->inject_event(UVC_EVENT_STREAMOFF, ev);
	// CONNECT must add neither an enable nor an exit, which is why the list below is exactly {1,
	// 0}.
	gadget->inject_event(UVC_EVENT_CONNECT, ev);
	pump();
	EXPECT_EQ(calls().enables, (std::vector<int>{1, 0}));
	EXPECT_TRUE(calls().exits.empty());

	host->disconnect();
	pump();
	EXPECT_EQ(calls().exits, std::vector<int>{TAVRIX_STOP_DISCONNECT});
}

TEST_F(Requests, DisconnectEndsARealEventLoopWithStopTypeOne)
{
	calls().loop = loop;
	std::thread worker([&] { events_loop(loop); });
	// The worker thread serves events in this test, so the request goes directly through the host
	// and nothing is pumped.
	auto r = host->class_get(UVC_GET_INFO, kStreamingIntf, 0, UVC_VS_PROBE_CONTROL, 1);
	EXPECT_TRUE(r.ok());
	EXPECT_EQ(r.data, std::vector<uint8_t>{0x03});
	host->disconnect();
	// Returns only if the disconnect has stopped the loop; the stop type is read after the worker
	// has ended.
	worker.join();
	EXPECT_EQ(events_stop_type(loop), TAVRIX_STOP_DISCONNECT);
}

TEST_F(Requests, AVanishedNodeEndsTheLoopInsteadOfSpinning)
{
	calls().loop = loop;
	std::thread worker([&] { events_loop(loop); });
	// An unbound node keeps signalling an exception while every dequeue fails with ENODEV. Unless
	// that failure stops the loop, it would wake again and again and the join below would not
	// return.
	gadget->unbind();
	worker.join();
	EXPECT_EQ(events_stop_type(loop), TAVRIX_STOP_DISCONNECT);
	EXPECT_TRUE(
		log.contains(ANDROID_LOG_ERROR, "VIDIOC_DQEVENT failed: No such device (19)\n"));
}

TEST_F(Requests, DequeueAndResponseFailuresAreLogged)
{
	// No event is queued, so the dequeue fails with ENOENT. Unlike ENODEV this is only logged: the
	// exit list stays empty.
	uvc_events_process(dev);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR,
				 "VIDIOC_DQEVENT failed: No such file or directory (2)\n"));
	EXPECT_TRUE(calls().exits.empty());

	vp->fail(vp::Op::Ioctl, EIO, 1, UVCIOC_SEND_RESPONSE);
	// The failed response leaves the host without an answer, so this timeout is how long the test
	// waits.
	host->set_timeout(50ms);
	EXPECT_EQ(get(UVC_GET_INFO, kStreamingIntf, 0, 1, 1).status, Status::Timeout);
	EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR,
				 "UVCIOC_SEND_RESPONSE failed: Input/output error (5)\n"));
}

} // namespace
} // namespace uvc_test
