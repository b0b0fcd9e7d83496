// Function configuration: discovery of the gadget's UVC function in configfs, the fixed
// g_webcam record, and the helpers both share. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>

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

// Directory-scan filters; `dir` is the directory being scanned.
int link_filter(const char *dir, const struct dirent *entry);
int format_filter(const char *dir, const struct dirent *entry);
int frame_filter(const char *dir, const struct dirent *entry);

// qsort orders over records that begin with a u32 index.
int format_compare(const void *a, const void *b);
int frame_compare(const void *a, const void *b);

namespace tavrix::configfs
{

// configfs_find_uvc_function with its error: 0 with *out set, -ENOENT when no directory
// matches, -ENOMEM.
int find_function_dir(const char *function, char **out);

// "dir/name", allocated with alloc(), or null.
char *join_path(const char *dir, const char *name);

// Fills the zeroed record `fc` with a heap copy of the fixed g_webcam configuration and the
// first V4L2 node of controller `udc` (null: any). Returns 0 or a negative error; on error
// `fc` holds only complete parts, so configfs_free_uvc_function releases it.
int legacy_fill(struct uvc_function *fc, const char *udc);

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

} // namespace tavrix::configfs
