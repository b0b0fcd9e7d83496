// Placeholders until this area is built: every call fails. This file goes away when the
// real implementation lands.
#include <cerrno>

#include "tavrix.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" int uvc_init_timer(struct uvc_timer *timer, uint32_t index, uvc_timer_callback callback,
			      void *arg, struct list_entry *queue)
{
	return -ENOSYS;
}

extern "C" int uvc_start_timer(struct uvc_timer *timer, unsigned long first_us,
			       unsigned long period_us)
{
	return -ENOSYS;
}

extern "C" int uvc_stop_timer(struct uvc_timer *timer)
{
	return -ENOSYS;
}

extern "C" int uvc_deinit_timer(struct uvc_timer *timer)
{
	return -ENOSYS;
}

extern "C" void uvc_push_timer(struct uvc_timer *timer) {}

extern "C" void uvc_pop_timer(struct uvc_timer *timer) {}

extern "C" uint32_t uvc_head_timer(struct list_entry *queue, struct uvc_timer **timer)
{
	return 0;
}

extern "C" void uvc_clear_timer(struct list_entry *queue) {}
