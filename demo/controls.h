// SPDX-License-Identifier: MIT
// The demo camera's controls: processing-unit brightness and contrast, camera-terminal
// auto-exposure mode and zoom, and one vendor control on the extension unit. The library calls the
// callbacks on its worker thread; the pattern reads the values on the feeding thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrix.h"

namespace demo
{

// Selector of the extension unit's one vendor control: 1 byte, 1 draws the frame number.
constexpr uint8_t kXuShowCounter = 0x01;
// guidExtensionCode of that unit.
constexpr uint8_t kXuGuid[16] = {0x74, 0x61, 0x76, 0x72, 0x69, 0x78, 0x2d, 0x64,
				 0x65, 0x6d, 0x6f, 0x00, 0x80, 0x00, 0x00, 0x01};

// bmControls of the demo function's descriptors: the controls the callbacks serve, so that a
// host lists each of them. The bits follow the UVC tables, not the selectors: camera
// terminal D1 auto-exposure mode, D9 zoom (absolute); processing unit D0 brightness, D1
// contrast.
constexpr uint32_t kCameraControls = 1u << 1 | 1u << 9;
constexpr uint32_t kProcessingControls = 1u << 0 | 1u << 1;

// Auto-exposure modes (a bitmap, one bit per mode): manual and aperture priority, as most
// webcams offer them; the demo has no exposure to change, it keeps the host's choice.
constexpr uint8_t kAeManual = 0x01;
constexpr uint8_t kAeAperturePriority = 0x08;
constexpr uint8_t kAeModes = kAeManual | kAeAperturePriority;
constexpr uint8_t kAeDefault = kAeAperturePriority;

struct ControlLimits {
	uint16_t min, max, def, res;
};
constexpr ControlLimits kBrightness = {0, 255, 128, 1};
constexpr ControlLimits kContrast = {0, 255, 128, 1};
constexpr ControlLimits kZoom = {100, 400, 100, 1};

struct ControlState {
	std::atomic<int> brightness{kBrightness.def};
	std::atomic<int> contrast{kContrast.def};
	std::atomic<int> zoom{kZoom.def};
	std::atomic<uint8_t> ae_mode{kAeDefault};
	std::atomic<bool> show_counter{true};
	// Host writes seen, for the summary.
	std::atomic<uint32_t> writes{0};
	// Print a line for every write from the host.
	std::atomic<bool> verbose{true};
	// Called with every brightness or contrast value the host writes (V4L2 control id,
	// value), on the worker: with a camera source it goes on to the camera.
	std::atomic<void (*)(struct uvc_source *, uint32_t, int)> forward{nullptr};
	// The camera's brightness after the last forwarded write; -1 none or failed.
	std::atomic<int> camera_brightness{-1};
};

ControlState &controls();

void pu_callback(struct uvc_source *src, struct uvc_control_request *req, void *block);
void ct_callback(struct uvc_source *src, struct uvc_control_request *req, void *block);
void xu_callback(struct uvc_source *src, struct uvc_control_request *req, void *block);

// The unit the vendor control lives on: the function's first extension unit, or unit 6
// (UVC_ENTITY_XU) on a function that has none.
uint8_t extension_unit(struct uvc_source *src);
// Registers the three callbacks above with the running cycle's device; 0 or the first
// failure.
int register_controls(struct uvc_source *src);

} // namespace demo
