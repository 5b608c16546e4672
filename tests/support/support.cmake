# SPDX-License-Identifier: Apache-2.0
# Shared test pieces: scratch folders, pseudo-terminals, child processes.
# Included by the tests and, when they are not built, by the benchmarks that
# drive the host with the same harness.
if(WIN32)
  # GoogleTest is built from its sources for the Windows build (tests/), and
  # there is no panel simulator there.
  add_library(orvaldix_testsupport STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support_common.cpp)
  set(orvaldix_panel_sim_file "")
  # <sys/wait.h>'s status macros for the tests that read a child's exit code.
  target_include_directories(orvaldix_testsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR}/win32)
  # localtime_r and the like from the MinGW headers.
  target_compile_definitions(orvaldix_testsupport PUBLIC _POSIX_THREAD_SAFE_FUNCTIONS)
else()
  if(NOT TARGET GTest::gtest)  # a cross build makes it from its sources
    find_package(GTest REQUIRED)
  endif()
  add_library(orvaldix_testsupport STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support_common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nobody.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loop_mount.cpp)
  set(orvaldix_panel_sim_file "$<TARGET_FILE:panel-sim>")
endif()
target_compile_definitions(orvaldix_testsupport PUBLIC
  ORVALDIX_MODULE_FILE="$<TARGET_FILE:ORVALDIX>"
  ZODIVEV_PROGRAM_FILE="$<TARGET_FILE:zodivev_program>"
  ORVALDIX_TOOL_FILE="$<TARGET_FILE:orvaldix>"
  PANEL_SIM_FILE="${orvaldix_panel_sim_file}"
  ORVALDIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(orvaldix_testsupport PUBLIC GTest::gtest Threads::Threads orvaldix_platform_core)
