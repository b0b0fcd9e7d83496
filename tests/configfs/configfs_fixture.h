// SPDX-License-Identifier: MIT
// What the configfs tests share: an owning pointer to a parsed record, a gadget tree on the
// virtual platform with the log captured, and the allocation-failure sweep.
#pragma once

#include <gtest/gtest.h>
#include <memory>

#include "configfs/configfs.h"
#include "log_capture.h"
#include "tavrix.h"
#include "vplatform/gadget_tree.h"

namespace configfs_test
{

struct FunctionDeleter {
	void operator()(uvc_function *fc) const { configfs_free_uvc_function(fc); }
};
using FunctionPtr = std::unique_ptr<uvc_function, FunctionDeleter>;

// Every test leaves no allocation of the parser behind.
class GadgetTreeTest : public ::testing::Test
{
protected:
	void TearDown() override { EXPECT_EQ(0, tavrix::configfs::live_allocations()); }

	vp::ScopedPlatform platform_;
	tavrix_test::LogCapture log_;
	vp::GadgetTree tree_;
};

// Fails the 1st, 2nd, ... allocation of `parse` until one parse makes fewer allocations;
// each failure must fail the parse and leave nothing behind. Returns the number of the
// first allocation past the last one a parse makes.
template <typename Parse>
int sweep_allocation_failures(Parse parse)
{
	int nth = 1;
	for (;; nth++) {
		tavrix::configfs::fail_allocation(nth);
		FunctionPtr fc = parse();
		bool reached = !tavrix::configfs::allocation_failure_pending();
		tavrix::configfs::fail_allocation(0);
		if (!reached) {
			EXPECT_TRUE(fc);
			break;
		}
		EXPECT_FALSE(fc) << "failing allocation " << nth;
		fc.reset();
		EXPECT_EQ(0, tavrix::configfs::live_allocations()) << "failing allocation " << nth;
		if (nth >= 1000) {
			ADD_FAILURE() << "a parse made 1000 allocations";
			break;
		}
	}
	return nth;
}

} // namespace configfs_test
