// SPDX-License-Identifier: MIT
#include "jpeg.h"

namespace lane
{

bool yuyv_to_jpeg(tjhandle jpeg, const uint8_t *yuyv, uint32_t w, uint32_t h, uint8_t *out,
		  unsigned long *size, std::vector<uint8_t> &planes)
{
	// One scratch block holds Y (w*h bytes), then U and V (w*h/2 each): 640x480 needs 307200 +
	// 153600 + 153600 = 614400 bytes. Frames of the same size reuse the storage.
	planes.resize(size_t(w) * h * 2);
	uint8_t *y = planes.data(), *u = y + size_t(w) * h, *v = u + size_t(w) * h / 2;
	for (size_t i = 0; i < size_t(w) * h / 2; i++) {
		y[2 * i] = yuyv[4 * i];
		u[i] = yuyv[4 * i + 1];
		y[2 * i + 1] = yuyv[4 * i + 2];
		v[i] = yuyv[4 * i + 3];
	}
	const unsigned char *p[3] = {y, u, v};
	unsigned char *dst = out;
	return tjCompressFromYUVPlanes(jpeg, p, static_cast<int>(w), nullptr, static_cast<int>(h),
				       TJSAMP_422, &dst, size, 80, TJFLAG_NOREALLOC) == 0;
}

} // namespace lane
