// SPDX-License-Identifier: Apache-2.0
// Preloaded into the host by the link benchmarks to give each event file the
// cost of a durable write where the build does not sync yet: the file's data
// synced before it is linked to its name, its folder synced after. The
// preload is taken out of the environment at once, so that the batch files
// the host starts run without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void SyncPath(const char* path, int flags) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string Folder(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

[[gnu::constructor]] void Unpreload() { unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" [[gnu::visibility("default")]] int link(const char* from, const char* to) {
  using LinkFn = int (*)(const char*, const char*);
  static LinkFn real = reinterpret_cast<LinkFn>(dlsym(RTLD_NEXT, "link"));
  SyncPath(from, 0);
  int rc = real(from, to);
  if (rc == 0) SyncPath(Folder(to).c_str(), O_DIRECTORY);
  return rc;
}
