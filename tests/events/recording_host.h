// SPDX-License-Identifier: Apache-2.0
// A host service that keeps the status lines the plug-in shows, for the
// event output tests of both builds. Lines come from the handling thread
// while the test reads them.
#pragma once

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "events/output.h"
#include "events/refusals.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "tests/support/recording_status.h"

class CRecordingHost : public testsupport::CRecordingStatus<CHostService> {
 public:
  CRecordingHost() : CRecordingStatus("ORVALDIX") {}
};

// The plug-in's settings and names for one output test: every setting 0 but
// layout 1 and both message lines, the module named after `modulePath` as of
// today; the settings and the batch file's name that were there before come
// back at the end.
class CModuleUnderTest {
 public:
  explicit CModuleUnderTest(const char* modulePath) : saved_(Settings) {
    std::memcpy(savedBatch_, BatchFileName, sizeof savedBatch_);
    std::memset(&Settings, 0, sizeof Settings);
    Settings.ProtocolTyp = 1;
    Settings.Write2ndMsgToIni = 1;
    std::tm local{};
    platform::LocalTime(std::time(nullptr), &local);
    frame::BuildModuleNames(modulePath, local);
    events::ForgetRefusals();  // as DllInit does
  }
  ~CModuleUnderTest() {
    Settings = saved_;
    std::memcpy(BatchFileName, savedBatch_, sizeof savedBatch_);
  }
  CModuleUnderTest(const CModuleUnderTest&) = delete;
  CModuleUnderTest& operator=(const CModuleUnderTest&) = delete;

 private:
  CSettings saved_;
  char savedBatch_[sizeof BatchFileName];
};

// The event files among `names` (a listing of LOG): eight hex digits and
// the extension ("ALR", "MSG").
inline std::vector<std::string> EventFiles(const std::vector<std::string>& names,
                                           const char* extension) {
  std::vector<std::string> files;
  for (const std::string& name : names)
    if (name.size() == 12 && name.compare(8, 4, std::string(".") + extension) == 0)
      files.push_back(name);
  return files;
}
