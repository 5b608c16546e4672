// SPDX-License-Identifier: Apache-2.0
// An event's files in ./LOG/, stored whole and durably under one name
// before the panel gets its ACK.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/platform.h"

class CHostService;

namespace events {

// One event file on its way: its text in a new file of its own, then the
// name of the event.
struct CEventFile {
  const char* extension;
  bool wanted = false;
  int error = 0;  // why it could not be written; 0 while all is well
  bool linked = false;
  platform::CNewFile file{};
  char name[16] = "";
};

// Opens ./LOG/; when it is missing (removed while the host runs), makes it
// and says so. Whatever else stands in its way stays, and the event's write
// says why.
void OpenLogFolder(std::optional<platform::CFolder>* log, CHostService* host);

// Writes `alrText` (and `msgText` when msg->wanted) into ./LOG/ under one
// hex name, `hex` (which gets the name, also when nothing could be
// written); each file's error says what failed.
void WriteEventFiles(platform::CFolder& log, CEventFile* alr, CEventFile* msg, const char* alrText,
                     size_t alrSize, const char* msgText, size_t msgSize, char* hex,
                     size_t hexSize);

}  // namespace events
