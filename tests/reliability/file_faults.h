// SPDX-License-Identifier: Apache-2.0
// Helpers of the fault tests on folders and settings files.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/reliability/fault_fixture.h"
#include "tests/support/nobody.h"

namespace reliability {

constexpr uid_t kNobody = testsupport::kNobodyUid;

// Runs the host as an unprivileged user (root is not bound by permissions):
// the scratch folder and its files become that user's, the pty is opened to
// everyone. `keepRoot` names files that stay root's (what must be refused).
inline void AsNobody(CHostSetup* setup, std::vector<std::string> keepRoot = {},
                     std::function<void(CFaultHost&)> more = {}) {
  setup->prefix = testsupport::AsNobody();
  setup->host = testsupport::NobodyReachable(testsupport::HostPath());
  setup->module = testsupport::NobodyReachable(testsupport::ModulePath());
  setup->env.merge(testsupport::NobodyEnvironment());
  setup->prepare = [keepRoot, more](CFaultHost& h) {
    if (more) more(h);
    chmod(h.panel->slave().c_str(), 0666);
    ASSERT_EQ(lchown(h.dir.path().c_str(), kNobody, kNobody), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(h.dir.path())) {
      std::string rel = e.path().lexically_relative(h.dir.path()).string();
      if (std::find(keepRoot.begin(), keepRoot.end(), rel) != keepRoot.end()) continue;
      ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0) << rel;
    }
  };
}

// Sends `count` alarm frames, each waiting for its ACK, and then waits for
// their batch calls.
inline void SendAlarms(CFaultHost& run, int count,
                       const std::string& frame = AlarmFrame("Melder 12")) {
  size_t calls = run.Calls().size();
  for (int i = 0; i < count; ++i) ASSERT_TRUE(run.Exchange(frame)) << "frame " << i << " no ACK";
  ASSERT_TRUE(run.WaitCalls(calls + static_cast<size_t>(count))) << run.host->Output();
}

// The first argument of each batch call: the alarm key.
inline std::vector<std::string> Keys(const CFaultHost& run) {
  std::vector<std::string> keys;
  for (const std::string& call : run.Calls()) keys.push_back(call.substr(0, call.find('|')));
  return keys;
}

}  // namespace reliability
