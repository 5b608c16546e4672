// SPDX-License-Identifier: Apache-2.0
#include "tests/support/nobody.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "tests/support/support.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Whether others may enter every folder above `path` and read it.
bool OthersReach(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return false;
  for (fs::path p = fs::absolute(path).parent_path(); !p.empty(); p = p.parent_path()) {
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

// The folder of the copies: removed when the process ends.
class CCopies {
 public:
  ~CCopies() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string Of(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = copies_.find(path);
    if (it != copies_.end()) return it->second;
    if (dir_.empty()) {
      char name[] = "/tmp/orvaldix-nobody-XXXXXX";
      if (mkdtemp(name) == nullptr) throw std::runtime_error("cannot make a folder in /tmp");
      dir_ = name;
      chmod(dir_.c_str(), 0755);
    }
    // Files of one name (the host library) from different folders would
    // overwrite each other: each copy gets a folder of its own.
    std::string sub = dir_ + "/" + std::to_string(copies_.size());
    fs::create_directory(sub);
    chmod(sub.c_str(), 0755);
    std::string copy = sub + "/" + fs::path(path).filename().string();
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    struct stat st {};
    stat(path.c_str(), &st);
    chmod(copy.c_str(), (st.st_mode & 07777) | S_IROTH | ((st.st_mode & S_IXUSR) ? S_IXOTH : 0));
    copies_[path] = copy;
    return copy;
  }

 private:
  std::mutex lock_;
  std::string dir_;
  std::map<std::string, std::string> copies_;
};

CCopies& Copies() {
  static CCopies copies;
  return copies;
}

}  // namespace

std::vector<std::string> AsNobody() {
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

std::string NobodyReachable(const std::string& path) {
  return OthersReach(path) ? path : Copies().Of(path);
}

std::map<std::string, std::string> NobodyEnvironment() {
  // The host library stands beside the host program.
  std::string library = fs::path(HostPath()).parent_path().string() + "/libzodivev.so";
  std::string reachable = NobodyReachable(library);
  return {{"LD_LIBRARY_PATH", fs::path(reachable).parent_path().string()}};
}

}  // namespace testsupport
