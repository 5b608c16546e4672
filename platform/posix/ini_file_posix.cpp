// Reading and atomic, locked saving of INI files. (Filled in by the
// settings-file work.)
#include "platform/ini_file.h"

namespace platform {

bool ReadIniFile(const char*, bool, std::string* text, std::string* error) {
  text->clear();
  *error = "not implemented";
  return false;
}

bool UpdateIniFile(const char*, std::string_view, std::string_view, std::string_view,
                   std::string* error) {
  *error = "not implemented";
  return false;
}

}  // namespace platform
