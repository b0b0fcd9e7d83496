// SPDX-License-Identifier: MIT
// Which of the function's interfaces a class request is for. Up to Linux 6.1 the SETUP
// event carries the interface number the host sent (configfs' bInterfaceNumber); from 6.12
// on the kernel rewrites it to 0 for the control interface and 1 for the streaming one. Both
// readings are tried on every request: where only one of them names an interface of the
// function, that one holds and tells which numbering the kernel uses. They can disagree
// only in a layout with the control interface at 1 and streaming at 2 (one function before
// the webcam), and only on byte 1; that byte follows the numbering once it is known, and
// before that an entity byte means control and none means streaming.
#include "base/log.h"
#include "uvc/uvc_internal.h"

namespace
{

enum Numbering : uint8_t {
	kUnknown = 0,
	kConfigured = 1,
	kRewritten = 2,
};

using tavrix::uvc::InterfaceRoute;

InterfaceRoute reading(uint32_t byte, uint32_t control, uint32_t streaming)
{
	if (byte == control)
		return InterfaceRoute::Control;
	if (byte == streaming)
		return InterfaceRoute::Streaming;
	return InterfaceRoute::None;
}

void learn(uvc_device *dev, uint8_t numbering)
{
	if (dev->intf_numbering == numbering)
		return;
	dev->intf_numbering = numbering;
	if (numbering == kConfigured)
		TVX_LOGI("class requests name the interfaces by their configured numbers\n");
	else
		TVX_LOGI("class requests name the control interface 0 and the streaming "
			 "interface 1\n");
}

} // namespace

namespace tavrix::uvc
{

InterfaceRoute uvc_route_interface(uvc_device *dev, uint16_t wIndex)
{
	const uint32_t byte = wIndex & 0xff;
	const InterfaceRoute configured =
		reading(byte, dev->fc->control.intf, dev->fc->streaming.intf);
	const InterfaceRoute rewritten = reading(byte, 0, 1);
	InterfaceRoute route = configured;
	if (configured == rewritten) {
		// Interfaces 0 and 1: both numberings agree.
	} else if (rewritten == InterfaceRoute::None) {
		learn(dev, kConfigured);
	} else if (configured == InterfaceRoute::None) {
		learn(dev, kRewritten);
		route = rewritten;
	} else if (dev->intf_numbering != kUnknown) {
		route = dev->intf_numbering == kConfigured ? configured : rewritten;
	} else if (wIndex >> 8) {
		// An entity: the rewritten streaming request is exactly wIndex 1, so this is a
		// control request under the configured numbers.
		learn(dev, kConfigured);
		route = configured == InterfaceRoute::Control ? configured : rewritten;
	} else {
		// No entity: the control interface itself (power mode, request error code)
		// or a streaming control. Hosts ask the streaming controls first (uvcvideo's
		// first request is a GET_DEF of the probe), and a host that reads the error
		// code has been answered before: streaming, without learning anything from it.
		route = InterfaceRoute::Streaming;
	}
	if (route == InterfaceRoute::None && !dev->foreign_intf_logged) {
		dev->foreign_intf_logged = true;
		TVX_LOGE("class request for interface %u, which the function does not have: "
			 "stalled\n",
			 byte);
	}
	return route;
}

} // namespace tavrix::uvc
