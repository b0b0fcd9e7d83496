// SPDX-License-Identifier: MIT
// Internals of the 2D conversion hooks shared with their tests.
#pragma once

#include <cstdint>

namespace tavrix
{

// Bytes of the 2D step's destination for a w x h frame of `fourcc`; 0 when the fourcc is
// neither YUYV nor NV12.
uint32_t torv_dest_size(uint32_t fourcc, uint32_t w, uint32_t h);

} // namespace tavrix
