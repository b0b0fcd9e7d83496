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

#include <mutex>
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
// sink memory, none of which the library can see. A look runs kLook frames with the other
// kind, then kLook with the kind in use, and compares the fastest frame of the second half
// of each run (the first frames pay for what the other kind left in the caches; the fastest
// is the one the machine's noise touched least); the faster kind is used until the next
// look, every kExplore frames, or at once when the kind in use turns half again faster or
// slower than at the last look (the conditions changed). The first look is the same with
// cached stores as "the other kind". A change of frame size starts over.
class StoreChooser
{
public:
	static constexpr uint32_t kLook = 8;
	static constexpr uint32_t kExplore = 256;
	// The stores for the next frame of w x h (Cached or Streaming).
	Stores next(uint32_t w, uint32_t h);
	// How long a frame of w x h took with the stores `used`.
	void record(uint32_t w, uint32_t h, Stores used, uint64_t ns);

private:
	void reset(uint64_t key);

	std::mutex lock_;
	uint64_t key_ = 0;
	int use_ = 1;		 // the kind in use: 0 cached, 1 streaming
	uint64_t avg_ = 0;	 // its moving average since the last look
	uint64_t chosen_ns_ = 0; // its time at the last look; 0 before the first
	int phase_ = 0;		 // of a look: 1 the other kind, 2 the kind in use; 0 none
	uint32_t frames_ = 0;	 // of the phase
	uint64_t best_[2] = {};	 // the phases' fastest timed frames
	uint32_t since_look_ = 0;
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
