// Helpers shared by the parts of the V4L2 device layer.
#pragma once

#include <cstdint>

#include "tavrix.h"

namespace tavrix::v4l2
{

bool is_multiplanar(uint32_t type);
// Keeps the driver's answer to a format read or write in dev->format.
void store_format(v4l2_dev *dev, const v4l2_format &fmt);

} // namespace tavrix::v4l2
