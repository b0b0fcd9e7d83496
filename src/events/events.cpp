// The worker's select() loop: one pass per select(), exception handlers first, then read
// and write handlers, a timeout handler after a silent second.
#include <cerrno>
#include <cstdlib>
#include <new>

#include "events/list.h"
#include "platform/platform.h"
#include "base/log.h"

using namespace tavrix;

namespace
{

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
	auto *e = static_cast<events *>(std::calloc(1, sizeof(events)));
	if (!e)
		return nullptr;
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
	for (;;) {
		fd_set rfds = e->rfds;
		fd_set wfds = e->wfds;
		fd_set efds = e->efds;
		struct timeval timeout = {1, 0};

		int ret = sys::select(e->maxfd + 1, &rfds, &wfds, &efds, &timeout);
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
	std::free(e);
}
