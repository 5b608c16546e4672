// A host service that keeps the status lines the plug-in shows, for the
// event output tests of both builds. Lines come from the handling thread
// while the test reads them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "frame/host/zodivev.h"

class CRecordingHost : public CHostService {
 public:
  CRecordingHost() : CHostService("ORVALDIX") {}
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
