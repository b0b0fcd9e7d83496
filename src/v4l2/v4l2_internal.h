// SPDX-License-Identifier: MIT
// Helpers shared by the parts of the V4L2 device layer.
#pragma once

#include <cstdint>

#include "tavrix.h"

namespace tavrix::v4l2
{

bool is_multiplanar(uint32_t type);
// Keeps the driver's answer to a format read or write in dev->format.
void store_format(v4l2_dev *dev, const v4l2_format &fmt);
// The mapping of MMAP buffer `index` at `addr` now belongs to someone else (a source whose
// application still writes into it): the node forgets it, and releasing the buffers does
// not unmap it. Returns 0, or -EINVAL (logged) when the buffer is not mapped at `addr`.
int disown_mapping(v4l2_dev *dev, uint32_t index, const void *addr);
// v4l2_dequeue_buffer; a failure is logged at error priority only with `log_failure` (a
// caller that reports it itself), at debug priority otherwise.
int dequeue_buffer(v4l2_dev *dev, video_buffer *buffer, bool log_failure);

} // namespace tavrix::v4l2
