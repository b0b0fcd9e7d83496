// Internal view of the application-fed source, for code that drives its ticks itself.
#pragma once

#include "tavrix.h"

namespace tavrix
{

// The most buffers the application may hold or have submitted without a tick having
// delivered them, 1 up to the capacity of 4 (the default). -ENOTSUP for a source that is not
// application-fed, -EINVAL outside that range.
int app_source_set_max_pending(video_source *s, uint32_t frames);
// The bound in effect; 0 for a source that is not application-fed.
uint32_t app_source_max_pending(video_source *s);

// The pacing timer of buffer `index` while the source is open, or null.
uvc_timer *app_source_timer(video_source *s, uint32_t index);

} // namespace tavrix
