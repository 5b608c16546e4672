// SPDX-License-Identifier: Apache-2.0
// Path mapping of the POSIX backend, beyond what platform.h offers.
#pragma once

#include <cstddef>

namespace platform {

// MapPath, with the file name also matched without regard to case against
// what exists (the program search of the process runner: ORVALDIX.BAT
// finds orvaldix.bat, as on Windows).
void MapPathAndName(const char* path, char* out, size_t size);

// Whether CFolder::Settle leaves a new file's data in `folder` to the
// folder's Sync, whose one journal commit makes it durable with the names
// (a journaled ext4 that orders them so), instead of syncing it on its own
// before the name is given. False also when `folder` cannot be opened.
bool DataCommitsWithNames(const char* folder);

}  // namespace platform
