#include "lane.h"

#include <cerrno>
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
			if (read_file(base + "/name") == name + "\n")
				found = "/dev/" + base.substr(base.rfind('/') + 1);
		}
	}
	globfree(&g);
	return found;
}

bool write_file(const std::string &path, const std::string &text)
{
	int fd = ::open(path.c_str(), O_WRONLY);
	if (fd < 0)
		return false;
	ssize_t n = ::write(fd, text.data(), text.size());
	int err = errno;
	::close(fd);
	errno = err;
	return n == static_cast<ssize_t>(text.size());
}

bool make_file(const std::string &path, const std::string &text)
{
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
