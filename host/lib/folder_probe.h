// SPDX-License-Identifier: Apache-2.0
// Whether files can be made in a folder, tried for real: permission bits
// tell nothing about a read-only file system or an access list. For the
// settings profile and the commissioning checks.
#pragma once

#include <string>

#include "frame/host/host_api.h"

namespace zodivev {

// Whether this user can create files in `dir`, by a real attempt (a scratch
// file made and removed); false with the reason, and its errno value when
// `error` is given, otherwise.
ZODIVEV_API bool CanCreateIn(const std::string& dir, std::string* why, int* error = nullptr);

}  // namespace zodivev
