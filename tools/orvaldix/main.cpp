// SPDX-License-Identifier: Apache-2.0
// orvaldix: ORVALDIX's own commissioning tool, built from the plug-in's code
// and the host's library.
#include <string>
#include <vector>

#include "cmdline/program.h"
#include "host/zodivev/commands.h"
#include "orvaldix_version.h"
#include "tools/orvaldix/orvaldix.h"

namespace orvaldix {
namespace {

const cmdline::CProgram kProgram = {
    "orvaldix",
    ORVALDIX_VERSION,
    {
        {"decode", &DecodeCommand,
         "  orvaldix decode [--workdir DIR] [--json] [--module-name NAME]\n"
         "                  [--panel-charset NAME] HEX...\n"
         "      Decode one telegram (hex bytes from the STX on) with the settings\n"
         "      file NAME.INI of the working directory (default: ORVALDIX.INI; read,\n"
         "      never written) and print what the plug-in would make of it.\n"},
        {"check", &CheckCommand,
#ifdef _WIN32
         "  orvaldix check [options of zodivev run] MODULE.dll\n"
#else
         "  orvaldix check [--workdir DIR] [--windows-dir DIR] [--run-dir DIR]\n"
         "                 [--port-map NAME=DEVICE]... [--status-format F]\n"
         "                 [--panel-charset NAME] MODULE.so\n"
#endif
         "      Commissioning: refuse a module file that is no ORVALDIX build, read\n"
         "      the module's settings in its working directory as a start would (but\n"
         "      write nothing back), try its port, folders and command files, and\n"
         "      report each finding as 'ok: ', 'note: ' or 'problem: '. Takes the\n"
         "      options of zodivev run, so the service's options can be checked as\n"
         "      they are. Exit code 0 when a start would work, 1 when a problem was\n"
         "      found.\n"},
    },
};

}  // namespace
}  // namespace orvaldix

int main(int argc, char** argv) { return cmdline::Run(orvaldix::kProgram, argc, argv); }
