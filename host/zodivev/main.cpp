// SPDX-License-Identifier: Apache-2.0
// zodivev: the host program that loads plug-in modules and drives them.
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "host/lib/status_lines.h"
#include "host/zodivev/commands.h"
#include "orvaldix_version.h"

namespace zodivev {
namespace {

// The lines of run's usage that both systems' builds share.
const std::string kStatusOptionsUsage =
    "        --status-format F   text (default) or json (one object per line)\n"
    "        --status-queue LINES\n"
    "                            status lines that wait while stdout takes\n"
    "                            nothing (default 1024); beyond them lines are\n"
    "                            dropped, and once stdout takes lines again\n"
    "                            'N status lines dropped' says how many\n";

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
    "      to stdout as 'YYYY-MM-DD HH:MM:SS MODULE: text'.\n"
    "        --workdir DIR       working directory: settings file MODULE.INI, batch\n"
    "                            file MODULE.BAT, kjarun.cmd, LOG\\ (default: .)\n"
    "        --windows-dir DIR   folder of kjamsg.ini, kjamsg1.ini, kjamsg2.ini\n"
    "                            (default: the Windows directory)\n"
    "        --port-map NAME=PORT\n"
    "                            system port of a port name of the settings\n"
    "                            (Port=COM2), e.g. COM2=COM5; unmapped COMn is\n"
    "                            the system's COMn\n" +
        kStatusOptionsUsage +
        "        --panel-charset NAME\n"
        "                            code page of the panel's texts, e.g. CP850: the\n"
        "                            modules' status lines are shown in UTF-8\n"
        "                            (default: the bytes as they come)\n"
        "        --realtime[=PRIORITY]\n"
        "                            real-time threads for the link: not in this\n"
        "                            build; one status line says so, and the host\n"
        "                            runs on at normal priority\n",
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
    "                            unmapped COMn means /dev/ttyS<n-1>\n" +
        kStatusOptionsUsage +
        "        --panel-charset NAME\n"
        "                            charset of the panel's texts, e.g. CP850 or\n"
        "                            ISO-8859-1: the modules' status lines are shown\n"
        "                            in UTF-8 (default: the bytes as they come)\n"
        "        --trace FILE        append every burst each port reads or writes to\n"
        "                            FILE (- for stderr), one line each: local time\n"
        "                            in microseconds, module, '<' from the panel or\n"
        "                            '>' to the panel, the bytes in hex; never holds\n"
        "                            up the line: lines that do not fit are dropped\n"
        "                            and counted. panel-sim --replay FILE plays the\n"
        "                            panel's side back\n"
        "        --trace-queue LINES trace lines that wait while the trace's output\n"
        "                            takes nothing (default 4096)\n"
        "        --status-socket PATH\n"
        "                            the status socket that zodivev status asks\n"
        "                            (default: RUN-DIR/zodivev.status; '' for none)\n"
        "        --realtime[=PRIORITY]\n"
        "                            run each module's receive and watchdog threads\n"
        "                            under SCHED_FIFO at PRIORITY (1 to 99, default\n"
        "                            10), so that a busy machine does not delay the\n"
        "                            panel's ACK; other threads and child processes\n"
        "                            stay at normal priority. Needs CAP_SYS_NICE or\n"
        "                            RLIMIT_RTPRIO of PRIORITY; without, one status\n"
        "                            line says why and the host runs on\n"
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
    "      lists /dev/ttyS* without a UART; DEVICE adds paths to look at.\n"
    "        --user NAME         the user the host runs as, whose rights decide\n"
    "                            which devices are suggested (default: zodivev,\n"
    "                            the service's, where it exists; else the user\n"
    "                            running this)\n",
    // status
    "  zodivev status [--json] [--watch[=SECONDS]] [--prometheus] [--socket PATH]\n"
    "                 [--site NAME]\n"
    "      Ask a running host how its modules fare: one row per module with its\n"
    "      port, the port's state, the last byte from the panel, whether the\n"
    "      panel polls, the events and the failed hand-offs. Exit code 0 when\n"
    "      every port is open and its panel polls, 1 when one is not, 2 when no\n"
    "      host answers.\n"
    "        --json              the host's document as it came (schema 1)\n"
    "        --prometheus        metrics in Prometheus' text format, e.g. for\n"
    "                            node-exporter's textfile collector; every\n"
    "                            series is labelled site\n"
    "        --watch[=SECONDS]   look again every SECONDS (default 2) until\n"
    "                            stopped\n"
    "        --socket PATH       the host's status socket (default:\n"
    "                            ./zodivev.status, else the only one of\n"
    "                            /run/zodivev/*/zodivev.status)\n"
    "        --site NAME         the metrics' site label, as the relay's SITE=\n"
    "                            (default: the machine's name and the host's\n"
    "                            working folder's base name, e.g. gw01-main)\n",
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
