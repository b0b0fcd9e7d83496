// SPDX-License-Identifier: MIT
#include "gadget_case.h"

#include <unistd.h>

#include "lane.h"

namespace gadget_lane
{

::testing::AssertionResult sh(const std::string &command)
{
	int status = -1;
	std::string out = lane::run(command, &status);
	if (status == 0)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << command << ": status " << status << "\n" << out;
}

void GadgetCase::SetUp()
{
	// every case answers uvcvideo's probe and control requests
	if (std::string why = lane::compat_response_missing(); !why.empty())
		LANE_NOT_ON_THIS_KERNEL(why);
	ASSERT_EQ(access(kFunction, F_OK), 0) << "the lane did not set up " << kFunction;
	ASSERT_EQ(lane::read_file(std::string(kGadget) + "/UDC"), std::string(kUdc) + "\n");
	// the previous case's host is gone: no application holds the function
	ASSERT_TRUE(wait_host(false)) << "uvcvideo still has a node from before";
	// uvcvideo hands incomplete frames over flagged ERROR instead of reusing their
	// buffers unseen: a frame the host had no buffer for is a gap in the sequence
	// numbers, one the gadget sent incomplete is an error buffer
	lane::write_file("/sys/module/uvcvideo/parameters/nodrop", "1");
	faults_before_ = kernel_faults();
}

void GadgetCase::TearDown()
{
	if (session) {
		session->stop();
		for (const std::string &line : session->log.texts(6))
			fprintf(stderr, "library error: %s", line.c_str());
		if (HasFailure())
			fprintf(stderr, "--- library log:\n%s\n", session->log.dump().c_str());
		session.reset();
	}
	// closing the node deactivates the function: the host sees the device leave
	EXPECT_TRUE(wait_host(false)) << "the host still sees the webcam after the library ended";
	const std::string faults = kernel_faults();
	EXPECT_EQ(faults, faults_before_) << "the kernel logged a fault";
	if (faults != faults_before_) {
		// The fault's call trace, for whoever looks into it.
		int status = -1;
		fprintf(stderr, "--- kernel log:\n%s\n",
			lane::run("dmesg | tail -n 120", &status).c_str());
	}
}

std::string GadgetCase::serve(uint32_t args, const std::string &camera)
{
	session = std::make_unique<Session>(args, camera);
	if (!session->start())
		return "";
	if (!wait_host(true)) {
		int status = -1;
		fprintf(stderr, "no uvcvideo node; kernel log:\n%s\n",
			lane::run("dmesg | tail -n 30", &status).c_str());
		return "";
	}
	return lane::uvcvideo_node();
}

} // namespace gadget_lane
