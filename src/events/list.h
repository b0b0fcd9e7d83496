// SPDX-License-Identifier: MIT
// The library's intrusive list: circular, doubly linked, appended at the tail, walked
// oldest first along `next`.
#pragma once

#include <cstddef>

#include "tavrix.h"

namespace tavrix
{

inline void list_init(list_entry *head)
{
	head->prev = head;
	head->next = head;
}

inline bool list_empty(const list_entry *head)
{
	return head->next == head;
}

// Appends `entry` at the tail (just before `head`).
inline void list_append(list_entry *entry, list_entry *head)
{
	entry->next = head;
	entry->prev = head->prev;
	head->prev->next = entry;
	head->prev = entry;
}

// Inserts `entry` at the front (just after `head`).
inline void list_prepend(list_entry *entry, list_entry *head)
{
	entry->prev = head;
	entry->next = head->next;
	head->next->prev = entry;
	head->next = entry;
}

// Joins the neighbours of `entry`; the entry's own links are left as they were.
inline void list_remove(list_entry *entry)
{
	entry->prev->next = entry->next;
	entry->next->prev = entry->prev;
}

template <typename T, list_entry T::*Member>
T *list_owner(list_entry *entry)
{
	const std::size_t offset =
		reinterpret_cast<std::size_t>(&(static_cast<T *>(nullptr)->*Member));
	return reinterpret_cast<T *>(reinterpret_cast<char *>(entry) - offset);
}

#define TVX_LIST_OWNER(ptr, type, member)                                                          \
	reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

} // namespace tavrix
