// SPDX-License-Identifier: MIT
// A plugin built without the virtual platform (TAVRIX_VIRTUAL_MODES=OFF): platform=virtual is
// not among the property's values, and a request for it is refused with this reason.
#include "virtual.h"

namespace tavrixsink
{

struct VirtualGadget::Impl {
};

VirtualGadget::VirtualGadget() = default;
VirtualGadget::~VirtualGadget() = default;

VirtualGadget *VirtualGadget::create(uint16_t, std::string *error)
{
	*error = "this tavrixsink was built without the virtual platform "
		 "(TAVRIX_VIRTUAL_MODES=OFF)";
	return nullptr;
}

uint16_t VirtualGadget::port() const
{
	return 0;
}

} // namespace tavrixsink
