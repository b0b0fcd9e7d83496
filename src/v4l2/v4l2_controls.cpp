// SPDX-License-Identifier: MIT
// Controls, extended controls, selection and crop of an opened V4L2 node.
#include <cerrno>

#include "platform/platform.h"
#include "base/log.h"
#include "tavrix.h"

// Each call is one ioctl round trip: a zeroed request is filled from the arguments, sent, and the
// driver's answer is passed back. Single values and rectangles reach the caller only after the
// ioctl succeeded, and rectangles are then also remembered in the node. No call here takes
// dev->lock, so callers on several threads must order their calls themselves.
extern "C" int v4l2_get_control(struct v4l2_dev *dev, uint32_t id, int32_t *value)
{
	v4l2_control ctrl{};
	ctrl.id = id;
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_G_CTRL, &ctrl) < 0) {
		// Copied before logging, which may itself change errno.
		int err = errno;
		TVX_LOGE("%s: unable to get control (%d).\n", dev->name, err);
		return -err;
	}
	*value = ctrl.value;
	return 0;
}

// The value goes both ways: the wanted setting in, the applied one out. On failure it keeps what
// the caller asked for.
extern "C" int v4l2_set_control(struct v4l2_dev *dev, uint32_t id, int32_t *value)
{
	v4l2_control ctrl{};
	ctrl.id = id;
	ctrl.value = *value;
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_S_CTRL, &ctrl) < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to set control (%d).\n", dev->name, err);
		return -err;
	}
	// Drivers clamp and round; the caller sees what was applied.
	*value = ctrl.value;
	return 0;
}

extern "C" int v4l2_get_controls(struct v4l2_dev *dev, uint32_t count,
				 struct v4l2_ext_control *ctrls)
{
	v4l2_ext_controls ext{};
	ext.which = V4L2_CTRL_WHICH_CUR_VAL;
	ext.count = count;
	// The driver works on the caller's own array, so values read arrive there without a copy back;
	// it must hold count entries with their ids filled in.
	ext.controls = ctrls;
	int ret = tavrix::sys::ioctl(dev->fd, VIDIOC_G_EXT_CTRLS, &ext);
	if (ret < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to get multiple controls (%d).\n", dev->name, err);
		return ret;
	}
	return 0;
}

extern "C" int v4l2_set_controls(struct v4l2_dev *dev, uint32_t count,
				 struct v4l2_ext_control *ctrls)
{
	v4l2_ext_controls ext{};
	ext.which = V4L2_CTRL_WHICH_CUR_VAL;
	ext.count = count;
	// As in v4l2_get_controls the array is shared with the driver, which may replace the values
	// with the ones it applied.
	ext.controls = ctrls;
	int ret = tavrix::sys::ioctl(dev->fd, VIDIOC_S_EXT_CTRLS, &ext);
	if (ret < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to set multiple controls (%d).\n", dev->name, err);
		return ret;
	}
	return 0;
}

extern "C" int v4l2_get_select(struct v4l2_dev *dev, struct v4l2_rect *rect)
{
	v4l2_selection sel{};
	sel.type = dev->type;
	sel.target = V4L2_SEL_TGT_CROP;
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_G_SELECTION, &sel) < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to get select rectangle (%d).\n", dev->name, err);
		return -err;
	}
	dev->selection = sel.r;
	*rect = sel.r;
	return 0;
}

extern "C" int v4l2_set_select(struct v4l2_dev *dev, struct v4l2_rect *rect)
{
	v4l2_selection sel{};
	sel.type = dev->type;
	sel.target = V4L2_SEL_TGT_CROP;
	sel.r = *rect;
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_S_SELECTION, &sel) < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to set select rectangle (%d).\n", dev->name, err);
		return -err;
	}
	// Node and caller both keep the driver's rectangle, not the wish: ask for a width of 641, and
	// a driver that aligns to 16 may leave 640.
	dev->selection = sel.r;
	*rect = sel.r;
	return 0;
}

extern "C" int v4l2_get_crop(struct v4l2_dev *dev, struct v4l2_rect *rect)
{
	v4l2_crop crop{};
	crop.type = dev->type;
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_G_CROP, &crop) < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to get crop rectangle (%d).\n", dev->name, err);
		return -err;
	}
	dev->crop = crop.c;
	*rect = crop.c;
	return 0;
}

extern "C" int v4l2_set_crop(struct v4l2_dev *dev, struct v4l2_rect *rect)
{
	v4l2_crop crop{};
	crop.type = dev->type;
	crop.c = *rect;
	if (tavrix::sys::ioctl(dev->fd, VIDIOC_S_CROP, &crop) < 0) {
		int err = errno;
		TVX_LOGE("%s: unable to set crop rectangle (%d).\n", dev->name, err);
		return -err;
	}
	// VIDIOC_S_CROP answers nothing: what was sent is all there is to keep.
	dev->crop = *rect;
	return 0;
}
