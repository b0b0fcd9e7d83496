// SPDX-License-Identifier: MIT
// The configfs parser on generated trees. Every run lays out a valid mainline tree (mount
// table, gadget, UVC function with an uncompressed and an MJPEG format, the UDC's video
// node) below a scratch directory, applies the input's edits to it (attribute texts of any
// form, missing files, directories in place of files, dangling and looping symlinks, extra
// header links, odd names, a renamed function that leaves only the legacy path) and parses
// it, optionally with the nth allocation failing.
//
// Checked: a parsed record is whole (a node, formats sorted by index, each with frames
// sorted by index, each with intervals), and after configfs_free_uvc_function no block of
// the parser is left (LeakSanitizer checks the rest).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <dirent.h>
#include <string>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "configfs/configfs.h"
#include "support.h"
#include "tavrix.h"

namespace
{

std::string g_scratch; // the process's scratch directory
std::string g_root;    // this run's tree: what "/" maps to

using fuzz::Cursor;

// ---- the tree ---------------------------------------------------------------------------

const std::string kGadget = "sys/kernel/config/usb_gadget/g1";
const std::string kFunction = kGadget + "/functions/uvc.0";
const std::string kStreaming = kFunction + "/streaming";
const std::string kUncompressed = kStreaming + "/uncompressed/u";
const std::string kMjpeg = kStreaming + "/mjpeg/m";
const std::string kNode = "sys/class/udc/udc.0/device/gadget.0/video4linux/video0";

// Attribute files the edits address by number.
const std::string kFiles[] = {
	"proc/mounts",
	kGadget + "/UDC",
	kFunction + "/control/bInterfaceNumber",
	kStreaming + "/bInterfaceNumber",
	kFunction + "/streaming_bulk",
	kFunction + "/streaming_interval",
	kFunction + "/streaming_maxburst",
	kFunction + "/streaming_maxpacket",
	kUncompressed + "/bFormatIndex",
	kUncompressed + "/guidFormat",
	kUncompressed + "/360p/bFrameIndex",
	kUncompressed + "/360p/wWidth",
	kUncompressed + "/360p/wHeight",
	kUncompressed + "/360p/dwFrameInterval",
	kUncompressed + "/720p/bFrameIndex",
	kUncompressed + "/720p/wWidth",
	kUncompressed + "/720p/wHeight",
	kUncompressed + "/720p/dwFrameInterval",
	kMjpeg + "/bFormatIndex",
	kMjpeg + "/720p/bFrameIndex",
	kMjpeg + "/720p/wWidth",
	kMjpeg + "/720p/wHeight",
	kMjpeg + "/720p/dwFrameInterval",
	kNode + "/function_name",
};
constexpr size_t kNumFiles = sizeof(kFiles) / sizeof(kFiles[0]);

// Places that are removed or replaced as a whole (links, directories and files).
const std::string kPlaces[] = {
	kStreaming + "/class/hs/h",
	kStreaming + "/header/h/u",
	kStreaming + "/header/h/m",
	kStreaming + "/header/h",
	kUncompressed + "/720p",
	kMjpeg,
	kNode,
	"sys/class/udc",
	kFunction + "/control",
	kGadget + "/functions",
};
constexpr size_t kNumPlaces = sizeof(kPlaces) / sizeof(kPlaces[0]);

// Directories that take extra entries.
const std::string kDirs[] = {
	kStreaming + "/class/hs",
	kStreaming + "/header/h",
	kUncompressed,
	kMjpeg,
	kGadget + "/functions",
	"sys/class/udc/udc.0/device/gadget.0/video4linux",
};
constexpr size_t kNumDirs = sizeof(kDirs) / sizeof(kDirs[0]);

// What an edited link points at, relative to the link.
const char *const kTargets[] = {
	"../../header/h",
	"../../uncompressed/u",
	"../../mjpeg/m",
	"nowhere/at/all",
	".",
	"..",
	"loop", // a link named "loop" next to it points back
	"/",
	"../../uncompressed/u/360p/wWidth",
	"../../../../../../../../../../../../../..",
};
constexpr size_t kNumTargets = sizeof(kTargets) / sizeof(kTargets[0]);

// The laid-out tree: its entries in creation order.
struct Entry {
	enum Kind { Dir, File, Link } kind;
	std::string rel;
	std::string content; // a file's text, a link's target
};
std::vector<Entry> g_template;

void add_dir(const std::string &rel)
{
	g_template.push_back({Entry::Dir, rel, {}});
}
void add_file(const std::string &rel, const std::string &text)
{
	g_template.push_back({Entry::File, rel, text});
}
void add_frame(const std::string &dir, int index, int w, int h, const std::string &intervals)
{
	add_dir(dir);
	add_file(dir + "/bFrameIndex", std::to_string(index) + "\n");
	add_file(dir + "/wWidth", std::to_string(w) + "\n");
	add_file(dir + "/wHeight", std::to_string(h) + "\n");
	add_file(dir + "/dwFrameInterval", intervals);
}

void lay_out_template()
{
	for (const char *d :
	     {"proc", "sys", "sys/kernel", "sys/kernel/config", "sys/kernel/config/usb_gadget"})
		add_dir(d);
	add_file("proc/mounts", "sysfs /sys sysfs rw 0 0\nconfigfs /sys/kernel/config configfs "
				"rw,relatime 0 0\n");
	add_dir(kGadget);
	add_file(kGadget + "/UDC", "udc.0\n");
	add_dir(kGadget + "/functions");
	add_dir(kFunction);
	add_dir(kFunction + "/control");
	add_file(kFunction + "/control/bInterfaceNumber", "0\n");
	add_file(kFunction + "/streaming_interval", "1\n");
	add_file(kFunction + "/streaming_maxburst", "0\n");
	add_file(kFunction + "/streaming_maxpacket", "3072\n");
	add_dir(kStreaming);
	add_file(kStreaming + "/bInterfaceNumber", "1\n");
	add_dir(kStreaming + "/uncompressed");
	add_dir(kUncompressed);
	add_file(kUncompressed + "/bFormatIndex", "1\n");
	add_file(kUncompressed + "/guidFormat",
		 std::string("YUY2\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16));
	add_frame(kUncompressed + "/360p", 1, 640, 360, "333333\n666666\n1000000\n");
	add_frame(kUncompressed + "/720p", 2, 1280, 720, "333333\n");
	add_dir(kStreaming + "/mjpeg");
	add_dir(kMjpeg);
	add_file(kMjpeg + "/bFormatIndex", "2\n");
	add_frame(kMjpeg + "/720p", 1, 1280, 720, "333333\n666666\n");
	add_dir(kStreaming + "/header");
	add_dir(kStreaming + "/header/h");
	g_template.push_back({Entry::Link, kStreaming + "/header/h/u", "../../uncompressed/u"});
	g_template.push_back({Entry::Link, kStreaming + "/header/h/m", "../../mjpeg/m"});
	add_dir(kStreaming + "/class");
	add_dir(kStreaming + "/class/hs");
	g_template.push_back({Entry::Link, kStreaming + "/class/hs/h", "../../header/h"});
	std::string node;
	for (const char *c :
	     {"sys/class", "/udc", "/udc.0", "/device", "/gadget.0", "/video4linux", "/video0"})
		add_dir(node += c);
	add_file(kNode + "/function_name", "uvc.0\n");
}

int g_root_fd = -1;

// Opens the directory holding the last component of `rel` (set into `last`) without
// following a link on the way, so that no edit ever reaches outside the tree; -1 when it
// is not there.
int open_parent(const std::string &rel, std::string *last)
{
	const size_t slash = rel.rfind('/');
	*last = slash == std::string::npos ? rel : rel.substr(slash + 1);
	if (slash == std::string::npos)
		return fcntl(g_root_fd, F_DUPFD_CLOEXEC, 0);
	const std::string dir = rel.substr(0, slash);
	open_how how{};
	how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
	how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
	long fd = syscall(SYS_openat2, g_root_fd, dir.c_str(), &how, sizeof(how));
	if (fd >= 0 || errno != ENOSYS)
		return static_cast<int>(fd);
	// Kernels before 5.6: one component at a time.
	int at = fcntl(g_root_fd, F_DUPFD_CLOEXEC, 0);
	for (size_t pos = 0; at >= 0 && pos <= dir.size();) {
		size_t end = dir.find('/', pos);
		if (end == std::string::npos)
			end = dir.size();
		int next = openat(at, dir.substr(pos, end - pos).c_str(),
				  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		close(at);
		at = next;
		pos = end + 1;
	}
	return at;
}

// Removes `name` below the directory `parent`, whatever it is (never following links).
void remove_at(int parent, const char *name)
{
	if (unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
		return;
	int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return;
	DIR *d = fdopendir(fd);
	if (!d) {
		close(fd);
		return;
	}
	std::vector<std::string> entries;
	while (dirent *e = readdir(d))
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
			entries.emplace_back(e->d_name);
	for (const std::string &e : entries)
		remove_at(dirfd(d), e.c_str());
	closedir(d);
	unlinkat(parent, name, AT_REMOVEDIR);
}

// Every edit is undone after its run, newest first: what was at a place is moved aside
// into the stash (one rename, however large) and moved back afterwards.
struct Undo {
	std::string rel;
	std::string stashed;  // empty: nothing was there
	std::string moved_to; // set for a rename of `rel`
};
std::vector<Undo> g_journal;
int g_stash_fd = -1;
unsigned g_stash_count = 0;

// Moves what is at `rel` into the stash and journals it.
void set_aside(int parent, const std::string &last, const std::string &rel)
{
	std::string name = std::to_string(g_stash_count++);
	if (renameat(parent, last.c_str(), g_stash_fd, name.c_str()) != 0)
		name.clear();
	g_journal.push_back({rel, name, {}});
}

enum class Make { Nothing, Dir, File, Link };

void make_at(int parent, const std::string &last, Make make, const std::string &content)
{
	if (make == Make::Dir) {
		mkdirat(parent, last.c_str(), 0755);
	} else if (make == Make::Link) {
		if (symlinkat(content.c_str(), parent, last.c_str()) != 0) {
			// Nothing to link: the tree stays without the entry.
		}
	} else if (make == Make::File) {
		int fd = openat(parent, last.c_str(),
				O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
		if (fd >= 0) {
			if (write(fd, content.data(), content.size()) < 0) {
				// An empty file: still a tree.
			}
			close(fd);
		}
	}
}

// An edit: `rel` becomes nothing, a directory, a file or a link; quiet when the place
// cannot be reached.
void put(const std::string &rel, Make make, const std::string &content = {})
{
	std::string last;
	int parent = open_parent(rel, &last);
	if (parent < 0)
		return;
	set_aside(parent, last, rel);
	make_at(parent, last, make, content);
	close(parent);
}

void create(const Entry &e)
{
	std::string last;
	int parent = open_parent(e.rel, &last);
	if (parent < 0)
		return;
	make_at(parent, last,
		e.kind == Entry::Dir	? Make::Dir
		: e.kind == Entry::File ? Make::File
					: Make::Link,
		e.content);
	close(parent);
}

void rename_edit(const std::string &from, const std::string &to)
{
	std::string last, to_last;
	int parent = open_parent(from, &last);
	int to_parent = open_parent(to, &to_last);
	if (parent >= 0 && to_parent >= 0) {
		set_aside(to_parent, to_last, to);
		if (renameat(parent, last.c_str(), to_parent, to_last.c_str()) == 0)
			g_journal.push_back({from, {}, to});
	}
	if (parent >= 0)
		close(parent);
	if (to_parent >= 0)
		close(to_parent);
}

void restore()
{
	for (auto u = g_journal.rbegin(); u != g_journal.rend(); ++u) {
		std::string last;
		if (!u->moved_to.empty()) {
			std::string to_last;
			int from = open_parent(u->rel, &last);
			int to = open_parent(u->moved_to, &to_last);
			FUZZ_CHECK(from >= 0 && to >= 0 &&
					   renameat(to, to_last.c_str(), from, last.c_str()) == 0,
				   "cannot move %s back", u->rel.c_str());
			close(from);
			close(to);
			continue;
		}
		int parent = open_parent(u->rel, &last);
		FUZZ_CHECK(parent >= 0, "cannot reach %s to restore it", u->rel.c_str());
		remove_at(parent, last.c_str());
		if (!u->stashed.empty())
			FUZZ_CHECK(renameat(g_stash_fd, u->stashed.c_str(), parent, last.c_str()) ==
					   0,
				   "cannot restore %s", u->rel.c_str());
		close(parent);
	}
	g_journal.clear();
	g_stash_count = 0;
}

size_t count_entries(int parent, const char *name)
{
	int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return 1;
	DIR *d = fdopendir(fd);
	size_t n = 1;
	while (dirent *e = readdir(d))
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
			n += count_entries(dirfd(d), e->d_name);
	closedir(d);
	return n;
}

// Now and then: the tree is the laid-out one again, entry for entry.
void check_restored()
{
	static unsigned runs = 0;
	if (runs++ % 1024)
		return;
	for (const Entry &e : g_template) {
		struct stat st;
		FUZZ_CHECK(fstatat(g_root_fd, e.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0,
			   "%s not restored", e.rel.c_str());
		const bool kind_ok =
			e.kind == Entry::Dir ? S_ISDIR(st.st_mode)
			: e.kind == Entry::File
				? S_ISREG(st.st_mode) &&
					  st.st_size == static_cast<off_t>(e.content.size())
				: S_ISLNK(st.st_mode);
		FUZZ_CHECK(kind_ok, "%s restored as something else", e.rel.c_str());
	}
	const size_t n = count_entries(g_root_fd, "proc") + count_entries(g_root_fd, "sys");
	FUZZ_CHECK(n == g_template.size(), "%zu entries after restoring, %zu laid out", n,
		   g_template.size());
}

// An attribute text in one of the forms a tree may hold.
std::string text(Cursor &in)
{
	const uint8_t form = in.u8();
	const uint32_t v = in.u32();
	char buf[64];
	switch (form % 12) {
	case 0:
		std::snprintf(buf, sizeof(buf), "%u\n", v);
		break;
	case 1:
		std::snprintf(buf, sizeof(buf), "0x%x\n", v);
		break;
	case 2:
		std::snprintf(buf, sizeof(buf), "0%o\n", v);
		break;
	case 3:
		std::snprintf(buf, sizeof(buf), "-%u\n", v);
		break;
	case 4:
		std::snprintf(buf, sizeof(buf), "%u%u%u\n", v, v, v); // beyond u32
		break;
	case 5:
		std::snprintf(buf, sizeof(buf), "  +%u", v);
		break;
	case 6:
		return "";
	case 7: { // an interval list of any length
		std::string s;
		const uint32_t count = v % 300;
		for (uint32_t i = 0; i < count; i++)
			s += std::to_string(333333 + i * (v >> 9)) + "\n";
		return s;
	}
	case 8:
		return "\n\n";
	default: // raw bytes: short and long guidFormat, garbage, NULs
		return in.bytes(v % (form % 2 ? 24 : 1100));
	}
	return buf;
}

// A directory entry name from the input: 1-40 bytes, no '/' or NUL.
std::string name(Cursor &in)
{
	std::string s = in.bytes(1 + in.u8() % 40);
	for (char &c : s)
		if (c == '/' || c == '\0')
			c = '_';
	if (s.empty() || s == "." || s == "..")
		s = "x";
	return s;
}

void apply_edit(Cursor &in)
{
	const uint8_t op = in.u8();
	const uint8_t which = in.u8();
	switch (op % 8) {
	case 0:
	case 1: { // an attribute's text
		const std::string &file = kFiles[which % kNumFiles];
		put(file, Make::File, text(in));
		break;
	}
	case 2: // a file gone
		put(kFiles[which % kNumFiles], Make::Nothing);
		break;
	case 3: // a place gone
		put(kPlaces[which % kNumPlaces], Make::Nothing);
		break;
	case 4: { // a place turned into a link to anywhere, or into a loop
		const std::string place = kPlaces[which % kNumPlaces];
		const char *target = kTargets[in.u8() % kNumTargets];
		put(place, Make::Link, target);
		if (std::strcmp(target, "loop") == 0) {
			const std::string loop = place.substr(0, place.rfind('/')) + "/loop";
			put(loop, Make::Link, place.substr(place.rfind('/') + 1));
		}
		break;
	}
	case 5: { // an extra entry: a link, a directory or a file with an odd name
		const std::string dir = kDirs[which % kNumDirs];
		const uint8_t kind = in.u8();
		const std::string entry = dir + "/" + name(in);
		if (kind % 3 == 0) {
			put(entry, Make::Link, kTargets[(kind / 3) % kNumTargets]);
		} else if (kind % 3 == 1) {
			put(entry, Make::Dir);
			put(entry + "/bFrameIndex", Make::File, text(in));
			put(entry + "/bFormatIndex", Make::File, text(in));
		} else {
			put(entry, Make::File, text(in));
		}
		break;
	}
	case 6: // a directory where a file was
		put(kFiles[which % kNumFiles], Make::Dir);
		break;
	case 7: // the function renamed (another name, or none matching "uvc*")
		rename_edit(kFunction, kGadget + "/functions/" + name(in));
		break;
	}
}

// ---- the seam ---------------------------------------------------------------------------

const char *below_root(void *, const char *path, char *out, size_t out_size)
{
	if (path[0] != '/')
		return path;
	std::snprintf(out, out_size, "%s%s", g_root.c_str(), path);
	return out;
}

int real_open(void *, const char *path, int flags, mode_t mode)
{
	return open(path, flags, mode);
}
int real_close(void *, int fd)
{
	return close(fd);
}
ssize_t real_read(void *, int fd, void *buf, size_t n)
{
	return read(fd, buf, n);
}
ssize_t real_write(void *, int fd, const void *buf, size_t n)
{
	return write(fd, buf, n);
}

const char *const kFunctionArgs[] = {nullptr, "uvc.0",	       "uvc*", "g1/functions/uvc.0",
				     "*",     "uvc.0/../uvc.0"};

void check_record(const uvc_function *fc)
{
	FUZZ_CHECK(fc->video && std::strncmp(fc->video, "/dev/", 5) == 0, "node %s",
		   fc->video ? fc->video : "(null)");
	FUZZ_CHECK(fc->streaming.num_formats > 0 && fc->streaming.formats, "no formats");
	for (uint32_t i = 0; i < fc->streaming.num_formats; i++) {
		const uvc_format_desc &f = fc->streaming.formats[i];
		FUZZ_CHECK(i == 0 || fc->streaming.formats[i - 1].index <= f.index,
			   "formats out of order");
		FUZZ_CHECK(f.num_frames > 0 && f.frames, "format %u without frames", f.index);
		for (uint32_t j = 0; j < f.num_frames; j++) {
			const uvc_frame_desc &fr = f.frames[j];
			FUZZ_CHECK(j == 0 || f.frames[j - 1].index <= fr.index,
				   "frames out of order");
			FUZZ_CHECK(fr.num_intervals > 0 && fr.intervals, "frame without intervals");
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Cursor in{data, size};
	const uint8_t head = in.u8();
	const uint8_t fail_nth = in.u8();
	for (int edits = 0; !in.empty() && edits < 64; edits++)
		apply_edit(in);

	const long live = tavrix::configfs::live_allocations();
	if (head & 0x80)
		tavrix::configfs::fail_allocation(1 + fail_nth % 64);
	uvc_function *fc = configfs_parse_uvc_function(
		kFunctionArgs[head % (sizeof(kFunctionArgs) / sizeof(kFunctionArgs[0]))]);
	tavrix::configfs::fail_allocation(0);
	if (fc)
		check_record(fc);
	configfs_free_uvc_function(fc);
	FUZZ_CHECK(tavrix::configfs::live_allocations() == live, "%ld parser blocks left",
		   tavrix::configfs::live_allocations() - live);
	restore();
	check_restored();
	return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	const char *tmp = std::getenv("TMPDIR");
	std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp ? tmp : "/tmp";
	std::string templ = base + "/tavrix-fuzz-configfs-XXXXXX";
	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back('\0');
	FUZZ_CHECK(mkdtemp(buf.data()), "no scratch directory in %s", base.c_str());
	g_scratch = buf.data();
	g_root = g_scratch + "/root";
	mkdir(g_root.c_str(), 0755);
	g_root_fd = open(g_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	FUZZ_CHECK(g_root_fd >= 0, "cannot open %s", g_root.c_str());
	lay_out_template();
	for (const Entry &e : g_template)
		create(e);
	const std::string stash = g_scratch + "/stash";
	mkdir(stash.c_str(), 0755);
	g_stash_fd = open(stash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	FUZZ_CHECK(g_stash_fd >= 0, "cannot open %s", stash.c_str());
	std::atexit([] {
		int scratch = open(g_scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		remove_at(scratch, "root");
		remove_at(scratch, "stash");
		close(scratch);
		rmdir(g_scratch.c_str());
	});
	static tavrix_platform tree = fuzz::refusing_platform();
	tree.open = real_open;
	tree.close = real_close;
	tree.read = real_read;
	tree.write = real_write;
	tree.path = below_root;
	tavrix_set_platform(&tree);

	using fuzz::put8;
	std::vector<std::vector<uint8_t>> seeds;
	seeds.push_back({0, 0}); // the tree as laid out, no name given
	seeds.push_back({1, 0}); // by name
	{			 // a bulk function with a hex attribute and a third frame
		std::vector<uint8_t> s = {3, 0};
		put8(s, 0);
		put8(s, 4); // streaming_bulk
		put8(s, 0); // decimal
		fuzz::put32le(s, 1);
		put8(s, 1);
		put8(s, 7); // streaming_maxpacket in hex
		put8(s, 1);
		fuzz::put32le(s, 1024);
		seeds.push_back(s);
	}
	seeds.push_back({0, 0, 7, 0, 4, 'w', 'e', 'b', 'c'}); // renamed: the legacy path
	seeds.push_back({0x80, 5});			      // an allocation fails
	fuzz::maybe_write_seeds(seeds);
	return 0;
}
