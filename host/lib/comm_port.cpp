// CCommPort on a termios serial device. (Filled in by the serial-port work.)
#include <string>

#include "frame/host/zodivev.h"
#include "host/lib/hostlib.h"

struct CCommPort::State {};
CCommPort::CCommPort(const char*, char*) : state_(new State) {}
CCommPort::~CCommPort() { delete state_; }
int CCommPort::Open(int) { return 0; }
int CCommPort::SetTimeOut(int) { return 1; }
int CCommPort::Read(char*, int, int) { return 0; }
int CCommPort::Write(char*, int, int) { return 0; }

namespace zodivev {
void MapPort(const std::string&, const std::string&) {}
bool ResolvePort(const std::string&, std::string*, std::string* error) {
  *error = "not implemented";
  return false;
}
}  // namespace zodivev
