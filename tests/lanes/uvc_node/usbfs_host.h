// SPDX-License-Identifier: MIT
// The kernel's USB host stack driven from user space through usbfs, as the scripted host of
// the node table: the gadget on dummy_hcd's bus, no class driver bound to it (the bus's
// driver autoprobe is off while the table runs), so that every request it sees is the
// table's.
#pragma once

#include <cstdint>
#include <string>

#include "uvc_node_cases.h"

namespace lane
{

class UsbfsHost : public uvc_cases::Host
{
public:
	UsbfsHost() = default;
	~UsbfsHost() override;
	UsbfsHost(const UsbfsHost &) = delete;
	UsbfsHost &operator=(const UsbfsHost &) = delete;

	bool attach(uvc_cases::milliseconds timeout) override;
	uvc_cases::Transfer set_configuration(uint8_t value) override;
	uvc_cases::Transfer set_interface(uint8_t intf, uint8_t alt) override;
	uvc_cases::Transfer control(const usb_ctrlrequest &setup,
				    const std::vector<uint8_t> &out) override;
	std::optional<std::vector<uint8_t>> read_frame(uvc_cases::milliseconds timeout) override;
	uint8_t control_intf() const override { return control_intf_; }
	uint8_t streaming_intf() const override { return streaming_intf_; }

	bool wait_gone(uvc_cases::milliseconds timeout) const override;

	// The root hub ("/sys/bus/usb/devices/usbN") of the dummy_hcd whose UDC a configfs
	// gadget is bound to, "" when there is none.
	static std::string dummy_bus();

private:
	bool parse_descriptors();
	void release_interfaces();
	void claim_interfaces();

	int fd_ = -1;
	std::string sysfs_; // /sys/bus/usb/devices/<bus>-1
	uint8_t control_intf_ = 0;
	uint8_t streaming_intf_ = 1;
	uint8_t endpoint_ = 0;	   // the streaming endpoint of alternate setting 1
	uint32_t packet_size_ = 0; // bytes per microframe (wMaxPacketSize with its mult)
	bool claimed_ = false;
};

} // namespace lane
