// SPDX-License-Identifier: MIT
// Parsing of the gadget's UVC function in configfs into a uvc_function record.
#include "configfs/configfs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/videodev2.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"

// readdir() fails with EOVERFLOW on an entry whose inode number or directory offset does not
// fit its dirent (ext4 and overlayfs hand out 64-bit ones): the parser needs the large-file
// dirent, which the build's _FILE_OFFSET_BITS=64 gives 32-bit glibc.
static_assert(sizeof(dirent::d_ino) == 8 && sizeof(dirent::d_off) == 8,
	      "the configfs parser needs the 64-bit dirent (_FILE_OFFSET_BITS=64)");

namespace tavrix::configfs
{

// A number attribute: at most 10 characters, base 0, stored as u32.
int read_number(const char *dir, const char *name, uint32_t *value)
{
	char buf[11] = {};
	// Ten characters hold the largest u32 in decimal (4294967295) and in hex (0xffffffff), and the
	// eleventh byte of the buffer leaves room for the terminator.
	int n = attribute_read(dir, name, buf, 10);
	if (n < 0)
		return n;
	buf[n] = '\0';
	const char *p = buf;
	// strtoul would skip blanks itself, but the sign test below needs p on the first character of
	// the number.
	while (std::isspace(static_cast<unsigned char>(*p)))
		p++;
	errno = 0;
	char *end = nullptr;
	// Base 0 follows the C prefixes: "0x10" gives 16 and "010" gives 8. Parsing stops at the first
	// character that does not fit, so the attribute's trailing newline does no harm.
	unsigned long v = std::strtoul(p, &end, 0);
	int ret = 0;
	if (errno)
		ret = -errno;
	else if (end == p)
		ret = -ENODATA;
	else if (*p == '-' || v > UINT32_MAX)
		ret = -ERANGE;
	// On any failure *value is left untouched.
	if (ret) {
		TVX_LOGE("Invalid number in attribute %s/%s\n", dir, name);
		return ret;
	}
	*value = static_cast<uint32_t>(v);
	return 0;
}

static int entry_type(const char *dir, const struct dirent *entry)
{
	if (entry->d_type != DT_UNKNOWN)
		return entry->d_type;
	std::string path = std::string(dir) + "/" + entry->d_name;
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return DT_UNKNOWN;
	if (S_ISLNK(st.st_mode))
		return DT_LNK;
	if (S_ISDIR(st.st_mode))
		return DT_DIR;
	return DT_REG;
}

// Names of the entries of `dir` that `filter` keeps, in alphasort order. 0 or -errno.
int scan_dir(const char *dir, int (*filter)(const char *, const struct dirent *),
	     std::vector<std::string> &names)
{
	DIR *d = opendir(dir);
	if (!d)
		return -errno;
	int ret = 0;
	for (;;) {
		// readdir returns null both at the end and on failure, so errno must be zero before each
		// call for the two to be told apart.
		errno = 0;
		struct dirent *entry = readdir(d);
		if (!entry) {
			ret = errno ? -errno : 0;
			break;
		}
		if (filter(dir, entry))
			names.emplace_back(entry->d_name);
	}
	closedir(d);
	std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
		return std::strcoll(a.c_str(), b.c_str()) < 0;
	});
	// After a read error the names gathered so far are still in the vector, so callers have to
	// look at the result before using them.
	return ret;
}

namespace
{

constexpr uint8_t kGuidSuffix[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
				     0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// Fills all 16 bytes of guid: the fourcc first, then the 12 bytes of kGuidSuffix. Exactly four
// characters are copied, so fourcc needs no terminator, as with the table in fourcc_of_guid.
void make_guid(uint8_t guid[16], const char fourcc[4])
{
	std::memcpy(guid, fourcc, 4);
	std::memcpy(guid + 4, kGuidSuffix, sizeof(kGuidSuffix));
}

// Finds the V4L2 pixel format by building the GUID of each table row and comparing all 16 bytes.
// The table is needed because the two codes can differ: YUY2 in the GUID is V4L2_PIX_FMT_YUYV. An
// unlisted GUID gives 0.
uint32_t fourcc_of_guid(const uint8_t guid[16])
{
	static const struct {
		char guid[4];
		uint32_t fcc;
	} table[] = {
		{{'Y', 'U', 'Y', '2'}, V4L2_PIX_FMT_YUYV},
		{{'N', 'V', '1', '2'}, V4L2_PIX_FMT_NV12},
		{{'M', 'J', 'P', 'G'}, V4L2_PIX_FMT_MJPEG},
		{{'H', '2', '6', '4'}, V4L2_PIX_FMT_H264},
	};
	for (const auto &e : table) {
		uint8_t g[16];
		make_guid(g, e.guid);
		if (std::memcmp(g, guid, 16) == 0)
			return e.fcc;
	}
	return 0;
}

// dwFrameInterval: one decimal number per line. A frame without intervals is refused here:
// the kernel advertises such a frame with bFrameIntervalType 0 (continuous) but no range,
// which no host can use, and negotiation needs an interval to answer with.
int parse_intervals(struct uvc_frame_desc *frame, const char *rpath)
{
	// One byte more than the list may hold, so that a longer text is refused instead of
	// silently losing its last entries.
	char buf[1025] = {};
	int n = attribute_read(rpath, "dwFrameInterval", buf, 1024);
	if (n < 0)
		return -EINVAL;
	if (n > 1023) {
		TVX_LOGE("Frame interval list of %s is too long\n", rpath);
		return -EINVAL;
	}
	buf[n] = '\0';
	cut_at_last_newline(buf);
	Str text(dup_string(buf));
	if (!text)
		return -EINVAL;
	if (!*text) {
		TVX_LOGE("Frame %s has no frame interval\n", rpath);
		return -EINVAL;
	}
	const char *p = text.get();
	while (*p) {
		errno = 0;
		char *end = nullptr;
		// The digit test refuses the blanks and signs strtoul would accept. When it fails, end
		// stays null and the check below rejects the list, which also covers an empty line between
		// two numbers.
		unsigned long v = std::isdigit(static_cast<unsigned char>(*p))
					  ? std::strtoul(p, &end, 10)
					  : 0;
		if (!end || errno || v > UINT32_MAX || (*end != '\n' && *end != '\0')) {
			TVX_LOGE("Invalid frame interval list in %s\n", rpath);
			return -EINVAL;
		}
		// The array grows by one entry per line, starting from the frame's own pointer and count,
		// so both must be zero on entry. The record is updated only after the null check, so it
		// keeps its old array if growing fails.
		auto *grown = static_cast<uint32_t *>(realloc_array(
			frame->intervals, frame->num_intervals + 1, sizeof(uint32_t)));
		if (!grown)
			return -ENOMEM;
		frame->intervals = grown;
		frame->intervals[frame->num_intervals] = static_cast<uint32_t>(v);
		frame->num_intervals++;
		// Steps over a newline but stays on the terminator. For "333333\n666666" the first pass
		// stops at the newline and moves on to the second number, whose end is the terminator, and
		// the loop finishes.
		p = *end ? end + 1 : end;
	}
	return 0;
}

int parse_frame(struct uvc_frame_desc *frame, const char *rpath)
{
	int ret = read_number(rpath, "bFrameIndex", &frame->index);
	if (!ret)
		ret = read_number(rpath, "wWidth", &frame->width);
	if (!ret)
		ret = read_number(rpath, "wHeight", &frame->height);
	if (!ret)
		ret = parse_intervals(frame, rpath);
	return ret;
}

// The name of the format-class directory ("uncompressed", "mjpeg", ...) that `fpath` links to.
int format_kind(const char *fpath, std::string &kind)
{
	char target[1024] = {};
	// readlink does not terminate its result, so one byte of the buffer is held back for that.
	ssize_t n = readlink(fpath, target, sizeof(target) - 1);
	if (n < 0) {
		int err = errno;
		TVX_LOGE("Failed to read link %s: %s\n", fpath, std::strerror(err));
		return -EINVAL;
	}
	target[n] = '\0';
	// The kind is the last component but one. "../../uncompressed/u" is cut to
	// "../../uncompressed", and the text after its last slash is the answer. A target with fewer
	// than two slashes is refused.
	char *slash = std::strrchr(target, '/');
	if (!slash)
		return -EINVAL;
	*slash = '\0';
	slash = std::strrchr(target, '/');
	if (!slash)
		return -EINVAL;
	kind = slash + 1;
	return 0;
}

// Fills one format and its frames. After an error the record may be half filled; what it already
// holds is released through configfs_free_uvc_function.
int parse_format(struct uvc_format_desc *format, const char *fpath)
{
	int ret = read_number(fpath, "bFormatIndex", &format->index);
	if (ret)
		return ret;

	std::string kind;
	ret = format_kind(fpath, kind);
	if (ret)
		return ret;
	if (kind == "mjpeg") {
		make_guid(format->guid, "MJPG");
	} else if (kind == "uncompressed") {
		uint8_t guid[17] = {};
		int n = attribute_read(fpath, "guidFormat", guid, 16);
		if (n < 0)
			return n;
		// The attribute is binary and may contain zero bytes, so its length is judged by the count
		// read and not by a terminator.
		if (n != 16) {
			TVX_LOGE("Short guidFormat in %s\n", fpath);
			return -EINVAL;
		}
		std::memcpy(format->guid, guid, 16);
	} else if (kind == "framebased") {
		// Only H.264 is streamed from frame-based formats.
		make_guid(format->guid, "H264");
	} else {
		TVX_LOGE("Unknown format kind %s of %s\n", kind.c_str(), fpath);
		return -EINVAL;
	}
	// A GUID without a table entry leaves fcc at 0, and the format is still kept.
	format->fcc = fourcc_of_guid(format->guid);

	std::vector<std::string> names;
	ret = scan_dir(fpath, frame_filter, names);
	if (ret)
		return ret;
	if (names.empty()) {
		TVX_LOGE("No frame in format %s\n", fpath);
		return -EINVAL;
	}
	auto *frames = static_cast<struct uvc_frame_desc *>(
		alloc_array(names.size(), sizeof(struct uvc_frame_desc)));
	if (!frames)
		return -ENOMEM;
	// The array is attached before it is filled, so an early return leaves it within reach of
	// configfs_free_uvc_function. That function walks all num_frames entries, parsed or not, so
	// the array has to start out zeroed.
	format->frames = frames;
	format->num_frames = static_cast<uint32_t>(names.size());

	for (size_t i = 0; i < names.size(); i++) {
		Str rpath = str_printf("%s/%s", fpath, names[i].c_str());
		if (!rpath)
			return -ENOMEM;
		ret = parse_frame(&frames[i], rpath.get());
		if (ret)
			return ret;
	}
	// The directory scan sorted by name, which puts "1080p" before "720p"; the records are put in
	// order of bFrameIndex instead.
	std::qsort(frames, format->num_frames, sizeof(*frames), frame_compare);
	return 0;
}

// The endpoint's transfer type: vendor kernels have a streaming_bulk attribute, mainline
// kernels stream over an isochronous endpoint only.
int read_bulk(const char *dir, uint32_t *bulk)
{
	Str path = str_printf("%s/streaming_bulk", dir);
	if (!path)
		return -ENOMEM;
	struct stat st;
	// Only a missing attribute means isochronous. Any other lstat failure falls through to
	// read_number, which returns the error.
	if (lstat(path.get(), &st) != 0 && errno == ENOENT) {
		TVX_LOGI("No streaming_bulk attribute, the streaming endpoint is isochronous\n");
		*bulk = 0;
		return 0;
	}
	return read_number(dir, "streaming_bulk", bulk);
}

int parse_function(struct uvc_function *fc, const char *dir, const char *function)
{
	// Without a caller's name the node must still belong to this function: with two UVC
	// functions the first node may be the other one's.
	bool derived = function == nullptr;
	const char *fname = last_component(function ? function : dir);

	char udc[1024] = {};
	int n = attribute_read(dir, "../../UDC", udc, sizeof(udc) - 1);
	if (n == -ENOMEM)
		return n;
	if (n >= 0) {
		udc[n] = '\0';
		cut_at_last_newline(udc);
		fc->udc = dup_string(udc);
		if (!fc->udc)
			return -ENOMEM;
	}

	fc->video = find_video_node(fc->udc, fname, derived);
	if (!fc->video) {
		TVX_LOGE("udc(%s) not find video device!\n", or_null(fc->udc));
		return -ENODEV;
	}

	Str control = str_printf("%s/control", dir);
	Str streaming = str_printf("%s/streaming", dir);
	if (!control || !streaming)
		return -ENOMEM;
	int ret = read_number(control.get(), "bInterfaceNumber", &fc->control.intf);
	if (ret)
		return ret;
	ret = read_number(streaming.get(), "bInterfaceNumber", &fc->streaming.intf);
	if (ret)
		return ret;

	Str class_hs = str_printf("%s/class/hs", streaming.get());
	if (!class_hs)
		return -ENOMEM;
	std::vector<std::string> names;
	ret = scan_dir(class_hs.get(), link_filter, names);
	if (ret || names.empty()) {
		TVX_LOGE("No streaming header in %s\n", class_hs.get());
		return ret ? ret : -EINVAL;
	}
	Str header = str_printf("%s/%s", class_hs.get(), names[0].c_str());
	if (!header)
		return -ENOMEM;

	names.clear();
	ret = scan_dir(header.get(), format_filter, names);
	if (ret)
		return ret;
	if (names.empty()) {
		TVX_LOGE("No format in streaming header %s\n", header.get());
		return -EINVAL;
	}
	auto *formats = static_cast<struct uvc_format_desc *>(
		alloc_array(names.size(), sizeof(struct uvc_format_desc)));
	if (!formats)
		return -ENOMEM;
	fc->streaming.formats = formats;
	fc->streaming.num_formats = static_cast<uint32_t>(names.size());

	for (size_t i = 0; i < names.size(); i++) {
		Str fpath = str_printf("%s/%s", header.get(), names[i].c_str());
		if (!fpath)
			return -ENOMEM;
		ret = parse_format(&formats[i], fpath.get());
		if (ret)
			return ret;
	}
	std::qsort(formats, fc->streaming.num_formats, sizeof(*formats), format_compare);

	ret = read_bulk(dir, &fc->streaming.bulk);
	if (!ret)
		ret = read_number(dir, "streaming_interval", &fc->streaming.interval);
	if (!ret)
		ret = read_number(dir, "streaming_maxburst", &fc->streaming.maxburst);
	if (!ret)
		ret = read_number(dir, "streaming_maxpacket", &fc->streaming.maxpacket);
	if (!ret)
		ret = parse_controls(fc, dir);
	return ret;
}

} // namespace

} // namespace tavrix::configfs

using namespace tavrix::configfs;

int link_filter(const char *dir, const struct dirent *entry)
{
	return entry_type(dir, entry) == DT_LNK;
}

// Keeps links that lead to a readable bFormatIndex, which leaves out links to anything that is not
// a format. access follows the link, unlike the type test before it.
int format_filter(const char *dir, const struct dirent *entry)
{
	if (!link_filter(dir, entry))
		return 0;
	std::string index = std::string(dir) + "/" + entry->d_name + "/bFormatIndex";
	return access(index.c_str(), R_OK) == 0;
}

int frame_filter(const char *dir, const struct dirent *entry)
{
	if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
		return 0;
	return entry_type(dir, entry) == DT_DIR;
}

// Compares instead of subtracting, because a u32 difference may not fit an int: 3000000000 - 1
// would turn negative and reverse the order.
static int compare_index(const void *a, const void *b)
{
	uint32_t x, y;
	std::memcpy(&x, a, sizeof(x));
	std::memcpy(&y, b, sizeof(y));
	return x < y ? -1 : x > y ? 1 : 0;
}

int format_compare(const void *a, const void *b)
{
	return compare_index(&static_cast<const struct uvc_format_desc *>(a)->index,
			     &static_cast<const struct uvc_format_desc *>(b)->index);
}

int frame_compare(const void *a, const void *b)
{
	return compare_index(&static_cast<const struct uvc_frame_desc *>(a)->index,
			     &static_cast<const struct uvc_frame_desc *>(b)->index);
}

// Returns a record the caller owns and hands back to configfs_free_uvc_function, or null on any
// failure. Only -ENOENT from the directory search leads to the legacy path; other errors end the
// call.
extern "C" struct uvc_function *configfs_parse_uvc_function(const char *function)
{
	TVX_LOGI("configfs parse uvc function.\n");
	auto *fc = static_cast<struct uvc_function *>(alloc(sizeof(struct uvc_function)));
	if (!fc)
		return nullptr;

	char *dir = nullptr;
	int ret = find_function_dir(function, &dir);
	if (ret == -ENOENT) {
		TVX_LOGW("configfs not find uvc function, use g_webcam gadget.\n");
		try {
			ret = legacy_fill(fc, function);
		} catch (...) {
			ret = -ENOMEM;
		}
		if (ret) {
			configfs_free_uvc_function(fc);
			TVX_LOGE("parse legacy g_webcam failed! \n");
			return nullptr;
		}
		return fc;
	}
	if (ret) {
		TVX_LOGE("Failed to locate the uvc function: %s\n", std::strerror(-ret));
		configfs_free_uvc_function(fc);
		return nullptr;
	}

	// The strings and vectors used in parsing can throw. Catching here keeps exceptions from
	// crossing the C interface and sends them through the same clean-up as an error code.
	try {
		ret = parse_function(fc, dir, function);
	} catch (...) {
		ret = -ENOMEM;
	}
	if (ret) {
		TVX_LOGE("(%s): parse uvc failed!\n", dir);
		configfs_free_uvc_function(fc);
		release(dir);
		return nullptr;
	}
	release(dir);
	return fc;
}

extern "C" void configfs_free_uvc_function(struct uvc_function *fc)
{
	TVX_LOGI("configfs free uvc function.\n");
	if (!fc)
		return;
	release(fc->udc);
	release(fc->video);
	for (uint32_t i = 0; i < fc->streaming.num_formats; i++) {
		struct uvc_format_desc *format = &fc->streaming.formats[i];
		for (uint32_t j = 0; j < format->num_frames; j++)
			release(format->frames[j].intervals);
		release(format->frames);
	}
	release(fc->streaming.formats);
	release(fc->extensions);
	release(fc);
}
