// SPDX-License-Identifier: MIT
// The tables of the camera terminal's and processing unit's controls, and the check of a
// value the host sets.
#include "uvc/uvc_controls.h"

#include <initializer_list>
#include <type_traits>

#include "tavrix.h"

namespace tavrix::uvc
{
namespace
{

using K = FieldKind;

constexpr ControlField U(uint8_t width, uint8_t offset = 0)
{
	return {offset, width, K::Unsigned};
}
constexpr ControlField S(uint8_t width, uint8_t offset = 0)
{
	return {offset, width, K::Signed};
}
constexpr ControlField Dir(uint8_t offset)
{
	return {offset, 1, K::Direction};
}
// The speed is checked against the direction stored before it, so in a table row this field must
// come after its Dir.
constexpr ControlField Speed(uint8_t offset)
{
	return {offset, 1, K::Speed};
}

// Packs one table row. `fields` has room for four entries, and those a row does not fill stay
// zero; `nfields` tells readers where to stop.
constexpr ControlInfo make(size_t offset, size_t size, bool integer, uint8_t wire, uint8_t bit,
			   std::initializer_list<ControlField> fields)
{
	ControlInfo c{static_cast<uint16_t>(offset),
		      static_cast<uint8_t>(size),
		      integer,
		      wire,
		      bit,
		      static_cast<uint8_t>(fields.size()),
		      {}};
	unsigned i = 0;
	for (const ControlField &f : fields)
		c.fields[i++] = f;
	return c;
}

// The group's place and element in the block, then the wire size, the bmControls bit and
// the fields of the value.
#define TVX_CONTROL(block, member, wire, bit, ...)                                                 \
	make(offsetof(block, member), sizeof(((block *)nullptr)->member.cur),                      \
	     !std::is_array_v<decltype(((block *)nullptr)->member.cur)>, wire, bit, {__VA_ARGS__})

// Indexed by selector; entry 0 is unused. Sizes and signs as the USB video class 1.1 gives
// them; iris relative is one signed byte on the wire, kept in the low byte of its element.
const ControlInfo kCt[] = {
	{},
	TVX_CONTROL(uvc_ct_controls, scanning_mode, 1, 0, U(1)),
	TVX_CONTROL(uvc_ct_controls, ae_mode, 1, 1, {0, 1, K::Bitmap}),
	TVX_CONTROL(uvc_ct_controls, ae_priority, 1, 2, U(1)),
	TVX_CONTROL(uvc_ct_controls, exposure_time_absolute, 4, 3, U(4)),
	TVX_CONTROL(uvc_ct_controls, exposure_time_relative, 1, 4, Dir(0)),
	TVX_CONTROL(uvc_ct_controls, focus_absolute, 2, 5, U(2)),
	TVX_CONTROL(uvc_ct_controls, focus_relative, 2, 6, Dir(0), Speed(1)),
	TVX_CONTROL(uvc_ct_controls, focus_auto, 1, 17, U(1)),
	TVX_CONTROL(uvc_ct_controls, iris_absolute, 2, 7, U(2)),
	TVX_CONTROL(uvc_ct_controls, iris_relative, 1, 8, Dir(0)),
	TVX_CONTROL(uvc_ct_controls, zoom_absolute, 2, 9, U(2)),
	TVX_CONTROL(uvc_ct_controls, zoom_relative, 3, 10, Dir(0), {1, 1, K::Flag}, Speed(2)),
	TVX_CONTROL(uvc_ct_controls, pantilt_absolute, 8, 11, S(4, 0), S(4, 4)),
	TVX_CONTROL(uvc_ct_controls, pantilt_relative, 4, 12, Dir(0), Speed(1), Dir(2), Speed(3)),
	TVX_CONTROL(uvc_ct_controls, roll_absolute, 2, 13, S(2)),
	TVX_CONTROL(uvc_ct_controls, roll_relative, 2, 14, Dir(0), Speed(1)),
	TVX_CONTROL(uvc_ct_controls, privacy, 1, 18, U(1)),
};

// Also indexed by selector, so a row's position is its meaning, while the bit column follows its
// own order: brightness is selector 2 but bit 0.
const ControlInfo kPu[] = {
	{},
	TVX_CONTROL(uvc_pu_controls, backlight_compensation, 2, 8, U(2)),
	TVX_CONTROL(uvc_pu_controls, brightness, 2, 0, S(2)),
	TVX_CONTROL(uvc_pu_controls, contrast, 2, 1, U(2)),
	TVX_CONTROL(uvc_pu_controls, gain, 2, 9, U(2)),
	TVX_CONTROL(uvc_pu_controls, power_line_frequency, 1, 10, U(1)),
	TVX_CONTROL(uvc_pu_controls, hue, 2, 2, S(2)),
	TVX_CONTROL(uvc_pu_controls, saturation, 2, 3, U(2)),
	TVX_CONTROL(uvc_pu_controls, sharpness, 2, 4, U(2)),
	TVX_CONTROL(uvc_pu_controls, gamma, 2, 5, U(2)),
	TVX_CONTROL(uvc_pu_controls, white_balance_temperature, 2, 6, U(2)),
	TVX_CONTROL(uvc_pu_controls, white_balance_temperature_auto, 1, 12, U(1)),
	// Blue, then red.
	TVX_CONTROL(uvc_pu_controls, white_balance_component, 4, 7, U(2, 0), U(2, 2)),
	TVX_CONTROL(uvc_pu_controls, white_balance_component_auto, 1, 13, U(1)),
	TVX_CONTROL(uvc_pu_controls, digital_multiplier, 2, 14, U(2)),
	TVX_CONTROL(uvc_pu_controls, digital_multiplier_limit, 2, 15, U(2)),
	TVX_CONTROL(uvc_pu_controls, hue_auto, 1, 11, U(1)),
	TVX_CONTROL(uvc_pu_controls, analog_video_standard, 1, 16, U(1)),
	TVX_CONTROL(uvc_pu_controls, analog_lock_status, 1, 17, U(1)),
};

#undef TVX_CONTROL

constexpr uint8_t kCtLast = sizeof(kCt) / sizeof(kCt[0]) - 1;
constexpr uint8_t kPuLast = sizeof(kPu) / sizeof(kPu[0]) - 1;
// A row added or dropped by mistake stops the build here; two rows swapped would not, since only
// the counts are compared.
static_assert(kCtLast == 0x11 && kPuLast == 0x12);

// Assembles the field byte by byte, lowest first, so the result does not depend on the CPU's byte
// order. A signed field is then widened to 64 bits: bytes f6 ff give 0xfff6, whose bit 15 is set,
// so the upper 48 bits are filled and the result is -10.
int64_t field_value(const uint8_t *wire, const ControlField &f, bool is_signed)
{
	uint64_t v = 0;
	for (unsigned i = 0; i < f.width; i++)
		v |= static_cast<uint64_t>(wire[f.offset + i]) << (8 * i);
	// A field of 8 bytes already fills `v`, and a shift by 64 would be undefined, hence the width
	// test first.
	if (is_signed && f.width < 8 && (v >> (8 * f.width - 1)) & 1)
		v |= ~uint64_t{0} << (8 * f.width);
	return static_cast<int64_t>(v);
}

bool in_range(const ControlField &f, const uint8_t *value, const uint8_t *min, const uint8_t *max,
	      const uint8_t *res, bool is_signed)
{
	const int64_t v = field_value(value, f, is_signed);
	const int64_t lo = field_value(min, f, is_signed);
	const int64_t hi = field_value(max, f, is_signed);
	// The resolution is a distance, so it is read as unsigned even when the field is signed.
	const int64_t step = field_value(res, f, false);
	if (v < lo || v > hi)
		return false;
	// Steps count from the minimum, not from zero: with min -10 and step 3, -7 passes and -6 does
	// not. A step of 0 accepts the whole range and must be tested before the modulo.
	return step == 0 || (v - lo) % step == 0;
}

} // namespace

const ControlInfo *control_info(bool ct, uint8_t selector)
{
	const uint8_t last = last_selector(ct);
	if (selector == 0 || selector > last)
		return nullptr;
	return ct ? &kCt[selector] : &kPu[selector];
}

uint8_t last_selector(bool ct)
{
	return ct ? kCtLast : kPuLast;
}

// Stops at the first field that fails. The current and default values in the group play no part.
bool value_offered(const ControlInfo &info, const uint8_t *value, const uint8_t *group)
{
	// The stride is the element's size in the block, which may exceed the wire size. With size 2,
	// min is at byte 2, max at 4 and res at 8.
	const uint8_t *min = group + info.size;
	const uint8_t *max = group + 2 * info.size;
	const uint8_t *res = group + 4 * info.size;
	// Carries the latest direction to the speed that follows. In pan/tilt relative the second
	// direction replaces the first, so a stopped pan leaves its own speed unchecked while a moving
	// tilt still has its speed checked.
	int64_t direction = 0;
	for (unsigned i = 0; i < info.nfields; i++) {
		const ControlField &f = info.fields[i];
		switch (f.kind) {
		case K::Unsigned:
		case K::Signed:
			if (!in_range(f, value, min, max, res, f.kind == K::Signed))
				return false;
			break;
		case K::Bitmap: {
			const uint64_t v = static_cast<uint64_t>(field_value(value, f, false));
			const uint64_t offered = static_cast<uint64_t>(field_value(res, f, false));
			// Clearing the lowest set bit must leave nothing. With 0x06 offered, 0x02 passes, 0x06
			// fails for having two bits and 0x01 for not being offered.
			if (v == 0 || (v & (v - 1)) != 0 || (v & offered) == 0)
				return false;
			break;
		}
		case K::Direction:
			// Read as signed so that 0xff becomes -1; 0x02 is refused. The group's min and max are
			// not consulted.
			direction = field_value(value, f, true);
			if (direction < -1 || direction > 1)
				return false;
			break;
		case K::Speed:
			if (direction != 0 && !in_range(f, value, min, max, res, false))
				return false;
			break;
		case K::Flag:
			if (field_value(value, f, false) > 1)
				return false;
			break;
		}
	}
	return true;
}

} // namespace tavrix::uvc
