# SPDX-License-Identifier: MIT
# Fails unless the guide shows the example program as it is (the test builds and runs it).
# -DDOC=docs/api.md -DEXAMPLE=file.c
file(READ ${DOC} doc)
file(READ ${EXAMPLE} example)
# The guide leaves out the licence line the source file starts with.
string(REGEX REPLACE "^// SPDX-License-Identifier: MIT\n" "" example "${example}")
string(FIND "${doc}" "```c\n${example}```" at)
if(at EQUAL -1)
	message(FATAL_ERROR "${DOC} does not show ${EXAMPLE} as it is")
endif()
message(STATUS "the guide shows ${EXAMPLE}")
