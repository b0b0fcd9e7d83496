// SPDX-License-Identifier: MIT
// The UVC function's node as an application and a scripted USB host see it: one table of
// cases (ioctl results, event order, what reaches the host), run against the model as a unit
// test and against the kernel's own function in the real-kernel lane, so that the two cannot
// drift apart.
//
// The application side of every case goes through the library's platform seam
// (tavrix::sys), which reaches the model on the virtual platform and the kernel on a real
// one. The host side is the runner's: vp::UsbHost for the model, usbfs for the real function.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/usb/ch9.h>

namespace uvc_cases
{

using std::chrono::milliseconds;

struct Transfer {
	enum class Status { Ok, Stall, Timeout, NoDevice, Error };
	Status status = Status::Error;
	std::vector<uint8_t> data; // IN: what the device returned
};
const char *to_string(Transfer::Status status);

// The host at the other end of the cable. A SET_INTERFACE(streaming, 1) blocks until the
// application's VIDIOC_STREAMON; the cases call the host from a thread of their own wherever
// the application must act meanwhile.
class Host
{
public:
	virtual ~Host() = default;
	// Waits until the device is on the bus, addressed but not configured (the application's
	// SETUP subscription raised the pull-up). False when it never appeared.
	virtual bool attach(milliseconds timeout) = 0;
	// Waits until the device has left the bus (its last SETUP subscriber closed the node,
	// which drops the pull-up). False when it stayed.
	virtual bool wait_gone(milliseconds timeout) const = 0;
	// SET_CONFIGURATION(value), as Linux's USB core sends it: 0 unconfigures, and an
	// interface at alternate setting 1 first gets its SET_INTERFACE(0) (the core gives the
	// interfaces back before it changes the configuration).
	virtual Transfer set_configuration(uint8_t value) = 0;
	virtual Transfer set_interface(uint8_t intf, uint8_t alt) = 0;
	// One control transfer with `out` as its data stage (OUT) or wLength bytes to read (IN).
	virtual Transfer control(const usb_ctrlrequest &setup, const std::vector<uint8_t> &out) = 0;
	// Reads the streaming endpoint until one whole video frame arrived: its payload (empty
	// for a frame without data), or nullopt when none came within `timeout`.
	virtual std::optional<std::vector<uint8_t>> read_frame(milliseconds timeout) = 0;
	virtual uint8_t control_intf() const = 0;
	virtual uint8_t streaming_intf() const = 0;
};

// The kernel lines whose functions differ where a case looks; each case writes down what
// each line does.
enum class Line { V5_10, V6_1, V6_12, V7 };
const char *to_string(Line line);
// The line of a kernel release ("6.12.57+deb13-amd64" is V6_12; before 6.12 and after 6.1
// the nearest older line).
Line line_of_release(const char *release);

// What a runner gives every case: the function's node and a host that has not attached yet.
class Rig
{
public:
	virtual ~Rig() = default;
	// The line the function follows (the running kernel's, or the model's setting).
	virtual Line line() const = 0;
	virtual std::string node() const = 0;
	virtual Host &host() = 0;
	// How long a case watches for an event that must not come.
	virtual milliseconds quiet() const { return milliseconds(200); }
};

struct Case {
	const char *name;
	void (*run)(Rig &rig);
};

// Every case of the table. Each one leaves the node as it found it: closed, nothing
// subscribed, no buffers.
const std::vector<Case> &cases();

// A runner's parameters: the indices of cases() and their names,
// INSTANTIATE_TEST_SUITE_P(Table, Fixture, case_indices(), case_name).
::testing::internal::ParamGenerator<size_t> case_indices();
std::string case_name(const ::testing::TestParamInfo<size_t> &param);

} // namespace uvc_cases
