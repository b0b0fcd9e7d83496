# SPDX-License-Identifier: MIT
# The library against musl's C library (Debian's musl-dev), the nearest check of a non-glibc
# C library available on a Debian machine: clang with libc++'s headers over musl's, the
# kernel's uapi headers and nothing of glibc's. Debian has no C++ runtime built for musl, so
# the shared library links against musl's libc.so and the LLVM C++ runtime's shared objects:
# -Wl,--no-undefined then fails on any C library function that musl lacks. Build the library
# only (nothing of it runs here).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET x86_64-linux-musl)
set(CMAKE_CXX_COMPILER_TARGET x86_64-linux-musl)
# Debian's liblog (its headers and its shared object) serves the link as Android's would.
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
# The compiler checks would need a complete musl C++ runtime to link a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(musl /usr/lib/x86_64-linux-musl)
set(llvm /usr/lib/llvm-14)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
	OUTPUT_VARIABLE clang_resources OUTPUT_STRIP_TRAILING_WHITESPACE)

# The kernel's uapi headers alone (linux/, asm/, asm-generic/ of linux-libc-dev), and libdrm's
# copy of the kernel's DRM uapi as <drm/...>, the way Android's sysroot has them.
set(TAVRIX_MUSL_KERNEL_HEADERS ${CMAKE_BINARY_DIR}/musl-kernel-headers CACHE PATH
	"Kernel uapi headers for the musl build")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIX_MUSL_KERNEL_HEADERS)
if(NOT EXISTS ${TAVRIX_MUSL_KERNEL_HEADERS}/linux)
	file(MAKE_DIRECTORY ${TAVRIX_MUSL_KERNEL_HEADERS})
	foreach(link linux:/usr/include/linux asm-generic:/usr/include/asm-generic
			asm:/usr/include/x86_64-linux-gnu/asm drm:/usr/include/libdrm)
		string(REPLACE ":" ";" parts ${link})
		list(GET parts 0 name)
		list(GET parts 1 target)
		file(CREATE_LINK ${target} ${TAVRIX_MUSL_KERNEL_HEADERS}/${name} SYMBOLIC)
	endforeach()
endif()

set(includes "-isystem ${clang_resources}/include -isystem /usr/include/x86_64-linux-musl \
-idirafter ${TAVRIX_MUSL_KERNEL_HEADERS}")
set(CMAKE_C_FLAGS_INIT "-nostdinc ${includes}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -nostdinc++ -isystem ${llvm}/include/c++/v1 ${includes} \
-D_LIBCPP_HAS_MUSL_LIBC")

execute_process(COMMAND gcc -print-file-name=crtbeginS.o OUTPUT_VARIABLE crtbegin
	OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND gcc -print-file-name=crtendS.o OUTPUT_VARIABLE crtend
	OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND gcc -print-libgcc-file-name OUTPUT_VARIABLE libgcc
	OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_CXX_CREATE_SHARED_LIBRARY
	"<CMAKE_CXX_COMPILER> <CMAKE_SHARED_LIBRARY_CXX_FLAGS> <LANGUAGE_COMPILE_FLAGS> <LINK_FLAGS> \
<CMAKE_SHARED_LIBRARY_CREATE_CXX_FLAGS> <SONAME_FLAG><TARGET_SONAME> -nostdlib \
-Wno-unused-command-line-argument -o <TARGET> \
${musl}/crti.o ${crtbegin} <OBJECTS> <LINK_LIBRARIES> ${llvm}/lib/libc++.so.1 \
${llvm}/lib/libc++abi.so.1 ${llvm}/lib/libunwind.so.1 -L${musl} -lc ${libgcc} ${crtend} \
${musl}/crtn.o")
