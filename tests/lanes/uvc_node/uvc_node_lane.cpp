// SPDX-License-Identifier: MIT
// The node table against the kernel's own UVC function: usb_f_uvc bound to dummy_hcd's UDC,
// the application's side on the function's /dev/videoN, the host's side through usbfs with
// no class driver bound. The same table runs against the model in test_node_cases.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "lane.h"
#include "log_capture.h"
#include "usbfs_host.h"
#include "uvc_node_cases.h"

namespace
{

using namespace std::chrono_literals;

constexpr const char *kAutoprobe = "/sys/bus/usb/drivers_autoprobe";

// The kernel log lines that tell of a kernel fault, the first one with its trace and the
// case that ran (each case marks its start in the log).
std::string kernel_faults(const std::string &log)
{
	std::string faults, last_case;
	size_t start = 0, trace = 0;
	while (start < log.size()) {
		size_t end = log.find('\n', start);
		if (end == std::string::npos)
			end = log.size();
		const std::string line = log.substr(start, end - start);
		start = end + 1;
		if (line.find("uvc_node case ") != std::string::npos)
			last_case = line;
		if (trace > 0) {
			faults += line + "\n";
			trace = line.find("end trace") != std::string::npos ? 0 : trace - 1;
			continue;
		}
		for (const char *mark : {"WARNING:", "BUG:", "BUG at", "Oops", "divide error"})
			if (line.find(mark) != std::string::npos) {
				if (faults.empty()) {
					faults = last_case + "\n";
					trace = 40;
				}
				faults += line + "\n";
				break;
			}
	}
	return faults;
}

// Marks a case's start in the kernel log.
void mark(const char *name)
{
	lane::write_file("/dev/kmsg", std::string("uvc_node case ") + name + "\n");
}

// No driver binds to the devices that appear while the table runs: the host's requests are
// the table's alone. Whatever the table did, the kernel logged no fault meanwhile.
class NoAutoprobe : public ::testing::Environment
{
public:
	void SetUp() override
	{
		saved_ = lane::read_file(kAutoprobe);
		ASSERT_TRUE(lane::write_file(kAutoprobe, "0")) << kAutoprobe;
		log_before_ = lane::run("dmesg").size();
	}
	void TearDown() override
	{
		if (!saved_.empty())
			lane::write_file(kAutoprobe, saved_);
		const std::string log = lane::run("dmesg");
		EXPECT_EQ(kernel_faults(log.substr(std::min(log_before_, log.size()))), "");
	}

private:
	std::string saved_;
	size_t log_before_ = 0;
};

const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new NoAutoprobe);

class LaneRig : public uvc_cases::Rig
{
public:
	explicit LaneRig(std::string node) : node_(std::move(node)) {}
	~LaneRig() override
	{
		EXPECT_TRUE(host_.wait_gone(5000ms)) << "the device stayed on the bus";
	}
	uvc_cases::Line line() const override
	{
		utsname u{};
		return uvc_cases::line_of_release(uname(&u) == 0 ? u.release : "");
	}
	std::string node() const override { return node_; }
	uvc_cases::Host &host() override { return host_; }
	uvc_cases::milliseconds quiet() const override { return 300ms; }

private:
	std::string node_;
	lane::UsbfsHost host_;
};

class NodeCases : public ::testing::TestWithParam<size_t>
{
};

// The cases whose application answers a class request (UVCIOC_SEND_RESPONSE).
bool answers_requests(const std::string &name)
{
	return name == "ClassRequestsReachTheApplication" ||
	       name == "StreamOnWithoutHostSkipsConnect" ||
	       name == "StatusNeverSentKeepsLaterStreamsWaiting";
}

TEST_P(NodeCases, OnTheKernel)
{
	if (std::string why = lane::compat_response_missing();
	    !why.empty() && answers_requests(uvc_cases::cases()[GetParam()].name))
		LANE_NOT_ON_THIS_KERNEL(why);
	tavrix_test::LogCapture log;
	const std::string node = lane::video_node("dummy_udc");
	ASSERT_FALSE(node.empty()) << "no UVC function bound to dummy_udc";
	ASSERT_FALSE(lane::UsbfsHost::dummy_bus().empty()) << "no gadget bound to a dummy UDC";
	{
		LaneRig rig(node);
		mark(uvc_cases::cases()[GetParam()].name);
		uvc_cases::cases()[GetParam()].run(rig);
	}
	if (HasFailure())
		ADD_FAILURE() << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Table, NodeCases, uvc_cases::case_indices(), uvc_cases::case_name);

} // namespace
