// SPDX-License-Identifier: MIT
// What the host lists is what the gadget's configfs tree holds: every format in its
// order, every frame size, every frame interval.
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <sstream>
#include <unistd.h>

#include "gadget_case.h"
#include "lane.h"

namespace gadget_lane
{
namespace
{

std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> out;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				out.push_back(e->d_name);
		closedir(d);
	}
	return out;
}

// Goes through atoi, so a trailing newline is ignored and text that does not start with a number
// gives 0.
int number(const std::string &path)
{
	return std::atoi(lane::read_file(path).c_str());
}

// The tree as lines "FOURCC WxH fps fps ...", formats by bFormatIndex, frames by
// bFrameIndex.
std::string tree_listing()
{
	const std::string streaming = std::string(kFunction) + "/streaming";
	// Keyed by bFormatIndex because readdir returns names in no useful order; the map then yields
	// the formats of both kinds in one ascending sequence.
	std::map<int, std::string> formats;
	for (const char *kind : {"uncompressed", "mjpeg"}) {
		for (const std::string &name : entries(streaming + "/" + kind)) {
			const std::string dir = streaming + "/" + kind + "/" + name;
			std::string fourcc = "MJPG";
			if (std::string(kind) == "uncompressed") {
				fourcc = lane::read_file(dir + "/guidFormat").substr(0, 4);
				// The GUID spells this format YUY2 while V4L2 reports it as YUYV, so it is renamed
				// to match the host's text.
				if (fourcc == "YUY2")
					fourcc = "YUYV";
			}
			std::map<int, std::string> frames;
			for (const std::string &frame : entries(dir)) {
				const std::string f = dir + "/" + frame;
				// The format directory also holds plain attribute files such as guidFormat; only
				// frame directories have a wWidth.
				if (access((f + "/wWidth").c_str(), F_OK) != 0)
					continue;
				std::ostringstream line;
				line << fourcc << " " << number(f + "/wWidth") << "x"
				     << number(f + "/wHeight");
				std::istringstream intervals(
					lane::read_file(f + "/dwFrameInterval"));
				for (uint32_t i; intervals >> i;) {
					char fps[32];
					// Intervals are in units of 100 ns: 333333 gives 1e7 / 333333, printed as
					// 30.000, the same three decimals v4l2-ctl prints.
					snprintf(fps, sizeof(fps), " %.3f", 1e7 / i);
					line << fps;
				}
				frames[number(f + "/bFrameIndex")] = line.str() + "\n";
			}
			std::string all;
			for (auto &f : frames)
				all += f.second;
			formats[number(dir + "/bFormatIndex")] = all;
		}
	}
	std::string out;
	for (auto &f : formats)
		out += f.second;
	return out;
}

// v4l2-ctl --list-formats-ext in the same shape.
std::string host_listing(const std::string &text)
{
	std::istringstream in(text);
	std::string out, line, fourcc;
	// A size is held in `line` until the next size or the end of the text, since its rates follow
	// on lines of their own. A new format line may come first; the held line already carries its
	// own fourcc.
	bool open = false;
	for (std::string l; std::getline(in, l);) {
		size_t q = l.find("]: '");
		if (q != std::string::npos) {
			fourcc = l.substr(q + 4, 4);
			continue;
		}
		if ((q = l.find("Size: Discrete ")) != std::string::npos) {
			if (open)
				out += line + "\n";
			line = fourcc + " " + l.substr(q + 15);
			open = true;
			continue;
		}
		if ((q = l.find(" fps)")) != std::string::npos) {
			// Searches backwards from " fps)", so "(30.000 fps)" yields 30.000 whatever precedes
			// the parenthesis.
			const size_t p = l.rfind('(', q);
			line += " " + l.substr(p + 1, q - p - 1);
		}
	}
	if (open)
		out += line + "\n";
	return out;
}

TEST_F(GadgetCase, HostListsEveryFormatSizeAndIntervalOfTheTree)
{
	const std::string node = serve(TAVRIX_ARG_SOURCE_YUYV);
	ASSERT_FALSE(node.empty());
	int status = -1;
	const std::string out = lane::run("v4l2-ctl -d " + node + " --list-formats-ext", &status);
	ASSERT_EQ(status, 0) << out;
	const std::string tree = tree_listing();
	fprintf(stderr, "the tree:\n%s", tree.c_str());
	// the lane's tree: three formats, each with its three rates
	ASSERT_NE(tree.find("YUYV 640x480 30.000 15.000 5.000\n"), std::string::npos);
	ASSERT_NE(tree.find("MJPG "), std::string::npos);
	// Comparing whole strings makes a missing, extra or reordered entry fail; the two checks above
	// rule out a match of two empty listings.
	EXPECT_EQ(host_listing(out), tree) << out;
}

} // namespace
} // namespace gadget_lane
