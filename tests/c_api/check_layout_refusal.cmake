# SPDX-License-Identifier: MIT
# On a 32-bit C library, tavrix.h refuses a consumer whose off_t or time_t is 32-bit, and takes
# one built with the package's flags, in C and C++.
# -DCC=compiler -DCXX=compiler -DINCLUDE_DIR=... -DWORK_DIR=...
file(MAKE_DIRECTORY ${WORK_DIR})
set(src ${WORK_DIR}/layout.c)
file(WRITE ${src} "#define _POSIX_C_SOURCE 200809L\n#include <tavrix.h>\nint main(void) { return 0; }\n")

function(compile compiler expect_fail expect_text)
	execute_process(COMMAND ${compiler} -fsyntax-only -I${INCLUDE_DIR} ${ARGN} ${src}
		RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
	if(expect_fail AND rc EQUAL 0)
		message(FATAL_ERROR "tavrix.h accepted a consumer built with '${ARGN}'")
	elseif(NOT expect_fail AND NOT rc EQUAL 0)
		message(FATAL_ERROR "tavrix.h refused a consumer built with '${ARGN}':\n${err}")
	endif()
	if(expect_text AND NOT err MATCHES "${expect_text}")
		message(FATAL_ERROR "refused for another reason with '${ARGN}':\n${err}")
	endif()
endfunction()

foreach(lang c c++)
	if(lang STREQUAL "c")
		set(cc ${CC} -std=c11)
	else()
		set(cc ${CXX} -x c++ -std=c++20)
	endif()
	compile("${cc}" TRUE "needs a 64-bit off_t" -D_FILE_OFFSET_BITS=32)
	compile("${cc}" TRUE "needs a 64-bit time_t" -D_FILE_OFFSET_BITS=64)
	compile("${cc}" FALSE "" -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
endforeach()
message(STATUS "tavrix.h refuses 32-bit off_t and time_t")
