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

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavrix
{

enum class ConvertPath {
	Scalar, // the byte-wise reference every other path must match exactly
	Sse2,
	Avx2,
	Avx512, // AVX-512 BW with VBMI
	Neon,
	Best, // the fastest path this CPU supports
};

// How the destination is written.
enum class Stores {
	Auto,	   // the frame pump's choice: by measurement (StoreChooser)
	Cached,	   // ordinary stores: the frame stays in the caches for a consumer that reads soon
	Streaming, // non-temporal stores where the path has them: around the caches
};

// Chooses the stores for the frames of one direction by timing the conversions: whether
// non-temporal stores win depends on where the source frame is (a camera's DMA or a frame
// written long ago comes from memory: they win by up to a half; a frame the application
// has just written is in the caches: ordinary stores win by up to a quarter) and on the
// sink memory, none of which the library can see. Both kinds are timed first; then the
// faster one is used (its time a moving average) and the other one is timed again every
// kExplore-th frame (that time replaces its figure). A change of frame size starts over. Safe to
// call from several threads (a race costs only a less informed choice).
class StoreChooser
{
public:
	static constexpr uint64_t kExplore = 32;
	// The stores for the next frame of w x h (Cached or Streaming).
	Stores next(uint32_t w, uint32_t h);
	// How long a frame of w x h took with the stores `used`.
	void record(uint32_t w, uint32_t h, Stores used, uint64_t ns);

private:
	std::atomic<uint64_t> key_{0};
	std::atomic<uint64_t> ns_[2] = {}; // moving averages: cached, streaming; 0 = none yet
	std::atomic<uint64_t> frames_{0};
};

// Whether `path` can run on this CPU (Best and Scalar always can).
bool convert_path_available(ConvertPath path);

// Bytes a frame occupies in each layout.
size_t nv12_frame_size(uint32_t w, uint32_t h);
size_t yuyv_frame_size(uint32_t w, uint32_t h);

// `src` must hold nv12_frame_size(w, h) bytes and `dst` yuyv_frame_size(w, h) bytes. With
// Stores::Auto, destinations of 256 KiB and more are written with the stores the direction's
// chooser measured to be faster, smaller ones through the caches.
void nv12_to_yuyv(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h,
		  ConvertPath path = ConvertPath::Best, Stores stores = Stores::Auto);

// `src` must hold yuyv_frame_size(w, h) bytes and `dst` nv12_frame_size(w, h) bytes.
void yuyv_to_nv12(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h,
		  ConvertPath path = ConvertPath::Best, Stores stores = Stores::Auto);

} // namespace tavrix
