// The fuzz build's CCommPort, in place of host/lib/comm_port.cpp: Read hands
// out the line items of the current input one at a time and Write records
// what the plug-in sends, with the number of items read by then.
#include <cstring>
#include <utility>
#include <vector>

#include "frame/host/zodivev.h"
#include "fuzz/fuzz_support.h"

namespace fuzz {
namespace {

struct CLine {
  std::vector<CLineItem> items;
  size_t next = 0;
  int readsPastEnd = 0;
  std::vector<CWrite> writes;
  int oddReads = 0;
};

CLine& Line() {
  static CLine line;
  return line;
}

}  // namespace

void SetLine(std::vector<CLineItem> items) {
  CLine& line = Line();
  line.items = std::move(items);
  line.next = 0;
  line.readsPastEnd = 0;
  line.writes.clear();
  line.oddReads = 0;
}

const std::vector<CWrite>& Writes() { return Line().writes; }

int OddReads() { return Line().oddReads; }

}  // namespace fuzz

struct CCommPort::State {};

CCommPort::CCommPort(const char*, char*) : state_(new State) {}
CCommPort::~CCommPort() { delete state_; }

int CCommPort::Open(int) { return 1; }

int CCommPort::SetTimeOut(int) { return 1; }

int CCommPort::Read(char* buffer, int count, int) {
  fuzz::CLine& line = fuzz::Line();
  if (buffer == nullptr || count != 1) {
    ++line.oddReads;
    return 0;
  }
  if (line.next < line.items.size()) {
    const fuzz::CLineItem item = line.items[line.next++];
    if (item.timeout) return 0;
    // A real port writes exactly the byte that came, nothing more.
    std::memcpy(buffer, &item.byte, 1);
    return 1;
  }
  // One time-out brings the loop back to waiting for a first byte, whatever
  // it was doing; the read after that ends the run.
  if (line.readsPastEnd++ == 0) return 0;
  throw fuzz::CEndOfLine{};
}

int CCommPort::Write(char* data, int count, int) {
  fuzz::CLine& line = fuzz::Line();
  for (int i = 0; i < count; ++i)
    line.writes.push_back(
        {line.next + static_cast<size_t>(line.readsPastEnd), static_cast<uint8_t>(data[i]), count});
  return count;
}
