# SPDX-License-Identifier: Apache-2.0
# The common part of the Windows cross builds with MinGW-w64 (the -posix
# compilers, whose libstdc++ has std::thread and std::mutex on winpthreads).
# Programs and tests run under Wine through the crossing emulator.
# Included by toolchain-mingw-<processor>.cmake, which sets first:
#   ORVALDIX_MINGW_PROCESSOR   CMAKE_SYSTEM_PROCESSOR (i686, x86_64)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ORVALDIX_MINGW_PROCESSOR})

set(ORVALDIX_MINGW_TRIPLE ${ORVALDIX_MINGW_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVALDIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVALDIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVALDIX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVALDIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static (libgcc, libstdc++, winpthread): the DLLs and programs
# need nothing beside them but the project's own zodivev.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# try_run, CTest and add_test run the built programs under Wine, through a
# wrapper that keeps the programs Wine starts off CTest's output pipe.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-test.sh)
