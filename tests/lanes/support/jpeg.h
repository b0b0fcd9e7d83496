// SPDX-License-Identifier: MIT
// The lanes' MJPEG encoder for the library's encoder table: YUYV frames to baseline 4:2:2
// JPEG with libjpeg-turbo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <turbojpeg.h>

namespace lane
{

// Compresses the YUYV frame `yuyv` (w x h) into `out` (at most `*size` bytes); `*size`
// becomes the JPEG's length. `planes` is scratch memory the caller keeps between frames.
// False when the frame does not fit or libjpeg-turbo refuses it.
bool yuyv_to_jpeg(tjhandle jpeg, const uint8_t *yuyv, uint32_t w, uint32_t h, uint8_t *out,
		  unsigned long *size, std::vector<uint8_t> &planes);

} // namespace lane
