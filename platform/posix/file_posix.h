// SPDX-License-Identifier: Apache-2.0
// Path mapping of the POSIX backend, beyond what platform.h offers.
#pragma once

#include <cstddef>

namespace platform {

// MapPath, with the file name also matched without regard to case against
// what exists (the program search of the process runner: ORVALDIX.BAT
// finds orvaldix.bat, as on Windows).
void MapPathAndName(const char* path, char* out, size_t size);

}  // namespace platform
