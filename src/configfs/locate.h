// SPDX-License-Identifier: MIT
// Where the gadget's UVC function and its node are, and the allocation seam and path strings
// that the configfs parser and the fixed g_webcam record share. Internal to the library.
#pragma once

#include <cstddef>
#include <memory>

#include "tavrix.h"

// Path of the function directory matching `function` (a glob pattern; null means "uvc*"),
// newly allocated with malloc, or null.
char *configfs_find_uvc_function(const char *function);

// Path "/dev/<node>" of the first V4L2 node of controller `udc` (null: any controller) whose
// sysfs function_name equals `function` (null: no filter), newly allocated, or null.
char *udc_find_video_device(const char *udc, const char *function);

// Reads at most `size` bytes of `dir`/`name` into `buf` without terminating it. Returns the
// byte count, -ENOMEM, -ENOENT (cannot open) or -ENODATA (read failed).
int attribute_read(const char *dir, const char *name, void *buf, size_t size);

namespace tavrix::configfs
{

// configfs_find_uvc_function with its error: 0 with *out set, -ENOENT when no directory
// matches, -ENOMEM.
int find_function_dir(const char *function, char **out);

// "dir/name", allocated with alloc(), or null.
char *join_path(const char *dir, const char *name);

// Like udc_find_video_device; `derived` says that `function` is the name of the function's
// directory rather than the caller's, so that nodes of kernels without a function_name
// attribute are still found.
char *find_video_node(const char *udc, const char *function, bool derived);

// Allocation of the record's parts, countable and failable for tests.
void *alloc(size_t size);
// Zeroed, for `count` elements of `size` bytes; null when the product overflows.
void *alloc_array(size_t count, size_t size);
void *realloc_array(void *ptr, size_t count, size_t size);
char *dup_string(const char *s);
void release(void *ptr);

// Test seam: the nth next allocation above fails (0 clears it). `live_allocations` is the
// number of blocks handed out and not yet released.
void fail_allocation(int nth);
bool allocation_failure_pending();
long live_allocations();

// A string from alloc(), released with release().
struct Releaser {
	void operator()(char *p) const { release(p); }
};
using Str = std::unique_ptr<char, Releaser>;

__attribute__((format(printf, 1, 2))) Str str_printf(const char *fmt, ...);

// Ends `text` at its last newline, if it has one.
void cut_at_last_newline(char *text);
const char *last_component(const char *path);
// "(null)" for a null string, for log lines.
const char *or_null(const char *s);

} // namespace tavrix::configfs
