// SPDX-License-Identifier: MIT
// The dispatcher over the handle's primary source and its optional pre-source, the forwards
// to one source, and the application's hook table.
#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "base/handle_check.h"
#include "sources/source_ops.h"

using namespace tavrix;

namespace
{

// Turns calls on a uvc_source into calls on its primary source and, when one is attached, the
// pre-source hanging off it. Open and allocation go primary first and are undone there if the
// pre-source fails; teardown goes pre-source first. Operations are looked up with TVX_SOURCE_OP,
// so an empty slot becomes -ENOTSUP, or a skipped call where there is no result to return. The
// atomic stream_on flag makes a repeated start or stop return 0, and the hooks in src->funcs
// bracket the stream: the start hook runs before the sources, the stop hook after them.
bool stream_on_flag(const uvc_source *src)
{
	return __atomic_load_n(&src->stream_on, __ATOMIC_ACQUIRE);
}

void set_stream_on_flag(uvc_source *src, bool on)
{
	__atomic_store_n(&src->stream_on, on, __ATOMIC_RELEASE);
}

// src must not be null here. A missing table and an unset entry both give null, so callers need
// only one test.
uvc_source_hook hook_of(const uvc_source *src, uvc_source_hook uvc_source_funcs::*slot)
{
	return src->funcs ? src->funcs->*slot : nullptr;
}

} // namespace

extern "C" int video_source_open(struct uvc_source *src)
{
	video_source *p = primary_source(src);
	video_source *s = pre_source(src);
	auto p_open = TVX_SOURCE_OP(p, open);
	if (!p_open)
		return -ENOTSUP;
	int ret = p_open(p);
	if (ret != 0 || !s)
		return ret;
	auto s_open = TVX_SOURCE_OP(s, open);
	ret = s_open ? s_open(s) : -ENOTSUP;
	if (ret != 0) {
		// Leave no half-open pair behind: the cycle that failed releases nothing itself.
		if (auto p_release = TVX_SOURCE_OP(p, release))
			p_release(p);
	}
	return ret;
}

extern "C" void video_source_release(struct uvc_source *src)
{
	video_source *p = primary_source(src);
	// Returns quietly, since looking up an operation on a null source would log an error.
	if (!p)
		return;
	if (video_source *s = pre_source(src)) {
		if (auto f = TVX_SOURCE_OP(s, release))
			f(s);
	}
	if (auto f = TVX_SOURCE_OP(p, release))
		f(p);
}

extern "C" void video_source_init(struct uvc_source *src, struct events *events)
{
	video_source *p = primary_source(src);
	if (auto f = TVX_SOURCE_OP(p, init))
		f(p, events);
	if (video_source *s = pre_source(src)) {
		if (auto f = TVX_SOURCE_OP(s, init))
			f(s, events);
	}
}

extern "C" int video_source_alloc_buffers(struct uvc_source *src, uint32_t memory, uint32_t count)
{
	video_source *p = primary_source(src);
	video_source *s = pre_source(src);
	auto p_alloc = TVX_SOURCE_OP(p, alloc_buffers);
	if (!p_alloc)
		return -ENOTSUP;
	int ret = p_alloc(p, memory, count);
	if (ret != 0 || !s)
		return ret;
	auto s_alloc = TVX_SOURCE_OP(s, alloc_buffers);
	ret = s_alloc ? s_alloc(s, memory, count) : -ENOTSUP;
	// The pre-source got nothing, so the primary's buffers go back too. The caller sees the
	// pre-source's error, not the result of the free.
	if (ret != 0) {
		if (auto p_free = TVX_SOURCE_OP(p, free_buffers))
			p_free(p);
	}
	return ret;
}

extern "C" int video_source_export_buffers(struct uvc_source *src, struct video_buffer_set **set)
{
	// With a pre-source attached, its buffers are the ones handed out and the primary's are not
	// exported.
	video_source *s = pre_source(src);
	video_source *target = s ? s : primary_source(src);
	auto f = TVX_SOURCE_OP(target, export_buffers);
	return f ? f(target, set) : -ENOTSUP;
}

extern "C" int video_source_import_buffers(struct uvc_source *src, struct video_buffer_set *set)
{
	video_source *p = primary_source(src);
	video_source *s = pre_source(src);
	auto p_import = TVX_SOURCE_OP(p, import_buffers);
	if (!p_import)
		return -ENOTSUP;
	int ret = p_import(p, set);
	if (ret != 0 || !s)
		return ret;
	auto s_import = TVX_SOURCE_OP(s, import_buffers);
	// The caller's set went to the primary; the pre-source is called with null, so its import
	// operation must cope with that.
	return s_import ? s_import(s, nullptr) : -ENOTSUP;
}

extern "C" int video_source_free_buffers(struct uvc_source *src)
{
	video_source *p = primary_source(src);
	int ret = 0;
	if (video_source *s = pre_source(src)) {
		auto f = TVX_SOURCE_OP(s, free_buffers);
		ret |= f ? f(s) : -ENOTSUP;
	}
	auto f = TVX_SOURCE_OP(p, free_buffers);
	// Both frees are tried even if the first fails. OR-ing two error codes keeps the result
	// nonzero but can produce a third number, for example -95 | -22 = -21 on Linux, so callers
	// should test only for nonzero.
	ret |= f ? f(p) : -ENOTSUP;
	return ret;
}

extern "C" int video_source_stream_on(struct uvc_source *src, bool keep)
{
	if (!src)
		return -EINVAL;
	if (stream_on_flag(src))
		return 0;
	// The flag is up before the hook runs, so a start issued from inside the hook returns 0
	// instead of recursing.
	set_stream_on_flag(src, true);

	if (uvc_source_hook hook = hook_of(src, &uvc_source_funcs::stream_on)) {
		int ret = hook(src, nullptr);
		if (ret != 0)
			return ret;
	}

	video_source *p = primary_source(src);
	video_source *s = pre_source(src);
	// The level is copied down before either source starts, so tracing during the start already
	// obeys it.
	if (s) {
		if (auto f = TVX_SOURCE_OP(s, set_log_level))
			f(s, __atomic_load_n(&src->log_level, __ATOMIC_RELAXED));
	}
	if (auto f = TVX_SOURCE_OP(p, set_log_level))
		f(p, __atomic_load_n(&src->log_level, __ATOMIC_RELAXED));

	// The pre-source starts before the primary, and the primary is started even when that fails;
	// the two results are then combined.
	int s_ret = 0;
	if (s) {
		auto f = TVX_SOURCE_OP(s, stream_on);
		s_ret = f ? f(s, keep) : -ENOTSUP;
	}
	auto f = TVX_SOURCE_OP(p, stream_on);
	int p_ret = f ? f(p, keep) : -ENOTSUP;
	return p_ret | s_ret;
}

extern "C" int video_source_stream_off(struct uvc_source *src, bool keep)
{
	if (!src)
		return -EINVAL;
	if (!stream_on_flag(src))
		return 0;
	set_stream_on_flag(src, false);

	video_source *p = primary_source(src);
	video_source *s = pre_source(src);
	int ret = 0;
	if (s) {
		auto f = TVX_SOURCE_OP(s, stream_off);
		ret |= f ? f(s, keep) : -ENOTSUP;
	}
	auto f = TVX_SOURCE_OP(p, stream_off);
	ret |= f ? f(p, keep) : -ENOTSUP;
	if (ret != 0)
		return ret;

	// Waiters in both sources are woken only after both have stopped. A failed stop has already
	// returned, so it reaches neither these wakes nor the hook.
	if (auto wake = TVX_SOURCE_OP(p, exit_queue))
		wake(p);
	if (s) {
		if (auto wake = TVX_SOURCE_OP(s, exit_queue))
			wake(s);
	}

	if (uvc_source_hook hook = hook_of(src, &uvc_source_funcs::stream_off))
		return hook(src, nullptr);
	return 0;
}

extern "C" int video_source_start_ctrl(struct uvc_source *src)
{
	if (!src)
		return -EINVAL;
	if (uvc_source_hook hook = hook_of(src, &uvc_source_funcs::start_ctrl))
		return hook(src, nullptr);
	return 0;
}

// Like the forwards below, this takes a source rather than the handle, so the caller picks primary
// or pre-source and nothing is passed on to the other.
extern "C" void video_source_set_buffer_handler(struct video_source *s,
						video_source_buffer_handler handler, void *arg)
{
	if (auto f = TVX_SOURCE_OP(s, set_buffer_handler))
		f(s, handler, arg);
}

extern "C" int video_source_set_format(struct video_source *s, struct v4l2_pix_format *fmt)
{
	auto f = TVX_SOURCE_OP(s, set_format);
	return f ? f(s, fmt) : -ENOTSUP;
}

extern "C" int video_source_set_frame_rate(struct video_source *s, uint32_t fps)
{
	auto f = TVX_SOURCE_OP(s, set_frame_rate);
	return f ? f(s, fps) : -ENOTSUP;
}

extern "C" int video_source_queue_buffer(struct video_source *s, struct video_buffer *buffer)
{
	auto f = TVX_SOURCE_OP(s, queue_buffer);
	return f ? f(s, buffer) : -ENOTSUP;
}

extern "C" int video_source_get_buffer(struct video_source *s, uint32_t index,
				       struct video_buffer **buffer)
{
	auto f = TVX_SOURCE_OP(s, get_buffer);
	return f ? f(s, index, buffer) : -ENOTSUP;
}

extern "C" int uvc_get_crop(struct video_source *s, struct v4l2_rect *rect)
{
	auto f = TVX_SOURCE_OP(s, get_crop);
	return f ? f(s, rect) : -ENOTSUP;
}

extern "C" int uvc_set_crop(struct video_source *s, struct v4l2_rect *rect)
{
	auto f = TVX_SOURCE_OP(s, set_crop);
	return f ? f(s, rect) : -ENOTSUP;
}

extern "C" int uvc_source_func_register(struct uvc_source *src, int type, uvc_source_hook hook)
{
	if (handle_missing(src, "uvc_source_func_register"))
		return -EINVAL;
	if (!src->funcs) {
		src->funcs =
			static_cast<uvc_source_funcs *>(std::calloc(1, sizeof(uvc_source_funcs)));
		if (!src->funcs) {
			TVX_LOGE("uvc source register fail(malloc fail)\n");
			return -ENOMEM;
		}
	}
	uvc_source_hook *slots[] = {
		&src->funcs->reserved0,		 &src->funcs->reserved1,
		&src->funcs->stream_on,		 &src->funcs->stream_off,
		&src->funcs->start_ctrl,	 &src->funcs->torv_buffer_init,
		&src->funcs->torv_buffer_deinit, &src->funcs->torv_process,
	};
	if (type >= 0 && type < static_cast<int>(sizeof(slots) / sizeof(slots[0])))
		*slots[type] = hook;
	return 0;
}

extern "C" void uvc_source_func_unregister(struct uvc_source *src)
{
	if (handle_missing(src, "uvc_source_func_unregister"))
		return;
	std::free(src->funcs);
	src->funcs = nullptr;
}
