# SPDX-License-Identifier: Apache-2.0
# Cross build for i686 Windows with MinGW-w64 (toolchain-mingw.cmake).
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
set(ORVALDIX_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
