// SPDX-License-Identifier: Apache-2.0
// zodivev: the host program that loads plug-in modules and drives them.
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "host/lib/status_lines.h"
#include "host/zodivev/commands.h"
#include "host/zodivev/run_options.h"
#include "host/zodivev/status_options.h"
#include "orvaldix_version.h"

namespace zodivev {
namespace {

// Each command's part of the usage.
struct CUsage {
  std::string run, configure, check, ports, status;
};

const CUsage kUsage = {
#ifdef _WIN32
    // run
    "  zodivev run [--workdir DIR] [--windows-dir DIR] [--port-map NAME=PORT]...\n"
    "              [--status-format text|json] [--status-queue LINES]\n"
    "              [--panel-charset NAME] [--realtime[=PRIORITY]] MODULE.dll...\n"
    "      Load each plug-in module, start it (DllInit) and serve its pipe\n"
    "      \\\\.\\pipe\\MODULE until Ctrl+C or the console closes. Status lines go\n"
    "      to stdout as 'YYYY-MM-DD HH:MM:SS MODULE: text'.\n" +
        RunOptionsHelp(),
    // configure
    "  zodivev configure [--workdir DIR] MODULE.dll\n"
    "      Show the module's configuration dialog in a window. Once it is left,\n"
    "      a port mode in the settings that a start would refuse is warned of.\n",
    // check
    "  zodivev check [options of run] MODULE.dll\n"
    "      What the host can know before a start: the module file loads and\n"
    "      exports exactly the plug-in interface; started without holding\n"
    "      anything (its settings file is read, never written), it shows its\n"
    "      status lines and asks for its port, which is tried and closed again;\n"
    "      then its pipe and the port map. Each finding is a line 'ok: ',\n"
    "      'note: ' or 'problem: '. Exit code 0 when a start would work, 1 when a\n"
    "      problem was found. The module's own tool judges its settings and\n"
    "      files (orvaldix check).\n",
    // ports
    "  zodivev ports\n"
    "      List the serial ports the system knows (COMn) and their devices.\n",
    // status
    "  zodivev status [--json] [--watch[=SECONDS]] [--prometheus] [--socket PATH]\n"
    "                 [--site NAME]\n"
    "      Not available on Windows: the host serves no status socket there.\n",
#else
    // run
    "  zodivev run [--workdir DIR] [--windows-dir DIR] [--run-dir DIR]\n"
    "              [--port-map NAME=DEVICE]... [--status-format text|json]\n"
    "              [--status-queue LINES] [--panel-charset NAME] [--trace FILE]\n"
    "              [--trace-queue LINES] [--realtime[=PRIORITY]] MODULE.so...\n"
    "      Load each plug-in module, start it (DllInit) and serve its pipe until\n"
    "      SIGINT or SIGTERM. Status lines go to stdout as\n"
    "      'YYYY-MM-DD HH:MM:SS MODULE: text'.\n" +
        RunOptionsHelp() +
        "      Under systemd (Type=notify) it reports READY=1 once every module has\n"
        "      started and, with WatchdogSec=, pings the watchdog.\n",
    // configure
    "  zodivev configure [--workdir DIR] MODULE.so\n"
    "      Show the module's configuration dialog: in this terminal, or as a\n"
    "      window in the Windows build. Once it is left, a port mode in the\n"
    "      settings that a start would refuse is warned of. The settings' texts\n"
    "      are CP1252 bytes, shown in the terminal's charset.\n",
    // check
    "  zodivev check [--workdir DIR] [--windows-dir DIR] [--run-dir DIR]\n"
    "                [--port-map NAME=DEVICE]... [--status-format F]\n"
    "                [--panel-charset NAME] MODULE.so\n"
    "      What the host can know before a start: the module file loads and\n"
    "      exports exactly the plug-in interface; started without holding\n"
    "      anything (its settings file is read, never written), it shows its\n"
    "      status lines and asks for its port, which is tried and closed again;\n"
    "      then the folder of its pipe socket and the port map. Each finding is\n"
    "      a line 'ok: ', 'note: ' or 'problem: '. Takes the options of run, so\n"
    "      the service's ZODIVEV_OPTS can be checked as they are. Exit code 0\n"
    "      when a start would work, 1 when a problem was found. The module's\n"
    "      own tool judges its settings and files (orvaldix check).\n",
    // ports
    "  zodivev ports [--all] [--user NAME] [DEVICE...]\n"
    "      List the serial devices (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*) with\n"
    "      their stable /dev/serial/by-id names and the programs that hold them,\n"
    "      and suggest a --port-map option. Devices are not opened. --all also\n"
    "      lists /dev/ttyS* without a UART; DEVICE adds paths to look at.\n" +
        PortsOptionsHelp(),
    // status
    "  zodivev status [--json] [--watch[=SECONDS]] [--prometheus] [--socket PATH]\n"
    "                 [--site NAME]\n"
    "      Ask a running host how its modules fare: one row per module with its\n"
    "      port, the port's state, the last byte from the panel, whether the\n"
    "      panel polls, the events and the failed hand-offs. Exit code 0 when\n"
    "      every port is open and its panel polls, 1 when one is not, 2 when no\n"
    "      host answers.\n" +
        StatusOptionTable().Help(8, 28),
#endif
};

// The plug-in's decoding is the plug-in's: the host carries none of it.
int DecodeMoved(const std::vector<std::string>&) {
  cmdline::Complain(
      "decode is ORVALDIX's own command now: orvaldix decode [--workdir DIR] [--json] HEX...");
  return 2;
}

const cmdline::CProgram kProgram = {
    "zodivev",
    ORVALDIX_VERSION,
    {
        {"run", &RunCommand, kUsage.run},
        {"configure", &ConfigureCommand, kUsage.configure},
        {"check", &CheckCommand, kUsage.check},
        {"ports", &PortsCommand, kUsage.ports},
        {"status", &StatusCommand, kUsage.status},
        {"decode", &DecodeMoved, ""},
    },
};

}  // namespace
}  // namespace zodivev

int main(int argc, char** argv) {
  int rc = cmdline::Run(zodivev::kProgram, argc, argv);
  // A run that failed to start may have queued lines; they go out before
  // the end, here while every thread still runs.
  zodivev::FlushStatus();
  return rc;
}
