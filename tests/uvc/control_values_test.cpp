// SPDX-License-Identifier: MIT
// The camera terminal's and processing unit's controls as a host that does not clamp sees
// them: every SET_CUR value is checked against what the control offers (signed where the
// class says so), a value that is not offered is never applied, and controls the
// descriptors do not announce are stalled.
#include <climits>

#include "uvc_fixture.h"

namespace uvc_test
{
namespace
{

// The tests here drive the device as a host would, through the fixture's get and set, and judge
// each request by what it leaves behind. The main test runs a table of cases: a small function
// writes one control's limits into the device object, a SET_CUR follows, and the transfer result,
// GET_CUR before and after, the callback count and the error code must all agree. The other two
// tests send requests that have to stall before any callback hears of them. The callback logs are
// shared by all cases of a test, so counts are compared with a snapshot taken just before.
constexpr uint8_t CT = UVC_ENTITY_CT, PU = UVC_ENTITY_PU;

class ControlValues : public UvcDeviceTest
{
protected:
	// A fatal failure in here keeps the test body from running, so a failed registration is
	// reported as such and not as missing callback calls in case after case.
	void SetUp() override
	{
		UvcDeviceTest::SetUp();
		ASSERT_EQ(uvc_control_func_register(src, CT, ct_callback), 0);
		ASSERT_EQ(uvc_control_func_register(src, PU, pu_callback), 0);
	}
	vp::ControlResult read(uint8_t request, uint8_t entity, uint8_t selector, uint16_t len)
	{
		return get(request, kControlIntf, entity, selector, len);
	}
	// How many times the unit's callback was told of a value (direction 1).
	size_t applied_calls(uint8_t entity)
	{
		// Counts over the whole log each time, so a caller has to compare two results. Entries
		// with another direction are left out.
		size_t n = 0;
		for (const auto &c : (entity == CT ? ct_log() : pu_log()).calls)
			n += c.req.direction == 1;
		return n;
	}
};

// Low byte first, as USB control data travels. The 64-bit parameter holds negative values as well
// as UINT32_MAX, and the cast to unsigned keeps the shift well defined: le(-65, 2) gives bf ff.
// le(-1, 2) and le(0xffff, 2) give the same two bytes, which the table expects brightness to take
// and contrast to refuse.
std::vector<uint8_t> le(int64_t v, int bytes)
{
	std::vector<uint8_t> out;
	for (int i = 0; i < bytes; i++)
		out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
	return out;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Gives the 16-bit pattern without sign extension: s16(-64) is 0xffc0, and stays 0x0000ffc0 in a
// wider element.
uint16_t s16(int v)
{
	return static_cast<uint16_t>(static_cast<int16_t>(v));
}

// Needs four writable bytes at dst, at any alignment, because the value is copied bytewise.
void put32(uint8_t *dst, int32_t v)
{
	std::vector<uint8_t> b = le(v, 4);
	std::memcpy(dst, b.data(), 4);
}

// The limits an application fills in, per case.
using Limits = void (*)(uvc_device *);

// In these initializers the second and third values are the minimum and maximum, and the last is
// the resolution.
void brightness_64(uvc_device *d)
{
	d->pu_controls.brightness = {0, s16(-64), 64, 0, 1};
}
// The span from minimum to maximum is 65535, more than a signed 16-bit number holds, so a range
// check that subtracts in that width would overflow.
void brightness_full(uvc_device *d)
{
	d->pu_controls.brightness = {0, s16(INT16_MIN), s16(INT16_MAX), 0, 1};
}
// Steps count from -180: -170 lies 10 above it and fits, -175 lies 5 above it and does not. 190 is
// on the grid too, 370 above the minimum, and fails only because it exceeds 180.
void hue_180(uvc_device *d)
{
	d->pu_controls.hue = {0, s16(-180), 180, 0, 10};
}
void contrast_255(uvc_device *d)
{
	d->pu_controls.contrast = {0, 0, 255, 128, 1};
}
// 8 is two steps of 4 from 0; 9 leaves a remainder of 1.
void gain_step4(uvc_device *d)
{
	d->pu_controls.gain = {0, 0, 100, 0, 4};
}
void white_balance(uvc_device *d)
{
	// Blue, then red, each 2000..6500 in steps of 1.
	d->pu_controls.white_balance_component = {0, 2000u | 2000u << 16, 6500u | 6500u << 16, 0,
						  1u | 1u << 16};
}
// 0x09 is the bits 1 and 8. Minimum and maximum stay 0, so only this bitmap can make a mode valid.
// In the table 2 and 4 are single modes outside it, 27 sets several bits at once and 0 sets none.
void ae_manual_aperture(uvc_device *d)
{
	d->ct_controls.ae_mode = {1, 0, 0, 1, 0x09}; // GET_RES 9: manual and aperture priority
}
void exposure(uvc_device *d)
{
	d->ct_controls.exposure_time_absolute = {100, 1, 10000, 100, 1};
}
// Offset 0 is pan and offset 4 is tilt. UVC counts in arc seconds, so 3600 is one degree and the
// range is 180 degrees either way. A tilt of -651600 is on the grid but one step too low; a pan of
// 1 is in range but off the grid.
void pantilt_degrees(uvc_device *d)
{
	auto &g = d->ct_controls.pantilt_absolute;
	for (int i : {0, 4}) {
		put32(g.min + i, -648000);
		put32(g.max + i, 648000);
		put32(g.res + i, 3600);
	}
}
// The span is 4294967295, which does not fit a signed 32-bit number.
void pantilt_full(uvc_device *d)
{
	auto &g = d->ct_controls.pantilt_absolute;
	for (int i : {0, 4}) {
		put32(g.min + i, INT32_MIN);
		put32(g.max + i, INT32_MAX);
		put32(g.res + i, 1);
	}
}
void roll_180(uvc_device *d)
{
	d->ct_controls.roll_absolute = {0, s16(-180), 180, 0, 1};
}
// Byte 0 is the direction, byte 1 the digital zoom switch and byte 2 the speed. {1, 2, 1} is thus
// refused for its middle byte.
void zoom_relative(uvc_device *d)
{
	auto &g = d->ct_controls.zoom_relative;
	g.min[2] = 1; // speed 1..5
	g.max[2] = 5;
	g.res[2] = 1;
}
// The bytes alternate: pan direction, pan speed, tilt direction, tilt speed. Only the speeds at 1
// and 3 get limits.
void pantilt_relative(uvc_device *d)
{
	auto &g = d->ct_controls.pantilt_relative;
	for (int i : {1, 3}) {
		g.min[i] = 1;
		g.max[i] = 5;
		g.res[i] = 1;
	}
}
// Both bytes share one element, direction low and speed high, so the wire bytes {1, 5} read as
// 0x0501.
void focus_relative(uvc_device *d)
{
	d->ct_controls.focus_relative = {0, 1u << 8, 5u << 8, 0, 1u << 8}; // speed 1..5
}
void none(uvc_device *) {}
void scanning(uvc_device *d)
{
	d->ct_controls.scanning_mode = {0, 0, 1, 0, 1};
}

// Refused is a value of the right length that is not offered: the transfer succeeds but nothing
// changes. Stalled, in this table, is a wrong length, which fails the transfer itself.
enum class Want { Applied, Refused, Stalled };

TEST_F(ControlValues, EachControlTakesOnlyTheValuesItOffers)
{
	struct Case {
		uint8_t entity, selector;
		Limits limits;
		std::vector<uint8_t> value;
		Want want;
	} cases[] = {
		// Signed: brightness -1 is 0xffff on the wire, not 65535.
		{PU, UVC_PU_BRIGHTNESS_CONTROL, brightness_64, le(-1, 2), Want::Applied},
		{PU, UVC_PU_BRIGHTNESS_CONTROL, brightness_64, le(-64, 2), Want::Applied},
		{PU, UVC_PU_BRIGHTNESS_CONTROL, brightness_64, le(64, 2), Want::Applied},
		{PU, UVC_PU_BRIGHTNESS_CONTROL, brightness_64, le(-65, 2), Want::Refused},
		{PU, UVC_PU_BRIGHTNESS_CONTROL, brightness_64, le(65, 2), Want::Refused},
		{PU, UVC_PU_BRIGHTNESS_CONTROL, brightness_full, le(INT16_MIN, 2), Want::Applied},
		{PU, UVC_PU_BRIGHTNESS_CONTROL, brightness_full, le(INT16_MAX, 2), Want::Applied},
		{PU, UVC_PU_BRIGHTNESS_CONTROL, brightness_64, {1}, Want::Stalled},
		{PU, UVC_PU_BRIGHTNESS_CONTROL, brightness_64, {1, 0, 0}, Want::Stalled},
		// Signed with a resolution: steps from the minimum.
		{PU, UVC_PU_HUE_CONTROL, hue_180, le(-170, 2), Want::Applied},
		{PU, UVC_PU_HUE_CONTROL, hue_180, le(-175, 2), Want::Refused},
		{PU, UVC_PU_HUE_CONTROL, hue_180, le(190, 2), Want::Refused},
		// Unsigned: 0xffff is 65535.
		{PU, UVC_PU_CONTRAST_CONTROL, contrast_255, le(255, 2), Want::Applied},
		{PU, UVC_PU_CONTRAST_CONTROL, contrast_255, le(0xffff, 2), Want::Refused},
		{PU, UVC_PU_GAIN_CONTROL, gain_step4, le(8, 2), Want::Applied},
		{PU, UVC_PU_GAIN_CONTROL, gain_step4, le(9, 2), Want::Refused},
		{PU, UVC_PU_WHITE_BALANCE_COMPONENT_CONTROL, white_balance,
		 cat(le(2000, 2), le(6500, 2)), Want::Applied},
		{PU, UVC_PU_WHITE_BALANCE_COMPONENT_CONTROL, white_balance,
		 cat(le(4000, 2), le(7000, 2)), Want::Refused},
		// A control whose limits the application left at zero offers 0 only.
		{PU, UVC_PU_SATURATION_CONTROL, none, le(0, 2), Want::Applied},
		{PU, UVC_PU_SATURATION_CONTROL, none, le(1, 2), Want::Refused},
		// Auto-exposure mode: one mode, one of those GET_RES offers.
		{CT, UVC_CT_AE_MODE_CONTROL, ae_manual_aperture, {1}, Want::Applied},
		{CT, UVC_CT_AE_MODE_CONTROL, ae_manual_aperture, {8}, Want::Applied},
		{CT, UVC_CT_AE_MODE_CONTROL, ae_manual_aperture, {2}, Want::Refused},
		{CT, UVC_CT_AE_MODE_CONTROL, ae_manual_aperture, {4}, Want::Refused},
		{CT, UVC_CT_AE_MODE_CONTROL, ae_manual_aperture, {27}, Want::Refused},
		{CT, UVC_CT_AE_MODE_CONTROL, ae_manual_aperture, {0}, Want::Refused},
		{CT, UVC_CT_AE_MODE_CONTROL, ae_manual_aperture, {1, 0}, Want::Stalled},
		{CT, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, exposure, le(10000, 4), Want::Applied},
		{CT, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, exposure, le(0, 4), Want::Refused},
		{CT, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, exposure, le(UINT32_MAX, 4),
		 Want::Refused},
		{CT, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, exposure, le(100, 2), Want::Stalled},
		{CT, UVC_CT_SCANNING_MODE_CONTROL, scanning, {2}, Want::Refused},
		// Pan and tilt: two signed 32-bit numbers, each checked.
		{CT, UVC_CT_PANTILT_ABSOLUTE_CONTROL, pantilt_degrees,
		 cat(le(-648000, 4), le(3600, 4)), Want::Applied},
		{CT, UVC_CT_PANTILT_ABSOLUTE_CONTROL, pantilt_degrees,
		 cat(le(0, 4), le(-651600, 4)), Want::Refused},
		{CT, UVC_CT_PANTILT_ABSOLUTE_CONTROL, pantilt_degrees, cat(le(1, 4), le(0, 4)),
		 Want::Refused},
		{CT, UVC_CT_PANTILT_ABSOLUTE_CONTROL, pantilt_full,
		 cat(le(INT32_MIN, 4), le(INT32_MAX, 4)), Want::Applied},
		{CT, UVC_CT_ROLL_ABSOLUTE_CONTROL, roll_180, le(-180, 2), Want::Applied},
		{CT, UVC_CT_ROLL_ABSOLUTE_CONTROL, roll_180, le(-181, 2), Want::Refused},
		// Relative controls: a direction of 0, 1 or -1, a speed in range while moving.
		{CT, UVC_CT_ZOOM_RELATIVE_CONTROL, zoom_relative, {0xff, 0, 2}, Want::Applied},
		{CT, UVC_CT_ZOOM_RELATIVE_CONTROL, zoom_relative, {0, 0, 0}, Want::Applied},
		{CT, UVC_CT_ZOOM_RELATIVE_CONTROL, zoom_relative, {2, 0, 1}, Want::Refused},
		{CT, UVC_CT_ZOOM_RELATIVE_CONTROL, zoom_relative, {1, 2, 1}, Want::Refused},
		{CT, UVC_CT_ZOOM_RELATIVE_CONTROL, zoom_relative, {1, 0, 9}, Want::Refused},
		{CT,
		 UVC_CT_PANTILT_RELATIVE_CONTROL,
		 pantilt_relative,
		 {0xff, 3, 1, 5},
		 Want::Applied},
		{CT,
		 UVC_CT_PANTILT_RELATIVE_CONTROL,
		 pantilt_relative,
		 {0, 0, 0, 0},
		 Want::Applied},
		{CT,
		 UVC_CT_PANTILT_RELATIVE_CONTROL,
		 pantilt_relative,
		 {1, 0, 0, 0},
		 Want::Refused},
		{CT, UVC_CT_FOCUS_RELATIVE_CONTROL, focus_relative, {1, 5}, Want::Applied},
		{CT, UVC_CT_FOCUS_RELATIVE_CONTROL, focus_relative, {1, 6}, Want::Refused},
		{CT, UVC_CT_EXPOSURE_TIME_RELATIVE_CONTROL, none, {0xff}, Want::Applied},
		{CT, UVC_CT_ROLL_RELATIVE_CONTROL, none, {0x80, 0}, Want::Refused},
		// Iris relative is one signed byte.
		{CT, UVC_CT_IRIS_RELATIVE_CONTROL, none, {0xff}, Want::Applied},
		{CT, UVC_CT_IRIS_RELATIVE_CONTROL, none, {0xff, 0}, Want::Stalled},
	};
	for (const Case &c : cases) {
		// Reads the first byte, so each row needs a value that is not empty.
		SCOPED_TRACE(testing::Message() << "entity " << int(c.entity) << " cs "
						<< int(c.selector) << " value of " << c.value.size()
						<< " bytes, first " << int(c.value[0]));
		// Clearing both sets keeps one case's limits and current values out of the next, and gives
		// the rows that use none their zero limits.
		dev->ct_controls = {};
		dev->pu_controls = {};
		c.limits(dev);
		const auto len = read(UVC_GET_LEN, c.entity, c.selector, 2);
		ASSERT_TRUE(len.ok());
		// The low byte of the two-byte length is enough, as the longest control in the table has 8
		// bytes.
		const size_t size = len.data[0];
		const auto before = read(UVC_GET_CUR, c.entity, c.selector, size);
		ASSERT_TRUE(before.ok());
		const size_t told = applied_calls(c.entity);

		auto r = set(kControlIntf, c.entity, c.selector, c.value);
		// The error code has to be read before the next GET_CUR, since a request that succeeds
		// sets it back to 0.
		const std::vector<uint8_t> code = error_code();
		const auto after = read(UVC_GET_CUR, c.entity, c.selector, size);
		ASSERT_TRUE(after.ok());
		switch (c.want) {
		case Want::Applied:
			ASSERT_TRUE(r.ok());
			EXPECT_EQ(after.data, c.value);
			EXPECT_EQ(applied_calls(c.entity), told + 1);
			EXPECT_EQ(code, std::vector<uint8_t>{0x00});
			break;
		case Want::Refused:
			// The kernel has completed the transfer before the data is seen.
			ASSERT_TRUE(r.ok());
			// Compared with the earlier reading and not with zero, so a case may start from any
			// current value.
			EXPECT_EQ(after.data, before.data);
			EXPECT_EQ(applied_calls(c.entity), told);
			EXPECT_EQ(code, std::vector<uint8_t>{0x04}); // out of range
			break;
		case Want::Stalled:
			EXPECT_TRUE(r.stalled());
			EXPECT_EQ(after.data, before.data);
			EXPECT_EQ(applied_calls(c.entity), told);
			EXPECT_EQ(code, std::vector<uint8_t>{0x07});
			break;
		}
	}
	EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, "UVC SET_CUR of control 0x2 of PU refused: the "
						   "value is out of its range.\n"));
	EXPECT_TRUE(log.contains(ANDROID_LOG_WARN,
				 "UVC SET_CUR of 1 bytes for a 2-byte control stalled.\n"));
	// The application reads iris relative's byte in the low byte of its element.
	dev->ct_controls.iris_relative.cur = 0x1234;
	ASSERT_TRUE(set(kControlIntf, CT, UVC_CT_IRIS_RELATIVE_CONTROL, {0xff}).ok());
	// The whole element is replaced: writing just the low byte would leave 0x12ff, and extending
	// the sign would give 0xffff.
	EXPECT_EQ(dev->ct_controls.iris_relative.cur, 0x00ff);
}

TEST_F(ControlValues, ControlsTheDescriptorsDoNotAnnounceAreStalled)
{
	// Camera terminal: auto-exposure mode (bit 1) and focus auto (bit 17); processing unit:
	// brightness (bit 0) and backlight compensation (bit 8).
	config.fc.ct_controls = 1u << 1 | 1u << 17;
	config.fc.pu_controls = 1u << 0 | 1u << 8;
	config.fc.controls_known = TAVRIX_CONTROLS_CT | TAVRIX_CONTROLS_PU;
	// Bit numbers do not follow the selectors: focus auto is selector 0x08 but bit 17, and
	// backlight compensation is selector 0x01 but bit 8. The rows catch a lookup that derives one
	// from the other.
	struct Case {
		uint8_t entity, selector;
		bool announced;
	} cases[] = {
		{CT, UVC_CT_AE_MODE_CONTROL, true},
		{CT, UVC_CT_FOCUS_AUTO_CONTROL, true},
		{CT, UVC_CT_SCANNING_MODE_CONTROL, false},
		{CT, UVC_CT_IRIS_ABSOLUTE_CONTROL, false},
		{CT, UVC_CT_PRIVACY_CONTROL, false},
		{PU, UVC_PU_BRIGHTNESS_CONTROL, true},
		{PU, UVC_PU_BACKLIGHT_COMPENSATION_CONTROL, true},
		{PU, UVC_PU_CONTRAST_CONTROL, false},
		{PU, UVC_PU_HUE_AUTO_CONTROL, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
			     << "entity " << int(c.entity) << " cs " << int(c.selector));
		// Taken before the reads, so the comparison after the SET_CUR covers all four requests of
		// an unannounced control.
		const size_t calls = ct_log().calls.size() + pu_log().calls.size();
		for (uint8_t code : {UVC_GET_INFO, UVC_GET_CUR, UVC_GET_LEN}) {
			auto r = read(code, c.entity, c.selector, 2);
			if (c.announced) {
				EXPECT_TRUE(r.ok());
				EXPECT_EQ(error_code(), std::vector<uint8_t>{0x00});
			} else {
				EXPECT_TRUE(r.stalled());
				EXPECT_EQ(error_code(),
					  std::vector<uint8_t>{0x06}); // invalid control
			}
		}
		if (!c.announced) {
			EXPECT_TRUE(set(kControlIntf, c.entity, c.selector, {0}).stalled());
			EXPECT_EQ(ct_log().calls.size() + pu_log().calls.size(), calls);
		}
	}
	EXPECT_TRUE(
		log.contains(ANDROID_LOG_INFO,
			     "control 0x3 of PU is not announced by the descriptors: stalled\n"));
}

TEST_F(ControlValues, UndefinedRequestCodesAreStalled)
{
	// 0x00 and 0x02 surround SET_CUR (0x01), and 0x80 and 0x88 lie just outside the GET codes 0x81
	// to 0x87. Selector 2 exists in both units, auto-exposure mode and brightness, so the request
	// code alone is the reason for the stall.
	for (uint8_t code : {0x00, 0x02, 0x55, 0x80, 0x88, 0x91})
		for (uint8_t entity : {CT, PU}) {
			EXPECT_TRUE(read(code, entity, 2, 2).stalled()) << int(code);
			EXPECT_EQ(error_code(), std::vector<uint8_t>{0x07}) << int(code);
		}
	EXPECT_TRUE(ct_log().calls.empty());
	EXPECT_TRUE(pu_log().calls.empty());
}

} // namespace
} // namespace uvc_test
