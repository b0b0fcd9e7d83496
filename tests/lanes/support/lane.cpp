// SPDX-License-Identifier: MIT
#include "lane.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace lane
{

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return "";
	std::ostringstream s;
	// Streams to end of file and does not ask for a size first, because procfs and sysfs files do
	// not report their content's length.
	s << in.rdbuf();
	return s.str();
}

std::string video_node(const std::string &name)
{
	glob_t g{};
	std::string found;
	if (glob("/sys/class/video4linux/video*", 0, nullptr, &g) == 0) {
		for (size_t i = 0; i < g.gl_pathc && found.empty(); i++) {
			std::string base = g.gl_pathv[i];
			// sysfs ends the name with a newline. Comparing the whole content keeps a longer name
			// with the same beginning from matching.
			if (read_file(base + "/name") == name + "\n")
				found = "/dev/" + base.substr(base.rfind('/') + 1);
		}
	}
	globfree(&g);
	return found;
}

bool write_file(const std::string &path, const std::string &text)
{
	// Without O_CREAT a missing attribute is an error and no stray file appears.
	int fd = ::open(path.c_str(), O_WRONLY);
	if (fd < 0)
		return false;
	ssize_t n = ::write(fd, text.data(), text.size());
	// close() may overwrite errno, so the value left by write() is saved and put back for the
	// caller.
	int err = errno;
	::close(fd);
	errno = err;
	return n == static_cast<ssize_t>(text.size());
}

bool make_file(const std::string &path, const std::string &text)
{
	// Starts at 1 to skip the root slash. "/a/b/c" creates "/a" and "/a/b"; the last component is
	// left for the file itself.
	for (size_t pos = path.find('/', 1); pos != std::string::npos;
	     pos = path.find('/', pos + 1)) {
		std::string dir = path.substr(0, pos);
		if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
			return false;
	}
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
	return static_cast<bool>(out);
}

} // namespace lane

namespace lane
{

// The count includes the descriptor glob holds on the directory while listing it, so compare two
// results and do not read one as an exact total.
int open_fd_count()
{
	glob_t g{};
	int n = 0;
	if (glob("/proc/self/fd/*", 0, nullptr, &g) == 0)
		n = static_cast<int>(g.gl_pathc);
	globfree(&g);
	return n;
}

} // namespace lane

#include <cstdio>
#include <poll.h>

namespace lane
{

bool wait_for(int fd, short events, int timeout_ms)
{
	pollfd p{fd, events, 0};
	int n;
	do {
		n = poll(&p, 1, timeout_ms);
	} while (n < 0 && errno == EINTR);
	// poll also reports POLLERR and POLLHUP unasked, so a ready descriptor counts only if a
	// requested event is set.
	return n == 1 && (p.revents & events);
}

std::string run(const std::string &command)
{
	FILE *f = popen(command.c_str(), "r");
	if (!f)
		return "";
	std::string out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	pclose(f);
	return out;
}

} // namespace lane

#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <vector>

namespace lane
{

std::string run(const std::string &command, int *status)
{
	std::string out;
	*status = -1;
	FILE *f = popen((command + " 2>&1").c_str(), "r");
	if (!f)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	// pclose returns a wait status, not the exit code: exit 3 arrives as 768 and is decoded to 3.
	const int rc = pclose(f);
	*status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
	return out;
}

std::string uvcvideo_node()
{
	glob_t g{};
	std::string found;
	if (glob("/sys/class/video4linux/video*", 0, nullptr, &g) == 0) {
		for (size_t i = 0; i < g.gl_pathc && found.empty(); i++) {
			const std::string base = g.gl_pathv[i];
			char link[256] = {};
			// readlink adds no terminator; the zeroed last byte supplies it.
			const ssize_t n =
				readlink((base + "/device/driver").c_str(), link, sizeof(link) - 1);
			if (n <= 0 || std::string(link).find("uvcvideo") == std::string::npos)
				continue;
			if (read_file(base + "/index") != "0\n")
				continue;
			// devtmpfs makes the node a moment after sysfs shows the device
			const std::string dev = "/dev/" + base.substr(base.rfind('/') + 1);
			if (access(dev.c_str(), F_OK) == 0)
				found = dev;
		}
	}
	globfree(&g);
	return found;
}

namespace
{

// Byte i of frame k is base[i] + 13k: the bases are made once, and a frame is written and
// checked in one pass (a VM under emulation has no time to spare at 30 frames a second).
const uint8_t *pattern_base(size_t n)
{
	static std::mutex mutex;
	static std::vector<uint8_t> base;
	std::lock_guard<std::mutex> lock(mutex);
	// The table only grows, and a byte depends on its offset alone, so a longer frame leaves
	// earlier values unchanged. `i * 7` repeats every 256 bytes; `i >> 9` makes data displaced by
	// 512 bytes differ.
	for (size_t i = base.size(); i < n; i++)
		base.push_back(static_cast<uint8_t>(i * 7 + (i >> 9)));
	return base.data();
}

} // namespace

void fill_pattern(uint8_t *data, size_t n, uint32_t k)
{
	const uint8_t *base = pattern_base(n);
	const auto c = static_cast<uint8_t>(k * 13);
	for (size_t i = 0; i < n; i++)
		data[i] = static_cast<uint8_t>(base[i] + c);
	// Overwrites the start with k, lowest byte first: 0x0102 becomes 02 01 00 00. The added offset
	// repeats after 256 frames, so this number is what separates frame k from k + 256.
	for (size_t i = 0; i < 4 && i < n; i++)
		data[i] = static_cast<uint8_t>(k >> (8 * i));
}

uint32_t pattern_number(const uint8_t *data)
{
	// Needs at least four readable bytes. The cast keeps the top byte's shift out of int's sign
	// bit.
	return data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
}

bool matches_pattern(const uint8_t *data, size_t n)
{
	if (n < 4)
		return false;
	const uint8_t *base = pattern_base(n);
	// The number comes from the frame itself, so a match proves intact content, not order; callers
	// compare `pattern_number` for that.
	const auto c = static_cast<uint8_t>(pattern_number(data) * 13);
	uint8_t diff = 0;
	// OR keeps any differing bit to the end, so one test after the loop covers all bytes.
	for (size_t i = 4; i < n; i++)
		diff |= static_cast<uint8_t>(data[i] - base[i] - c);
	return diff == 0;
}

} // namespace lane

#include <dirent.h>
#include <functional>

namespace lane
{

bool remove_gadget(const std::string &gadget)
{
	// An empty name unbinds the gadget. The result is ignored, since only the final existence
	// check decides success.
	if (access((gadget + "/UDC").c_str(), F_OK) == 0)
		write_file(gadget + "/UDC", "\n");
	// links first: configfs refuses to remove an item that is linked to
	const std::function<void(const std::string &, bool)> walk = [&](const std::string &dir,
									bool links) {
		DIR *d = opendir(dir.c_str());
		if (!d)
			return;
		std::vector<std::string> names;
		// Names are collected first, so removals cannot disturb the listing and no directory stays
		// open during recursion.
		while (dirent *e = readdir(d))
			if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
				names.push_back(e->d_name);
		closedir(d);
		for (const std::string &name : names) {
			const std::string path = dir + "/" + name;
			struct stat st {
			};
			// lstat sees the link itself; stat would follow it and walk into the linked function's
			// directory.
			if (lstat(path.c_str(), &st) != 0)
				continue;
			if (S_ISLNK(st.st_mode)) {
				if (links)
					unlink(path.c_str());
			} else if (S_ISDIR(st.st_mode)) {
				// Children go before their parent, as rmdir needs.
				walk(path, links);
				if (!links)
					rmdir(path.c_str()); // fails for the kernel's default
							     // groups
			}
		}
	};
	walk(gadget, true);
	walk(gadget, false);
	rmdir(gadget.c_str());
	return access(gadget.c_str(), F_OK) != 0;
}

} // namespace lane

namespace lane
{

std::string dmabuf_exporter(int fd)
{
	std::istringstream info(read_file("/proc/self/fdinfo/" + std::to_string(fd)));
	for (std::string line; std::getline(info, line);) {
		if (line.rfind("exp_name:", 0) == 0) {
			// 9 is the length of "exp_name:", so "exp_name:\tsystem" yields "system".
			const size_t at = line.find_first_not_of(" \t", 9);
			return at == std::string::npos ? "" : line.substr(at);
		}
	}
	return "";
}

int dmabuf_mappings()
{
	std::istringstream maps(read_file("/proc/self/maps"));
	int n = 0;
	for (std::string line; std::getline(maps, line);)
		n += line.find("/dmabuf:") != std::string::npos;
	return n;
}

} // namespace lane

namespace lane
{

std::string kernel_line()
{
	const char *line = getenv("TAVRIX_LANE_LINE");
	return line ? line : "";
}

namespace
{

// "6.12" -> 612, "5.10" -> 510, "7.x" -> the newest; -1 when not a line.
int line_rank(const std::string &line)
{
	// "7.x" ranks 799, above every numbered 7 release up to 7.98. It is tested first because the
	// two-number scan rejects it.
	unsigned major = 0, minor = 0;
	if (line.size() > 2 && line.compare(line.size() - 2, 2, ".x") == 0 &&
	    sscanf(line.c_str(), "%u", &major) == 1)
		return static_cast<int>(major * 100 + 99);
	// Two digits are kept for the minor, so 6.1 (601) sorts before 6.12 (612); a minor of 100
	// would run into the next major.
	if (sscanf(line.c_str(), "%u.%u", &major, &minor) == 2 && minor < 100)
		return static_cast<int>(major * 100 + minor);
	return -1;
}

} // namespace

bool line_before(const std::string &line)
{
	int mine = line_rank(kernel_line()), other = line_rank(line);
	// Both ranks must be valid, or an unknown line's -1 would count as older than everything.
	return mine >= 0 && other >= 0 && mine < other;
}

} // namespace lane

namespace lane
{

std::string heap_module_missing()
{
	std::string why = read_file("/lane/no-dma-heap-module");
	// The reason goes into a one-line skip message, so trailing newlines are dropped; an absent
	// file means no reason to skip.
	while (!why.empty() && why.back() == '\n')
		why.pop_back();
	return why;
}

} // namespace lane

namespace lane
{

std::string compat_response_missing()
{
	// A 64-bit process does not go through the compat ioctl layer, so the reason file is not
	// consulted.
	if (sizeof(long) == 8)
		return "";
	std::string why = read_file("/lane/no-compat-uvc-response");
	while (!why.empty() && why.back() == '\n')
		why.pop_back();
	return why;
}

} // namespace lane

namespace lane
{

std::string udc_unbind_missing()
{
	// Exact match: an unknown line ("") reports no obstacle.
	if (kernel_line() != "5.10")
		return "";
	return "unbinding the UVC function from its UDC is a kernel BUG in 5.10's "
	       "uvc_function_unbind (f_uvc.c: kfree under kobject_put, \"kernel BUG at "
	       "mm/slub.c:305\"), which leaves no function for the cases after it";
}

} // namespace lane
