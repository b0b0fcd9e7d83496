# SPDX-License-Identifier: MIT
# tavrix-demo refuses what cannot work with a clear message and a non-zero exit, at once.
# -DDEMO=path/to/tavrix-demo -DOUT=dir
set(cases
	"--format h264 --size 320x240|does not offer h264 320x240"
	"--format yuyv --size 800x600|does not offer yuyv 800x600"
	"--fps 25|offers YUYV 640x480 at 30/15/5 fps, not 25"
	"--size 1280x720|offers YUYV 1280x720 at 5 fps, not 30"
	"--format nv12 --size 1280x720|offers NV12 1280x720 at 15/5 fps, not 30"
	"--camera /dev/video7|camera node /dev/video7 does not exist"
	"--size big|--size is WxH"
	"--frobnicate|unknown option --frobnicate")
foreach(c IN LISTS cases)
	string(FIND "${c}" "|" bar)
	string(SUBSTRING "${c}" 0 ${bar} args)
	math(EXPR bar "${bar} + 1")
	string(SUBSTRING "${c}" ${bar} -1 expected)
	separate_arguments(parts UNIX_COMMAND "${args}")
	execute_process(COMMAND ${DEMO} --platform virtual ${parts} --seconds 1 --out ${OUT}
		--log-stderr
		RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
	if(rc EQUAL 0 OR NOT rc MATCHES "^[0-9]+$")
		message(FATAL_ERROR "'${parts}' gave ${rc}, expected a refusal:\n${out}\n${err}")
	endif()
	string(FIND "${err}" "${expected}" at)
	if(at EQUAL -1)
		message(FATAL_ERROR "'${parts}': expected '${expected}' on stderr, got:\n${err}")
	endif()
endforeach()

# Without a USB device controller the real platform is refused, not waited for.
if(NOT EXISTS /sys/class/udc OR NOT IS_DIRECTORY /sys/class/udc)
	set(no_udc TRUE)
else()
	file(GLOB udcs /sys/class/udc/*)
	if(NOT udcs)
		set(no_udc TRUE)
	endif()
endif()
if(no_udc)
	execute_process(COMMAND ${DEMO} --platform real --seconds 1 --out ${OUT} --log-stderr
		RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 30)
	if(NOT rc EQUAL 1 OR NOT err MATCHES "no USB device controller")
		message(FATAL_ERROR "--platform real without a UDC gave ${rc}:\n${err}")
	endif()
endif()
