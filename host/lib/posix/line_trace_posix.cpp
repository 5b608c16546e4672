// SPDX-License-Identifier: Apache-2.0
// The line trace's output on POSIX: a file appended to, a FIFO or stderr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "host/lib/line_trace.h"
#include "platform/posix/eintr.h"

namespace zodivev {
namespace linetrace {
namespace {

class CDescriptorOutput : public CTraceOutput {
 public:
  // `fd` -1: a FIFO at `path` without a reader yet, opened by Write.
  CDescriptorOutput(int fd, bool owned, std::string path, bool fifo)
      : fd_(fd), owned_(owned), isFifo_(fifo), path_(std::move(path)) {}
  ~CDescriptorOutput() override {
    if (owned_ && fd_ >= 0) close(fd_);
  }

  bool Write(const std::string& line) override {
    if (fd_ < 0) {
      // Blocks until a reader comes: on the writer thread, while the lines
      // meanwhile wait in the queue or are counted.
      int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        error_ = errno;
        return false;
      }
      fd_ = fd;
    }
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = platform::RetryOnEintr([&] { return write(fd_, p, left); });
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        // A FIFO whose reader left is opened afresh for the next reader;
        // the rest of this line is lost with it.
        if (error_ == EPIPE && owned_ && isFifo_) {
          close(fd_);
          fd_ = -1;
        }
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  std::string LastError() const override { return std::strerror(error_); }

 private:
  int fd_;
  bool owned_;
  bool isFifo_;
  std::string path_;
  int error_ = 0;
};

}  // namespace

std::unique_ptr<CTraceOutput> OpenTraceOutput(const std::string& path, std::string* error) {
  if (path == "-") return std::make_unique<CDescriptorOutput>(2, false, "stderr", false);
  if (path.empty()) {
    *error = "--trace takes a file name, or - for stderr";
    return nullptr;
  }
  // Not blocking here: a FIFO without a reader fails with ENXIO at once
  // instead of holding up the start.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  struct stat st {};
  const bool fifo = stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  if (fd < 0 && !(errno == ENXIO && fifo)) {
    *error = "cannot open the trace file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The writer has a thread of its own to wait in.
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<CDescriptorOutput>(fd, true, path, fifo);
}

}  // namespace linetrace
}  // namespace zodivev
