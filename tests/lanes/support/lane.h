// SPDX-License-Identifier: MIT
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

#include <cstddef>
#include <cstdint>

namespace lane
{

// Output of a shell command, stdout and stderr, with its exit status (-1 when it did not
// exit normally).
std::string run(const std::string &command, int *status);

// "/dev/videoN" of the capture node uvcvideo made of a webcam (index 0; index 1 is its
// metadata node), or "" while there is none.
std::string uvcvideo_node();

// The frames an application-fed source sends in the gadget lanes: frame k carries k in its
// first four bytes, and every other byte follows from k and its offset, so a received
// frame is checked byte for byte and a dropped or repeated one shows.
void fill_pattern(uint8_t *data, size_t n, uint32_t k);
uint32_t pattern_number(const uint8_t *data);
bool matches_pattern(const uint8_t *data, size_t n);

} // namespace lane

namespace lane
{

// Removes a configfs gadget and everything made below it: unbinds it, drops every
// symbolic link, then every directory made with mkdir, deepest first (the kernel's own
// groups go with their parents). False when the gadget is still there.
bool remove_gadget(const std::string &gadget);

} // namespace lane

namespace lane
{

// The exporter the kernel names for a dma-buf descriptor in /proc/self/fdinfo (a heap's
// name, "system-uncached-dma32"), or "" for a descriptor that is not a dma-buf.
std::string dmabuf_exporter(int fd);

// Mappings of dma-bufs in this process (lines of /proc/self/maps that name one), to show
// that none stays mapped (other mappings come and go with threads' stacks).
int dmabuf_mappings();

} // namespace lane

namespace lane
{

// The kernel line the lane's VM boots: "5.10", "6.1", "6.12" or "7.x" (TAVRIX_LANE_LINE,
// set by the VM's script), "" when unknown.
std::string kernel_line();

// True when the VM's line is older than `line` ("7.x" is the newest); false when unknown.
bool line_before(const std::string &line);

} // namespace lane

// Skips a case that the VM's kernel cannot do, saying why; the lane's table shows it as
// "not on this kernel" with the reason, never as a pass.
#define LANE_NOT_ON_THIS_KERNEL(reason) GTEST_SKIP() << "not on this kernel: " << (reason)

namespace lane
{

// Why the VM has no dma_heap module of the lane's (the kernel has the DMA-BUF heaps built in,
// so the module's "system-uncached-dma32" heap and its unloading are not there), or "" when
// the module is loaded. scripts/lanes.sh writes the reason into the payload.
std::string heap_module_missing();

} // namespace lane

namespace lane
{

// Why this process cannot answer the host's class requests (a 32-bit process on a kernel
// whose compat ioctl layer refuses UVCIOC_SEND_RESPONSE on the function's node), or "" when
// it can. scripts/lanes.sh reads the line's source and writes the reason into the payload.
std::string compat_response_missing();

} // namespace lane

namespace lane
{

// Why the VM's kernel cannot unbind the UVC function from its UDC and go on, or "" when it
// can (Linux 5.10's uvc_function_unbind frees memory twice: a kernel BUG).
std::string udc_unbind_missing();

} // namespace lane
