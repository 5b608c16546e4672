// SPDX-License-Identifier: Apache-2.0
// The host library's own settings and services, used by the zodivev program
// (not by the plug-in): status output, port map, window backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/host/host_api.h"

class CWindow;

namespace zodivev {

// ---- Status lines ----------------------------------------------------------

enum class StatusFormat { kText, kJson };
ZODIVEV_API void SetStatusFormat(StatusFormat format);

// Prints one status line to stdout, whole and at once, from any thread:
// "YYYY-MM-DD HH:MM:SS SOURCE: text" (control bytes escaped as \xNN), or one
// JSON object per line. The host's own messages use the source "zodivev".
// Once StartStatusWriter was called the line is queued and the call never
// waits for stdout; before that it is written at once.
// When stdout is the journal (JOURNAL_STREAM names its device and inode), a
// text line is "<N>SOURCE: text" instead: its syslog priority (StatusPriority)
// and no time stamp, which the journal adds itself.
ZODIVEV_API void PrintStatus(const char* source, const char* text);

// The syslog priority of a status line's text: 3 for an error ("Cannot open
// COM2."), 4 for a warning (the watchdog's alarm, a hand-off not made or
// failed, lines dropped), 6 for the rest.
ZODIVEV_API int StatusPriority(const char* text);

// From now on status lines go through a queue of `capacity` lines (at least 1)
// to a thread of their own that writes them to stdout, so that a stdout that
// takes nothing (a pipe nobody reads, a stalled journal, a terminal on hold)
// never holds up a caller. With the queue full, further lines are dropped
// and counted; once stdout takes lines again the count is said as a host
// line "N status lines dropped", where the gap is. Call once, from the main
// thread, before the modules start (the writer inherits its signal mask).
ZODIVEV_API void StartStatusWriter(size_t capacity);
constexpr size_t kDefaultStatusQueueLines = 1024;

// Waits until the queued lines are written: gives up once stdout has taken
// nothing for `stallMs`, or after `totalMs` in all, so that a stalled stdout
// never holds up the end. true when every line is out (also without a
// writer). From the thread that ends the process, before it ends.
ZODIVEV_API bool FlushStatus(int stallMs = 2000, int totalMs = 10000);

// A bounded queue of whole lines to one writer thread: what StartStatusWriter
// runs on stdout. `sink` writes one line and returns whether the output took
// it (a line not taken counts as dropped); it runs on the writer thread
// only, never under the queue's lock. `droppedLine` makes the line that says
// how many were dropped. Push takes any thread and never waits for the sink.
class ZODIVEV_API CStatusQueue {
 public:
  using Sink = std::function<bool(const std::string& line)>;
  using DroppedLine = std::function<std::string(uint64_t dropped)>;
  CStatusQueue(size_t capacity, Sink sink, DroppedLine droppedLine);
  // Writes what is queued, then ends the writer: waits for the sink to
  // return.
  ~CStatusQueue();
  CStatusQueue(const CStatusQueue&) = delete;
  CStatusQueue& operator=(const CStatusQueue&) = delete;

  // Queues `line`; false when the queue was full and the line was dropped.
  bool Push(std::string line);
  // As FlushStatus, for this queue.
  bool Flush(int stallMs, int totalMs);
  // Lines dropped since the start, whether said yet or not.
  uint64_t Dropped() const;

 private:
  struct CState;
  std::unique_ptr<CState> state_;
};

// `text` with control bytes (and DEL) written as \xNN, and a backslash that
// an x follows as \x5C, so that every \x in the result is an escape.
ZODIVEV_API std::string EscapeControlBytes(const char* text);

// The character set of the modules' status texts (panel text), e.g. "CP850"
// or "ISO-8859-1": PrintStatus converts a module's lines from it to UTF-8
// and shows a byte that does not convert as \xNN. The host's own lines
// (source "zodivev") are left as they are. nullptr or "" restores the
// default: the bytes as they come. false, leaving the setting unchanged,
// when iconv knows no such charset or it is not ASCII-compatible (the texts
// are 8-bit and NUL-terminated). Call before any thread prints.
ZODIVEV_API bool SetPanelCharset(const char* name);

// A panel text as the host shows it: converted with the panel charset when
// one is set, control bytes (and bytes that did not convert) as \xNN.
ZODIVEV_API std::string PanelTextShown(const char* text);
// The same as a JSON string, quotes included, appended to `out`: controls as
// \u00NN; without a charset bytes from 0x7F on as \u00NN too.
ZODIVEV_API void AppendPanelTextJson(std::string* out, const char* text);

// ---- Line trace --------------------------------------------------------------
//
// zodivev run --trace FILE: every burst that each module's port reads from
// or writes to its line, one text line each (see host/lib/line_trace.h for
// the format), appended to FILE ("-": stderr). The lines go through a queue
// of `capacity` lines to a writer thread of their own: a trace output that
// takes nothing (a pipe nobody reads, a FIFO without reader, a full disk)
// never holds up a port. Lines that find the queue full, or that the output
// refuses, are dropped and counted; once the output takes lines again the
// count is written into the trace where the gap is and said as a status
// line. Call once, from the main thread, before the modules start. false,
// with the reason in `error`, when FILE cannot be written.
ZODIVEV_API bool StartLineTrace(const std::string& path, size_t capacity, std::string* error);
// Waits until the queued trace lines are written, as FlushStatus does.
ZODIVEV_API bool FlushLineTrace(int stallMs = 1000, int totalMs = 5000);
// About 100 KB of queue for the usual bursts of a few bytes, and a few MB
// at worst (lines of a 1,024-byte read), for a writer that falls behind by
// some seconds of a busy line.
constexpr size_t kDefaultTraceQueueLines = 4096;

// ---- Serial ports ----------------------------------------------------------

// Maps a port name (any case) to a device path: zodivev --port-map NAME=DEV.
ZODIVEV_API void MapPort(const std::string& name, const std::string& device);
// The device for a port name: the map, else COMn as the platform's device
// for it (/dev/ttyS<n-1> on POSIX, \\.\COMn on Windows). false (and what to
// do in `error`) for any other unmapped name.
ZODIVEV_API bool ResolvePort(const std::string& name, std::string* device, std::string* error);

// ---- Real-time threads --------------------------------------------------------
//
// zodivev run --realtime[=PRIORITY]: the threads that keep a module's line
// timing (those that read or write its port: the receive thread and the
// watchdog) run under SCHED_FIFO at PRIORITY from their first use of the
// port, so that a busy machine no longer delays the ACK. Every other thread
// and every child process runs at normal priority.

// 10: below the kernel's own real-time threads (threaded interrupt
// handlers run at 50, its per-CPU watchdog and migration threads at 99), so
// that a device's interrupts, the serial line's among them, are still served
// first; above a normal thread, which is all the link needs.
constexpr int kDefaultRealtimePriority = 10;
constexpr int kLeastRealtimePriority = 1;
constexpr int kMostRealtimePriority = 99;  // SCHED_FIFO's range on Linux

// Tries PRIORITY once, on a thread of its own. true: from now on each
// thread is raised at its first use of a port. false, with why it cannot be
// had in `why` (no CAP_SYS_NICE and RLIMIT_RTPRIO below it, a container, a
// system-call filter, a platform without it): every thread then stays at
// normal priority. Call once, from the main thread, before the modules start.
ZODIVEV_API bool EnableRealtime(int priority, std::string* why);

// ---- How the ports fare ------------------------------------------------------
//
// The host knows a module's link only through its port: what the port reads
// and writes, and whether its user keeps calling Read. That is what the
// service manager is told (zodivev run under systemd).

struct CPortState {
  std::string module;           // base name of the module that made the port, "" when unknown
  std::string port;             // the port name as the module gave it
  bool open = false;            // the device is open now
  std::string waiting;          // when not open: what the port waits for, and why
  uint64_t frames = 0;          // frames handled: a lone ACK written after bytes came in
  int64_t lastFrameTime = 0;    // wall-clock time (time_t) of the last of them, 0 for none
  int64_t msSinceRead = -1;     // since a byte last came from the line, -1 for never
  int64_t msSinceProgress = 0;  // since a Read returned or a waiting open was tried
  // For the status socket (host_status.h); times in wall-clock microseconds
  // since the epoch, 0 for never.
  std::string device = "";       // the device the name resolved to, "" before
  std::string state = "closed";  // "open", "waiting", "failed" or "closed"
  std::string reason = "";       // why, when waiting or failed
  int64_t sinceUs = 0;           // when the state began
  uint64_t reopens = 0;          // opens after the device was lost
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  int64_t lastReadUs = 0;
  int64_t lastWrittenUs = 0;
};
// Every port that a module made and that still exists, oldest first. Any
// thread; never waits for a port's user.
ZODIVEV_API std::vector<CPortState> PortStates();
// One short line: "ORVALDIX COM2: open, 3 events, last 14:02:11, panel
// polling". The panel counts as polling while a byte came within
// kPanelQuietMs.
ZODIVEV_API std::string DescribePort(const CPortState& state);
constexpr int64_t kPanelQuietMs = 30000;

// A port that no waiting mends (an unmapped name, a mode that does not
// parse, a file that is no serial device) makes CCommPort::Open fail at
// once; every other fault is waited out. `notify` is called once, from the
// thread whose Open failed, right after the first such failure (also when
// it came before the call). Outside TryPort and the checking mode.
ZODIVEV_API void SetPortFaultNotifier(void (*notify)());
// Whether a port failed for good; then its message in `message`. Waits at
// most `saidMs` for the module's own word on it (its next status line from
// the thread whose Open failed), so that the line is out before the host
// ends.
ZODIVEV_API bool PortFault(std::string* message, int saidMs = 0);

// ---- Looking at a module without running it ---------------------------------
//
// For the commands that look at a module's start or read its settings
// without running it (zodivev check, and ORVALDIX's own tool): the host's
// classes then do what a start asks of them, but hold nothing and write
// nothing. Set once, before any module runs.
struct CCheckingMode {
  // A profile reads its file and never writes it, nor makes it: a missing
  // file reads as the empty file a start makes (when its folder takes a new
  // file; otherwise OpenProfile fails as at a start), and a write is seen by
  // the same object's later reads only.
  bool readOnlyProfiles = false;
  // Status lines are kept for TakeStatusLines instead of printed.
  bool collectStatus = false;
  // CCommPort::Open records the port and mode it was asked for
  // (WaitForPortRequest) and never returns: the module gets no further than
  // asking for its port, and the device is not held.
  bool holdPortOpens = false;
};
ZODIVEV_API void SetCheckingMode(const CCheckingMode& mode);

struct CStatusLine {
  std::string source;  // the module's name, or "zodivev" for the host's own
  std::string text;    // as it is shown (control bytes escaped)
};
// The status lines collected since the last call, oldest first.
ZODIVEV_API std::vector<CStatusLine> TakeStatusLines();

struct CPortRequest {
  std::string port;  // the name, as the module gave it (trimmed)
  std::string mode;  // the mode text, as the module gave it
};
// Waits at most `milliseconds` for the first CCommPort::Open that the
// checking mode holds. false when none came.
ZODIVEV_API bool WaitForPortRequest(int milliseconds, CPortRequest* request);

// Opens `port` in `mode` as CCommPort::Open does (never held), and closes it
// again. Trouble is told in status lines. true when it opened.
ZODIVEV_API bool TryPort(const std::string& port, const std::string& mode);

// Whether this user can create files in `dir`, by a real attempt (a scratch
// file made and removed); false with the reason, and its errno value when
// `error` is given, otherwise.
ZODIVEV_API bool CanCreateIn(const std::string& dir, std::string* why, int* error = nullptr);

// ---- Windows ---------------------------------------------------------------
//
// The window classes keep their state in the library whatever the backend;
// the drawn backend (curses in a terminal on POSIX, the system's controls on
// Windows) shows it inside RunDialogLoop only, so windows may be built
// before anything is set up (as static objects of a module). Window calls
// come from one thread, the one that runs the dialog.

enum class WindowBackend { kHeadless, kDrawn };
ZODIVEV_API void SetWindowBackend(WindowBackend backend);
ZODIVEV_API WindowBackend CurrentWindowBackend();

// Whether this process can show a dialog: on POSIX stdin and stdout are a
// terminal and TERM names a terminal type that can address the cursor; on
// Windows the process runs on a desktop that the user sees. false, with what
// is wrong, otherwise.
ZODIVEV_API bool DialogUsable(std::string* why);

// Runs the event loop until `dialog` is hidden (drawn backend). false, with
// the reason, when the dialog cannot be shown, when its input ends (the
// terminal's, or the window is gone) while the dialog is still shown, or
// with the headless backend (which is driven by PressKey and TypeText
// instead).
ZODIVEV_API bool RunDialogLoop(CWindow* dialog, std::string* error);

// The first created dialog that is visible, nullptr when none.
ZODIVEV_API CWindow* VisibleDialog();

// Keys of the dialog, as the curses backend maps the terminal's keys:
// Tab/Shift-Tab and Down/Up move the focus in creation order (Left/Right too
// on a button); in a field Left/Right/Home/End move the cursor, Backspace
// and Delete erase, Clear (Ctrl-U) empties the field and Enter moves on to
// the next window; Enter (or Space) on a button presses it (OnCommand); Esc
// calls the dialog's OnEscape, whose default presses the dialog's "Exit" (or
// "Cancel") button, and hides the dialog when it is still shown after that.
enum class DialogKey {
  kTab,
  kBackTab,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kBackspace,
  kDelete,
  kClear,
  kEnter,
  kEscape
};
ZODIVEV_API void PressKey(CWindow* dialog, DialogKey key);
// Types `text` character by character into the focused window of `dialog`:
// bytes as the module stores them, one byte a character (control bytes and
// DEL are not typed; a field takes no more than its size).
ZODIVEV_API void TypeText(CWindow* dialog, const std::string& text);

// ---- Looking into the windows (tests, diagnostics) ------------------------

enum class WindowKind { kPlain, kDialog, kLabel, kField, kButton };
struct CWindowInfo {
  WindowKind kind = WindowKind::kPlain;
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;  // as given to Create
  int size = -1;                            // a field's size, -1 for none
  bool created = false;
  bool visible = false;
  CWindow* parent = nullptr;
  size_t cursor = 0;  // a field's cursor position
};
ZODIVEV_API bool DescribeWindow(const CWindow* window, CWindowInfo* info);
// The children of `parent` in the order of their creation.
ZODIVEV_API std::vector<CWindow*> ChildWindows(const CWindow* parent);
// The first created window with exactly this text, nullptr when none.
ZODIVEV_API CWindow* FindWindowByText(const std::string& text);
// The window that has the focus, nullptr when none.
ZODIVEV_API CWindow* FocusedWindow();

}  // namespace zodivev
