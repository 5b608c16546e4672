// SPDX-License-Identifier: Apache-2.0
// A file of the site read whole and safely, and what tells one event's file
// from another's: below the settings (which read secret files so) and the
// event files.
#pragma once

#include <cstdint>
#include <string>

namespace relay {

// The identity of an event's .ALR file ("<seconds>.<nanoseconds>:<size>"
// of its time and size): "" when it is not a regular file.
std::string FileIdentity(const std::string& file);

// A file read whole, when it is a regular one: looked at before it is
// opened (a FIFO would block the open, a device such as /dev/zero never
// end), opened without blocking and looked at again (it may have been
// replaced between).
struct CFileRead {
  int error = 0;           // errno of what failed; 0 when read or not regular
  std::string notRegular;  // what it is when it is there but no regular file
  std::string text;
  int64_t mtime = 0;
  std::string identity;  // as FileIdentity
};
CFileRead ReadRegularFile(const std::string& path);

}  // namespace relay
