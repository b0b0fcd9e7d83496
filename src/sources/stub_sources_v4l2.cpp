// Placeholders until this area is built: every call fails. This file goes away when the
// real implementation lands.
#include <cerrno>

#include "tavrix.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" struct video_source *v4l2_video_source_create(void)
{
	return nullptr;
}
