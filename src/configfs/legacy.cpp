// SPDX-License-Identifier: MIT
// The fixed configuration of the kernel's g_webcam gadget, and the bulk-mode switch.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/videodev2.h>
#include <memory>

#include "configfs/legacy.h"
#include "configfs/locate.h"
#include "base/log.h"

namespace tavrix::configfs
{
namespace
{

// These match the descriptors compiled into g_webcam.
constexpr uint32_t kIntervals[] = {333333, 666666, 10000000, 20000000};

struct LegacyFrame {
	uint32_t width;
	uint32_t height;
};

// The fourcc begins the format's GUID, while fcc is the V4L2 code. The two differ for uncompressed
// video: YUY2 in the GUID, YUYV in V4L2. num_frames must equal the length of the array behind
// frames, because legacy_fill loops by it.
struct LegacyFormat {
	char fourcc[4];
	uint32_t fcc;
	const LegacyFrame *frames;
	uint32_t num_frames;
};

constexpr LegacyFrame kYuyvFrames[] = {{640, 480}, {1280, 720}};
constexpr LegacyFrame kMjpegFrames[] = {{640, 480}, {1280, 720}, {1920, 1080}};

constexpr LegacyFormat kFormats[] = {
	{{'Y', 'U', 'Y', '2'}, V4L2_PIX_FMT_YUYV, kYuyvFrames, 2},
	{{'M', 'J', 'P', 'G'}, V4L2_PIX_FMT_MJPEG, kMjpegFrames, 3},
};

constexpr uint8_t kGuidSuffix[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
				     0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

constexpr uint32_t kNumFormats = sizeof(kFormats) / sizeof(kFormats[0]);
constexpr uint32_t kNumIntervals = sizeof(kIntervals) / sizeof(kIntervals[0]);

} // namespace

// Builds the record top down: formats, then each format's frames, then each frame's intervals. The
// node is looked up last, so -ENODEV leaves a fully built configuration in fc for the caller to
// release.
int legacy_fill(struct uvc_function *fc, const char *udc)
{
	fc->control.intf = 0;
	fc->streaming.intf = 1;
	fc->streaming.bulk = 0;
	fc->streaming.interval = 1;
	fc->streaming.maxburst = 0;
	fc->streaming.maxpacket = 1024;
	// g_webcam's camera terminal announces auto-exposure mode, its processing unit
	// brightness; it has no extension unit.
	fc->ct_controls = 1u << 1;
	fc->pu_controls = 1u << 0;
	fc->controls_known = TAVRIX_CONTROLS_CT | TAVRIX_CONTROLS_PU;

	// Each count is set only once its array exists, so a failure part-way leaves a record
	// that configfs_free_uvc_function releases exactly.
	auto *formats = static_cast<struct uvc_format_desc *>(
		alloc(kNumFormats * sizeof(struct uvc_format_desc)));
	if (!formats)
		return -ENOMEM;
	fc->streaming.formats = formats;
	fc->streaming.num_formats = kNumFormats;

	for (uint32_t i = 0; i < kNumFormats; i++) {
		const LegacyFormat &src = kFormats[i];
		struct uvc_format_desc *dst = &formats[i];
		// Indexes start at 1 and follow table order, so YUYV is format 1 and MJPEG format 2;
		// frames are numbered the same way within each format.
		dst->index = i + 1;
		std::memcpy(dst->guid, src.fourcc, 4);
		// The four code bytes and these twelve fill the 16-byte GUID.
		std::memcpy(dst->guid + 4, kGuidSuffix, sizeof(kGuidSuffix));
		dst->fcc = src.fcc;
		auto *frames = static_cast<struct uvc_frame_desc *>(
			alloc(src.num_frames * sizeof(struct uvc_frame_desc)));
		if (!frames)
			return -ENOMEM;
		dst->frames = frames;
		// This count already covers frames whose intervals are still to come. alloc() zeroes the
		// array, so if a later allocation fails, the frames not reached hold a null pointer and a
		// zero count.
		dst->num_frames = src.num_frames;
		for (uint32_t j = 0; j < src.num_frames; j++) {
			frames[j].index = j + 1;
			frames[j].width = src.frames[j].width;
			frames[j].height = src.frames[j].height;
			auto *intervals = static_cast<uint32_t *>(alloc(sizeof(kIntervals)));
			if (!intervals)
				return -ENOMEM;
			std::memcpy(intervals, kIntervals, sizeof(kIntervals));
			frames[j].intervals = intervals;
			frames[j].num_intervals = kNumIntervals;
		}
	}

	fc->video = find_video_node(udc, nullptr, false);
	return fc->video ? 0 : -ENODEV;
}

} // namespace tavrix::configfs

using namespace tavrix::configfs;

// Returns the error of find_function_dir, -ENOMEM, -ENOENT for any failure to open the attribute,
// or -ENODATA when the write or the close fails.
extern "C" int configfs_uvc_set_bulk_mode(const char *function, unsigned int value)
{
	char *dir = nullptr;
	int ret = find_function_dir(function, &dir);
	if (ret)
		return ret;
	std::unique_ptr<char, void (*)(void *)> dir_owner(dir, release);

	char digits[16];
	int n = std::snprintf(digits, sizeof(digits), "%u", value);
	if (n < 0)
		return n;

	std::unique_ptr<char, void (*)(void *)> path(join_path(dir, "streaming_bulk"), release);
	if (!path)
		return -ENOMEM;

	// The mode r+ neither creates nor truncates the file, so a function without this attribute
	// fails here.
	FILE *f = std::fopen(path.get(), "r+e");
	if (!f) {
		int err = errno;
		TVX_LOGE("Failed to open attribute %s: %s\n", path.get(), std::strerror(err));
		return -ENOENT;
	}
	// Unbuffered, so that the attribute's answer to the one write() is seen here.
	std::setvbuf(f, nullptr, _IONBF, 0);
	size_t written = std::fwrite(digits, 1, static_cast<size_t>(n), f);
	// Saved at once, because fclose() may overwrite errno.
	int err = errno;
	// fclose() is evaluated first, so the stream is closed on every path. Its error counts only
	// after a complete write; after a short one the earlier error is kept for the log.
	if (std::fclose(f) != 0 && written == static_cast<size_t>(n)) {
		err = errno;
		written = 0;
	}
	if (written != static_cast<size_t>(n)) {
		TVX_LOGE("Failed to write attribute %s: %s\n", "streaming_bulk",
			 std::strerror(err));
		return -ENODATA;
	}
	return 0;
}
