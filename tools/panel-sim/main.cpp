// panel-sim: an alarm panel on the other end of a serial line. (Filled in by
// the panel-link work.)
#include <cstdio>

int main() {
  std::fputs("panel-sim: not implemented yet\n", stderr);
  return 2;
}
