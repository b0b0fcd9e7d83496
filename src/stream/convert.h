// SPDX-License-Identifier: MIT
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

// Chooses the stores for the frames of one stream by timing its conversions: whether
// non-temporal stores win depends on where the source frame is (a camera's DMA or a frame
// written long ago comes from memory: they win by up to a half; a frame the application
// has just written is in the caches: ordinary stores win by up to a quarter) and on the
// sink memory, none of which the library can see. The machine it runs on is often shared:
// other work slows single frames, or every frame for a while, by more than the two kinds
// differ, so no single frame, run or look decides alone.
//
// A look runs the two kinds in turn, kRuns runs of kLook frames in pairs of runs, the kind
// in use first in the first pair and second in the next (A B B A A B B A: a drift of the
// machine's load during the look falls on both kinds alike). A run counts its fastest
// frame of its second half (its first frames pay for what the other kind left in the
// caches; the fastest is the one the machine's noise touched least), a pair gives the
// ratio of its two runs, and the look the median of its pairs' ratios: a pair that noise
// hit on one side moves it little. The first look starts with cached stores and takes the
// faster kind. After that the kind changes only when two looks in a row find the other
// faster by more than 1/32: a look that finds so is looked at again after kConfirm frames,
// and only if that look agrees does the kind change. A new choice (the first, or a change)
// is also looked at again after kConfirm frames; once the kind holds, the next look comes
// after kFirstExplore frames, and each look that keeps it doubles that interval up to
// kMaxExplore. Between looks the fastest frame of every kWindow frames is compared with
// the kind's time at the last look: two windows in a row twice as slow or as fast mean the
// conditions changed (a source that turned hot or cold), and a look starts at once that
// decides by itself, as the first does. A change of frame size starts over.
//
// The stream pays two clock reads per frame for it, and during a look the frames of the
// slower kind.
//
// One chooser serves one stream: it has no lock, and one thread at a time may use it (the
// frame pump's conversions of one stream hold the source's lock). It allocates nothing,
// its destructor does nothing, and all-zero bytes are its initial state (a calloc'ed
// record holding one is ready to use).
class StoreChooser
{
public:
	static constexpr uint32_t kLook = 8;
	static constexpr uint32_t kRuns = 8;
	static constexpr uint32_t kWindow = 16;
	static constexpr uint32_t kConfirm = 32;
	static constexpr uint32_t kFirstExplore = 256;
	static constexpr uint32_t kMaxExplore = 4096;
	// The stores for the next frame of w x h (Cached or Streaming).
	Stores next(uint32_t w, uint32_t h);
	// How long a frame of w x h took with the stores `used`.
	void record(uint32_t w, uint32_t h, Stores used, uint64_t ns);
	// Whether a look is under way (or none has been made yet for the present size).
	bool looking() const { return key_ == 0 || phase_ != 0; }
	// Frames from one look to the next at present (0 before the first look).
	uint32_t look_interval() const { return interval_; }
	// The kind the last look chose (Cached before the first).
	Stores chosen() const { return use_ ? Stores::Streaming : Stores::Cached; }

private:
	// A pair's ratio: (streaming - cached) / cached, in units of 1/kScale.
	static constexpr int kScale = 4096;
	static constexpr int kMargin = kScale / 32;
	// Bits of state_.
	static constexpr uint8_t kFresh = 1;	  // the look under way decides by itself
	static constexpr uint8_t kConfirming = 2; // the next look comes after kConfirm frames
	static constexpr uint8_t kProposed = 4;	  // the last look found the other kind faster

	void start_look();
	void end_look();
	// The kind of the present run of a look: 0 cached, 1 streaming.
	int run_kind() const;

	uint64_t key_ = 0;		// (w << 32) | h of the frames; 0 none yet
	uint64_t kind_ns_[2] = {};	// each kind's fastest counted frame of the last look
	uint64_t min_ = 0;		// fastest frame of the present run, or window between looks
	uint64_t pair_first_ = 0;	// of a look: the fastest of the first run of the pair
	uint32_t since_look_ = 0;	// frames since the last look ended
	uint32_t interval_ = 0;		// frames between looks; 0 before the first look
	int16_t pairs_[kRuns / 2] = {}; // of a look: each pair's ratio
	uint16_t frames_ = 0;		// of the run or of the window
	uint8_t use_ = 0;		// the kind in use: 0 cached, 1 streaming
	uint8_t phase_ = 0;		// of a look: its run, 1 to kRuns; 0 none
	uint8_t drift_ = 0;		// windows in a row off the time of the last look
	uint8_t state_ = 0;		// kFresh, kConfirming, kProposed
};

// Whether `path` can run on this CPU (Best and Scalar always can).
bool convert_path_available(ConvertPath path);

// Bytes a frame occupies in each layout.
size_t nv12_frame_size(uint32_t w, uint32_t h);
size_t yuyv_frame_size(uint32_t w, uint32_t h);

// `src` must hold nv12_frame_size(w, h) bytes and `dst` yuyv_frame_size(w, h) bytes. With
// Stores::Auto, destinations of 256 KiB and more are written with the stores that the
// calling thread's chooser for this direction measured to be faster, smaller ones through
// the caches.
void nv12_to_yuyv(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h,
		  ConvertPath path = ConvertPath::Best, Stores stores = Stores::Auto);
// The same with the stores chosen by `chooser`, a stream's own (destinations of 256 KiB and
// more; smaller ones go through the caches without it).
void nv12_to_yuyv(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, StoreChooser &chooser,
		  ConvertPath path = ConvertPath::Best);

// `src` must hold yuyv_frame_size(w, h) bytes and `dst` nv12_frame_size(w, h) bytes.
void yuyv_to_nv12(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h,
		  ConvertPath path = ConvertPath::Best, Stores stores = Stores::Auto);
void yuyv_to_nv12(const uint8_t *src, uint8_t *dst, uint32_t w, uint32_t h, StoreChooser &chooser,
		  ConvertPath path = ConvertPath::Best);

} // namespace tavrix
