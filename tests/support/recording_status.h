// SPDX-License-Identifier: Apache-2.0
// A host service (CHostService, CPipeService, ...) that keeps the status
// lines shown through it instead of printing them. Lines may come from any
// thread while the test reads them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

template <typename Service>
class CRecordingStatus : public Service {
 public:
  using Service::Service;
  int ShowStatus(const char* text) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(text);
    return 1;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
