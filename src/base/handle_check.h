// SPDX-License-Identifier: MIT
// The application's calls on its handle: a call that gets no handle says so, naming itself.
#pragma once

#include "base/log.h"
#include "tavrix.h"

namespace tavrix
{

// True, after an error line naming `call`, when the application passed no handle.
inline bool handle_missing(const uvc_source *src, const char *call)
{
	if (src)
		return false;
	TVX_LOGE("%s: null handle\n", call);
	return true;
}

} // namespace tavrix
