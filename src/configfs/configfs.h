// SPDX-License-Identifier: MIT
// The configfs parser's helpers (directory scans and their orders), and what it builds on:
// locating the function and its node, and the fixed g_webcam record. Internal to the
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>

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
