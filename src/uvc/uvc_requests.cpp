// SPDX-License-Identifier: MIT
// The answering machine for the gadget's UVC events: link changes, class requests and
// their data stages.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "platform/platform.h"
#include "base/log.h"
#include "uvc/uvc_controls.h"
#include "uvc/uvc_internal.h"
#include "uvc/wire_order.h"

using namespace tavrix::uvc;

namespace
{

// bRequestErrorCode values.
constexpr uint8_t kErrorNone = 0x00;
constexpr uint8_t kErrorOutOfRange = 0x04;
constexpr uint8_t kErrorInvalidControl = 0x06;
constexpr uint8_t kErrorInvalidRequest = 0x07;

// The selector on entity 0 through which the host reads back the last recorded error code.
constexpr uint8_t kVcRequestErrorCodeControl = 0x02;
constexpr size_t kDataMax = sizeof(uvc_request_data::data);

// Indexed by entity number, so XU is entry 6.
const char *const kEntityNames[] = {"ERR", "CT", "PU", "", "", "", "XU"};

// Must stay in step with kPuSlots, row for row, or the log names a different control from the one
// served.
const char *const kPuSelectorNames[] = {
	"UNDEFINED",
	"BACKLIGHT_COMPENSATION",
	"BRIGHTNESS",
	"CONTRAST",
	"GAIN",
	"POWER_LINE_FREQUENCY",
	"HUE",
	"SATURATION",
	"SHARPNESS",
	"GAMMA",
	"WHITE_BALANCE_TEMPERATURE",
	"WHITE_BALANCE_TEMPERATURE_AUTO",
	"WHITE_BALANCE_COMPONENT",
	"WHITE_BALANCE_COMPONENT_AUTO",
	"DIGITAL_MULTIPLIER",
	"DIGITAL_MULTIPLIER_LIMIT",
	"HUE_AUTO",
	"ANALOG_VIDEO_STANDARD",
	"ANALOG_LOCK_STATUS",
};

const char *const kVsSelectorNames[] = {
	"VS_UNDEFINED",
	"VS_PROBE",
	"VS_COMMIT",
	"VS_STILL_PROBE",
	"VS_STILL_COMMIT",
	"VS_STILL_IMAGE_TRIGGER",
	"VS_STREAM_ERROR_CODE",
	"VS_GENERATE_KEY_FRAME",
	"VS_UPDATE_FRAME_SEGMENT",
	"VS_SYNC_DELAY",
};

// The table's length is deduced from its type, so the bounds check follows the table when rows are
// added. Entries must be non-null, since the first character of the selected one is read.
template <size_t N>
const char *table_name(const char *const (&table)[N], uint32_t code)
{
	if (code >= N || !table[code][0])
		return "UNKNOWN";
	return table[code];
}

// Assembles the value byte by byte, so neither the CPU's byte order nor the alignment of `p`
// matters: bytes 00 02 give 0x0200.
uint16_t le16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Keeps the code in the device until a later request to entity 0 reads it. Handlers that succeed
// record kErrorNone, which replaces an earlier failure.
void record_error(uvc_device *dev, uint8_t code)
{
	dev->request_error_code.length = 1;
	dev->request_error_code.data[0] = code;
}

// The acquire load pairs with the release store in uvc_device.cpp. Callers load the slot once into
// a local, test that and call it; a second read could find null if the application unregisters in
// between.
uvc_control_callback load_slot(uvc_control_callback *slot)
{
	return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

// Completes the control transfer that a SETUP event opened. A failure is logged and goes no
// further, as the caller has no other way to answer the host.
void send_response(uvc_device *dev, uvc_request_data *resp)
{
	if (tavrix::sys::ioctl(dev->vdev->fd, UVCIOC_SEND_RESPONSE, resp) < 0) {
		int err = errno;
		TVX_LOGE("UVCIOC_SEND_RESPONSE failed: %s (%d)\n", strerror(err), err);
	}
}

// Camera terminal (1) and processing unit (2) share everything but names and tables.
struct UnitInfo {
	uvc_control_callback *slot;
	uint8_t *block;
	bool ct;
};

UnitInfo unit_info(uvc_device *dev, uint8_t entity)
{
	if (entity == UVC_ENTITY_CT)
		return {&dev->funcs.ct, reinterpret_cast<uint8_t *>(&dev->ct_controls), true};
	return {&dev->funcs.pu, reinterpret_cast<uint8_t *>(&dev->pu_controls), false};
}

// Whether the function's descriptors offer the control to the host; a unit whose bmControls
// the configuration does not know serves all of its controls.
bool announced(const uvc_device *dev, bool ct, const ControlInfo &info)
{
	const uvc_function *fc = dev->fc;
	if (!fc || !(fc->controls_known & (ct ? TAVRIX_CONTROLS_CT : TAVRIX_CONTROLS_PU)))
		return true;
	const uint32_t bits = ct ? fc->ct_controls : fc->pu_controls;
	return (bits >> info.bit) & 1;
}

// The group's five values in wire order (only a big-endian CPU turns them around).
const uint8_t *wire_group(const ControlInfo &info, const uint8_t *block,
			  uint8_t (&scratch)[5 * sizeof(uint64_t)])
{
	const uint8_t *group = block + info.offset;
	if (std::endian::native == std::endian::little || !info.integer || info.size == 1)
		return group;
	for (size_t v = 0; v < 5; v++)
		element_to_wire(scratch + v * info.size, group + v * info.size, info.size);
	return scratch;
}

void unit_setup(uvc_device *dev, uvc_request_data *resp)
{
	const uvc_control_request &req = dev->request;
	UnitInfo unit = unit_info(dev, req.entity);

	uvc_control_callback cb = load_slot(unit.slot);
	if (!cb) {
		if (unit.ct)
			TVX_LOGW("uvc not support CT events process!");
		else
			TVX_LOGW("uvc not support PU events process!");
		return;
	}
	const ControlInfo *info = control_info(unit.ct, req.selector);
	if (info && !announced(dev, unit.ct, *info)) {
		TVX_LOGI("control 0x%x of %s is not announced by the descriptors: stalled\n",
			 req.selector, entity_name(req.entity));
		record_error(dev, kErrorInvalidControl);
		return;
	}
	// Let the application refresh the values before they are read.
	if (req.direction == 0)
		cb(dev->source, &dev->request, unit.block);

	if (req.selector == 0)
		return;
	if (!info) {
		if (unit.ct) {
			TVX_LOGI("not support in camera terminal.\n");
			record_error(dev, kErrorInvalidControl);
		} else {
			TVX_LOGI("not support in process unit.\n");
		}
		return;
	}
	uint8_t scratch[5 * sizeof(uint64_t)];
	uvc_events_set_fixed_param(dev, req.request, wire_group(*info, unit.block, scratch),
				   info->size, info->wire_size, req.length, resp);
}

void xu_setup(uvc_device *dev, uvc_request_data *resp)
{
	uvc_control_request &req = dev->request;
	uvc_control_callback cb = load_slot(&dev->funcs.xu);
	if (!cb) {
		TVX_LOGW("uvc not support XU events process!");
		return;
	}
	memset(dev->xu_data, 0, sizeof(dev->xu_data));
	// Checked before the callback runs: the callback fills `length` bytes of xu_data.
	if (req.length > sizeof(dev->xu_data)) {
		TVX_LOGE(" The UVC set variable param length is too large! \n");
		return;
	}
	// The application answers reads and GET_INFO (a unit's controls are its own).
	if (req.direction == 0 || req.request == UVC_GET_INFO)
		cb(dev->source, &dev->request, dev->xu_data);

	switch (req.request) {
	case UVC_GET_CUR:
	case UVC_GET_MIN:
	case UVC_GET_MAX:
	case UVC_GET_RES:
	case UVC_GET_DEF:
		memcpy(resp->data, dev->xu_data, req.length);
		resp->length = req.length;
		break;
	case UVC_GET_LEN:
		// Always two bytes: xu_length when the callback set it, else what it wrote.
		if (req.xu_length == 0) {
			memcpy(resp->data, dev->xu_data, 2);
		} else {
			resp->data[0] = req.xu_length;
			resp->data[1] = 0;
		}
		resp->length = 2;
		break;
	case UVC_GET_INFO:
		// GET and SET unless the callback wrote other capabilities.
		resp->data[0] = dev->xu_data[0] ? dev->xu_data[0] : 0x03;
		resp->length = 1;
		break;
	case UVC_SET_CUR:
		resp->length = req.length;
		break;
	default:
		record_error(dev, kErrorInvalidRequest);
		return;
	}
	record_error(dev, kErrorNone);
}

void control_request(uvc_device *dev, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
		     uint16_t wLength, uvc_request_data *resp)
{
	uvc_control_request &req = dev->request;
	req.entity = static_cast<uint8_t>(wIndex >> 8);
	req.request = bRequest;
	req.selector = static_cast<uint8_t>(wValue >> 8);
	// The kernel refuses wLength above 64; saturate anyway so that no longer request can
	// pass the length checks below as a short one.
	req.length = static_cast<uint8_t>(wLength > 0xff ? 0xff : wLength);
	switch (bRequest) {
	case UVC_GET_CUR:
	case UVC_GET_MIN:
	case UVC_GET_MAX:
	case UVC_GET_RES:
	case UVC_GET_LEN:
	case UVC_GET_DEF:
		req.direction = 0;
		break;
	case UVC_SET_CUR:
		req.direction = 1;
		break;
	default:
		req.direction = 2;
		break;
	}

	TVX_LOGI("control request (entity:%s cs:%s[0x%x] req:%s len:%d)\n",
		 uvc_is_extension_unit(dev, req.entity) ? "XU" : entity_name(req.entity),
		 req.entity == UVC_ENTITY_PU ? pu_selector_name(req.selector) : "", req.selector,
		 request_name(req.request), req.length);

	if (!uvc_request_defined(bRequest)) {
		record_error(dev, kErrorInvalidRequest);
		return;
	}
	if (uvc_is_extension_unit(dev, req.entity)) {
		xu_setup(dev, resp);
		return;
	}
	switch (req.entity) {
	case 0:
		if (req.selector == kVcRequestErrorCodeControl) {
			resp->length = dev->request_error_code.length;
			resp->data[0] = dev->request_error_code.data[0];
		} else {
			record_error(dev, kErrorInvalidControl);
		}
		break;
	case UVC_ENTITY_CT:
	case UVC_ENTITY_PU:
		unit_setup(dev, resp);
		break;
	default:
		record_error(dev, kErrorInvalidControl);
		break;
	}
}

void setup_event(uvc_device *dev, const uint8_t *raw, uvc_request_data *resp)
{
	dev->pending = 0;
	// Only a SET_CUR on the control interface takes a data stage into a control; the
	// data of any other host-to-device request must not reach the last control's
	// callback.
	dev->request.direction = 2;

	const uint8_t bRequestType = raw[0];
	const uint8_t bRequest = raw[1];
	const uint16_t wValue = le16(raw + 2);
	const uint16_t wIndex = le16(raw + 4);
	const uint16_t wLength = le16(raw + 6);

	if (dev->source &&
	    (__atomic_load_n(&dev->source->log_level, __ATOMIC_RELAXED) & TAVRIX_LOG_SETUP))
		TVX_LOGD("bRequestType %02x bRequest %02x wValue %04x wIndex %04x wLength %04x\n",
			 bRequestType, bRequest, wValue, wIndex, wLength);

	switch (bRequestType & USB_TYPE_MASK) {
	case USB_TYPE_STANDARD:
		TVX_LOGI("standard request\n");
		return;
	case USB_TYPE_CLASS:
		break;
	default:
		return;
	}
	if ((bRequestType & USB_RECIP_MASK) != USB_RECIP_INTERFACE || !dev->fc)
		return;

	switch (uvc_route_interface(dev, wIndex)) {
	case InterfaceRoute::Control:
		control_request(dev, bRequest, wValue, wIndex, wLength, resp);
		break;
	case InterfaceRoute::Streaming:
		streaming_request(dev, bRequest, static_cast<uint8_t>(wValue >> 8), resp);
		break;
	case InterfaceRoute::None:
		break;
	}
}

// A SET_CUR's data stage. The kernel has completed the transfer by now, so a value the
// control does not offer can no longer be stalled: it is not applied, the application is
// not told of it, and the request error code says "out of range".
void unit_data(uvc_device *dev, const uint8_t *data, int length)
{
	uvc_control_request &req = dev->request;
	UnitInfo unit = unit_info(dev, req.entity);

	uvc_control_callback cb = load_slot(unit.slot);
	if (!cb) {
		if (unit.ct)
			TVX_LOGW("uvc not support CT events!");
		else
			TVX_LOGW("uvc not support PU events!");
		return;
	}
	const ControlInfo *info = control_info(unit.ct, req.selector);
	if (!info) {
		if (req.selector != 0) {
			if (unit.ct)
				TVX_LOGI("not support in camera terminal.\n");
			else
				TVX_LOGI("not support out process unit.\n");
		}
		cb(dev->source, &dev->request, unit.block);
		return;
	}
	if (!announced(dev, unit.ct, *info))
		return;
	if (static_cast<uint32_t>(length) != info->wire_size) {
		TVX_LOGW("UVC SET_CUR data of %d bytes for the %u-byte control 0x%x of %s "
			 "ignored.\n",
			 length, info->wire_size, req.selector, entity_name(req.entity));
		record_error(dev, kErrorInvalidRequest);
		return;
	}
	// The limits the value is checked against are the application's: let it refresh them,
	// as before a read.
	req.direction = 0;
	cb(dev->source, &dev->request, unit.block);
	req.direction = 1;
	uint8_t scratch[5 * sizeof(uint64_t)];
	if (!value_offered(*info, data, wire_group(*info, unit.block, scratch))) {
		TVX_LOGW("UVC SET_CUR of control 0x%x of %s refused: the value is out of its "
			 "range.\n",
			 req.selector, entity_name(req.entity));
		record_error(dev, kErrorOutOfRange);
		return;
	}
	uint8_t *cur = unit.block + info->offset;
	if (info->integer) {
		// A value narrower than its element (iris relative) leaves the rest zero.
		memset(cur, 0, info->size);
		element_from_wire(cur, data, info->wire_size, info->size);
	} else {
		memcpy(cur, data, info->wire_size);
	}
	record_error(dev, kErrorNone);
	cb(dev->source, &dev->request, unit.block);
}

void data_event(uvc_device *dev, const uvc_request_data *event)
{
	const int length = event->length;
	// The host's data stage is outside input; the kernel never reports more than 60 bytes.
	if (length < 0 || static_cast<size_t>(length) > kDataMax) {
		TVX_LOGE("UVC data event with invalid length %d ignored.\n", length);
		return;
	}
	if (dev->pending == UVC_VS_PROBE_CONTROL || dev->pending == UVC_VS_COMMIT_CONTROL) {
		streaming_data(dev, event->data, length);
		return;
	}

	if (dev->request.direction != 1) {
		TVX_LOGW("UVC data event without a control SET_CUR ignored.\n");
		return;
	}
	TVX_LOGI("setting control[0x%x], length = %d\n", dev->pending, length);
	if (uvc_is_extension_unit(dev, dev->request.entity)) {
		uvc_control_callback cb = load_slot(&dev->funcs.xu);
		if (!cb) {
			TVX_LOGW("uvc not support XU events!");
			return;
		}
		memcpy(dev->xu_data, event->data, static_cast<size_t>(length));
		cb(dev->source, &dev->request, dev->xu_data);
		return;
	}
	if (dev->request.entity == UVC_ENTITY_CT || dev->request.entity == UVC_ENTITY_PU)
		unit_data(dev, event->data, length);
}

} // namespace

namespace tavrix::uvc
{

const char *entity_name(uint32_t entity)
{
	return table_name(kEntityNames, entity);
}

const char *pu_selector_name(uint32_t selector)
{
	return table_name(kPuSelectorNames, selector);
}

// A switch rather than a table, because the request codes are not consecutive.
const char *request_name(uint32_t request)
{
	switch (request) {
	case 0x00:
		return "UNDEFINED";
	case UVC_SET_CUR:
		return "SET_CUR";
	case UVC_GET_CUR:
		return "GET_CUR";
	case UVC_GET_MIN:
		return "GET_MIN";
	case UVC_GET_MAX:
		return "GET_MAX";
	case UVC_GET_RES:
		return "GET_RES";
	case UVC_GET_LEN:
		return "GET_LEN";
	case UVC_GET_INFO:
		return "GET_INFO";
	case UVC_GET_DEF:
		return "GET_DEF";
	default:
		return "UNKNOWN";
	}
}

const char *vs_selector_name(uint32_t selector)
{
	return table_name(kVsSelectorNames, selector);
}

} // namespace tavrix::uvc

bool uvc_is_extension_unit(const struct uvc_device *dev, uint32_t entity)
{
	const uvc_function *fc = dev->fc;
	if (!fc || fc->num_extensions == 0 || !fc->extensions)
		return entity == UVC_ENTITY_XU;
	for (uint32_t i = 0; i < fc->num_extensions; i++)
		if (fc->extensions[i].unit_id == entity)
			return true;
	return false;
}

bool uvc_request_defined(uint8_t request)
{
	return request == UVC_SET_CUR || (request >= UVC_GET_CUR && request <= UVC_GET_DEF);
}

void uvc_events_set_fixed_param(struct uvc_device *dev, uint8_t req, const uint8_t *group,
				uint8_t size, uint8_t wire_size, uint8_t length,
				struct uvc_request_data *resp)
{
	// Value order within a group: cur, min, max, def, res.
	int value = -1;
	switch (req) {
	case UVC_GET_CUR:
		value = 0;
		break;
	case UVC_GET_MIN:
		value = 1;
		break;
	case UVC_GET_MAX:
		value = 2;
		break;
	case UVC_GET_DEF:
		value = 3;
		break;
	case UVC_GET_RES:
		value = 4;
		break;
	case UVC_GET_LEN:
		// Always two bytes: the control's size, little-endian.
		resp->data[0] = wire_size;
		resp->data[1] = 0;
		resp->length = 2;
		break;
	case UVC_GET_INFO:
		resp->data[0] = 0x03;
		resp->length = 1;
		break;
	case UVC_SET_CUR:
		// The data stage must carry the whole value.
		if (length != wire_size) {
			TVX_LOGW("UVC SET_CUR of %u bytes for a %u-byte control stalled.\n", length,
				 wire_size);
			record_error(dev, kErrorInvalidRequest);
			return;
		}
		resp->length = length;
		break;
	default:
		record_error(dev, kErrorInvalidRequest);
		return;
	}
	if (value >= 0) {
		// A host may ask for more than the control holds: it gets the control's size.
		uint8_t n = length;
		if (n > wire_size) {
			if (dev->source &&
			    (__atomic_load_n(&dev->source->log_level, __ATOMIC_RELAXED) &
			     TAVRIX_LOG_SETUP))
				TVX_LOGD(" The UVC set fixed param length is too large! \n");
			n = wire_size;
		}
		memcpy(resp->data, group + value * size, n);
		resp->length = n;
	}
	record_error(dev, kErrorNone);
}

void uvc_events_process(void *arg)
{
	auto *dev = static_cast<uvc_device *>(arg);
	v4l2_event ev;
	memset(&ev, 0, sizeof(ev));
	if (tavrix::sys::ioctl(dev->vdev->fd, VIDIOC_DQEVENT, &ev) < 0) {
		int err = errno;
		TVX_LOGE("VIDIOC_DQEVENT failed: %s (%d)\n", strerror(err), err);
		// The node is gone (UDC unbound): it stays exceptional forever, so end the
		// cycle instead of spinning.
		if (err == ENODEV) {
			dev->close_node = true;
			stream_actions().exit(dev->stream, TAVRIX_STOP_DISCONNECT);
		}
		return;
	}

	uvc_request_data resp;
	memset(&resp, 0, sizeof(resp));
	resp.length = -EL2HLT; // a negative length stalls

	const bool bulk = uvc_is_bulk(dev);
	switch (ev.type) {
	case UVC_EVENT_CONNECT:
		return;
	case UVC_EVENT_DISCONNECT:
		// The function has disabled its endpoints: a stream-off is safe from here on.
		dev->host_left = true;
		stream_actions().exit(dev->stream, TAVRIX_STOP_DISCONNECT);
		return;
	case UVC_EVENT_STREAMON:
		if (!bulk)
			streaming_on(dev);
		return;
	case UVC_EVENT_STREAMOFF:
		if (!bulk)
			stream_actions().enable(dev->stream, 0);
		return;
	case UVC_EVENT_SETUP:
		// A new SETUP ends the control transfer before it: the host's SET_INTERFACE
		// (streaming, 1) is no longer waiting for the stream's first frame, which must
		// then never stream the node on (its stream-on would complete whatever transfer
		// came since). The failed start is answered as any: the device leaves the host
		// and comes back, which also resets composite's delayed-status count.
		if (!bulk && stream_actions().abandon_start &&
		    stream_actions().abandon_start(dev->stream)) {
			uvc_refuse_stream_on(dev);
			return;
		}
		setup_event(dev, ev.u.data, &resp);
		break;
	case UVC_EVENT_DATA: {
		uvc_request_data data;
		memcpy(&data, ev.u.data, sizeof(data));
		data_event(dev, &data);
		return;
	}
	default:
		break;
	}
	send_response(dev, &resp);
}
