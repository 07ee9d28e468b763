#include "host/usage.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/attach_command.h"
#include "host/caller_line.h"

namespace host {

namespace {

// What every door built on the kit shares, after the door's own paragraph.
constexpr const char* kCommon =
    R"(The board starts it with the path of the drop file it wrote: PCBOARD.SYS,
DOOR32.SYS, DORINFOn.DEF (n a digit or a letter), CALLINFO.BBS, or the
GAP-layout DOOR.SYS (any other name). The name is judged in any case.
PCBOARD.SYS is written back at the end; other drop files are only read.

Settings (environment):
  TARNWELL_COM1 .. TARNWELL_COM4
      What the drop file's COM port is on this machine: ENDPOINT[,OPTION...]
        stdio              the caller on standard input and output
        fd:N               the caller on descriptor N, left open by the board
        tty:PATH           a serial (or other terminal) device
        listen:HOST:PORT   wait for one TCP caller on that address
        tcp:HOST:PORT      call HOST:PORT when the door raises DTR
        none               nothing on the line
      Options:
        telnet             speak telnet on the socket (not for tty:)
        utf8               the caller's terminal is UTF-8: the CP437 screen is
                           sent as UTF-8 and typed UTF-8 taken back as CP437
        charset=auto       find out whether the caller's terminal is UTF-8
                           (telnet and stdio lines; CP437 when it does not say)
        charset=utf8       the same as utf8
        charset=cp437      the default: bytes as they are
        bps=N              model a line of N bits per second
        uart=8250|16450|16550a   the UART (a 16550A unless told)
      Unset, COMn is /dev/ttyS(n-1) when that device exists. Only the port
      the caller is on is opened, and only for a remote session.
      A DOOR32.SYS of comm type 1 or 2 names the caller's descriptor itself:
      COM1 is then fd:N (with telnet for type 2 on a socket) unless
      TARNWELL_COM1 is set; remote with no usable descriptor, exit code 1.
      A drop file that says local (comm type 0, COM0) with TARNWELL_COM1 set
      to an endpoint is a remote session with the caller on COM1.
  TARNWELL_CONSOLE
      The sysop's local screen: "none" for none, a terminal device path, or
      unset for the terminal the door was started on (never the caller's line).
  COMSPEC
      The shell the sysop's shell key starts (else $SHELL, else /bin/sh).

Exit codes:
  0  the session ended normally (the caller may have hung up during it)
  1  the door could not start: no drop file named, an option it does not
     know, a drop file missing, empty or unreadable, a bad setting, no
     memory, or no caller on the line when the session opened; the reason is
     on the local screen and, unless that is the caller's line, one line on
     standard error
  2  the session ran, but PCBOARD.SYS could not be written back (a full
     disk, a file size limit, an I/O error); the reason is told as for 1
)";

std::string the_program = "tarnwell";

}  // namespace

const std::string& program_name() {
    return the_program;
}

// The two lines of the synopsis, as --help and a usage error print them.
std::string usage_lines() {
    const std::string& p = the_program;
    return "Usage: " + p + " DROPFILE\n       " + p + " attach [--read-only] [NODE|PATH]\n       " +
           p + " nodes\n       " + p + " -h | --help | -V | --version\n";
}

std::string usage_text(const char* about) {
    std::string text = usage_lines() + '\n';
    text += about && *about ? about : "A BBS door.";
    if (text.back() != '\n') text += '\n';
    return text + '\n' + kCommon + '\n' + attach_usage();
}

std::optional<int> answer_command_line(int argc, char** argv, const char* name, const char* about) {
    if (argc > 0 && argv[0] && argv[0][0]) {
        const char* slash = std::strrchr(argv[0], '/');
        the_program = slash ? slash + 1 : argv[0];
    }
    if (argc < 2 || !argv[1]) return std::nullopt;
    const std::string arg = argv[1];
    if (arg == "-h" || arg == "--help") {
        std::fputs(usage_text(about).c_str(), stdout);
        return 0;
    }
    // The sysop's side of the attach socket: run here, never a session.
    if (arg == "attach" || arg == "nodes") {
        std::vector<std::string> rest(argv + 2, argv + argc);
        return arg == "attach" ? attach_command(rest) : nodes_command(rest);
    }
    if (arg == "-V" || arg == "--version") {
        std::string text = name ? name : "";
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::printf("%s\n", text.c_str());
        return 0;
    }
    if (!arg.empty() && arg.front() == '-') {
        // Never onto the caller's line, as every note for the sysop.
        if (!is_caller_line(STDERR_FILENO))
            std::fprintf(stderr, "%s: unknown option %s (a drop file of that name is ./%s)\n%s",
                         the_program.c_str(), arg.c_str(), arg.c_str(), usage_lines().c_str());
        return 1;
    }
    return std::nullopt;
}

}  // namespace host
