// SPDX-License-Identifier: Apache-2.0
// Inside the host library: a listening Unix domain socket at a path of the
// run folder, for the modules' pipes and the status socket. A socket file
// that a dead host left is replaced, one that a living host serves is
// refused, two hosts starting at once take turns; and only the file this
// process made is ever removed.
#pragma once

#include <sys/types.h>

#include <string>

namespace zodivev {
namespace unixsocket {

// How the socket file is made.
struct CSocketFile {
  mode_t umask = 077;  // while binding, so that the file never has a looser mode
  mode_t mode = 0600;
  bool serviceGroup = false;  // the process's group, not the folder's
  bool nonBlocking = false;   // accept never waits
  int backlog = 16;
};

// Why a socket could not be served: what the caller words for its user.
struct CListenFault {
  enum Kind {
    kPathTooLong,   // `limit` is the most a path may have
    kNoSocket,      // socket() failed
    kNotASocket,    // the path holds another kind of file
    kServed,        // a living host serves it
    kCannotProbe,   // whether one serves it cannot be told
    kCannotRemove,  // the dead host's file stays
    kCannotBind,
    kCannotListen,
  };
  Kind kind = kCannotBind;
  int error = 0;  // errno where there is one
  size_t limit = 0;
};

class CListener {
 public:
  CListener() = default;
  ~CListener() { Close(); }
  CListener(const CListener&) = delete;
  CListener& operator=(const CListener&) = delete;

  // Listens at `path`; false with *fault set when it cannot.
  bool Listen(const std::string& path, const CSocketFile& file, CListenFault* fault);
  int fd() const { return fd_; }
  // Removes the socket file, only when it is still the one Listen made.
  void RemoveFile();
  // Stops listening and removes the file.
  void Close();

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace unixsocket
}  // namespace zodivev
