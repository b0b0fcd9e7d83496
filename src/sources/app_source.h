// Internal view of the application-fed source, for code that drives its ticks itself.
#pragma once

#include "tavrix.h"

namespace tavrix
{

// The pacing timer of buffer `index` while the source is open, or null.
uvc_timer *app_source_timer(video_source *s, uint32_t index);

} // namespace tavrix
