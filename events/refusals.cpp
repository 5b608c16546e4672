// SPDX-License-Identifier: Apache-2.0
#include "events/refusals.h"

#include <mutex>
#include <string>
#include <vector>

#include "frame/host/zodivev.h"
#include "platform/platform.h"

namespace {

// The process's refusals: one receive thread per module, yet the tests and
// the fuzz target call from threads of their own.
std::mutex& RefusalLock() {
  static std::mutex lock;
  return lock;
}
events::CRefusalNotice& Refusals() {
  static events::CRefusalNotice notice;
  return notice;
}

}  // namespace

void events::ShowNotStored(CHostService* host, const platform::CFolder& log, const CEventFile& alr,
                           const CEventFile& msg, int key) {
  int unsaid = 0;
  {
    std::lock_guard<std::mutex> guard(RefusalLock());
    if (!Refusals().Refused(platform::MonotonicNs(), &unsaid)) return;
  }
  std::vector<const CEventFile*> failed;
  for (const CEventFile* f : {&alr, &msg})
    if (f->wanted && f->error != 0) failed.push_back(f);
  if (failed.empty() || host == nullptr) return;
  auto path = [&](const CEventFile* f) {
    return std::string(log.Path()) + PLATFORM_DIR_SEP + f->name;
  };
  auto reason = [](const CEventFile* f) {
    char text[256];
    platform::ErrorText(f->error, text, sizeof text);
    return std::string(text);
  };
  std::string line = "not acknowledged: cannot write ";
  if (failed.size() == 2 && failed[0]->error == failed[1]->error) {
    line += path(failed[0]) + " and " + path(failed[1]) + ": " + reason(failed[0]);
  } else {
    for (size_t i = 0; i < failed.size(); ++i)
      line += (i > 0 ? "; " : "") + path(failed[i]) + ": " + reason(failed[i]);
  }
  line += " (key " + std::to_string(key) + "); the panel will send it again";
  if (unsaid > 0)
    line += " (" + std::to_string(unsaid) + " more not acknowledged since this was last said)";
  host->ShowStatus(line.c_str());
}

void events::ShowStoredAgain(CHostService* host) {
  int refused = 0;
  {
    std::lock_guard<std::mutex> guard(RefusalLock());
    refused = Refusals().Stored();
  }
  if (refused == 0 || host == nullptr) return;
  std::string line = "events are stored and acknowledged again, after " + std::to_string(refused) +
                     " not acknowledged";
  host->ShowStatus(line.c_str());
}

bool events::CRefusalNotice::Refused(int64_t nowNs, int* unsaid) {
  ++refused_;
  if (said_ && nowNs - saidAtNs_ < kQuietNs) {
    ++unsaid_;
    return false;
  }
  said_ = true;
  saidAtNs_ = nowNs;
  *unsaid = unsaid_;
  unsaid_ = 0;
  return true;
}

void events::ForgetRefusals() {
  std::lock_guard<std::mutex> guard(RefusalLock());
  Refusals() = CRefusalNotice();
}

int events::CRefusalNotice::Stored() {
  // The trouble is over: the next refusal is new trouble, said at once.
  const int refused = refused_;
  refused_ = 0;
  unsaid_ = 0;
  said_ = false;
  return refused;
}
