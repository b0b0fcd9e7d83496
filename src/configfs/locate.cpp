// SPDX-License-Identifier: MIT
// Where the gadget's UVC function and its node are: the configfs mount point, the function's
// directory, the controller's video node; and the allocation seam and path strings that the
// parser and the fixed g_webcam record share.
#include "configfs/locate.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <string>

#include "platform/platform.h"
#include "base/log.h"

// glob(3) came to bionic with API level 28.
#if defined(__ANDROID__) && __ANDROID_API__ < 28
#error "libtavrix needs Android API level 28 or later (glob)"
#endif

namespace tavrix::configfs
{
namespace
{

std::atomic<int> fail_countdown{0};
std::atomic<long> live_blocks{0};

// Counts down by compare-and-swap, so that with several threads allocating exactly one call sees
// the step from 1 to 0 and fails. After fail_allocation(2) the first call takes 2 to 1 and
// succeeds, the second takes 1 to 0 and fails, and later ones succeed. A failed exchange reloads
// n.
bool allocation_should_fail()
{
	int n = fail_countdown.load();
	while (n > 0) {
		if (fail_countdown.compare_exchange_weak(n, n - 1))
			return n == 1;
	}
	return false;
}

} // namespace

void *alloc(size_t size)
{
	if (allocation_should_fail())
		return nullptr;
	// A request for 0 bytes still gets one byte, so null means failure and nothing else.
	void *p = std::calloc(1, size ? size : 1);
	if (p)
		live_blocks++;
	return p;
}

void *alloc_array(size_t count, size_t size)
{
	// Dividing avoids the overflow that the multiplication could hit; testing size first avoids a
	// division by zero.
	if (size && count > SIZE_MAX / size)
		return nullptr;
	return alloc(count * size);
}

// On null the old block is untouched and still belongs to the caller. Unlike alloc_array, added
// space is not zeroed.
void *realloc_array(void *ptr, size_t count, size_t size)
{
	if (size && count > SIZE_MAX / size)
		return nullptr;
	if (allocation_should_fail())
		return nullptr;
	size_t bytes = count * size;
	void *p = std::realloc(ptr, bytes ? bytes : 1);
	// Only growing from null creates a new block; resizing an existing one leaves the count as it
	// is.
	if (p && !ptr)
		live_blocks++;
	return p;
}

char *dup_string(const char *s)
{
	size_t n = std::strlen(s) + 1;
	char *p = static_cast<char *>(alloc(n));
	if (p)
		std::memcpy(p, s, n);
	return p;
}

// Takes only blocks from the allocators above, since each call lowers the live count; null is
// ignored.
void release(void *ptr)
{
	if (!ptr)
		return;
	live_blocks--;
	std::free(ptr);
}

void fail_allocation(int nth)
{
	fail_countdown.store(nth > 0 ? nth : 0);
}

bool allocation_failure_pending()
{
	return fail_countdown.load() > 0;
}

long live_allocations()
{
	return live_blocks.load();
}

// Formats twice: the first pass only measures, the second writes into a block of exactly that
// length plus the terminator. Null means a format error or a failed allocation.
Str str_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	if (n < 0)
		return nullptr;
	Str out(static_cast<char *>(alloc(static_cast<size_t>(n) + 1)));
	if (!out)
		return nullptr;
	// The measuring pass used up ap, so it has to be started again.
	va_start(ap, fmt);
	std::vsnprintf(out.get(), static_cast<size_t>(n) + 1, fmt, ap);
	va_end(ap);
	return out;
}

void cut_at_last_newline(char *text)
{
	char *nl = std::strrchr(text, '\n');
	if (nl)
		*nl = '\0';
}

// Points into path and allocates nothing: "/a/video3" gives "video3", and a path without a slash
// is returned whole.
const char *last_component(const char *path)
{
	const char *slash = std::strrchr(path, '/');
	return slash ? slash + 1 : path;
}

const char *or_null(const char *s)
{
	return s ? s : "(null)";
}

namespace
{

// The path to use for an absolute system path, or null when it cannot be formed.
Str system_path(const char *p)
{
	try {
		std::string mapped = tavrix::sys::path(p);
		return Str(dup_string(mapped.c_str()));
	} catch (...) {
		return nullptr;
	}
}

struct GlobResult {
	glob_t g{};
	int rc = GLOB_NOMATCH;
	// glob() can leave a partial list behind even when it fails, so the list is freed whenever one
	// exists, though count() reports 0 for it.
	~GlobResult()
	{
		if (rc == 0 || g.gl_pathv)
			globfree(&g);
	}
	size_t count() const { return rc == 0 ? g.gl_pathc : 0; }
	const char *at(size_t i) const { return g.gl_pathv[i]; }
};

// Second blank-separated field of the first "/proc/mounts" line that mentions configfs, or
// the default. 0 or -ENOMEM.
int configfs_mount_point(Str &mount)
{
	Str mounts = system_path("/proc/mounts");
	if (!mounts)
		return -ENOMEM;
	FILE *f = std::fopen(mounts.get(), "re");
	if (f) {
		char *line = nullptr;
		size_t cap = 0;
		while (getline(&line, &cap, f) >= 0) {
			if (!std::strstr(line, "configfs"))
				continue;
			// In "none /sys/kernel/config configfs rw 0 0" the field runs from after the first
			// blank to the next one, giving "/sys/kernel/config".
			char *field = std::strchr(line, ' ');
			if (field) {
				field++;
				field[std::strcspn(field, " \n")] = '\0';
				if (*field) {
					mount = Str(dup_string(field));
					if (!mount) {
						std::free(line);
						std::fclose(f);
						return -ENOMEM;
					}
				}
			}
			break;
		}
		// getline() allocated this buffer itself, outside the live count, so it goes to free() and
		// not release().
		std::free(line);
		std::fclose(f);
	}
	if (!mount) {
		TVX_LOGE("Failed to locate configfs mount point, using default\n");
		mount = Str(dup_string("/sys/kernel/config"));
	}
	return mount ? 0 : -ENOMEM;
}

int find_dir(const char *function, char **out)
{
	*out = nullptr;
	if (!function)
		function = "uvc*";
	Str mount;
	if (configfs_mount_point(mount))
		return -ENOMEM;
	// A name with a slash is taken relative to usb_gadget, as in "g1/functions/uvc.0"; a bare
	// "uvc.0" is searched for in every gadget.
	Str pattern = std::strchr(function, '/')
			      ? str_printf("%s/usb_gadget/%s", mount.get(), function)
			      : str_printf("%s/usb_gadget/*/functions/%s", mount.get(), function);
	if (!pattern)
		return -ENOMEM;
	Str mapped = system_path(pattern.get());
	if (!mapped)
		return -ENOMEM;
	GlobResult g;
	g.rc = glob(mapped.get(), 0, nullptr, &g.g);
	// Any glob() failure also ends here as -ENOENT. With several matches the first in glob's
	// sorted order is used.
	if (g.count() == 0)
		return -ENOENT;
	*out = dup_string(g.at(0));
	return *out ? 0 : -ENOMEM;
}

} // namespace

int find_function_dir(const char *function, char **out)
{
	*out = nullptr;
	try {
		return find_dir(function, out);
	} catch (...) {
		// dup_string may already have filled *out, so it is released before the error is returned.
		release(*out);
		*out = nullptr;
		return -ENOMEM;
	}
}

char *join_path(const char *dir, const char *name)
{
	return str_printf("%s/%s", dir, name).release();
}

char *find_video_node(const char *udc, const char *function, bool derived)
{
	Str pattern =
		str_printf("/sys/class/udc/%s/device/gadget*/video4linux/video*", udc ? udc : "*");
	Str mapped = pattern ? system_path(pattern.get()) : nullptr;
	if (!mapped) {
		TVX_LOGE("UDC(%s) not find path! \n", or_null(udc));
		return nullptr;
	}
	GlobResult g;
	g.rc = glob(mapped.get(), 0, nullptr, &g.g);

	// Points into g's list, so the result path must be built before g goes out of scope.
	const char *taken = nullptr;
	bool any_named = false;
	for (size_t i = 0; i < g.count() && !taken; i++) {
		if (!function) {
			taken = g.at(i);
			break;
		}
		char name[1024] = {};
		int n = attribute_read(g.at(i), "function_name", name, sizeof(name) - 1);
		// Running out of memory ends the search, as skipping this node could select a wrong one.
		// Other read errors only pass over the node.
		if (n == -ENOMEM)
			return nullptr;
		if (n < 0)
			continue;
		// One readable name shows that the kernel has the attribute, which rules out the fallback
		// below even if nothing matches.
		any_named = true;
		name[n] = '\0';
		cut_at_last_newline(name);
		if (std::strcmp(name, function) == 0)
			taken = g.at(i);
	}
	// Kernels that predate the node's function_name attribute cannot tell functions apart;
	// there the first node is the best guess, as it always was.
	if (!taken && derived && !any_named && g.count() > 0)
		taken = g.at(0);
	if (!taken)
		return nullptr;
	Str video = str_printf("%s/%s", "/dev", last_component(taken));
	return video.release();
}

} // namespace tavrix::configfs

using namespace tavrix::configfs;

char *configfs_find_uvc_function(const char *function)
{
	char *dir = nullptr;
	find_function_dir(function, &dir);
	// Still null after a failure, because find_function_dir clears it before searching.
	return dir;
}

char *udc_find_video_device(const char *udc, const char *function)
{
	try {
		return find_video_node(udc, function, false);
	} catch (...) {
		return nullptr;
	}
}

// A file longer than size is cut without an error, and an empty one returns 0. Callers that need a
// string pass one byte less than their buffer and terminate it themselves.
int attribute_read(const char *dir, const char *name, void *buf, size_t size)
{
	Str path = str_printf("%s/%s", dir, name);
	if (!path)
		return -ENOMEM;
	FILE *f = std::fopen(path.get(), "re");
	if (!f) {
		int err = errno;
		TVX_LOGE("Failed to open attribute %s: %s\n", name, std::strerror(err));
		return -ENOENT;
	}
	size_t n = std::fread(buf, 1, size, f);
	if (std::ferror(f)) {
		// Saved before fclose() and the log call can change errno.
		int err = errno;
		std::fclose(f);
		TVX_LOGE("Failed to read attribute %s: %s\n", name, std::strerror(err));
		return -ENODATA;
	}
	std::fclose(f);
	return static_cast<int>(n);
}
