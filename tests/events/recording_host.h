// SPDX-License-Identifier: Apache-2.0
// A host service that keeps the status lines the plug-in shows, for the
// event output tests of both builds. Lines come from the handling thread
// while the test reads them.
#pragma once

#include "frame/host/zodivev.h"
#include "tests/support/recording_status.h"

class CRecordingHost : public testsupport::CRecordingStatus<CHostService> {
 public:
  CRecordingHost() : CRecordingStatus("ORVALDIX") {}
};
