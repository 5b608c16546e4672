// Files and paths: the file system ignores case and takes '\' as written, so
// a path is used as it is.
#include <io.h>

#include <cstdio>

#include "platform/platform.h"

namespace platform {

void MapPath(const char* path, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size, "%s", path != nullptr ? path : "");
}

bool FileExists(const char* path) { return path != nullptr && _access(path, 0) == 0; }

// Children are started without inherited handles, so no file of the
// plug-in's can leak into a batch file's process.
std::FILE* OpenFile(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return std::fopen(path, mode);
}

}  // namespace platform
