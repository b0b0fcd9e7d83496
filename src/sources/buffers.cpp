// Buffer records every layer exchanges, and the two kinds of frame memory behind them.
#include <cstdlib>

#include "tavrix.h"

extern "C" struct video_buffer_set *video_buffer_set_new(uint32_t count)
{
	auto *set = static_cast<video_buffer_set *>(std::calloc(1, sizeof(video_buffer_set)));
	if (!set)
		return nullptr;
	if (count) {
		set->buffers =
			static_cast<video_buffer *>(std::calloc(count, sizeof(video_buffer)));
		if (!set->buffers) {
			std::free(set);
			return nullptr;
		}
		for (uint32_t i = 0; i < count; i++) {
			set->buffers[i].index = i;
			set->buffers[i].dmabuf = -1;
		}
	}
	set->count = count;
	return set;
}

extern "C" void video_buffer_set_delete(struct video_buffer_set *set)
{
	if (!set)
		return;
	std::free(set->buffers);
	std::free(set);
}
