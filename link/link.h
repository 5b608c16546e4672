// SPDX-License-Identifier: Apache-2.0
// The panel link: the serial port worker, the receive loop, the fixed
// telegrams and the watchdog, and the counters they share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Ticks left before the watchdog alarm: WatchdogTicks() after each sign of
// life, decremented once a tick by the watchdog. Goes below 0 while the panel
// is silent.
extern std::atomic<int32_t> WatchdogCounter;
// Watchdog ticks since the last poll ENQ.
extern std::atomic<int32_t> SecondsSinceEnq;

// Thread entries; the argument is the host service object (CHostService*).
void PortThread(void* host);
void ReceiveThread(void* host);
void WatchdogThread(void* host);

// Send the fixed telegrams through the process's port (nothing before the
// port object exists).
void SendInitTelegram1();
void SendInitTelegram2();

namespace panellink {

// The countdown that one sign of life grants: Timeout is counted in units of
// 120 ticks of one second; the product saturates to the 32-bit range.
int32_t WatchdogTicks(int32_t timeout);
// Loads WatchdogCounter for the start, after LoadSettings: WatchdogTicks of
// Timeout when the watchdog is active, else 0.
void LoadWatchdogCounter();

// Control bytes of the link.
constexpr unsigned char kStx = 0x02;
constexpr unsigned char kEtx = 0x03;
constexpr unsigned char kEnq = 0x05;
constexpr unsigned char kAck = 0x06;
constexpr unsigned char kDle = 0x10;
constexpr unsigned char kDleRequest = '?';

class CLinePort;  // link/receive_loop.h

// The process's one port, published by PortThread and never freed.
extern std::atomic<CLinePort*> Port;

// Frames taken as the panel's resend of the frame just stored, which were
// neither stored again nor acknowledged; and frames handed on whose event
// could not be stored (not acknowledged). Counted by the receive loop, read
// by anyone.
extern std::atomic<uint64_t> ResendsTaken;
extern std::atomic<uint64_t> FramesNotStored;

// When the watchdog's next tick counts SecondsSinceEnq up (MonotonicNs; 0
// while no watchdog runs), published by the watchdog before each wait: the
// receive loop sleeps until then on a silent line.
extern std::atomic<int64_t> NextTickNs;

// Sends bytes through `port` (nothing when it is null), one Write of one
// byte each, under the one port lock, so that a telegram never interleaves
// with a control byte.
void SendBytes(CLinePort* port, const unsigned char* bytes, size_t count);
void SendControl(CLinePort* port, unsigned char byte);
// The two start-up telegrams through `port`.
void SendTelegram1(CLinePort* port);
void SendTelegram2(CLinePort* port);

}  // namespace panellink
