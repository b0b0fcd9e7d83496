// SPDX-License-Identifier: MIT
// One opened V4L2 video node: capability probe, buffer type, the driver's formats, frame
// sizes and frame intervals, the pixel format and the frame rate.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "events/list.h"
#include "platform/platform.h"
#include "base/log.h"
#include "tavrix.h"
#include "v4l2/v4l2_internal.h"

using tavrix::list_append;
using tavrix::list_init;

namespace
{

// A driver that ignores the index would otherwise be enumerated forever.
constexpr uint32_t kMaxEnumEntries = 1024;

// kEnumOk also covers a list ended by the driver's refusal or by the entry cap. kEnumFailed is
// left for a failed allocation or an unknown type in an answer, and makes v4l2_open give up.
enum EnumResult { kEnumOk, kEnumFailed };

// Reaching the cap is only a warning: the entries collected so far stay in the list and the node
// can still be opened.
void cap_reached(const char *name, const char *what)
{
	TVX_LOGW("%s: driver keeps answering %s enumeration, stopped after %u entries.\n", name,
		 what, kMaxEnumEntries);
}

// Collects the frame intervals of one size into size->ivals. The driver is asked at the smallest
// width and height only, so for a size range of 160x120 to 1920x1080 the list holds what 160x120
// allows.
EnumResult enum_intervals(v4l2_dev *dev, v4l2_fmt_entry *fmt, v4l2_size_entry *size)
{
	for (uint32_t index = 0;; index++) {
		if (index == kMaxEnumEntries) {
			cap_reached(dev->name, "frame interval");
			return kEnumOk;
		}
		v4l2_frmivalenum ival{};
		ival.index = index;
		ival.pixel_format = fmt->pixelformat;
		ival.width = size->min_width;
		ival.height = size->min_height;
		if (tavrix::sys::ioctl(dev->fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0)
			return kEnumOk;

		// Mismatches in the echoed fields are logged and otherwise ignored; the entry is still
		// taken.
		if (ival.index != index)
			TVX_LOGW("Warning: driver returned wrong ival index %u.\n", ival.index);
		if (ival.pixel_format != fmt->pixelformat)
			TVX_LOGW("Warning: driver returned wrong ival pixel format %08x.\n",
				 ival.pixel_format);
		if (ival.width != size->min_width)
			TVX_LOGW("Warning: driver returned wrong ival width %u.\n", ival.width);
		if (ival.height != size->min_height)
			TVX_LOGW("Warning: driver returned wrong ival height %u.\n", ival.height);

		auto *entry =
			static_cast<v4l2_ival_entry *>(std::calloc(1, sizeof(v4l2_ival_entry)));
		if (!entry)
			return kEnumFailed;
		switch (ival.type) {
		case V4L2_FRMIVAL_TYPE_DISCRETE:
			// A single interval is stored as a range of one: 1/30 becomes minimum and maximum,
			// with a step of 1/1, so readers need no separate case.
			entry->min = ival.discrete;
			entry->max = ival.discrete;
			entry->step.numerator = 1;
			entry->step.denominator = 1;
			break;
		case V4L2_FRMIVAL_TYPE_CONTINUOUS:
		case V4L2_FRMIVAL_TYPE_STEPWISE:
			entry->min = ival.stepwise.min;
			entry->max = ival.stepwise.max;
			entry->step = ival.stepwise.step;
			break;
		default:
			TVX_LOGE("Error: driver returned invalid frame ival type %u\n", ival.type);
			// Not linked into the list yet, so free_formats could not reach it.
			std::free(entry);
			return kEnumFailed;
		}
		list_append(&entry->list, &size->ivals);
	}
}

// Collects the sizes of one format into fmt->frames, and for each size its intervals.
EnumResult enum_frame_sizes(v4l2_dev *dev, v4l2_fmt_entry *fmt)
{
	for (uint32_t index = 0;; index++) {
		if (index == kMaxEnumEntries) {
			cap_reached(dev->name, "frame size");
			return kEnumOk;
		}
		v4l2_frmsizeenum frame{};
		frame.index = index;
		frame.pixel_format = fmt->pixelformat;
		if (tavrix::sys::ioctl(dev->fd, VIDIOC_ENUM_FRAMESIZES, &frame) < 0)
			return kEnumOk;

		if (frame.index != index)
			TVX_LOGW("Warning: driver returned wrong frame index %u.\n", frame.index);
		if (frame.pixel_format != fmt->pixelformat)
			TVX_LOGW("Warning: driver returned wrong frame pixel format %08x.\n",
				 frame.pixel_format);

		auto *size =
			static_cast<v4l2_size_entry *>(std::calloc(1, sizeof(v4l2_size_entry)));
		if (!size)
			return kEnumFailed;
		list_init(&size->ivals);
		// A step of 1 serves discrete and continuous sizes; only the stepwise case replaces it
		// before falling through to the shared range.
		size->step_width = 1;
		size->step_height = 1;
		switch (frame.type) {
		case V4L2_FRMSIZE_TYPE_DISCRETE:
			size->min_width = size->max_width = frame.discrete.width;
			size->min_height = size->max_height = frame.discrete.height;
			break;
		case V4L2_FRMSIZE_TYPE_STEPWISE:
			size->step_width = frame.stepwise.step_width;
			size->step_height = frame.stepwise.step_height;
			[[fallthrough]];
		case V4L2_FRMSIZE_TYPE_CONTINUOUS:
			size->min_width = frame.stepwise.min_width;
			size->max_width = frame.stepwise.max_width;
			size->min_height = frame.stepwise.min_height;
			size->max_height = frame.stepwise.max_height;
			break;
		default:
			TVX_LOGE("Error: driver returned invalid frame size type %u\n", frame.type);
			std::free(size);
			return kEnumFailed;
		}
		// Linked before its intervals are read: if that fails, v4l2_close finds the half-filled
		// entry through the lists and frees it.
		list_append(&size->list, &fmt->frames);
		if (enum_intervals(dev, fmt, size) != kEnumOk)
			return kEnumFailed;
	}
}

// Walks the formats until the driver's first failure, the normal end of the list.
EnumResult enum_formats(v4l2_dev *dev)
{
	for (uint32_t index = 0;; index++) {
		if (index == kMaxEnumEntries) {
			cap_reached(dev->name, "format");
			return kEnumOk;
		}
		v4l2_fmtdesc desc{};
		desc.index = index;
		desc.type = dev->type;
		if (tavrix::sys::ioctl(dev->fd, VIDIOC_ENUM_FMT, &desc) < 0)
			return kEnumOk;

		if (desc.index != index)
			TVX_LOGW("Warning: driver returned wrong format index %u.\n", desc.index);
		if (desc.type != dev->type)
			TVX_LOGW("Warning: driver returned wrong format type %u.\n", desc.type);

		auto *fmt = static_cast<v4l2_fmt_entry *>(std::calloc(1, sizeof(v4l2_fmt_entry)));
		if (!fmt)
			return kEnumFailed;
		fmt->pixelformat = desc.pixelformat;
		list_init(&fmt->frames);
		// Linked first for the same reason as a frame size, and with its frames list already
		// initialised, since free_formats walks it.
		list_append(&fmt->list, &dev->formats);
		if (enum_frame_sizes(dev, fmt) != kEnumOk)
			return kEnumFailed;
	}
}

// A fixed-size, possibly unterminated text of a driver's answer, as a C string.
template <size_t N>
void copy_text(char (&out)[N + 1], const uint8_t (&in)[N])
{
	// The output has one byte more than the input, so a 32-byte text without a terminator fits
	// whole and still ends in a null.
	std::memcpy(out, in, N);
	out[N] = '\0';
}

// Frees the tree from the leaves up: intervals, then their size, then the format. Each cursor
// moves on before its entry is freed, because the link lies inside that entry.
void free_formats(v4l2_dev *dev)
{
	list_entry *f = dev->formats.next;
	while (f != &dev->formats) {
		auto *fmt = TVX_LIST_OWNER(f, v4l2_fmt_entry, list);
		f = f->next;
		list_entry *s = fmt->frames.next;
		while (s != &fmt->frames) {
			auto *size = TVX_LIST_OWNER(s, v4l2_size_entry, list);
			s = s->next;
			list_entry *i = size->ivals.next;
			while (i != &size->ivals) {
				auto *ival = TVX_LIST_OWNER(i, v4l2_ival_entry, list);
				i = i->next;
				std::free(ival);
			}
			std::free(size);
		}
		std::free(fmt);
	}
	// Leaves an empty list behind instead of links to freed entries.
	list_init(&dev->formats);
}

} // namespace

namespace tavrix::v4l2
{

bool is_multiplanar(uint32_t type)
{
	return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ||
	       type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
}

// Copies the driver's format into dev->format, reading the union member that dev->type selects. On
// a multi-planar node only five fields are taken, the size being that of plane 0; the other fields
// of dev->format keep their values.
void store_format(v4l2_dev *dev, const v4l2_format &fmt)
{
	if (is_multiplanar(dev->type)) {
		dev->format.width = fmt.fmt.pix_mp.width;
		dev->format.height = fmt.fmt.pix_mp.height;
		dev->format.pixelformat = fmt.fmt.pix_mp.pixelformat;
		dev->format.field = fmt.fmt.pix_mp.field;
		dev->format.sizeimage = fmt.fmt.pix_mp.plane_fmt[0].sizeimage;
	} else {
		dev->format = fmt.fmt.pix;
	}
}

} // namespace tavrix::v4l2

// Opens the node, picks its buffer type and reads its format tree. The order matters: enum_formats
// needs dev->type, and v4l2_close can clean up only once name, list and mutex are set. Returns
// null on failure; otherwise the caller owns the node and ends it with v4l2_close.
extern "C" struct v4l2_dev *v4l2_open(const char *devname)
{
	auto *dev = static_cast<v4l2_dev *>(std::calloc(1, sizeof(v4l2_dev)));
	if (!dev)
		return nullptr;
	dev->fd = -1;
	list_init(&dev->formats);
	dev->name = strdup(devname);
	if (!dev->name) {
		std::free(dev);
		return nullptr;
	}
	// Released by hand here, since v4l2_close would destroy a mutex that was never initialised.
	if (int err = pthread_mutex_init(&dev->lock, nullptr)) {
		TVX_LOGE("Error opening device %s: %d.\n", devname, err);
		std::free(dev->name);
		std::free(dev);
		return nullptr;
	}

	dev->fd = tavrix::sys::open(devname, O_RDWR | O_NONBLOCK);
	if (dev->fd < 0) {
		int err = errno;
		TVX_LOGE("Error opening device %s: %d.\n", devname, err);
		v4l2_close(dev);
		return nullptr;
	}

	v4l2_capability cap{};
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_QUERYCAP, &cap) < 0) {
		TVX_LOGE("Error opening device %s: unable to query device.\n", devname);
		v4l2_close(dev);
		return nullptr;
	}

	// device_caps describes this node, capabilities the whole device: where one driver offers a
	// capture and an output node, only the first tells them apart. It is zero on drivers that do
	// not fill it.
	const uint32_t caps = cap.device_caps ? cap.device_caps : cap.capabilities;
	// The first match wins, so a node that reports both capture and output is used for capture.
	if (caps & V4L2_CAP_VIDEO_CAPTURE) {
		dev->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	} else if (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) {
		dev->type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	} else if (caps & V4L2_CAP_VIDEO_OUTPUT) {
		dev->type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	} else {
		TVX_LOGE("Error opening device %s: neither video capture nor video output "
			 "supported.\n",
			 devname);
		v4l2_close(dev);
		return nullptr;
	}

	if (enum_formats(dev) != kEnumOk) {
		TVX_LOGE("Error opening device %s: unable to enumerate formats.\n", devname);
		v4l2_close(dev);
		return nullptr;
	}

	char card[sizeof(cap.card) + 1];
	char bus[sizeof(cap.bus_info) + 1];
	copy_text(card, cap.card);
	copy_text(bus, cap.bus_info);
	TVX_LOGI("Device %s opened: %s (%s).\n", devname, card, bus);
	return dev;
}

// Also serves the failure paths of v4l2_open, where the format list may be empty or partly filled.
// It does not touch the buffer records or dev->mem, so v4l2_free_buffers has to run before it.
extern "C" void v4l2_close(struct v4l2_dev *dev)
{
	if (!dev)
		return;
	TVX_LOGI("Device %s close. \n", dev->name);
	free_formats(dev);
	std::free(dev->name);
	tavrix::sys::close(dev->fd);
	pthread_mutex_destroy(&dev->lock);
	std::free(dev);
}

extern "C" int v4l2_get_format(struct v4l2_dev *dev, struct v4l2_pix_format *format)
{
	v4l2_format fmt{};
	fmt.type = dev->type;
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_G_FMT, &fmt) < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to get format (%d).\n", dev->name, err);
		return -err;
	}
	// Refreshes the node's copy first and answers from it, so dev->format and the caller's struct
	// agree.
	tavrix::v4l2::store_format(dev, fmt);
	*format = dev->format;
	return 0;
}

extern "C" int v4l2_set_format(struct v4l2_dev *dev, struct v4l2_pix_format *format)
{
	// The asked size counts even when the driver refuses: callers size buffers from it.
	dev->buffer_size = format->sizeimage;

	v4l2_format fmt{};
	fmt.type = dev->type;
	if (tavrix::v4l2::is_multiplanar(dev->type)) {
		fmt.fmt.pix_mp.width = format->width;
		fmt.fmt.pix_mp.height = format->height;
		fmt.fmt.pix_mp.pixelformat = format->pixelformat;
		// Leaves the field order to the driver; its choice comes back through store_format.
		fmt.fmt.pix_mp.field = V4L2_FIELD_ANY;
		fmt.fmt.pix_mp.num_planes = 1;
		fmt.fmt.pix_mp.plane_fmt[0].sizeimage = format->sizeimage;
	} else {
		fmt.fmt.pix.width = format->width;
		fmt.fmt.pix.height = format->height;
		fmt.fmt.pix.pixelformat = format->pixelformat;
		fmt.fmt.pix.field = V4L2_FIELD_ANY;
		fmt.fmt.pix.sizeimage = format->sizeimage;
	}
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_S_FMT, &fmt) < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to set format (%d).\n", dev->name, err);
		return -err;
	}
	tavrix::v4l2::store_format(dev, fmt);
	*format = dev->format;
	// Keeps the larger of asked and granted size: asked 600000 and granted 614400 gives 614400,
	// while a grant of 460800 leaves 600000. v4l2_import_buffers allocates this much per buffer.
	if (dev->format.sizeimage > dev->buffer_size)
		dev->buffer_size = dev->format.sizeimage;
	return 0;
}

extern "C" int v4l2_set_frame_rate(struct v4l2_dev *dev, uint32_t fps)
{
	v4l2_streamparm parm{};
	parm.type = dev->type;
	// The output variant's timeperframe sits where the capture one does.
	parm.parm.capture.timeperframe.numerator = 1;
	// The interval is the inverse of the rate: 30 frames per second are sent as 1/30 s.
	parm.parm.capture.timeperframe.denominator = fps;
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_S_PARM, &parm) < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to set frame rate (%d).\n", dev->name, err);
		return -err;
	}
	// Holds the requested rate; a driver that settles on another interval reports it in parm,
	// which is not read back.
	dev->fps = fps;
	return 0;
}
