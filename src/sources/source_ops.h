// SPDX-License-Identifier: MIT
// Reaching a source's operation: a variant may leave a slot empty, and such a slot is never
// called through.
#pragma once

#include "base/log.h"
#include "tavrix.h"

namespace tavrix
{

// The operation `member` of `s`, or null after an error line naming it.
template <typename F>
F source_op(const video_source *s, F video_source_ops::*member, const char *name)
{
	F f = (s && s->ops) ? s->ops->*member : nullptr;
	if (!f)
		TVX_LOGE("video source has no %s operation\n", name);
	return f;
}

#define TVX_SOURCE_OP(s, op) ::tavrix::source_op((s), &video_source_ops::op, #op)

inline video_source *primary_source(const uvc_source *src)
{
	return src ? src->source : nullptr;
}

inline video_source *pre_source(const uvc_source *src)
{
	return src && src->source ? src->source->pre_source : nullptr;
}

} // namespace tavrix
