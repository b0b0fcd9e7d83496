#include "controls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

// A host may write anything; keep the value in range and report what was taken.
int take(const char *name, uint16_t value, const ControlLimits &l, std::atomic<int> &store)
{
	const int v = std::clamp<int>(value, l.min, l.max);
	store.store(v);
	controls().writes.fetch_add(1);
	if (controls().verbose.load())
		printf("\ncontrol: %s set to %d by the host\n", name, v);
	return v;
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
	fill_group(ct->zoom_absolute, s.zoom.load(), kZoom);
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
			printf("\ncontrol: frame counter overlay %s by the host\n",
			       on ? "on" : "off");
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

} // namespace demo
