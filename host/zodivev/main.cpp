// zodivev: the host program that loads plug-in modules and drives them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/zodivev/commands.h"

namespace zodivev {

void Complain(const std::string& text) { std::fprintf(stderr, "zodivev: %s\n", text.c_str()); }

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: zodivev COMMAND [OPTIONS] ...\n"
      "\n"
      "  zodivev run [--workdir DIR] [--windows-dir DIR] [--run-dir DIR]\n"
      "              [--port-map NAME=DEVICE]... [--status-format text|json]\n"
      "              MODULE.so...\n"
      "      Load each plug-in module, start it (DllInit) and serve its pipe until\n"
      "      SIGINT or SIGTERM. Status lines go to stdout as\n"
      "      'YYYY-MM-DD HH:MM:SS MODULE: text'.\n"
      "        --workdir DIR       working directory: settings file MODULE.INI, batch\n"
      "                            file MODULE.BAT, kjarun.cmd, LOG/ (default: .)\n"
      "        --windows-dir DIR   folder of kjamsg.ini, kjamsg1.ini, kjamsg2.ini\n"
      "                            (default: the working directory)\n"
      "        --run-dir DIR       folder of the pipe sockets MODULE.pipe\n"
      "                            (default: the working directory)\n"
      "        --port-map NAME=DEVICE\n"
      "                            serial device of a port name of the settings\n"
      "                            (Port=COM2), e.g. COM2=/dev/serial/by-id/usb-...;\n"
      "                            unmapped COMn means /dev/ttyS<n-1>\n"
      "        --status-format F   text (default) or json (one object per line)\n"
      "\n"
      "  zodivev decode [--workdir DIR] [--json] MODULE.so HEX\n"
      "      Decode one telegram (hex bytes from the STX on) with the module's\n"
      "      settings and print what the plug-in would make of it.\n"
      "\n"
      "  zodivev configure [--workdir DIR] MODULE.so\n"
      "      Show the module's configuration dialog in this terminal.\n"
      "\n"
      "  zodivev --help     this text\n",
      out);
}

}  // namespace zodivev

int main(int argc, char** argv) {
  using namespace zodivev;
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(stdout);
    return 0;
  }
  if (command == "run") return RunCommand(args);
  if (command == "decode") return DecodeCommand(args);
  if (command == "configure") return ConfigureCommand(args);
  Complain("unknown command '" + command + "'");
  PrintUsage(stderr);
  return 2;
}
