// SPDX-License-Identifier: MIT
// The demo camera's control callbacks, called the way the library calls them: a read fills
// the whole value group, a write arrives with the host's value already in `cur`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "controls.h"
#include "offer.h"
#include "virtual_host.h"
#include "vplatform/usb_function.h"
#include "vplatform/uvc_gadget.h"

using namespace demo;

namespace
{

struct uvc_control_request request(uint8_t entity, uint8_t req, uint8_t selector,
				   uint32_t direction)
{
	struct uvc_control_request r {
	};
	r.entity = entity;
	r.request = req;
	r.selector = selector;
	r.length = 2;
	r.direction = direction;
	return r;
}

std::vector<std::pair<uint32_t, int>> g_forwarded;

void record_forward(struct uvc_source *, uint32_t id, int value)
{
	g_forwarded.emplace_back(id, value);
}

class Controls : public ::testing::Test
{
protected:
	void SetUp() override
	{
		controls().verbose = false;
		controls().brightness = kBrightness.def;
		controls().contrast = kContrast.def;
		controls().zoom = kZoom.def;
		controls().ae_mode = kAeDefault;
		controls().show_counter = true;
		controls().forward = nullptr;
		g_forwarded.clear();
	}
};

} // namespace

TEST_F(Controls, ProcessingUnitReadsAndClampedWrites)
{
	struct uvc_pu_controls pu {
	};
	auto get = request(UVC_ENTITY_PU, UVC_GET_MAX, UVC_PU_BRIGHTNESS_CONTROL, 0);
	pu_callback(nullptr, &get, &pu);
	EXPECT_EQ(pu.brightness.cur, 128);
	EXPECT_EQ(pu.brightness.min, 0);
	EXPECT_EQ(pu.brightness.max, 255);
	EXPECT_EQ(pu.brightness.def, 128);
	EXPECT_EQ(pu.brightness.res, 1);
	EXPECT_EQ(pu.contrast.max, 255);

	struct {
		uint8_t selector;
		uint16_t written;
		int brightness, contrast;
	} cases[] = {
		{UVC_PU_BRIGHTNESS_CONTROL, 200, 200, 128},
		{UVC_PU_BRIGHTNESS_CONTROL, 900, 255, 128}, // out of range: clamped
		{UVC_PU_CONTRAST_CONTROL, 30, 255, 30},
		{UVC_PU_GAIN_CONTROL, 7, 255, 30}, // not a demo control: nothing changes
	};
	for (const auto &c : cases) {
		auto set = request(UVC_ENTITY_PU, UVC_SET_CUR, c.selector, 1);
		if (c.selector == UVC_PU_BRIGHTNESS_CONTROL)
			pu.brightness.cur = c.written;
		else if (c.selector == UVC_PU_CONTRAST_CONTROL)
			pu.contrast.cur = c.written;
		pu_callback(nullptr, &set, &pu);
		EXPECT_EQ(controls().brightness.load(), c.brightness);
		EXPECT_EQ(controls().contrast.load(), c.contrast);
		// The block reports the value in force, not the one written.
		EXPECT_EQ(pu.brightness.cur, c.brightness);
	}
}

TEST_F(Controls, WritesGoOnToTheCameraWhenAsked)
{
	controls().forward = record_forward;
	struct uvc_pu_controls pu {
	};
	pu.brightness.cur = 300;
	auto set = request(UVC_ENTITY_PU, UVC_SET_CUR, UVC_PU_BRIGHTNESS_CONTROL, 1);
	pu_callback(nullptr, &set, &pu);
	pu.contrast.cur = 40;
	set.selector = UVC_PU_CONTRAST_CONTROL;
	pu_callback(nullptr, &set, &pu);
	auto get = request(UVC_ENTITY_PU, UVC_GET_CUR, UVC_PU_BRIGHTNESS_CONTROL, 0);
	pu_callback(nullptr, &get, &pu); // reads forward nothing
	const std::vector<std::pair<uint32_t, int>> want = {{V4L2_CID_BRIGHTNESS, 255},
							    {V4L2_CID_CONTRAST, 40}};
	EXPECT_EQ(g_forwarded, want);
}

TEST_F(Controls, CameraTerminalZoom)
{
	struct uvc_ct_controls ct {
	};
	auto get = request(UVC_ENTITY_CT, UVC_GET_MIN, UVC_CT_ZOOM_ABSOLUTE_CONTROL, 0);
	ct_callback(nullptr, &get, &ct);
	EXPECT_EQ(ct.zoom_absolute.min, 100);
	EXPECT_EQ(ct.zoom_absolute.max, 400);
	ct.zoom_absolute.cur = 50;
	auto set = request(UVC_ENTITY_CT, UVC_SET_CUR, UVC_CT_ZOOM_ABSOLUTE_CONTROL, 1);
	ct_callback(nullptr, &set, &ct);
	EXPECT_EQ(controls().zoom.load(), 100);
}

TEST_F(Controls, ExtensionUnitVendorControl)
{
	uint8_t data[60];
	struct {
		uint8_t req;
		uint8_t expected;
	} reads[] = {{UVC_GET_CUR, 1}, {UVC_GET_MIN, 0}, {UVC_GET_MAX, 1}, {UVC_GET_DEF, 1}};
	for (const auto &r : reads) {
		memset(data, 0xaa, sizeof(data));
		auto get = request(UVC_ENTITY_XU, r.req, kXuShowCounter, 0);
		xu_callback(nullptr, &get, data);
		EXPECT_EQ(data[0], r.expected) << int(r.req);
	}
	auto len = request(UVC_ENTITY_XU, UVC_GET_LEN, kXuShowCounter, 0);
	xu_callback(nullptr, &len, data);
	EXPECT_EQ(len.xu_length, 1);

	memset(data, 0, sizeof(data));
	auto set = request(UVC_ENTITY_XU, UVC_SET_CUR, kXuShowCounter, 1);
	xu_callback(nullptr, &set, data);
	EXPECT_FALSE(controls().show_counter.load());

	// Another selector is not the demo's: the block is left for the library's zero answer.
	memset(data, 0, sizeof(data));
	auto other = request(UVC_ENTITY_XU, UVC_GET_CUR, 2, 0);
	xu_callback(nullptr, &other, data);
	EXPECT_EQ(data[0], 0);
	EXPECT_EQ(other.xu_length, 0);
}

TEST_F(Controls, AutoExposureModeIsABitmapOfOfferedModes)
{
	struct uvc_ct_controls ct {
	};
	auto get = request(UVC_ENTITY_CT, UVC_GET_RES, UVC_CT_AE_MODE_CONTROL, 0);
	ct_callback(nullptr, &get, &ct);
	EXPECT_EQ(ct.ae_mode.res, kAeManual | kAeAperturePriority); // the host's menu entries
	EXPECT_EQ(ct.ae_mode.def, kAeAperturePriority);
	EXPECT_EQ(ct.ae_mode.cur, kAeAperturePriority);

	// The host writes one mode; a mode not offered, or several bits, change nothing.
	struct {
		uint8_t written, mode;
	} cases[] = {{kAeManual, kAeManual},
		     {0x02, kAeManual},
		     {0x09, kAeManual},
		     {0, kAeManual},
		     {kAeAperturePriority, kAeAperturePriority}};
	for (const auto &c : cases) {
		ct.ae_mode.cur = c.written;
		auto set = request(UVC_ENTITY_CT, UVC_SET_CUR, UVC_CT_AE_MODE_CONTROL, 1);
		ct_callback(nullptr, &set, &ct);
		EXPECT_EQ(controls().ae_mode.load(), c.mode) << int(c.written);
		EXPECT_EQ(ct.ae_mode.cur, c.mode);
	}
	EXPECT_EQ(controls().zoom.load(), kZoom.def); // an AE write is not a zoom write
}

// The demo's function as a host meets it: every control its descriptors announce is served
// by the callbacks (a host reads GET_INFO, GET_DEF, GET_MIN, GET_MAX and GET_RES before it
// lists a control), and they are the controls the README names.
TEST_F(Controls, TheHostFindsEveryAnnouncedControlServed)
{
	VirtualBench bench;
	std::string error;
	ASSERT_TRUE(bench.setup(demo_function(), "", 30, &error)) << error;
	vp::UvcFunctionInfo fn;
	ASSERT_TRUE(vp::read_uvc_function(bench.function_dir(), &fn, &error)) << error;

	struct uvc_source *src = uvc_source_create(0, nullptr);
	ASSERT_NE(src, nullptr);
	ASSERT_EQ(tavrix_create(src), 0);
	ASSERT_EQ(uvc_control_func_register(src, UVC_ENTITY_PU, pu_callback), 0);
	ASSERT_EQ(uvc_control_func_register(src, UVC_ENTITY_CT, ct_callback), 0);
	vp::UsbHost host(bench.gadget());
	ASSERT_TRUE(host.connect(USB_SPEED_HIGH, std::chrono::milliseconds(5000)));

	// bmControls bits of the UVC 1.1 tables and the controls a host reads for them.
	struct Known {
		uint8_t entity, bit, selector, size;
		const char *name;
		bool bitmap;
	};
	const Known known[] = {
		{UVC_ENTITY_CT, 1, UVC_CT_AE_MODE_CONTROL, 1, "auto-exposure", true},
		{UVC_ENTITY_CT, 9, UVC_CT_ZOOM_ABSOLUTE_CONTROL, 2, "zoom", false},
		{UVC_ENTITY_PU, 0, UVC_PU_BRIGHTNESS_CONTROL, 2, "brightness", false},
		{UVC_ENTITY_PU, 1, UVC_PU_CONTRAST_CONTROL, 2, "contrast", false},
	};
	auto value = [](const vp::ControlResult &r) {
		uint32_t v = 0;
		for (size_t i = 0; i < r.data.size(); i++)
			v |= uint32_t(r.data[i]) << (8 * i);
		return v;
	};
	std::vector<std::string> listed;
	const std::pair<uint8_t, uint32_t> announced[] = {{UVC_ENTITY_CT, fn.camera_controls},
							  {UVC_ENTITY_PU, fn.processing_controls}};
	for (auto [entity, bits] : announced) {
		for (uint8_t bit = 0; bit < 24; bit++) {
			if (!(bits & 1u << bit))
				continue;
			const Known *k = nullptr;
			for (const Known &c : known)
				if (c.entity == entity && c.bit == bit)
					k = &c;
			ASSERT_NE(k, nullptr) << "entity " << int(entity) << " announces bit "
					      << int(bit) << ", which the demo does not serve";
			const uint8_t selector = k->selector;
			SCOPED_TRACE(k->name);
			EXPECT_EQ(value(host.class_get(UVC_GET_INFO, 0, entity, selector, 1)), 3u);
			std::map<uint8_t, uint32_t> v;
			for (uint8_t req :
			     {UVC_GET_CUR, UVC_GET_MIN, UVC_GET_MAX, UVC_GET_DEF, UVC_GET_RES}) {
				vp::ControlResult r =
					host.class_get(req, 0, entity, selector, k->size);
				ASSERT_TRUE(r.ok()) << vp::to_string(r.status);
				ASSERT_EQ(r.data.size(), k->size);
				v[req] = value(r);
			}
			if (k->bitmap) {
				// GET_RES is the bitmap of modes: the host's menu has an entry per
				// bit.
				EXPECT_NE(v[UVC_GET_RES], 0u);
				EXPECT_NE(v[UVC_GET_DEF] & v[UVC_GET_RES], 0u);
				EXPECT_NE(v[UVC_GET_CUR] & v[UVC_GET_RES], 0u);
			} else {
				EXPECT_LT(v[UVC_GET_MIN], v[UVC_GET_MAX]);
				EXPECT_GE(v[UVC_GET_DEF], v[UVC_GET_MIN]);
				EXPECT_LE(v[UVC_GET_DEF], v[UVC_GET_MAX]);
				EXPECT_GE(v[UVC_GET_RES], 1u);
			}
			listed.push_back(k->name);
		}
	}
	const std::vector<std::string> readme = {"auto-exposure", "zoom", "brightness", "contrast"};
	EXPECT_EQ(listed, readme);

	host.disconnect();
	EXPECT_EQ(tavrix_wait_complete(src, 0), 1);
	uvc_source_destroy(src);
}

// Uncompressed modes whose frames a high-speed isochronous endpoint cannot carry at their
// rate are not offered; MJPEG frames are a fraction of their buffers and keep every rate.
TEST(DemoOffer, ModesBeyondTheEndpointAreLeftOut)
{
	EXPECT_TRUE(fits_endpoint(V4L2_PIX_FMT_YUYV, 640, 480, 333333));
	EXPECT_FALSE(fits_endpoint(V4L2_PIX_FMT_YUYV, 1280, 720, 666666));
	EXPECT_TRUE(fits_endpoint(V4L2_PIX_FMT_YUYV, 1280, 720, 2000000));
	EXPECT_TRUE(fits_endpoint(V4L2_PIX_FMT_NV12, 1280, 720, 666666));
	EXPECT_FALSE(fits_endpoint(V4L2_PIX_FMT_NV12, 1280, 720, 333333));
	// 1024 bytes a microframe: 640x480 YUYV needs 602 microframes, 75 ms a frame.
	EXPECT_FALSE(fits_endpoint(V4L2_PIX_FMT_YUYV, 640, 480, 666666, 1024));
	EXPECT_TRUE(fits_endpoint(V4L2_PIX_FMT_YUYV, 640, 480, 2000000, 1024));
	EXPECT_TRUE(fits_endpoint(V4L2_PIX_FMT_MJPEG, 1920, 1080, 333333));
	EXPECT_TRUE(fits_endpoint(V4L2_PIX_FMT_H264, 1920, 1080, 333333));

	const FunctionOffer &fn = demo_function();
	EXPECT_EQ(describe(fn), "YUYV 640x480 (30/15/5 fps), 1280x720 (5 fps); "
				"NV12 640x480 (30/15/5 fps), 1280x720 (15/5 fps); "
				"MJPG 640x480 (30/15/5 fps), 1280x720 (30/15/5 fps), "
				"1920x1080 (30/15/5 fps); "
				"H264 640x480 (30/15/5 fps), 1280x720 (30/15/5 fps), "
				"1920x1080 (30/15/5 fps)");
	const std::vector<std::string> left_out = {
		"YUYV 1280x720 at 30 fps", "YUYV 1280x720 at 15 fps", "NV12 1280x720 at 30 fps"};
	EXPECT_EQ(fn.left_out, left_out);
}
