# SPDX-License-Identifier: MIT
# Installs the build tree into a fresh prefix, then builds and runs a consumer project against
# it twice: through find_package(tavrix) and through pkg-config.
# -DBUILD_DIR=... -DCONSUMER_DIR=... -DWORK_DIR=... [-DEXPECT_DEMO=ON] [-DSOURCE_DIR=...]
# [-DTOOLCHAIN=file] [-DEMULATOR=program]: a cross or 32-bit build's consumers are built
# with its toolchain and run through its emulator.
# With SOURCE_DIR a third build takes the source tree in with add_subdirectory, the way an
# application's tests use the virtual platform.
foreach(var BUILD_DIR CONSUMER_DIR WORK_DIR)
	if(NOT DEFINED ${var})
		message(FATAL_ERROR "${var} is not set")
	endif()
endforeach()
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
set(toolchain_arg "")
if(TOOLCHAIN)
	set(toolchain_arg -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
set(emulator "")
if(EMULATOR)
	set(emulator ${EMULATOR})
endif()

function(run)
	execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
	if(NOT rc EQUAL 0)
		message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
	endif()
	set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The layout a distribution expects: the library in its (multiarch) libdir, the licence and
# guides in the documentation directory, pkg-config files that name the prefix.
foreach(f ${LIBDIR}/libtavrix.so.1 ${LIBDIR}/pkgconfig/tavrix.pc ${DOCDIR}/LICENSE
		${DOCDIR}/api.md)
	if(NOT EXISTS ${prefix}/${f})
		message(FATAL_ERROR "not installed: ${prefix}/${f}")
	endif()
endforeach()
file(GLOB_RECURSE installed_pcs ${prefix}/*.pc)
foreach(pc ${installed_pcs})
	file(STRINGS ${pc} prefix_line REGEX "^prefix=")
	file(READ ${pc} text)
	if(NOT prefix_line STREQUAL "prefix=${prefix}" OR text MATCHES "/\\.\\./")
		message(FATAL_ERROR "${pc} does not name the prefix ${prefix}:\n${text}")
	endif()
endforeach()
# The GStreamer plugin sits in GStreamer's own directory below the prefix and loads the
# library installed beside it.
if(GST_PLUGIN_DIR)
	set(plugin ${prefix}/${GST_PLUGIN_DIR}/libgsttavrix.so)
	if(NOT EXISTS ${plugin})
		message(FATAL_ERROR "not installed: ${plugin}")
	endif()
	find_program(GST_INSPECT gst-inspect-1.0)
	if(GST_INSPECT AND NOT EMULATOR)
		run(${CMAKE_COMMAND} -E env GST_REGISTRY=${WORK_DIR}/registry.bin
			GST_PLUGIN_SYSTEM_PATH_1_0=${prefix}/${GST_PLUGIN_DIR} ${GST_INSPECT} tavrix)
		if(NOT last_output MATCHES "tavrixsink" OR NOT last_output MATCHES "MIT/X11")
			message(FATAL_ERROR "gst-inspect-1.0 tavrix printed: ${last_output}")
		endif()
	endif()
endif()
file(GLOB_RECURSE pcs ${prefix}/*/tavrix.pc)
file(GLOB_RECURSE configs ${prefix}/*/tavrixConfig.cmake)
foreach(f ${prefix}/include/tavrix.h)
	if(NOT EXISTS ${f})
		message(FATAL_ERROR "not installed: ${f}")
	endif()
endforeach()
if(NOT pcs OR NOT configs)
	message(FATAL_ERROR "tavrix.pc or tavrixConfig.cmake not installed")
endif()
if(EXPECT_DEMO)
	if(NOT EXISTS ${prefix}/bin/tavrix-demo)
		message(FATAL_ERROR "tavrix-demo not installed")
	endif()
	# The installed demo finds its library by itself and streams on the virtual platform.
	run(${emulator} ${prefix}/bin/tavrix-demo --platform virtual --seconds 1 --brightness -1
		--out ${WORK_DIR}/demo)
	if(NOT last_output MATCHES "result: frames received")
		message(FATAL_ERROR "the installed tavrix-demo printed: ${last_output}")
	endif()
endif()
list(GET pcs 0 pc)
get_filename_component(pcdir ${pc} DIRECTORY)
get_filename_component(libdir ${pcdir} DIRECTORY)

foreach(mode cmake pkg-config)
	set(bin ${WORK_DIR}/consumer-${mode})
	set(ENV{PKG_CONFIG_PATH} ${pcdir})
	run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${bin} -DTAVRIX_FIND=${mode}
		-DCMAKE_PREFIX_PATH=${prefix} ${toolchain_arg})
	run(${CMAKE_COMMAND} --build ${bin})
	# The pkg-config build carries no run path: point the loader at the prefix.
	run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${emulator} ${bin}/consumer)
	if(NOT last_output MATCHES "libtavrix works")
		message(FATAL_ERROR "consumer (${mode}) printed: ${last_output}")
	endif()
	if(EXPECT_VIRTUAL)
		run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${emulator}
			${bin}/virtual_example)
		if(NOT last_output MATCHES "libtavrix works")
			message(FATAL_ERROR "virtual_example (${mode}) printed: ${last_output}")
		endif()
	endif()
	message(STATUS "consumer built with ${mode} runs")
endforeach()

if(DEFINED SOURCE_DIR)
	set(bin ${WORK_DIR}/consumer-subdir)
	run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${bin} -DTAVRIX_FIND=subdir
		-DTAVRIX_SOURCE_DIR=${SOURCE_DIR} ${toolchain_arg})
	run(${CMAKE_COMMAND} --build ${bin} --parallel)
	foreach(prog consumer vplatform_check)
		run(${emulator} ${bin}/${prog})
		if(NOT last_output MATCHES "libtavrix works")
			message(FATAL_ERROR "${prog} (subdir) printed: ${last_output}")
		endif()
	endforeach()
	message(STATUS "consumer built with the source tree as a subdirectory runs")
endif()
