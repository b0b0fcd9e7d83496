// SPDX-License-Identifier: MIT
// The fixture of the gadget lane's cases: each case runs its own library session against
// the one function the lane bound, and ends with the host gone and the kernel log free of
// new faults.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "session.h"

namespace gadget_lane
{

// The lane's gadget-setup.sh as the cases run it, to set another gadget up in its place.
inline const std::string kSetup = "bash /lane/gadget-setup.sh ";

// Runs a command, failing the case with its output when it fails.
::testing::AssertionResult sh(const std::string &command);

class GadgetCase : public ::testing::Test
{
protected:
	void SetUp() override;
	void TearDown() override;

	// Starts the library (args of uvc_source_create, camera node for a V4L2 source) and
	// waits for uvcvideo's node; "" when either failed.
	std::string serve(uint32_t args, const std::string &camera = "");

	std::unique_ptr<Session> session;

private:
	std::string faults_before_;
};

} // namespace gadget_lane
