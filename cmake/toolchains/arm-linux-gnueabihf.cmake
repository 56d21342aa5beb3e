# SPDX-License-Identifier: GPL-2.0-only
# Cross build for ARMv7 hard-float Linux (Debian armhf) with Debian's
# cross compilers. Libraries come from the multiarch paths of the armhf
# packages (zlib1g-dev:armhf, libgtest-dev:armhf under
# /usr/lib/arm-linux-gnueabihf); the test binaries run under user-mode qemu,
# which ctest and gtest_discover_tests use through CMAKE_CROSSCOMPILING_EMULATOR.
#
#   cmake --workflow --preset armhf
#
# Packages: gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf qemu-user, and
# after `dpkg --add-architecture armhf`: zlib1g-dev:armhf libgtest-dev:armhf
# libdeflate-dev:armhf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(devkit_cross_triple arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${devkit_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${devkit_cross_triple}-g++)

# Search /usr/lib/arm-linux-gnueabihf (and its cmake/ package folder) for
# libraries and package configurations; headers shared by all architectures
# stay in /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE ${devkit_cross_triple})
# pkg-config (libdeflate) reads the armhf packages' files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${devkit_cross_triple}/pkgconfig:/usr/share/pkgconfig)

# qemu takes the dynamic loader from the cross C library in
# /usr/arm-linux-gnueabihf and falls back to the host's paths for the
# multiarch libraries such as libz.so.1. The loader must be paired with the
# libc beside it: through the host's ld.so.cache it would pick the armhf
# libc6 package's libc.so.6, a different build of glibc, and crash at start
# whenever the two versions differ. The guest library path makes it take
# the matching libc (and libstdc++) first. It names a folder of ARM
# libraries only, so host programs a test starts are not affected.
# The emulator is named by its full path so that tests which start a built
# program themselves (execv, no PATH search) can put it first as it stands.
find_program(DEVKIT_QEMU_ARM qemu-arm)
if(NOT DEVKIT_QEMU_ARM)
  set(DEVKIT_QEMU_ARM qemu-arm)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${DEVKIT_QEMU_ARM} -L /usr/${devkit_cross_triple}
    -E LD_LIBRARY_PATH=/usr/${devkit_cross_triple}/lib)

# Emulated test programs run several times slower than native ones: the
# tests' time limits (discovery, a hung run) grow by this factor.
set(DEVKIT_TIME_SCALE 10 CACHE STRING
    "Factor by which the tests' time limits grow (sanitizers, emulation)")
