// SPDX-License-Identifier: MIT
// The camera terminal's and processing unit's controls as the USB video class defines them:
// where each one's value group lives in its block, its size on the wire, the bmControls bit
// that announces it, and how a value the host sets is checked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrix::uvc
{

enum class FieldKind : uint8_t {
	Unsigned,  // min <= v <= max, on the resolution's steps from min
	Signed,	   // the same, compared as a signed number
	Bitmap,	   // exactly one bit, one of those GET_RES offers (auto-exposure mode)
	Direction, // a relative control's direction: 0 stop, 1 or -1 (0xff)
	Speed,	   // a relative control's speed, in range unless the direction before it is 0
	Flag,	   // 0 or 1
};

struct ControlField {
	uint8_t offset; // within the wire value
	uint8_t width;	// bytes
	FieldKind kind;
};

struct ControlInfo {
	uint16_t offset;   // of the value group in the block
	uint8_t size;	   // of one element of the group in the block
	bool integer;	   // the block holds it in the CPU's byte order (else wire bytes)
	uint8_t wire_size; // what the host reads and writes: the first bytes of the element
	uint8_t bit;	   // in the unit's bmControls
	uint8_t nfields;
	ControlField fields[4];
};

// The control of `selector` on the camera terminal or processing unit (`ct`), or null for
// selector 0 and selectors past the unit's table.
const ControlInfo *control_info(bool ct, uint8_t selector);
// The unit's last selector: 0x11 for the camera terminal, 0x12 for the processing unit.
uint8_t last_selector(bool ct);

// Whether `value` (wire_size wire bytes) is one the group offers. `group` holds the five
// values (cur, min, max, def, res) in wire order, `info.size` bytes each.
bool value_offered(const ControlInfo &info, const uint8_t *value, const uint8_t *group);

} // namespace tavrix::uvc
