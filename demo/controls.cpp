// SPDX-License-Identifier: MIT
#include "controls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <pthread.h>

namespace demo
{
namespace
{

template <typename Group>
void fill_group(Group &g, int cur, const ControlLimits &l)
{
	g.cur = static_cast<decltype(g.cur)>(cur);
	g.min = l.min;
	g.max = l.max;
	g.def = l.def;
	g.res = l.res;
}

// One line about a host's write, out at once also when stdout is a file or a pipe.
template <typename... Args>
void say(const char *fmt, Args... args)
{
	printf(fmt, args...);
	fflush(stdout);
}

// A host may write anything; keep the value in range and report what was taken.
int take(const char *name, uint16_t value, const ControlLimits &l, std::atomic<int> &store)
{
	const int v = std::clamp<int>(value, l.min, l.max);
	store.store(v);
	controls().writes.fetch_add(1);
	if (controls().verbose.load())
		say("\ncontrol: %s set to %d by the host\n", name, v);
	return v;
}

// The host sets one mode, a single bit of the offered ones; anything else keeps the mode.
void take_ae_mode(uint8_t value)
{
	ControlState &s = controls();
	const bool one_mode = value && !(value & (value - 1)) && (value & kAeModes);
	if (one_mode)
		s.ae_mode.store(value);
	s.writes.fetch_add(1);
	if (s.verbose.load())
		say("\ncontrol: auto-exposure mode %s0x%02x by the host\n",
		    one_mode ? "set to " : "not changed: the demo offers no mode ", value);
}

void forward(struct uvc_source *src, uint32_t id, int value)
{
	if (auto *fn = controls().forward.load())
		fn(src, id, value);
}

} // namespace

ControlState &controls()
{
	static ControlState state;
	return state;
}

void pu_callback(struct uvc_source *src, struct uvc_control_request *req, void *block)
{
	auto *pu = static_cast<struct uvc_pu_controls *>(block);
	ControlState &s = controls();
	if (req->direction == 1) {
		// The data stage has been copied into `cur`.
		if (req->selector == UVC_PU_BRIGHTNESS_CONTROL)
			forward(src, V4L2_CID_BRIGHTNESS,
				take("brightness", pu->brightness.cur, kBrightness, s.brightness));
		else if (req->selector == UVC_PU_CONTRAST_CONTROL)
			forward(src, V4L2_CID_CONTRAST,
				take("contrast", pu->contrast.cur, kContrast, s.contrast));
	}
	fill_group(pu->brightness, s.brightness.load(), kBrightness);
	fill_group(pu->contrast, s.contrast.load(), kContrast);
}

void ct_callback(struct uvc_source *, struct uvc_control_request *req, void *block)
{
	auto *ct = static_cast<struct uvc_ct_controls *>(block);
	ControlState &s = controls();
	if (req->direction == 1 && req->selector == UVC_CT_ZOOM_ABSOLUTE_CONTROL)
		take("zoom", ct->zoom_absolute.cur, kZoom, s.zoom);
	if (req->direction == 1 && req->selector == UVC_CT_AE_MODE_CONTROL)
		take_ae_mode(ct->ae_mode.cur);
	fill_group(ct->zoom_absolute, s.zoom.load(), kZoom);
	// A bitmap control: GET_RES lists the modes offered, each value is one of them.
	ct->ae_mode = {s.ae_mode.load(), 0, 0, kAeDefault, kAeModes};
}

void xu_callback(struct uvc_source *, struct uvc_control_request *req, void *block)
{
	auto *data = static_cast<uint8_t *>(block);
	ControlState &s = controls();
	if (req->selector != kXuShowCounter)
		return;
	if (req->direction == 1) {
		const bool on = data[0] != 0;
		s.show_counter.store(on);
		s.writes.fetch_add(1);
		if (s.verbose.load())
			say("\ncontrol: frame counter overlay %s by the host\n", on ? "on" : "off");
		return;
	}
	switch (req->request) {
	case UVC_GET_CUR:
		data[0] = s.show_counter.load() ? 1 : 0;
		break;
	case UVC_GET_MIN:
		data[0] = 0;
		break;
	case UVC_GET_MAX:
	case UVC_GET_DEF:
	case UVC_GET_RES:
		data[0] = 1;
		break;
	case UVC_GET_LEN:
		req->xu_length = 1;
		break;
	default:
		break;
	}
}

// The unit the vendor control lives on: the function's first extension unit (Linux 6.12
// numbers the units it is given from 4), or unit 6 on a function that has none.
uint8_t extension_unit(struct uvc_source *src)
{
	uint8_t id = UVC_ENTITY_XU;
	pthread_mutex_lock(&src->lock);
	const struct uvc_device *dev = src->uvc;
	if (dev && dev->fc && dev->fc->num_extensions > 0 && dev->fc->extensions)
		id = static_cast<uint8_t>(dev->fc->extensions[0].unit_id);
	pthread_mutex_unlock(&src->lock);
	return id;
}

// Registers the three control callbacks with the running cycle's device; 0 or the first
// failure.
int register_controls(struct uvc_source *src)
{
	int ret = uvc_control_func_register(src, UVC_ENTITY_PU, pu_callback);
	if (ret == 0)
		ret = uvc_control_func_register(src, UVC_ENTITY_CT, ct_callback);
	if (ret == 0)
		ret = uvc_control_func_register(src, extension_unit(src), xu_callback);
	return ret;
}

} // namespace demo
