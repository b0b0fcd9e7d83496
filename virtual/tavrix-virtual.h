// SPDX-License-Identifier: MIT
/*
 * libtavrix-virtual: a virtual USB gadget and USB host for an application's own tests, with
 * no board and no kernel module. It installs a model of the kernel's UVC function behind
 * libtavrix's platform seam, so the application under test uses the normal libtavrix API
 * (uvc_source_create, tavrix_create, uvc_buffer_export, ...) unchanged, while the test drives
 * the host's side: connect, probe and commit, stream frames into a callback, class requests
 * on the controls, disconnect and reconnect. The gadget can also be exported over USB/IP, so
 * this machine's own uvcvideo (or any webcam program) becomes its host.
 *
 * One virtual gadget per process. Every call returns 0 (or a count) or a negative errno
 * unless its comment says otherwise. C11 with POSIX.1-2008, and C++.
 */
#ifndef TAVRIX_VIRTUAL_H
#define TAVRIX_VIRTUAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVRIX_VIRTUAL_API __attribute__((visibility("default")))
#else
#define TAVRIX_VIRTUAL_API
#endif

struct tavrix_virtual;

/* Unit ids of the function's controls (the `entity` of tavrix_virtual_control). */
#define TAVRIX_VIRTUAL_CAMERA_TERMINAL 1
#define TAVRIX_VIRTUAL_PROCESSING_UNIT 2

/* Makes the virtual gadget from a short description and installs it, with frame memory (a
 * DRM card and a DMA heap), into libtavrix. The description lists formats, each with its
 * frame sizes and their rates in frames per second, separated by ';', and optionally the
 * controls:
 *
 *     "yuyv 640x480@30,15 1280x720@10; mjpg 1280x720@30; controls=brightness,contrast,zoom"
 *
 * Formats: yuyv, nv12, mjpg, h264, numbered 1, 2, ... in the order given, and their sizes
 * likewise within each format. Controls: brightness, contrast, hue, saturation, sharpness,
 * gamma, gain (processing unit), auto_exposure, exposure, focus, zoom (camera terminal); or
 * the bmControls bitmaps themselves, ct=0x... and pu=0x.... Without controls the function
 * has Linux's defaults (brightness; auto-exposure mode) and follows Linux 6.1; with them it
 * follows Linux 6.12, the first line whose configfs lets a set-up choose them.
 * Returns the gadget, or NULL with a reason in `error` (when not NULL). */
TAVRIX_VIRTUAL_API struct tavrix_virtual *tavrix_virtual_create(const char *description,
								char *error, size_t error_size);

/* Removes the gadget and gives libtavrix the real system back. Stop the library's worker
 * (tavrix_wait_complete) first. NULL is ignored. */
TAVRIX_VIRTUAL_API void tavrix_virtual_destroy(struct tavrix_virtual *v);

/* Plugs the virtual host in. It enumerates the gadget once the library's worker has turned
 * the function's pull-up on (tavrix_create), waiting up to 5 s. -ETIMEDOUT when it cannot. */
TAVRIX_VIRTUAL_API int tavrix_virtual_connect(struct tavrix_virtual *v);

/* Unplugs the host: the library sees a disconnect, as from a cable. Connect again for a new
 * connection (the library starts a new cycle when tavrix_fixed_function(1) is set). */
TAVRIX_VIRTUAL_API void tavrix_virtual_disconnect(struct tavrix_virtual *v);

/* Probes and commits format `format`, frame size `frame` (both counted from 1 in the order
 * of the description) at `fps` frames per second, as a host does before it streams.
 * -EPIPE when a request was stalled or what was committed differs. */
TAVRIX_VIRTUAL_API int tavrix_virtual_commit(struct tavrix_virtual *v, uint8_t format,
					     uint8_t frame, uint32_t fps);

/* Called for each frame the host receives: its bytes (valid during the call only) and its
 * number in this stream, from 0. */
typedef void (*tavrix_virtual_frame_fn)(const uint8_t *data, size_t size, uint32_t number,
					void *user);

/* Starts the stream (the host selects the streaming alternate setting, which completes once
 * the application's first frame has reached the gadget, as on a board), reads `count` frames
 * into `on_frame`, waiting up to `timeout_ms` for each, and stops the stream. The
 * application feeds frames from its own thread meanwhile. Returns the number of frames
 * received (less than `count` when one did not come in time), or -ETIMEDOUT when the stream
 * did not start. */
TAVRIX_VIRTUAL_API int tavrix_virtual_stream(struct tavrix_virtual *v, uint32_t count,
					     tavrix_virtual_frame_fn on_frame, void *user,
					     uint32_t timeout_ms);

/* A class request on a control of the VideoControl interface: `request` is UVC_SET_CUR
 * (0x01; sends `length` bytes of `data`) or a GET request (UVC_GET_CUR 0x81, GET_MIN, GET_MAX,
 * GET_RES, GET_DEF, GET_INFO, GET_LEN; reads up to `length` bytes into `data`), `entity` a
 * unit id, `selector` the control. Returns the bytes transferred, -EPIPE when the gadget
 * stalled the request, -ETIMEDOUT when it did not answer, -ENODEV when the host is not
 * connected. */
TAVRIX_VIRTUAL_API int tavrix_virtual_control(struct tavrix_virtual *v, uint8_t request,
					      uint8_t entity, uint8_t selector, void *data,
					      uint16_t length);

/* Exports the gadget over USB/IP on 127.0.0.1:`port` (0: any free port) and returns the
 * port, or a negative errno. Attach it with 'modprobe vhci-hcd; usbip --tcp-port PORT attach
 * -r 127.0.0.1 -b 1-1'; use the built-in host or USB/IP, not both. */
TAVRIX_VIRTUAL_API int tavrix_virtual_export_usbip(struct tavrix_virtual *v, uint16_t port);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIX_VIRTUAL_H */
