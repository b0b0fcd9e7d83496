// SPDX-License-Identifier: MIT
/* The application's own use of libv4l2, whose v4l2_open and v4l2_close share their names
 * with libtavrix's. */
#include <errno.h>
#include <fcntl.h>

#include <libv4l2.h>

int app_uses_libv4l2(void);

int app_uses_libv4l2(void)
{
	/* libv4l2's call: a path and open flags, -1 and errno for a missing node. */
	int fd = v4l2_open("/nonexistent/tavrix-video", O_RDWR);
	if (fd >= 0) {
		v4l2_close(fd);
		return -1;
	}
	return errno == ENOENT ? 0 : -1;
}
