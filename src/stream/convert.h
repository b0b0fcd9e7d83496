// CPU conversions between NV12 and packed YUYV, one pass over the frame.
//
// Layouts (tight planes, no padding between rows):
// - NV12: h rows of w luma bytes, then directly at offset w * h the interleaved chroma
//   plane, (h + 1) / 2 rows of w bytes (U V U V ...). Luma rows 2k and 2k + 1 share
//   chroma row k; with an odd height the last luma row uses the last chroma row.
// - YUYV: h rows of 2 * w bytes, Y0 U Y1 V per pixel pair.
//
// Only complete pixel pairs are converted: with an odd width the last pixel of every row
// is left as it is in the destination. A width below 2 or a height of 0 converts nothing.
//
// YUYV to NV12 averages the chroma of rows 2k and 2k + 1 (rounding up, as the vector
// average instructions do) into chroma row k; with an odd height the last chroma row is
// taken from the last row alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrix
{

enum class ConvertPath {
	Scalar, // the byte-wise reference every other path must match exactly
	Sse2,
	Avx2,
	Neon,
	Best, // the fastest path this CPU supports
};

// Whether `path` can run on this CPU (Best and Scalar always can).
bool convert_path_available(ConvertPath path);

// Bytes a frame occupies in each layout.
size_t nv12_frame_size(uint32_t w, uint32_t h);
size_t yuyv_frame_size(uint32_t w, uint32_t h);

// `src` must hold nv12_frame_size(w, h) bytes and `dst` yuyv_frame_size(w, h) bytes. Frames
// larger than the caches are written with non-temporal stores where the path has them.
void nv12_to_yuyv(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h,
		  ConvertPath path = ConvertPath::Best);

// `src` must hold yuyv_frame_size(w, h) bytes and `dst` nv12_frame_size(w, h) bytes.
void yuyv_to_nv12(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h,
		  ConvertPath path = ConvertPath::Best);

} // namespace tavrix
