// Helpers of the tests that run inside the lane's VM against the stock kernel's drivers.
#pragma once

#include <string>

namespace lane
{

// "/dev/videoN" of the V4L2 node whose sysfs name is `name` (vivid names its capture nodes
// "vivid-000-vid-cap", "vivid-001-vid-cap", ...), or "" when the kernel has none.
std::string video_node(const std::string &name);

// Whole content of a file, or "" when it cannot be read.
std::string read_file(const std::string &path);

// Writes `text` to an existing file (a sysfs or configfs attribute); false on failure, with
// errno set by the failing call.
bool write_file(const std::string &path, const std::string &text);

// Creates a file with `text`, and its directories; false on failure.
bool make_file(const std::string &path, const std::string &text);

} // namespace lane

namespace lane
{

// Descriptors open in this process (entries of /proc/self/fd), to show that nothing leaks.
int open_fd_count();

} // namespace lane

namespace lane
{

// The vivid nodes the lane's VM creates (module options in scripts/lanes.sh).
constexpr const char *kVividCapture = "vivid-000-vid-cap";	 // single-planar capture
constexpr const char *kVividCaptureMplane = "vivid-001-vid-cap"; // multi-planar capture
constexpr const char *kVividOutput = "vivid-002-vid-out";	 // video output

// Waits until `fd` polls with any of `events` (POLLIN, POLLOUT...), at most `timeout_ms`.
bool wait_for(int fd, short events, int timeout_ms);

// Output of a shell command (stdout), or "" when it cannot run.
std::string run(const std::string &command);

} // namespace lane
