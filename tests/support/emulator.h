// SPDX-License-Identifier: MIT
// Whether the tests run under a cross build's user-mode emulator (qemu-user), which ctest
// tells them: such an emulator cannot execute a test binary again, as gtest's threadsafe
// death tests do.
#pragma once

#include <cstdlib>

namespace tavrix_test
{

inline bool under_emulator()
{
	return std::getenv("TAVRIX_TEST_EMULATOR") != nullptr;
}

} // namespace tavrix_test
