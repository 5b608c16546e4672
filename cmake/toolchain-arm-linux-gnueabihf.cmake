# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM Linux with hardware floating point (Debian
# armhf, ARMv7), tests under qemu-arm.
#
#   cmake -S . -B build-armhf -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
set(ORVALDIX_CROSS_TRIPLE arm-linux-gnueabihf)
set(ORVALDIX_CROSS_PROCESSOR armv7l)
set(ORVALDIX_CROSS_DEB_ARCH armhf)
set(ORVALDIX_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-cross.cmake)
