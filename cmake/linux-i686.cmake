# 32-bit Linux (i686), the word size of the shipped program, with its tests run under qemu-i386.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(VELDA_SYSROOT /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${VELDA_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# 64-bit off_t and time_t, as on Windows, for every file of the build (GoogleTest too: one ABI).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# The host's .pc files describe x86_64 libraries: only the cross sysroot's count. It has no pxlib,
# so pxlib_check_test and reader_order_test are not built and the tests' pxlib cross-checks are
# skipped, as on Windows.
set(ENV{PKG_CONFIG_LIBDIR} ${VELDA_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Linked statically: qemu-user then needs no loader or libraries of the sysroot, and a program
# started by another under qemu-i386 runs the same way (dynamically linked, a new thread hangs
# in qemu-i386 7.2 before it starts).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The kernel here runs no 32-bit code: tests and test discovery go through qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
