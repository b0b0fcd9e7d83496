// SPDX-License-Identifier: MIT
/* Links against the installed library and makes a few calls that need no gadget. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>

#include <tavrix.h>

int main(void)
{
	const struct tavrix_platform *platform = tavrix_get_platform();
	struct events *events = events_init();
	if (!platform || !platform->open || !events) {
		fprintf(stderr, "consumer: the installed library does not work\n");
		return 1;
	}
	events_cleanup(events);
	printf("consumer: libtavrix works\n");
	return 0;
}
