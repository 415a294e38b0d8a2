# SPDX-License-Identifier: MIT
# Debian 12 armel (ARMv5TE, soft-float, little-endian): the board's userland.
#   cmake -S . -B build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake \
#         -DARMEL_SYSROOT=/path/from/scripts/armel-sysroot
# The compilers are Debian's cross compilers; headers and libraries come from the library
# root that scripts/armel-sysroot unpacks, and the tests run under user-mode qemu with the
# ARM926 model, so an instruction newer than the board's fails there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(ARMEL_SYSROOT "$ENV{ARMEL_SYSROOT}" CACHE PATH "armel library root (scripts/armel-sysroot)")
if(NOT IS_DIRECTORY "${ARMEL_SYSROOT}/usr/include")
  message(FATAL_ERROR "ARMEL_SYSROOT='${ARMEL_SYSROOT}' is no armel library root: run scripts/armel-sysroot")
endif()
# try_compile projects read this file again: hand them the root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARMEL_SYSROOT)
set(CMAKE_SYSROOT "${ARMEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${ARMEL_SYSROOT}")

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# Debian's armel baseline is ARMv5TE; say so rather than rely on the compiler's default.
# -Wno-psabi: GCC's notes that the ARM parameter passing of some types changed in GCC 7.1
# concern mixing objects of old compilers, which this build never does.
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mfloat-abi=soft -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft -Wno-psabi")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ARMEL_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:${ARMEL_SYSROOT}/usr/share/pkgconfig")

# The static build: a dynamically linked emulator would itself take in the LD_PRELOAD meant
# for the programs it runs.
find_program(QEMU_ARM_STATIC qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_ARM_STATIC};-cpu;arm926;-L;${ARMEL_SYSROOT}")
