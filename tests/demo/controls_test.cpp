// The demo camera's control callbacks, called the way the library calls them: a read fills
// the whole value group, a write arrives with the host's value already in `cur`.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "controls.h"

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
