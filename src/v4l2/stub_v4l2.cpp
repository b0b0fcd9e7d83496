// Placeholders until this area is built: every call fails. This file goes away when the
// real implementation lands.
#include <cerrno>

#include "tavrix.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Defines the v4l2_* entry points with no driver behind them: opening yields no node, and the
// calls that return an int answer -ENOSYS without touching their arguments. The same extern "C"
// names are defined in v4l2_buffers.cpp, v4l2_controls.cpp and v4l2_device.cpp, so a program links
// either this set or those.
extern "C" struct v4l2_dev *v4l2_open(const char *devname)
{
	return nullptr;
}

// Nothing to release, since v4l2_open here never hands out a node; a null dev is accepted as well.
extern "C" void v4l2_close(struct v4l2_dev *dev) {}

extern "C" int v4l2_get_format(struct v4l2_dev *dev, struct v4l2_pix_format *format)
{
	return -ENOSYS;
}

extern "C" int v4l2_set_format(struct v4l2_dev *dev, struct v4l2_pix_format *format)
{
	return -ENOSYS;
}

extern "C" int v4l2_set_frame_rate(struct v4l2_dev *dev, uint32_t fps)
{
	return -ENOSYS;
}

extern "C" int v4l2_get_control(struct v4l2_dev *dev, uint32_t id, int32_t *value)
{
	// The caller's value is left as it was, so it says nothing about the control after this error.
	return -ENOSYS;
}

extern "C" int v4l2_set_control(struct v4l2_dev *dev, uint32_t id, int32_t *value)
{
	return -ENOSYS;
}

extern "C" int v4l2_get_controls(struct v4l2_dev *dev, uint32_t count,
				 struct v4l2_ext_control *ctrls)
{
	return -ENOSYS;
}

extern "C" int v4l2_set_controls(struct v4l2_dev *dev, uint32_t count,
				 struct v4l2_ext_control *ctrls)
{
	return -ENOSYS;
}

extern "C" int v4l2_get_select(struct v4l2_dev *dev, struct v4l2_rect *rect)
{
	return -ENOSYS;
}

extern "C" int v4l2_set_select(struct v4l2_dev *dev, struct v4l2_rect *rect)
{
	return -ENOSYS;
}

extern "C" int v4l2_get_crop(struct v4l2_dev *dev, struct v4l2_rect *rect)
{
	return -ENOSYS;
}

extern "C" int v4l2_set_crop(struct v4l2_dev *dev, struct v4l2_rect *rect)
{
	return -ENOSYS;
}

extern "C" int v4l2_alloc_buffers(struct v4l2_dev *dev, uint32_t memtype, uint32_t nbufs)
{
	return -ENOSYS;
}

extern "C" int v4l2_free_buffers(struct v4l2_dev *dev)
{
	return -ENOSYS;
}

extern "C" int v4l2_mmap_buffers(struct v4l2_dev *dev)
{
	return -ENOSYS;
}

extern "C" int v4l2_export_buffers(struct v4l2_dev *dev)
{
	return -ENOSYS;
}

extern "C" int v4l2_import_buffers(struct v4l2_dev *dev, struct video_buffer_set *buffers)
{
	return -ENOSYS;
}

extern "C" int v4l2_queue_buffer(struct v4l2_dev *dev, struct video_buffer *buffer)
{
	return -ENOSYS;
}

extern "C" int v4l2_dequeue_buffer(struct v4l2_dev *dev, struct video_buffer *buffer)
{
	return -ENOSYS;
}

extern "C" int v4l2_get_buffer(struct v4l2_dev *dev, uint32_t index, struct video_buffer **out)
{
	// The out pointer is not written, whereas v4l2_get_buffer in v4l2_buffers.cpp nulls it on a
	// bad index; a caller must check the return value first.
	return -ENOSYS;
}

extern "C" int v4l2_stream_on(struct v4l2_dev *dev)
{
	return -ENOSYS;
}

extern "C" int v4l2_stream_off(struct v4l2_dev *dev)
{
	return -ENOSYS;
}
