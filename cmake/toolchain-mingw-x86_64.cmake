# SPDX-License-Identifier: Apache-2.0
# Cross build for x86_64 Windows with MinGW-w64 (toolchain-mingw.cmake).
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake
set(ORVALDIX_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
