// SPDX-License-Identifier: Apache-2.0
// The host's status for the link's health, on a thread of its own.
#pragma once

#include "tools/relay/settings.h"
#include "tools/relay/shared.h"

namespace relay {

// The host's status: every few seconds, into shared's links, until
// shared.stop.
void RunLinkHealth(const CSettings& settings, CShared* shared);

}  // namespace relay
