// SPDX-License-Identifier: MIT
/* The public header as a C11 program sees it (POSIX.1-2008 is required). */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>

#include "tavrix.h"

/* Calls the public API from plain C and ends at the first broken expectation with its own exit
   code, 1 to 5, or with 0 on success. */
int main(void)
{
	struct video_buffer_set *set = video_buffer_set_new(4);
	if (!set || set->count != 4)
		return 1;
	video_buffer_set_delete(set);

	struct events *loop = events_init();
	if (!loop)
		return 2;
	/* The stop comes first, so events_loop returns instead of blocking. */
	events_stop(loop, TAVRIX_STOP_DISCONNECT);
	if (events_loop(loop) != 0 || events_stop_type(loop) != TAVRIX_STOP_DISCONNECT)
		return 3;
	events_cleanup(loop);

	if (sizeof(struct uvc_streaming_control) != 34)
		return 4;
	if (tavrix_set_platform(NULL) != 0 || !tavrix_get_platform())
		return 5;
	printf("c api ok\n");
	return 0;
}
