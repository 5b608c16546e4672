// The outputs of one event: the status line, the event files below ./LOG/,
// the message files or the .MSG file, and the hand-off to the module's
// batch file. Runs on ReceiveThread, one event at a time, and always to its
// end: no failure stops a later step.
#include "events/output.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "events/alarm_key.h"
#include "events/decode.h"
#include "frame/host/zodivev.h"
#include "frame/names.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "process/CProcess.h"

namespace {

constexpr char kLogDir[] = "." PLATFORM_DIR_SEP "LOG" PLATFORM_DIR_SEP;
constexpr char kMessagesSection[] = "Messages";
constexpr char kMsgFile[] = "kjamsg.ini";
constexpr char kMsgFile1[] = "kjamsg1.ini";
constexpr char kMsgFile2[] = "kjamsg2.ini";
// kjamsg1.ini holds the first 14 characters; kjamsg2.ini starts after the
// 15th, so the 15th stands in neither (the readers of these files expect it).
constexpr size_t kFirstPartLen = 14;
constexpr size_t kSecondPartStart = 15;
constexpr char kQuote = '"';

// Copies at most `inSize` bytes of `in` (up to its terminator) into `out`,
// cut to `outSize` with the terminator. A CR or LF becomes a blank: the panel's
// text is outside input and must never add a line to a line-structured file.
void CopyLine(char* out, size_t outSize, const char* in, size_t inSize) {
  if (outSize == 0) return;
  size_t n = 0;
  while (n < inSize && n + 1 < outSize && in[n] != '\0') {
    char c = in[n];
    out[n] = (c == '\r' || c == '\n') ? ' ' : c;
    ++n;
  }
  out[n] = '\0';
}

template <size_t N, size_t M>
void CopyLine(char (&out)[N], const char (&in)[M]) {
  CopyLine(out, N, in, M);
}

// Each run of spaces keeps only its last space; other white space stays.
void Squeeze(const char* in, char* out, size_t outSize) {
  size_t n = 0;
  for (const char* p = in; *p != '\0' && n + 1 < outSize; ++p) {
    if (p[0] == ' ' && p[1] == ' ') continue;
    out[n++] = *p;
  }
  out[n] = '\0';
}

// The first free name of an event file: the current second, else each
// further second, reading the clock anew each time, until no file of that
// name exists. `hex` gets the name (8 digits), `path` the file's path.
// Starts at the k-th further second and returns the k of the name found.
// A burst of events fills the seconds after the current one, one file
// each: when the current second is taken, the search goes on after the name
// it found last for this kind of file instead of testing every file of the
// burst again, so an event costs the same at the end of a long storm as at
// its start. (A name freed inside the burst meanwhile is then not reused.)
uint32_t FindFreeName(const char* extension, uint32_t from, uint32_t* lastFound, char* hex,
                      size_t hexSize, char* path, size_t pathSize) {
  for (uint32_t k = from;; ++k) {
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    uint32_t second = now + k;
    if (k > 0 && *lastFound >= second && *lastFound - now < 0x10000000u) {
      k = *lastFound + 1 - now;
      second = now + k;
    }
    std::snprintf(hex, hexSize, "%08X", second);
    std::snprintf(path, pathSize, "%s%s.%s", kLogDir, hex, extension);
    if (!platform::FileExists(path)) {
      *lastFound = second;
      return k;
    }
  }
}

// "text" between double quotes. A text too long for the 256-byte value is
// cut so that the closing quote is kept.
void Quote(const char* text, char* out, size_t outSize) {
  int room = static_cast<int>(outSize) - 3;
  if (room < 0) room = 0;
  std::snprintf(out, outSize, "%c%.*s%c", kQuote, room, text, kQuote);
}

void WriteMessage(const char* file, const char* keyName, const char* text) {
  char quoted[256];
  Quote(text, quoted, sizeof quoted);
  platform::WriteProfileEntry(kMessagesSection, keyName, quoted, file);
}

// The event's texts as the outputs write them: bounded and without CR/LF.
struct CleanTexts {
  char combined[256];
  char field1[128];
  char field2[128];
  char number[128];
  char text[128];
};

void WriteMsgLines(std::FILE* file, const CleanTexts& t) {
  std::fprintf(file, "%s\n", t.combined);
  std::fprintf(file, "[Messages]\n");
  if (Settings.ProtocolTyp == 1) {
    const char* digit = std::strpbrk(t.combined, "0123456789");
    if (Settings.OnlyAlarmNameInMsg1 != 0 && digit != nullptr) {
      // The name part keeps a blank that stands before the digit.
      std::fprintf(file, "Msg1=%.*s\n", static_cast<int>(digit - t.combined), t.combined);
      std::fprintf(file, "Msg2=%s\n", digit);
    } else {
      std::fprintf(file, "Msg1=%s\n", t.combined);
    }
  } else if (Settings.ProtocolTyp == 2) {
    std::fprintf(file, "Msg1=%s%s\n", t.field2, t.field1);
    if (Settings.ShowMessage4InDisplay != 0)
      std::fprintf(file, "Msg2=%s%10s\n", t.number, t.text);
    else
      std::fprintf(file, "Msg2=%s\n", t.number);
  }
}

// Writes an event file whole under the first free name (FindFreeName) and
// leaves that name in `hex` and `path`, also when nothing could be written.
// The text goes into a temporary file of this module first, which then gets
// the free name as a hard link: a full disk or a process killed halfway
// leaves no empty or cut event file for the batch file to find, and a link
// never replaces a file, so a second module (or host) writing to the same
// LOG folder that found the same free second cannot overwrite this event's
// file: whoever comes second takes the next free second.
template <typename Writer>
void WriteEventFile(const char* extension, char* hex, size_t hexSize, char* path, size_t pathSize,
                    Writer write) {
  char temp[320];
  std::snprintf(temp, sizeof temp, "%s%s.%s.tmp", kLogDir, ModuleBaseName, extension);
  bool written = false;
  if (std::FILE* file = platform::OpenFile(temp, "w")) {
    write(file);
    written = std::ferror(file) == 0;
    written = std::fclose(file) == 0 && written;
  }
  char mappedTemp[1024];
  platform::MapPath(temp, mappedTemp, sizeof mappedTemp);
  // Only the receive loop writes event files: the hint needs no lock.
  static uint32_t lastFound[2] = {0, 0};
  uint32_t* hint = &lastFound[extension[0] == 'A' ? 0 : 1];
  for (uint32_t k = 0;; ++k) {
    k = FindFreeName(extension, k, hint, hex, hexSize, path, pathSize);
    if (!written) break;
    char mappedPath[1024];
    platform::MapPath(path, mappedPath, sizeof mappedPath);
    std::error_code error;
    std::filesystem::create_hard_link(mappedTemp, mappedPath, error);
    if (!error) break;
    if (error == std::errc::file_exists) continue;  // taken since: the next second
    // A file system without hard links: the name is taken as it was found.
    std::rename(mappedTemp, mappedPath);
    break;
  }
  std::remove(mappedTemp);
}

}  // namespace

int HandleTelegram(const char* frame, CHostService* host) {
  CPanelEvent event{};
  if (!DecodeTelegram(reinterpret_cast<const unsigned char*>(frame), &event)) return 1;
  if (Settings.ProtocolTyp == 1 || Settings.ProtocolTyp == 2) {
    ComputeAlarmKey(&event);
    FormatDisplayLine(&event);
  }
  OutputEvent(event, host);
  return 1;
}

void OutputEvent(const CPanelEvent& event, CHostService* host) {
  CleanTexts t;
  CopyLine(t.combined, event.Combined);
  CopyLine(t.field1, event.Field1);
  CopyLine(t.field2, event.Field2);
  CopyLine(t.number, event.Number);
  CopyLine(t.text, event.Text);

  // 1. Status line.
  if (host != nullptr) {
    char display[sizeof event.Display];
    CopyLine(display, event.Display);
    host->ShowStatus(display);
  }

  // 2. The .ALR file, under the first free second's name: two events within
  // one second each keep their own file.
  char hex[9];
  char path[128];
  WriteEventFile("ALR", hex, sizeof hex, path, sizeof path, [&](std::FILE* alr) {
    std::fprintf(alr, "%d\n%s\n%d\n%d\n%d\n%d\n", event.Key, t.combined, 0, 0, 0, 0);
  });

  // 3. Squeeze.
  char squeezed[256];
  Squeeze(t.combined, squeezed, sizeof squeezed);

  if (Settings.WriteMsgToIni != 0) {
    // 4. INI mode: the message files; the batch file gets the .ALR path.
    char keyName[12];
    std::snprintf(keyName, sizeof keyName, "%d", event.Key);
    WriteMessage(kMsgFile, keyName, squeezed);
    if (Settings.Write2ndMsgToIni != 0) {
      char first[kFirstPartLen + 1];
      std::snprintf(first, sizeof first, "%s", squeezed);
      size_t len = std::strlen(squeezed);
      const char* second = len > kSecondPartStart ? squeezed + kSecondPartStart : "";
      WriteMessage(kMsgFile1, keyName, first);
      WriteMessage(kMsgFile2, keyName, second);
    }
    hex[0] = '\0';
  } else {
    // 5. File mode: the .MSG file under its own first free name.
    WriteEventFile("MSG", hex, sizeof hex, path, sizeof path,
                   [&](std::FILE* msg) { WriteMsgLines(msg, t); });
  }

  // 6. Batch hand-off. The command line holds only the module's name, the key,
  // the path and the hex name that this function built, never a panel text,
  // so the platform's word splitting cannot be steered by the panel.
  char commandLine[256];
  std::snprintf(commandLine, sizeof commandLine, "%s %d %s %s", BatchFileName, event.Key, path,
                hex);
  CProcess batch(commandLine);
  batch.Run(1, 1);
  batch.Detach();
}
