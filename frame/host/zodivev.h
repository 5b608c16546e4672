// SPDX-License-Identifier: Apache-2.0
// The host's classes that the plug-in is written against: the service
// object, the settings profile, the serial port, the pipe and the DOS file.
// Implemented by the host's class library (host/lib).
#pragma once

#include <string>

#include "frame/host/host_api.h"

// The service object handed to DllInit (and, as a CPipeService, to DllLoop).
// ShowStatus is its first virtual operation. It may be called from any thread.
class ZODIVEV_API CHostService {
 public:
  explicit CHostService(const char* moduleName);
  // Shows one status line in the host. Result not looked at by the plug-in.
  virtual int ShowStatus(const char* text);
  virtual ~CHostService();

  const char* ModuleName() const { return moduleName_; }

  CHostService(const CHostService&) = delete;
  CHostService& operator=(const CHostService&) = delete;

 private:
  char moduleName_[256];
};

// The settings file: a bare file name in the host's working directory.
// OpenProfile creates a missing file; names match without regard to case;
// a write keeps every other byte of the file and saves atomically under a
// lock; a non-number reads as its leading decimal digits (0 when none),
// saturated to the 32-bit range.
class ZODIVEV_API CUserProfile {
 public:
  CUserProfile(const char* file, int mode);
  ~CUserProfile();
  // Non-zero when the file can be used; only then are the others called.
  int OpenProfile();
  int ReadProfileInt(const char* section, const char* key, long defaultValue, long* out);
  // Copies the value, or the default, into out: at most size bytes with the
  // terminator.
  int ReadProfileString(const char* section, const char* key, const char* defaultValue,
                        unsigned long size, char* out);
  int WriteProfileInt(const char* section, const char* key, long value);
  int WriteProfileStringA(const char* section, const char* key, char* value);
  int CloseProfile();

  CUserProfile(const CUserProfile&) = delete;
  CUserProfile& operator=(const CUserProfile&) = delete;

 private:
  struct State;
  State* state_;
};

// The serial port. `port` is a name looked up in the host's port map (COMn
// falls back to /dev/ttyS<n-1>); `mode` is "96,E,8,1": baud rate in hundreds,
// parity N/E/O, data bits 5-8, stop bits 1-2.
class ZODIVEV_API CCommPort {
 public:
  CCommPort(const char* port, char* mode);
  ~CCommPort();
  // Non-zero when the port is open. A failure is explained in a host message.
  int Open(int flags);
  // Read time-out in milliseconds (never less than three character times);
  // 0: no wait, a read takes only the bytes that have come already.
  int SetTimeOut(int milliseconds);
  // Reads up to `count` bytes: above 0 when bytes came, 0 or less when none
  // came within the time-out. Never spins, also while the device is gone.
  int Read(char* buffer, int count, int flags);
  // Sends `count` bytes; a port that is not open sends nothing.
  int Write(char* data, int count, int flags);

  CCommPort(const CCommPort&) = delete;
  CCommPort& operator=(const CCommPort&) = delete;

 private:
  struct State;
  State* state_;
};

// One connection of a module's pipe.
class ZODIVEV_API CNamedPipe {
 public:
  CNamedPipe();
  ~CNamedPipe();
  int IsConnected();
  // Reads one request into a 1,024-byte buffer: up to a line end, a NUL, the
  // buffer's end (1,023 bytes) or 5 s of silence; the text is stored without
  // its line end and always terminated. Returns the bytes taken from the
  // connection, 0 or less when none. `mode` is not used.
  int ReadString(char* buffer, int mode);
  // Sends the text as it is (no line end added), waiting at most 5 s for
  // room. Returns the bytes sent, -1 when the client is gone or too slow.
  int WriteString(char* text);
  // Closes the connection; 1 when one was open.
  int Disconnect();

  CNamedPipe(const CNamedPipe&) = delete;
  CNamedPipe& operator=(const CNamedPipe&) = delete;

 private:
  friend class CPipeService;
  struct State;
  State* state_;
};

// A module's pipe service: a Unix domain stream socket at
// <run dir>/<module>.pipe (mode 0600). Also the module's service object.
class ZODIVEV_API CPipeService : public CHostService {
 public:
  CPipeService(const char* moduleName, const char* socketPath);
  ~CPipeService() override;
  CNamedPipe* Pipe();
  // Waits for one client; 0 when none connected (the service is not
  // listening, or it was shut down).
  int WaitForConn();
  // Waits at most `milliseconds` for the client to close, reading and
  // discarding what it still sends. 1 when it closed (or none was
  // connected), 0 after the time.
  int WaitForDisconn(int milliseconds);

  // Host side, not used by the plug-in. Makes the socket (mode 0600) and
  // listens; an old socket file of a dead host is replaced. false, with the
  // reason in `error`, when it cannot (a live host serves the path).
  bool Listen(std::string* error);
  // Stops taking clients and removes the socket file when it is still this
  // service's. A WaitForConn blocked in another thread returns 0; a client
  // being served is served to the end. Safe from any thread.
  void Close();
  bool IsClosed() const;

 private:
  struct State;
  State* state_;
  CNamedPipe pipe_;
};

// A file object on a DOS file name; the plug-in keeps one for its lifetime.
class ZODIVEV_API CDosFile {
 public:
  explicit CDosFile(const char* path);
  ~CDosFile();

  CDosFile(const CDosFile&) = delete;
  CDosFile& operator=(const CDosFile&) = delete;

 private:
  char path_[256];
};
