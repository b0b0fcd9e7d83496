// SPDX-License-Identifier: MIT
/* An application's test without a board: the application's webcam code, unchanged, runs on
 * a virtual gadget; the test is its host. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <tavrix-virtual.h>
#include <tavrix.h>

enum { W = 320, H = 240, FRAME = W * H * 2 };

/* ---- The application: grey YUYV frames at the brightness the host sets. ---- */
static atomic_int level = 64;
static atomic_int feeding = 1;

static void pu(struct uvc_source *src, struct uvc_control_request *req, void *block)
{
	struct uvc_pu_controls *c = block;
	(void)src;
	if (req->direction == 1 && req->selector == UVC_PU_BRIGHTNESS_CONTROL)
		atomic_store(&level, c->brightness.cur > 255 ? 255 : c->brightness.cur);
	c->brightness = (struct uvc_ctrl_u16){(uint16_t)atomic_load(&level), 0, 255, 64, 1};
}

static void *feed(void *arg)
{
	struct uvc_source *src = arg;
	while (atomic_load(&feeding)) {
		struct video_buffer *buf = NULL;
		if (uvc_buffer_export(src, FRAME, O_NONBLOCK, &buf) != 0 || !buf) {
			nanosleep(&(struct timespec){0, 1000000},
				  NULL); /* no stream or no buffer */
			continue;
		}
		memset(buf->mem, atomic_load(&level), FRAME);
		uvc_buffer_submit(src, buf);
	}
	return NULL;
}

/* ---- The test: the host's side. ---- */
struct seen {
	int frames, wrong_size;
	uint8_t last;
};

static void on_frame(const uint8_t *data, size_t size, uint32_t number, void *user)
{
	struct seen *s = user;
	(void)number;
	s->frames++;
	s->wrong_size += size != FRAME;
	s->last = size ? data[size - 1] : 0;
}

static int fail(const char *what)
{
	fprintf(stderr, "virtual example: %s\n", what);
	return 1;
}

int main(void)
{
	char error[256];
	struct tavrix_virtual *v = tavrix_virtual_create("yuyv 320x240@30,15; controls=brightness",
							 error, sizeof error);
	if (!v)
		return fail(error);

	/* The application starts as on a board; a new connection after each disconnect. */
	struct uvc_source *src = uvc_source_create(TAVRIX_ARG_SOURCE_YUYV, NULL);
	tavrix_fixed_function(1);
	if (!src || tavrix_create(src) != 0)
		return fail("the application did not start");
	uvc_control_func_register(src, UVC_ENTITY_PU, pu);
	pthread_t feeder;
	pthread_create(&feeder, NULL, feed, src);

	struct seen s = {0};
	if (tavrix_virtual_connect(v) != 0 || tavrix_virtual_commit(v, 1, 1, 30) != 0)
		return fail("the host could not connect and commit");
	if (tavrix_virtual_stream(v, 5, on_frame, &s, 2000) != 5 || s.wrong_size || s.last != 64)
		return fail("the first stream is wrong");

	/* The host turns the brightness up; the frames follow. */
	uint8_t value[2] = {200, 0};
	if (tavrix_virtual_control(v, UVC_SET_CUR, TAVRIX_VIRTUAL_PROCESSING_UNIT,
				   UVC_PU_BRIGHTNESS_CONTROL, value, 2) != 2)
		return fail("SET_CUR brightness failed");
	memset(value, 0, sizeof value);
	if (tavrix_virtual_control(v, UVC_GET_CUR, TAVRIX_VIRTUAL_PROCESSING_UNIT,
				   UVC_PU_BRIGHTNESS_CONTROL, value, 2) != 2 ||
	    value[0] != 200)
		return fail("GET_CUR brightness is not 200");
	if (tavrix_virtual_stream(v, 8, on_frame, &s, 2000) != 8 || s.last != 200)
		return fail("the frames did not follow the brightness");

	/* Unplugged and plugged in again: a new connection streams at 15 fps. */
	tavrix_virtual_disconnect(v);
	if (tavrix_virtual_connect(v) != 0 || tavrix_virtual_commit(v, 1, 1, 15) != 0 ||
	    tavrix_virtual_stream(v, 3, on_frame, &s, 2000) != 3)
		return fail("the reconnected host did not stream");

	tavrix_fixed_function(0);
	tavrix_wait_complete(src, 1);
	tavrix_wait_complete(src, 0);
	atomic_store(&feeding, 0);
	pthread_join(feeder, NULL);
	uvc_source_func_unregister(src);
	uvc_source_destroy(src);
	tavrix_virtual_destroy(v);
	printf("virtual example: %d frames, brightness followed, reconnected: libtavrix works\n",
	       s.frames);
	return 0;
}
