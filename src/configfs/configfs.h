// SPDX-License-Identifier: MIT
// The configfs parser's helpers (directory scans and their orders), and what it builds on:
// locating the function and its node, and the fixed g_webcam record. Internal to the
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <string>
#include <vector>

#include "configfs/legacy.h"
#include "configfs/locate.h"
#include "tavrix.h"

// Directory-scan filters; `dir` is the directory being scanned.
int link_filter(const char *dir, const struct dirent *entry);
int format_filter(const char *dir, const struct dirent *entry);
int frame_filter(const char *dir, const struct dirent *entry);

// qsort orders over records that begin with a u32 index.
int format_compare(const void *a, const void *b);
int frame_compare(const void *a, const void *b);

namespace tavrix::configfs
{

// A number attribute of `dir`: at most 10 characters, base 0, stored as u32. 0 or a
// negative errno, with a line for a text that is no number.
int read_number(const char *dir, const char *name, uint32_t *value);

// Names of the entries of `dir` that `filter` keeps, in alphasort order. 0 or -errno.
int scan_dir(const char *dir, int (*filter)(const char *, const struct dirent *),
	     std::vector<std::string> &names);

// What the function's VideoControl interface offers beyond its interface number: the
// camera terminal's and processing unit's bmControls and the extension units. 0 or a
// negative errno.
int parse_controls(struct uvc_function *fc, const char *dir);

} // namespace tavrix::configfs
