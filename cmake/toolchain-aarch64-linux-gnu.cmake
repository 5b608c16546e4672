# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit ARM Linux (Debian arm64), tests under qemu-aarch64.
#
#   cmake -S . -B build-arm64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(ORVALDIX_CROSS_TRIPLE aarch64-linux-gnu)
set(ORVALDIX_CROSS_PROCESSOR aarch64)
set(ORVALDIX_CROSS_DEB_ARCH arm64)
set(ORVALDIX_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-cross.cmake)
