// SPDX-License-Identifier: Apache-2.0
// `orvaldix-relay status`: whether a relay runs on the outbox, and for each
// sink its connection, what waits, what it parked and what it delivered.
#pragma once

#include "tools/relay/settings.h"

namespace relay {

// Said on stdout, as text or (metrics) in Prometheus's text format. The exit
// code: 0 all well (a relay runs, every sink is connected, nothing has waited
// longer than kWaitBoundSeconds), 1 something waits or a sink is down, 2 no
// relay runs on the outbox (or there is no outbox), 3 a local problem (said
// on stderr).
int ShowStatus(const CSettings& settings, bool metrics);

// A row waiting longer than this is a trouble even while its sink is
// connected (a refusal tried again, a receiver too slow for what comes).
inline constexpr long long kWaitBoundSeconds = 30;

}  // namespace relay
