// SPDX-License-Identifier: MIT
// The virtual platform for tavrixsink's platform=virtual: a configfs tree with the demo's
// UVC function, its gadget node and frame memory, exported over USB/IP so that this
// machine's own vhci_hcd and uvcvideo become the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavrixsink
{

class VirtualGadget
{
public:
	// Installs the virtual platform and listens on 127.0.0.1:`port`; null with `error` set.
	static VirtualGadget *create(uint16_t port, std::string *error);
	~VirtualGadget();
	VirtualGadget(const VirtualGadget &) = delete;
	VirtualGadget &operator=(const VirtualGadget &) = delete;
	uint16_t port() const;

private:
	VirtualGadget();
	struct Impl;
	std::unique_ptr<Impl> impl_;
};

} // namespace tavrixsink
