// SPDX-License-Identifier: Apache-2.0
// The port worker, and the receive thread on the host's port: the receive
// loop (link/receive_loop.cpp) over the real port, clock and outputs.
#include <cstdint>
#include <cstdio>

#include "events/output.h"
#include "frame/host/zodivev.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "link/link.h"
#include "link/receive_loop.h"
#include "platform/platform.h"

namespace panellink {
namespace {

// Read time-out handed to the port for the reads inside a frame (it ends a
// frame), and for the first read of a pass when a poll is due at every pass.
constexpr int kReadTimeOut = 10;

// The host's serial port, one byte per Read and per Write.
class CCommLine : public CLinePort {
 public:
  explicit CCommLine(CCommPort* port) : port_(port) {}
  bool ReadByte(unsigned char* byte) override {
    return port_->Read(reinterpret_cast<char*>(byte), 1, 1) > 0;
  }
  bool WaitByte(unsigned char* byte, int timeoutMs) override {
    port_->SetTimeOut(timeoutMs);
    const bool got = port_->Read(reinterpret_cast<char*>(byte), 1, 1) > 0;
    port_->SetTimeOut(kReadTimeOut);
    return got;
  }
  void WriteByte(unsigned char byte) override {
    char c = static_cast<char>(byte);
    port_->Write(&c, 1, 0);
  }

 private:
  CCommPort* port_;
};

class CPlatformClock : public CLinkClock {
 public:
  int64_t MonotonicNs() override { return platform::MonotonicNs(); }
  void SleepUntil(int64_t deadlineNs) override { platform::SleepUntil(deadlineNs); }
  void SleepMs(int milliseconds) override { platform::SleepMs(milliseconds); }
};

class CPluginSink : public CFrameSink {
 public:
  explicit CPluginSink(CHostService* host) : host_(host) {}
  bool HandFrame(const unsigned char* frame) override {
    return HandleTelegram(reinterpret_cast<const char*>(frame), host_) != 0;
  }
  void RenewLog(int* keptDay) override { frame::RenewLogPath(keptDay); }
  void WriteLog(const char* line, unsigned size) override { frame::WriteLogLine(line, size); }
  void ShowStatus(const char* text) override { host_->ShowStatus(text); }

 private:
  CHostService* host_;
};

}  // namespace
}  // namespace panellink

void PortThread(void* hostArgument) {
  auto* host = static_cast<CHostService*>(hostArgument);
  auto* port = new CCommPort(Settings.Port, Settings.Mode);
  panellink::Port.store(new panellink::CCommLine(port));
  if (port->Open(0) == 0) {
    char line[64];
    std::snprintf(line, sizeof line, "Cannot open %s.", Settings.Port);
    host->ShowStatus(line);
    return;
  }
  port->SetTimeOut(panellink::kReadTimeOut);
  platform::Event* never = platform::CreateEvent();
  platform::StartThread(&ReceiveThread, host);
  host->ShowStatus("Waiting for incoming data...");
  // Nothing signals the event: this worker's job ends with the start of the
  // receiver, yet it stays for the life of the process.
  platform::WaitForEvent(never);
}

void ReceiveThread(void* hostArgument) {
  panellink::CPlatformClock clock;
  panellink::CPluginSink sink(static_cast<CHostService*>(hostArgument));
  panellink::CReceiveLoop loop(panellink::Port.load(), &clock, &sink);
  // The ACK's pause and the read time-outs are the panel's timing: wake on
  // time rather than batched with other timers.
  platform::SetLeastTimerSlack();
  loop.Start();
  for (;;) loop.Pass();
}
