// Line-editing INI text. (Filled in by the settings-file work.)
#include "platform/ini_file.h"

namespace platform {

bool CIniText::Get(std::string_view, std::string_view, std::string*) const { return false; }
void CIniText::Set(std::string_view, std::string_view, std::string_view) {}

}  // namespace platform
