// The built door as the boards on Linux start it: DOOR32.SYS with the
// caller's socket on the descriptor it names, DORINFOn.DEF with the port's
// line in the setting, a local drop file with the caller on an explicit
// COM1, a UTF-8 caller, a caller who hangs up during the wait, and what a
// board's log gets from the command line and from a door that cannot start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dropfiles/pcboard_sys.h"
#include "testkit/pcboard_images.h"
#include "tests/door_process.h"
#include "tests/e2e_caller.h"

namespace {

using e2e::Clock;
using e2e::Collector;
using e2e::plain;
using e2e::Pty;
using e2e::seconds_since;

constexpr const char* kScreenEnd = "Thank you for calling!";
constexpr const char* kGoodbye = "Now UNFORTUNATELY back to the BBS..";
constexpr const char* kPlainSign = "[ CLOSED ]";  // DOOR.QRT only

int listen_loopback(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int accept_within(int listener, double seconds) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, int(seconds * 1000)) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Both ends of a loopback TCP connection: [0] the caller's, [1] the board's.
bool tcp_pair(int ends[2]) {
    uint16_t port = 0;
    int l = listen_loopback(port);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ends[0] = c;
    ends[1] = ok ? accept_within(l, 5) : -1;
    close(l);
    return ok && ends[1] >= 0;
}

std::string door32(const std::string& comm, const std::string& handle, const std::string& name,
                   const std::string& emulation) {
    return comm + "\r\n" + handle + "\r\n38400\r\nExample BBS\r\n7\r\n" + name +
           "\r\nHandle\r\n60\r\n45\r\n" + emulation + "\r\n2\r\n";
}

std::string dorinfo(const std::string& com, const std::string& first, const std::string& last,
                    const std::string& graphics) {
    return "EXAMPLE BBS\r\nSAM\r\nSYSOP\r\n" + com + "\r\n38400 BAUD,N,8,1\r\n0\r\n" + first +
           "\r\n" + last + "\r\nSPRINGFIELD\r\n" + graphics + "\r\n50\r\n30\r\n-1\r\n";
}

// One door, its console and its caller, run side by side with the others.
struct BoardRun {
    std::string what;
    e2e::DoorProcess::Options options;
    std::string name;    // shown in the status rows
    bool remote = true;  // a caller on the line
    bool graphics = true;
    bool telnet = false;
    int caller_fd = -1;
    int listener = -1;  // where a tcp: setting calls
    Pty console;
    std::unique_ptr<e2e::DoorProcess> door;
    std::unique_ptr<Collector> caller, screen;

    ~BoardRun() {
        caller.reset();
        screen.reset();
        if (caller_fd >= 0) close(caller_fd);
        if (listener >= 0) close(listener);
    }
    void start() {
        options.env.push_back("TARNWELL_CONSOLE=" + console.path);
        int board_end = options.pass_fd;
        door = std::make_unique<e2e::DoorProcess>(options);
        if (board_end >= 0) close(board_end);  // the door has it now
        screen = std::make_unique<Collector>(console.master);
        if (listener >= 0) caller_fd = accept_within(listener, 10);
        if (caller_fd >= 0) {
            if (telnet) {
                std::string yes = e2e::telnet_yes();
                (void)!write(caller_fd, yes.data(), yes.size());
            }
            caller = std::make_unique<Collector>(caller_fd);
        }
    }
};

void wait_all(std::vector<std::unique_ptr<BoardRun>>& runs, double seconds) {
    auto from = Clock::now();
    for (bool all = false; !all && seconds_since(from) < seconds;) {
        all = true;
        for (auto& r : runs) all = r->door->poll_exit() && all;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class E2eBoards : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
        signal(SIGPIPE, SIG_IGN);
    }
};

TEST_F(E2eBoards, EachDropFileAsBoardsWriteItCarriesTheSession) {
    std::vector<std::unique_ptr<BoardRun>> runs;
    auto add = [&](std::string what) {
        runs.push_back(std::make_unique<BoardRun>());
        runs.back()->what = std::move(what);
        return runs.back().get();
    };
    // DOOR32.SYS, comm type 2, the socket on descriptors 5, 6 and 23 and no
    // port setting: telnet on it.
    for (int handle : {5, 6, 23}) {
        BoardRun* r = add("DOOR32.SYS, socket on " + std::to_string(handle));
        int ends[2];
        ASSERT_TRUE(tcp_pair(ends));
        r->caller_fd = ends[0];
        r->options.pass_fd = ends[1];
        r->options.pass_as = handle;
        r->options.drop_name = "DOOR32.SYS";
        r->name = "Quentin Caller" + std::to_string(handle);
        r->options.drop_image = door32("2", std::to_string(handle), r->name, "1");
        r->options.unset = {"TARNWELL_COM1"};
        r->telnet = true;
    }
    // DORINFOn.DEF with the port's line a TCP call, in the ways boards write it.
    struct Dorinfo {
        const char* file;
        const char* com;
        const char* setting;
        const char* graphics;
        bool lf;
    } dorinfos[] = {{"DORINFO1.DEF", "COM1", "TARNWELL_COM1", "1", false},
                    {"dorinfo2.def", "COM1:", "TARNWELL_COM1", "2", true},
                    {"DORINFO3.DEF", "COM1", "TARNWELL_COM1", "0", false},
                    {"DORINFO1.DEF", "COM2", "TARNWELL_COM2", "1", false}};
    for (const auto& d : dorinfos) {
        BoardRun* r = add(std::string(d.file) + " " + d.com + " graphics " + d.graphics);
        uint16_t port = 0;
        r->listener = listen_loopback(port);
        r->options.drop_name = d.file;
        r->name = "JANE " + std::string(d.file).substr(7, 1) + d.com;
        std::string text =
            dorinfo(d.com, "JANE", std::string(d.file).substr(7, 1) + d.com, d.graphics);
        if (d.lf) {
            std::string lf;
            for (char c : text)
                if (c != '\r') lf += c;
            text = lf;
        }
        r->options.drop_image = text;
        r->options.env = {std::string(d.setting) + "=tcp:127.0.0.1:" + std::to_string(port)};
        r->graphics = d.graphics[0] != '0';
    }
    // COM0 files run locally with the screen for the caller's graphics.
    for (const char* graphics : {"0", "1"}) {
        BoardRun* r = add(std::string("DORINFO1.DEF COM0 graphics ") + graphics);
        r->options.drop_name = "DORINFO1.DEF";
        r->name = "LOCAL CALLER";
        r->options.drop_image = dorinfo("COM0", "LOCAL", "CALLER", graphics);
        r->remote = false;
        r->graphics = graphics[0] != '0';
    }
    // A local DOOR32.SYS (the board passes the caller itself) with COM1 set:
    // the caller is there, and on a UTF-8 terminal.
    {
        BoardRun* r = add("DOOR32.SYS comm type 0, TARNWELL_COM1 tcp with utf8");
        uint16_t port = 0;
        r->listener = listen_loopback(port);
        r->options.drop_name = "door32.sys";
        r->name = "Una Eightbit";
        r->options.drop_image = door32("0", "0", r->name, "ANSI");
        r->options.env = {"TARNWELL_COM1=tcp:127.0.0.1:" + std::to_string(port) + ",utf8"};
    }
    for (auto& r : runs) r->start();
    wait_all(runs, 25);

    for (auto& r : runs) {
        SCOPED_TRACE(r->what);
        ASSERT_TRUE(r->door->poll_exit()) << "the door did not end";
        EXPECT_EQ(r->door->code(), 0) << r->door->log();
        EXPECT_GE(r->door->run_time(), 12.0) << "the screen's 12 seconds";
        EXPECT_EQ(r->door->drop_file(), r->options.drop_image) << "the drop file is only read";
        EXPECT_FALSE(r->door->drop_file_rewritten());
        std::string local = plain(r->screen->text());
        EXPECT_NE(local.find(r->name), std::string::npos) << "the status rows name the caller";
        EXPECT_EQ(local.find(kPlainSign) == std::string::npos, r->graphics)
            << "the screen for the caller's graphics";
        if (!r->remote) {
            EXPECT_FALSE(r->caller);
            continue;
        }
        ASSERT_TRUE(r->caller) << "nobody on the line";
        std::string got = r->caller->text();
        std::string data = got;
        if (r->telnet) {
            std::string why;
            data.clear();
            EXPECT_TRUE(e2e::untelnet(got, data, why)) << why;
        }
        EXPECT_NE(data.find(kScreenEnd), std::string::npos) << got.size() << " bytes";
        EXPECT_NE(data.find(kGoodbye), std::string::npos) << "the logoff text reached the caller";
        EXPECT_EQ(data.find("\x1b[") != std::string::npos, r->graphics);
        if (r->options.env.size() == 1 && r->options.env[0].find(",utf8") != std::string::npos) {
            EXPECT_NE(data.find("\xE2\x95\x94"), std::string::npos)
                << "U+2554, the top left corner";
            EXPECT_EQ(data.find('\xC9'), std::string::npos) << "no CP437 byte left";
        }
    }
}

// A remote caller on PCBOARD.SYS who has 60 minutes and hangs up 3 s into
// the showing time.
TEST_F(E2eBoards, ATcpCallerWhoHangsUpEndsTheDoorWithinTwoSeconds) {
    uint16_t port = 0;
    int listener = listen_loopback(port);
    pcb_test::CurrentLayout f;
    f.baud_rate = "38400";
    f.port = '1';
    f.graphics = 'Y';
    f.min_left = 60;
    f.event_active = " 0";
    e2e::DoorProcess::Options o;
    o.drop_image = pcb_test::image(f);
    o.env = {"TARNWELL_COM1=tcp:127.0.0.1:" + std::to_string(port), "TARNWELL_CONSOLE=none"};
    e2e::DoorProcess door(o);
    int caller = accept_within(listener, 10);
    close(listener);
    ASSERT_GE(caller, 0) << door.log();
    {
        Collector got(caller);
        ASSERT_TRUE(got.wait_for(kScreenEnd, 10));
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    auto hung_up = Clock::now();
    close(caller);
    EXPECT_EQ(door.wait_exit(10), 0) << door.log();
    double after = door.ended_after(hung_up);
    printf("[ figures  ] ended %.3f s after the hang-up, %.3f s after the start\n", after,
           door.run_time());
    EXPECT_LT(after, 2.0);
    EXPECT_TRUE(door.drop_file_rewritten());
    int16_t left = pcb_test::word_at(door.drop_file(), kPcbMinLeftAt);
    EXPECT_TRUE(left == 60 || left == 59) << "minutes left from the real time used: " << left;
}

// What the door prints on standard output (or, with `redirect` "2>&1 >/dev/null",
// on standard error) for `args`.
std::string run_for_output(const std::string& args, int& code,
                           const char* redirect = "2>/dev/null") {
    std::string command = e2e::tarnwell_binary() + " " + args + " " + redirect;
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The sysop starts the door by hand in a terminal, which is the local screen
// and standard error both: what stays on the terminal's own screen once the
// door has left the page it drew on says the reason once, with its why.
TEST_F(E2eBoards, AFailedStartOnTheSysopsOwnTerminalIsSaidOnce) {
    Pty terminal;
    ASSERT_GE(terminal.slave, 0);
    e2e::DoorProcess::Options o;
    o.args = {"NoSuch.Sys"};
    o.use_args = true;
    o.stdio_fd = terminal.slave;
    o.controlling = true;
    o.env = {"TERM=xterm"};  // draws on the alternate screen and leaves it at the end
    e2e::DoorProcess door(o);
    terminal.close_slave();
    Collector got(terminal.master);
    EXPECT_EQ(door.wait_exit(10), 1);
    ASSERT_TRUE(got.wait_for("\n", 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string text = got.text();
    size_t left = text.rfind("\x1b[?1049l");
    ASSERT_NE(left, std::string::npos) << text;
    std::string stays = text.substr(left);
    const std::string reason = "Unable to open: NoSuch.Sys";
    EXPECT_NE(stays.find("tarnwell: ERROR: Unable to open: NoSuch.Sys (no such file)\r\n"),
              std::string::npos)
        << stays;
    EXPECT_EQ(stays.find(reason), stays.rfind(reason)) << "said once: " << stays;
}

// PCBOARD.SYS of a caller on COM1.
std::string remote_pcboard() {
    pcb_test::CurrentLayout f;
    f.baud_rate = "38400";
    f.port = '1';
    return pcb_test::image(f);
}

TEST_F(E2eBoards, WhatABoardsLogGets) {
    int code = -1;
    std::string help = run_for_output("--help", code);
    EXPECT_EQ(code, 0);
    for (const char* word : {"Usage: tarnwell DROPFILE", "DOOR32.SYS", "DORINFOn.DEF",
                             "TARNWELL_COM1", "TARNWELL_CONSOLE", "utf8", "Exit codes"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
    EXPECT_EQ(run_for_output("--version", code), "TARNWELL Ver 1.0\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run_for_output("-h", code), help);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run_for_output("-V", code), "TARNWELL Ver 1.0\n");
    EXPECT_EQ(code, 0);
    // Any other option is a usage error, never looked for as a drop file.
    for (std::string option : {"-x", "--verbose", "-", "--", "-help", "--version=2", "-V2"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(run_for_output(option, code), "");
        EXPECT_EQ(code, 1);
        EXPECT_EQ(run_for_output(option, code, "2>&1 >/dev/null"),
                  "tarnwell: unknown option " + option + " (a drop file of that name is ./" +
                      option +
                      ")\nUsage: tarnwell DROPFILE\n       tarnwell attach [--read-only] "
                      "[NODE|PATH]\n       tarnwell nodes\n       tarnwell -h | --help | -V | "
                      "--version\n");
    }
    // The sysop's subcommands misused are usage errors too: exit code 1, as
    // documented (2 would tell a board's log that a write-back failed).
    for (auto [args, said] : {std::pair{"attach --bogus", "attach: unknown option --bogus"},
                              std::pair{"attach 1 2", "attach takes one NODE or PATH"},
                              std::pair{"nodes now", "nodes takes no argument (now)"}}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run_for_output(args, code), "");
        EXPECT_EQ(code, 1);
        EXPECT_NE(run_for_output(args, code, "2>&1 >/dev/null").find(said), std::string::npos);
    }

    std::string scratch =
        (std::filesystem::temp_directory_path() / "tarnwell-e2e-line.txt").string();
    int file_fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    unlink(scratch.c_str());
    uint16_t unused_port = 0;
    int listening_fd = listen_loopback(unused_port);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string drop_name, drop_image;
        const char* said;
        int pass_fd = -1;            // handed over as descriptor 5
        const char* com1 = nullptr;  // TARNWELL_COM1, when set
    } cases[] = {
        // Why a file could not be opened, in the host's words.
        {"missing drop file",
         {"nosuch/Door.Sys"},
         "PCBOARD.SYS",
         "",
         "ERROR: Unable to open: nosuch/Door.Sys (no such folder)"},
        {"missing file",
         {"NoSuch.Sys"},
         "PCBOARD.SYS",
         "",
         "Unable to open: NoSuch.Sys (no such file)"},
        {"a directory", {"."}, "PCBOARD.SYS", "", "ERROR: Unable to open: . (a directory)"},
        // The runtime finds no carrier: the port has nothing on it at all.
        {"remote on a port set to none",
         {"PCBOARD.SYS"},
         "PCBOARD.SYS",
         remote_pcboard(),
         "tarnwell: the drop file's caller is remote, and COM1 has nothing on it "
         "(TARNWELL_COM1=none)\n"},
        {"no argument", {}, "PCBOARD.SYS", "", "no drop file was named"},
        {"empty DOOR32.SYS", {"DOOR32.SYS"}, "DOOR32.SYS", "", "Error reading: DOOR32.SYS"},
        {"bad setting", {"DOOR32.SYS"}, "DOOR32.SYS", door32("2", "-1", "X", "1"), "bps=fast"},
        {"a handle the board did not pass",
         {"DOOR32.SYS"},
         "DOOR32.SYS",
         door32("2", "37", "X", "1"),
         "DOOR32.SYS names descriptor 37"},
        // The lowest free numbers: what the door opens itself (a pipe, the
        // drop file while it is read) takes them, and must not pass for the
        // board's.
        {"handle 3, not passed",
         {"DOOR32.SYS"},
         "DOOR32.SYS",
         door32("2", "3", "X", "1"),
         "DOOR32.SYS names descriptor 3 "},
        {"handle 5, not passed",
         {"DOOR32.SYS"},
         "DOOR32.SYS",
         door32("1", "5", "X", "1"),
         "DOOR32.SYS names descriptor 5 "},
        // Remote, and no line to put the caller on: not the machine's own
        // serial device instead.
        {"remote with handle -1",
         {"DOOR32.SYS"},
         "DOOR32.SYS",
         door32("2", "-1", "X", "1"),
         "DOOR32.SYS says the caller is remote, and its handle line \"-1\""},
        {"remote with handle 65536",
         {"DOOR32.SYS"},
         "DOOR32.SYS",
         door32("1", "65536", "X", "1"),
         "handle line \"65536\" is no descriptor number"},
        {"comm type 3", {"DOOR32.SYS"}, "DOOR32.SYS", door32("3", "5", "X", "1"), "comm type 3,"},
        // Descriptors that are open and are no caller's line.
        {"handle 5, a regular file",
         {"DOOR32.SYS"},
         "DOOR32.SYS",
         door32("2", "5", "X", "1"),
         "DOOR32.SYS names descriptor 5 as the caller's line, and it is a regular file",
         file_fd},
        {"handle 5, a listening socket",
         {"DOOR32.SYS"},
         "DOOR32.SYS",
         door32("2", "5", "X", "1"),
         "and it is a listening socket",
         listening_fd},
        {"handle 5, /dev/null",
         {"DOOR32.SYS"},
         "DOOR32.SYS",
         door32("1", "5", "X", "1"),
         "and it is /dev/null",
         null_fd},
        // The log on standard error is refused, and the refusal written there.
        {"handle 2, the log",
         {"DOOR32.SYS"},
         "DOOR32.SYS",
         door32("2", "2", "X", "1"),
         "DOOR32.SYS names descriptor 2 as the caller's line, and it is a regular file"},
        {"fd:2, the log",
         {"DOOR32.SYS"},
         "DOOR32.SYS",
         door32("0", "0", "X", "1"),
         "descriptor 2 is a regular file, not a caller's line",
         -1,
         "fd:2"},
        {"fd:5, a listening socket",
         {"DOOR32.SYS"},
         "DOOR32.SYS",
         door32("0", "0", "X", "1"),
         "descriptor 5 is a listening socket, not a caller's line",
         listening_fd,
         "fd:5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::DoorProcess::Options o;
        o.drop_name = c.drop_name;
        o.drop_image = c.drop_image;
        o.args = c.args;
        o.use_args = true;
        o.env = {"TARNWELL_CONSOLE=none"};
        if (std::string(c.what) == "bad setting") o.env.push_back("TARNWELL_COM1=stdio,bps=fast");
        if (c.com1) o.env.push_back(std::string("TARNWELL_COM1=") + c.com1);
        if (c.pass_fd >= 0) {
            o.pass_fd = dup(c.pass_fd);
            o.pass_as = 5;
        }
        if (std::string(c.said).find("bps=fast") == std::string::npos && !c.com1 &&
            c.drop_name == "DOOR32.SYS")
            o.unset = {"TARNWELL_COM1"};
        e2e::DoorProcess door(o);
        if (o.pass_fd >= 0) close(o.pass_fd);  // the door has it now
        EXPECT_EQ(door.wait_exit(10), 1);
        std::string log = door.log();
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line: " << log;
    }
    for (int fd : {file_fd, listening_fd, null_fd}) close(fd);
}

}  // namespace
