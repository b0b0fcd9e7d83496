// SPDX-License-Identifier: MIT
// Internal interface of the UVC device: the event handler, the negotiation helpers and the
// seam through which class requests reach the stream engine.
#pragma once

#include <cstdint>

#include "tavrix.h"

// The handler registered for the node's exception set: dequeues and answers one event.
void uvc_events_process(void *dev);

// Drops the node's SETUP subscription: the kernel's function deactivates (the host sees the
// device go) and disables its streaming endpoint. Returns false, with an error line, when
// the node refused: the function then still serves the host.
bool uvc_leave_host(struct uvc_device *dev);
// Takes the SETUP subscription again after uvc_leave_host: the pull-up comes back on and the
// host finds the device anew. The events pending from before are dropped. 0 or -errno.
int uvc_rejoin_host(struct uvc_device *dev);

// Stalls the host's SET_INTERFACE(streaming, 1) that waits for the stream-on.
void uvc_stall_stream_on(struct uvc_device *dev);
// A stream start for the host's SET_INTERFACE(streaming, 1) failed before the node's
// stream-on: stalls that request, and has the function leave the host and come back, which
// resets the kernel's count of delayed statuses (a status never sent would keep every
// later stream of the connection waiting). The negotiation starts afresh. One error line.
void uvc_refuse_stream_on(struct uvc_device *dev);

// Gives the gadget node the frame interval (100 ns units) the host committed: from Linux 7
// the node sizes its isochronous requests from it, and left at its default (1/15 s) it
// caps every stream at 15 fps. A node without the ioctl (ENOTTY, older lines) is told
// nothing and logged at debug priority only. 0 or -errno.
int uvc_set_frame_interval(struct uvc_device *dev, uint32_t interval);

// Fills `ctrl` from scratch for the format and frame positions and the requested interval,
// clamped to the configuration.
void uvc_fill_streaming_control(struct uvc_device *dev, struct uvc_streaming_control *ctrl,
				int iformat, int iframe, uint32_t ival);

// Answers a camera-terminal or processing-unit request from one control's value group
// (cur, min, max, def, res in wire order; `size` bytes each, of which the host sees the first
// `wire_size`). `length` is the request's wLength.
void uvc_events_set_fixed_param(struct uvc_device *dev, uint8_t req, const uint8_t *group,
				uint8_t size, uint8_t wire_size, uint8_t length,
				struct uvc_request_data *resp);

// Whether `entity` is an extension unit of the device's function: one of its configured
// units, or unit 6 when it configures none.
bool uvc_is_extension_unit(const struct uvc_device *dev, uint32_t entity);

// Whether bRequest is a request code of the USB video class 1.1 (SET_CUR, GET_CUR ..
// GET_DEF).
bool uvc_request_defined(uint8_t request);

namespace tavrix::uvc
{

// The stream actions that a commit, a link event or a disconnect sets off. By default
// the stream engine's uvc_stream_* calls; a test may install its own.
struct StreamActions {
	int (*set_format)(struct uvc_stream *stream, const struct v4l2_pix_format *fmt,
			  const struct v4l2_pix_format *max_fmt);
	int (*set_frame_rate)(struct uvc_stream *stream, uint32_t fps);
	void (*enable)(struct uvc_stream *stream, int on);
	void (*exit)(struct uvc_stream *stream, int stop_type);
	// The host has given up the SET_INTERFACE(streaming, 1) that a started stream still
	// answers with its first frame: true when the stream was stopped before any
	// stream-on (null: nothing to give up).
	bool (*abandon_start)(struct uvc_stream *stream);
};

const StreamActions &stream_actions();
// Installs `actions` (kept by pointer; null restores the stream engine).
void set_stream_actions(const StreamActions *actions);

// Frames per second for a frame interval in 100 ns units, 1..60.
uint32_t interval_to_fps(uint32_t interval);

// The 34-byte little-endian wire form of a streaming control.
void encode_streaming_control(const struct uvc_streaming_control *ctrl, uint8_t out[34]);

// The streaming-control data stage (pending 1 probe, 2 commit).
void streaming_data(struct uvc_device *dev, const uint8_t *data, int length);
// The host selected the streaming alternate setting (UVC STREAMON event).
void streaming_on(struct uvc_device *dev);
// A class request to the streaming interface.
void streaming_request(struct uvc_device *dev, uint8_t request, uint8_t selector,
		       struct uvc_request_data *resp);

// The interface a class request is for, whichever numbering the kernel's SETUP events use;
// None (logged once per device) for an interface the function does not have.
enum class InterfaceRoute { None, Control, Streaming };
InterfaceRoute uvc_route_interface(struct uvc_device *dev, uint16_t wIndex);

// Names used in log lines; "UNKNOWN" outside the tables.
const char *entity_name(uint32_t entity);
const char *pu_selector_name(uint32_t selector);
const char *request_name(uint32_t request);
const char *vs_selector_name(uint32_t selector);

} // namespace tavrix::uvc
