// The port worker and the receive loop: greeting and polling the panel,
// answering its control bytes, reading frames whole and acknowledging them.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "events/output.h"
#include "frame/host/zodivev.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "link/link.h"
#include "platform/platform.h"

namespace panel {
namespace {

// Read time-out handed to the port: short, so that the poll and the log name
// renewal run between reads even on a silent line.
constexpr int kReadTimeOut = 10;
// Pauses of the link, in milliseconds.
constexpr int kPauseAfterEmptyRead = 1;
constexpr int kPauseAfterEnq = 20;     // after a poll ENQ, and before answering DLE '?'
constexpr int kPauseBetweenInit = 20;  // between the two start-up telegrams
// The least time from the end of a frame (the read that found no further
// byte has returned) to its ACK. The frame is handled within it rather than
// after it, so that the handling (durable event files, a batch start) costs
// the panel nothing as long as it takes less: a late ACK makes a panel send
// the frame again, a duplicate event.
constexpr int64_t kLeastFrameToAckNs = 20 * 1000000LL;

void ReloadWatchdog() {
  if (Settings.WatchDogActive != 0) WatchdogCounter.store(WatchdogTicks(Settings.Timeout));
}

void LogTrace(const char* line) {
  if (Settings.WriteDebugToLog != 0) frame::WriteLogLine(line);
}

// One byte from the port into *at: true when it came.
bool ReadByte(CCommPort* port, unsigned char* at) {
  return port->Read(reinterpret_cast<char*>(at), 1, 1) > 0;
}

// The receive buffer as "%s\n": the bytes up to its first zero, a line end.
void LogBuffer(const unsigned char* buffer) {
  char line[frame::kFrameSize + 2];
  int n = std::snprintf(line, sizeof line, "%s\n", reinterpret_cast<const char*>(buffer));
  if (n > 0) frame::WriteLogLine(line, static_cast<unsigned>(n));
}

void ReadFrame(CCommPort* port, unsigned char* buffer, CHostService* host) {
  if (!ReadByte(port, &buffer[1])) return;  // no length byte: dropped without a trace
  const int datl = buffer[1];
  char line[3 * 258 + 2];
  std::snprintf(line, sizeof line, "DATL: %d\n", datl);
  LogTrace(line);

  // The body: one byte into [2], then while fewer than DATL further bytes
  // came, one more each; so at most DATL + 1 bytes follow DATL.
  int stored = 2;
  if (ReadByte(port, &buffer[2])) {
    ++stored;
    for (int further = 0; further < datl; ++further) {
      if (!ReadByte(port, &buffer[3 + further])) break;
      ++stored;
    }
  }
  const int64_t ackNotBefore = platform::MonotonicNs() + kLeastFrameToAckNs;
  const int count = stored < datl + 2 ? stored : datl + 2;
  std::snprintf(line, sizeof line, "Read chars %d\n", count);
  LogTrace(line);

  if (Settings.WriteToLog != 0) {
    int n = 0;
    for (int i = 0; i < count; ++i)
      n += std::snprintf(line + n, sizeof line - n, "%02X ", buffer[i]);
    n += std::snprintf(line + n, sizeof line - n, "\n");
    frame::WriteLogLine(line, static_cast<unsigned>(n));
  }
  HandleTelegram(reinterpret_cast<const char*>(buffer), host);
  platform::SleepUntil(ackNotBefore);
  SendControl(kAck);
  LogTrace("Sending ACK\n");
}

}  // namespace
}  // namespace panel

void PortThread(void* hostArgument) {
  auto* host = static_cast<CHostService*>(hostArgument);
  auto* port = new CCommPort(Settings.Port, Settings.Mode);
  panel::Port.store(port);
  if (port->Open(0) == 0) {
    char line[64];
    std::snprintf(line, sizeof line, "Cannot open %s.", Settings.Port);
    host->ShowStatus(line);
    return;
  }
  port->SetTimeOut(panel::kReadTimeOut);
  platform::Event* never = platform::CreateEvent();
  platform::StartThread(&ReceiveThread, host);
  host->ShowStatus("Waiting for incoming data...");
  // Nothing signals the event: this worker's job ends with the start of the
  // receiver, yet it stays for the life of the process.
  platform::WaitForEvent(never);
}

void ReceiveThread(void* hostArgument) {
  using namespace panel;
  auto* host = static_cast<CHostService*>(hostArgument);
  CCommPort* port = Port.load();
  int keptDay = -1;
  // The ACK's pause and the read time-outs are the panel's timing: wake on
  // time rather than batched with other timers.
  platform::SetLeastTimerSlack();

  if (Settings.SendInit == 1) {
    SendInitTelegram1();
    platform::SleepMs(kPauseBetweenInit);
    SendInitTelegram2();
  } else {
    SendControl(kEnq);
  }

  unsigned char buffer[frame::kFrameSize];
  for (;;) {
    std::memset(buffer, 0, sizeof buffer);
    if (SecondsSinceEnq.load() >= Settings.EnqIntervalSec) {
      SendControl(kEnq);
      platform::SleepMs(kPauseAfterEnq);
      SecondsSinceEnq.store(0);
    }
    if (Settings.WriteToLog != 0) frame::RenewLogPath(&keptDay);

    if (!ReadByte(port, &buffer[0])) {
      platform::SleepMs(kPauseAfterEmptyRead);
      continue;
    }
    switch (buffer[0]) {
      case kEnq:
        ReloadWatchdog();
        if (Settings.WriteToLog != 0) LogBuffer(buffer);
        LogTrace("ENQ Received\n");
        break;
      case kDle:
        if (ReadByte(port, &buffer[0]) && buffer[0] == kDleRequest) {
          platform::SleepMs(kPauseAfterEnq);
          SendControl(kEnq);
          ReloadWatchdog();
          if (Settings.WriteToLog != 0) LogBuffer(buffer);
        }
        LogTrace("DLE Received\n");
        break;
      case kStx:
        ReadFrame(port, buffer, host);
        break;
      default: {
        char line[32];
        int n = std::snprintf(line, sizeof line, "No STX: %c\n", buffer[0]);
        if (Settings.WriteDebugToLog != 0 && n > 0)
          frame::WriteLogLine(line, static_cast<unsigned>(n));
        break;
      }
    }
  }
}
