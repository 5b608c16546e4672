// SPDX-License-Identifier: Apache-2.0
// `orvaldix-relay run`: the sinks, each on a thread of its own with its own
// connection to the outbox, the reconciling of LOG, the expiry of old rows,
// and the host's status for the link's health.
#pragma once

#include "tools/relay/settings.h"

namespace relay {

// Runs the relay until an ending signal; the exit code.
int RunDaemon(const CSettings& settings);

}  // namespace relay
