// SPDX-License-Identifier: MIT
// The fixed configuration of the kernel's g_webcam gadget. Internal to the library.
#pragma once

#include "tavrix.h"

namespace tavrix::configfs
{

// Fills the zeroed record `fc` with a heap copy of the fixed g_webcam configuration and the
// first V4L2 node of controller `udc` (null: any). Returns 0 or a negative error; on error
// `fc` holds only complete parts, so configfs_free_uvc_function releases it.
int legacy_fill(struct uvc_function *fc, const char *udc);

} // namespace tavrix::configfs
