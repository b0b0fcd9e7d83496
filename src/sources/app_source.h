// SPDX-License-Identifier: MIT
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

// With the MMAP exchange the memory the application fills is the sink's mapping of a gadget
// buffer. Before the sink releases its buffers at a stop, the source takes over the mapping
// of every buffer the application holds (exported, not submitted): it maps anonymous memory
// over it at the same address (MAP_FIXED), so the application may go on writing, and
// unmaps it when the buffer is submitted (which then returns -EPIPE) or the source is
// destroyed. When that mapping fails (logged) the sink's mapping itself is kept until then.
// `sink_maps` holds the sink's mapping of each of its `count` buffers; only a held buffer
// whose memory is the sink's mapping of the same index is taken. Returns the indexes taken
// as a bit mask: the sink must not unmap those. 0 for any other source.
uint32_t app_source_take_held_mappings(video_source *s, void *const sink_maps[], uint32_t count);

// The pacing timer of buffer `index` while the source is open, or null.
uvc_timer *app_source_timer(video_source *s, uint32_t index);

} // namespace tavrix
