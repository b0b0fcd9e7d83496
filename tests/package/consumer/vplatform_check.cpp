// SPDX-License-Identifier: MIT
// An application's test program: the virtual platform takes the library's system calls.
#include <cstdio>

#include "tavrix.h"
#include "vplatform/platform.h"

int main()
{
	const tavrix_platform *real = tavrix_get_platform();
	vp::Platform::instance().install();
	const bool virtual_in_use = tavrix_get_platform() != real;
	vp::Platform::instance().uninstall();
	if (!virtual_in_use || tavrix_get_platform() != real) {
		fprintf(stderr, "consumer: the virtual platform did not take over\n");
		return 1;
	}
	printf("consumer: libtavrix works on the virtual platform\n");
	return 0;
}
