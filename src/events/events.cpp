// SPDX-License-Identifier: MIT
// The worker's select() loop: one pass per select(), exception handlers first, then read
// and write handlers, a timeout handler after a silent second. A stop from another thread
// wakes the select() at once through an eventfd of the loop's own, read beside the
// watched descriptors.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

#include "events/list.h"
#include "platform/platform.h"
#include "base/log.h"

using namespace tavrix;

namespace
{

// The loop as events_init() allocates it: the public record, then the wake descriptor.
// The eventfd is no device: it is made, written, read and closed with the process's own
// calls, and only the select() that waits on it beside the node goes through the seam
// (a platform's select() passes descriptors it does not know to the system's).
struct Loop {
	events pub;  // first: a pointer to it is a pointer to the Loop
	int wake_fd; // -1 when the eventfd could not be made: a stop then waits for the timeout
};

int wake_fd_of(const events *e)
{
	return reinterpret_cast<const Loop *>(e)->wake_fd;
}

bool is_done(const events *e)
{
	return __atomic_load_n(&e->done, __ATOMIC_ACQUIRE);
}

fd_set *set_of(events *e, int type)
{
	switch (type) {
	case EVENTS_READ:
		return &e->rfds;
	case EVENTS_WRITE:
		return &e->wfds;
	case EVENTS_EXCEPT:
		return &e->efds;
	default:
		return nullptr;
	}
}

event_fd *entry_of(list_entry *l)
{
	return TVX_LIST_OWNER(l, event_fd, list);
}

} // namespace

extern "C" struct events *events_init(void)
{
	auto *loop = static_cast<Loop *>(std::calloc(1, sizeof(Loop)));
	if (!loop)
		return nullptr;
	loop->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (loop->wake_fd >= FD_SETSIZE) {
		::close(loop->wake_fd);
		loop->wake_fd = -1;
		errno = EMFILE;
	}
	if (loop->wake_fd < 0)
		TVX_LOGW("events: no wake descriptor (%d), a stop waits for the select timeout\n",
			 errno);
	events *e = &loop->pub;
	list_init(&e->list);
	FD_ZERO(&e->rfds);
	FD_ZERO(&e->wfds);
	FD_ZERO(&e->efds);
	return e;
}

extern "C" void events_watch_fd(struct events *e, int fd, int type, events_handler handler,
				events_timeout_handler timeout_handler, void *priv)
{
	if (fd < 0 || fd >= FD_SETSIZE) {
		TVX_LOGE("events: descriptor %d cannot be watched (FD_SETSIZE is %d)\n", fd,
			 FD_SETSIZE);
		return;
	}
	auto *entry = static_cast<event_fd *>(std::calloc(1, sizeof(event_fd)));
	if (!entry)
		return;
	entry->fd = fd;
	entry->type = type;
	entry->handler = handler;
	entry->timeout_handler = timeout_handler;
	entry->priv = priv;
	if (fd_set *set = set_of(e, type))
		FD_SET(fd, set);
	if (fd > e->maxfd)
		e->maxfd = fd;
	list_append(&entry->list, &e->list);
}

extern "C" void events_unwatch_fd(struct events *e, int fd, int type)
{
	event_fd *match = nullptr;
	for (list_entry *l = e->list.next; l != &e->list; l = l->next) {
		event_fd *entry = entry_of(l);
		if (entry->fd == fd && entry->type == type)
			match = entry;
	}
	if (!match)
		return;
	list_remove(&match->list);
	std::free(match);

	// Another entry of another type may still hold the descriptor in its own set; only the
	// set of the removed type loses it, and only when no other entry of that type keeps it.
	bool still_watched = false;
	int maxfd = 0;
	for (list_entry *l = e->list.next; l != &e->list; l = l->next) {
		event_fd *entry = entry_of(l);
		if (entry->fd == fd && entry->type == type)
			still_watched = true;
		if (entry->fd > maxfd)
			maxfd = entry->fd;
	}
	fd_set *set = set_of(e, type);
	if (set && !still_watched)
		FD_CLR(fd, set);
	e->maxfd = maxfd;
}

extern "C" int events_loop(struct events *e)
{
	const int wake = wake_fd_of(e);
	for (;;) {
		fd_set rfds = e->rfds;
		fd_set wfds = e->wfds;
		fd_set efds = e->efds;
		struct timeval timeout = {1, 0};
		int nfds = e->maxfd + 1;
		if (wake >= 0) {
			FD_SET(wake, &rfds);
			if (wake >= nfds)
				nfds = wake + 1;
		}

		int ret = sys::select(nfds, &rfds, &wfds, &efds, &timeout);
		if (ret < 0) {
			int err = errno;
			if (err == EINTR) {
				if (is_done(e))
					break;
				continue;
			}
			TVX_LOGE("error: select failed with %d\n", err);
			break;
		}

		// Only a stop writes the wake descriptor. With nothing else ready the loop ends
		// there (no timeout has passed); with descriptors ready as well, the pass runs as
		// it does for any stop that lands during a select().
		if (wake >= 0 && ret > 0 && FD_ISSET(wake, &rfds)) {
			uint64_t count;
			ssize_t n = ::read(wake, &count, sizeof(count));
			(void)n;
			FD_CLR(wake, &rfds);
			if (--ret == 0) {
				if (is_done(e))
					break;
				continue;
			}
		}

		if (ret == 0) {
			event_fd *writer = nullptr;
			for (list_entry *l = e->list.next; l != &e->list; l = l->next) {
				if (entry_of(l)->type == EVENTS_WRITE) {
					writer = entry_of(l);
					break;
				}
			}
			if (writer && writer->timeout_handler &&
			    writer->timeout_handler(writer->priv)) {
				TVX_LOGE("error: select timeout and reset tavrix\n");
				break;
			}
			if (is_done(e))
				break;
			continue;
		}

		// Exception pass: at most one handler per select() result.
		for (list_entry *l = e->list.next, *next; l != &e->list; l = next) {
			next = l->next;
			event_fd *entry = entry_of(l);
			if (entry->type == EVENTS_EXCEPT && FD_ISSET(entry->fd, &efds)) {
				entry->handler(entry->priv);
				break;
			}
		}

		// Read/write pass, afresh from the oldest entry.
		bool stop = false;
		for (list_entry *l = e->list.next, *next; l != &e->list; l = next) {
			next = l->next;
			event_fd *entry = entry_of(l);
			if ((entry->type == EVENTS_READ && FD_ISSET(entry->fd, &rfds)) ||
			    (entry->type == EVENTS_WRITE && FD_ISSET(entry->fd, &wfds)))
				entry->handler(entry->priv);
			if (is_done(e)) {
				stop = true;
				break;
			}
		}
		if (stop || is_done(e))
			break;
	}
	return is_done(e) ? 0 : 1;
}

extern "C" void events_stop(struct events *e, int stop_type)
{
	if (!e)
		return;
	// The first stop request of a loop wins, so a forced exit is never turned into a
	// restart by a later request.
	if (is_done(e))
		return;
	e->stop_type = stop_type;
	__atomic_store_n(&e->done, true, __ATOMIC_RELEASE);
	// Wakes a select() in progress (or makes the next one return at once). The caller
	// keeps the loop alive meanwhile: the handle's lock, or the loop's own thread.
	if (int wake = wake_fd_of(e); wake >= 0) {
		uint64_t one = 1;
		ssize_t n = ::write(wake, &one, sizeof(one));
		(void)n;
	}
}

extern "C" int events_stop_type(struct events *e)
{
	return e->stop_type;
}

extern "C" void events_cleanup(struct events *e)
{
	if (!e)
		return;
	for (list_entry *l = e->list.next, *next; l != &e->list; l = next) {
		next = l->next;
		std::free(entry_of(l));
	}
	auto *loop = reinterpret_cast<Loop *>(e);
	if (loop->wake_fd >= 0)
		::close(loop->wake_fd);
	std::free(loop);
}
