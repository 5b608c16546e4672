# SPDX-License-Identifier: Apache-2.0
# orvaldix_json: nlohmann/json (Debian's nlohmann-json3-dev, header-only) for
# every program part that reads or writes JSON; link it, never name the
# headers' folder. The headers are in /usr/include, which a cross build
# (MinGW, the ARM toolchains) must never be given whole: the machine's own C
# headers there would stand in for the target's. So the compiler is given a
# folder of the build tree that holds nlohmann/ alone, a link to the
# installed headers (a copy where links cannot be made).
set(ORVALDIX_NLOHMANN_DIR "/usr/include/nlohmann" CACHE PATH
    "The folder of nlohmann/json.hpp (nlohmann-json3-dev)")
if(NOT EXISTS "${ORVALDIX_NLOHMANN_DIR}/json.hpp")
  message(FATAL_ERROR "nlohmann/json is not at ${ORVALDIX_NLOHMANN_DIR}: install nlohmann-json3-dev "
                      "(apt-get install nlohmann-json3-dev) or set ORVALDIX_NLOHMANN_DIR")
endif()
set(orvaldix_json_include "${CMAKE_BINARY_DIR}/json-include")
if(NOT EXISTS "${orvaldix_json_include}/nlohmann/json.hpp")
  file(MAKE_DIRECTORY "${orvaldix_json_include}")
  file(CREATE_LINK "${ORVALDIX_NLOHMANN_DIR}" "${orvaldix_json_include}/nlohmann" COPY_ON_ERROR
       SYMBOLIC)
endif()
add_library(orvaldix_json INTERFACE)
target_include_directories(orvaldix_json SYSTEM INTERFACE "${orvaldix_json_include}")
# Conversions are written out (get<T>()), so that no value turns into a
# type nobody asked for.
target_compile_definitions(orvaldix_json INTERFACE JSON_USE_IMPLICIT_CONVERSIONS=0)
