// The built doors with loopback telnet callers and their attach sockets:
// `tarnwell nodes` lists the running doors, an attacher sees the local page
// and its F8 sends the caller back, attachers of every kind leave the
// caller's stream as it is, and a socket directory open to others is one
// line on standard error while the session runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/attach_dir.h"
#include "host/attach_protocol.h"
#include "testkit/pcboard_images.h"
#include "tests/door_process.h"
#include "tests/e2e_caller.h"
#include "tests/loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace host;

constexpr const char* kQuestion = "Add a line to the wall? ";

fs::path fresh_dir(const std::string& name) {
    fs::path d =
        fs::temp_directory_path() / ("tarnwell-attach-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// One door on a listen: port with telnet, its caller, and its sockets in `sockets`.
class Node {
   public:
    Node(const std::string& binary, const fs::path& dir, int node, const std::string& name,
         const fs::path& sockets, const std::vector<std::string>& env = {})
        : dir_(dir) {
        fs::create_directories(dir);
        pcb_test::CurrentLayout f;
        f.port = '1';
        f.node = uint8_t(node);
        f.fullname = name;
        f.firstname = name.substr(0, name.find(' '));
        drop_ = dir / "PCBOARD.SYS";
        std::ofstream(drop_, std::ios::binary) << pcb_test::image(f);
        // An old time, so that the write-back shows.
        fs::last_write_time(drop_, fs::file_time_type::clock::now() - std::chrono::hours(1));
        written_at_ = fs::last_write_time(drop_);
        for (const char* screen : {"DOOR.QRT", "DOORG.QRT"})
            fs::copy_file(fs::path(TARNWELL_SOURCE_DIR) / "examples" / screen, dir / screen,
                          fs::copy_options::overwrite_existing);
        std::ofstream(dir / "WALL.TXT") << "ALICE: the first line\r\n";
        port_ = loopback_test::free_port();
        std::vector<std::string> vars = {
            "TARNWELL_COM1=listen:127.0.0.1:" + std::to_string(port_) + ",telnet",
            "TARNWELL_CONSOLE=none", "TARNWELL_ATTACH=" + sockets.string()};
        vars.insert(vars.end(), env.begin(), env.end());
        std::string log = (dir / "door.log").string();
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int null_fd = open("/dev/null", O_RDONLY);
            int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null_fd, 0);
            dup2(log_fd, 1);
            dup2(log_fd, 2);
            for (std::string& v : vars) putenv(v.data());
            execl(binary.c_str(), binary.c_str(), "PCBOARD.SYS", nullptr);
            _exit(127);
        }
    }
    ~Node() {
        if (caller_ >= 0) close(caller_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool call() {
        caller_ = loopback_test::dial(port_, 5);
        return caller_ >= 0;
    }
    // What the caller got so far; false once the door hung up.
    bool pump(int wait_ms) { return loopback_test::take_arrived(caller_, got_, wait_ms); }
    bool wait_for(const std::string& text, double seconds) {
        for (auto until = Clock::now() + std::chrono::duration<double>(seconds);
             Clock::now() < until;) {
            if (got_.find(text) != std::string::npos) return true;
            if (!pump(20)) break;
        }
        return got_.find(text) != std::string::npos;
    }
    void send(const std::string& s) {
        ASSERT_EQ(write(caller_, s.data(), s.size()), ssize_t(s.size()));
    }
    int wait_exit(double seconds) {
        for (auto until = Clock::now() + std::chrono::duration<double>(seconds);
             Clock::now() < until;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                while (pump(50)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            pump(10);
        }
        return -1;
    }
    const std::string& got() const { return got_; }
    bool drop_written_back() const { return fs::last_write_time(drop_) != written_at_; }
    std::string log() const { return e2e::read_all(dir_ / "door.log"); }
    pid_t pid() const { return pid_; }

   private:
    fs::path dir_, drop_;
    fs::file_time_type written_at_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int caller_ = -1;
    std::string got_;
};

// An attacher speaking the protocol, as `tarnwell attach` does.
struct Attacher {
    int fd = -1;
    attach::FrameReader reader{attach::From::door};
    attach::Page page;
    bool typing = false;
    bool ended = false;
    explicit Attacher(const std::string& path, attach::Mode mode) {
        fd = connect_unix(path);
        std::string hello = attach::hello_frame(mode);
        if (fd >= 0) send(hello);
    }
    ~Attacher() {
        if (fd >= 0) close(fd);
    }
    void send(const std::string& s) {
        EXPECT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
    }
    // Takes frames for `ms`; false once the door hung up.
    bool pump(int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) != 1) continue;
            uint8_t buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            reader.feed(buf, size_t(n));
            attach::Frame f;
            while (reader.next(&f) == attach::FrameReader::Result::frame) {
                if (f.type == attach::Type::welcome)
                    attach::read_welcome(f.payload, &typing, nullptr);
                if (f.type == attach::Type::page) attach::read_page(f.payload, &page);
                if (f.type == attach::Type::cells) attach::read_cells(f.payload, &page);
                if (f.type == attach::Type::ended) ended = true;
            }
        }
        return true;
    }
    std::string row(int r) const {
        std::string s;
        for (int c = 0; c < attach::kCols; ++c) s += char(page.at(r, c).ch);
        return s;
    }
};

bool wait_for_socket(const fs::path& p, double seconds) {
    for (auto until = Clock::now() + std::chrono::duration<double>(seconds); Clock::now() < until;
         usleep(20000))
        if (fs::exists(p)) return true;
    return false;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

TEST(E2eAttach, NodesListsTheRunningDoorsAndAnAttacherSeesTheLocalPage) {
    fs::path base = fresh_dir("nodes");
    fs::path sockets = base / "sockets";
    std::string nodes =
        "TARNWELL_ATTACH=" + sockets.string() + " " + e2e::tarnwell_binary() + " nodes";
    {
        Node one(e2e::tarnwell_binary(), base / "one", 1, "ALICE ONE", sockets);
        Node two(e2e::tarnwell_binary(), base / "two", 2, "BOB TWO", sockets);
        ASSERT_TRUE(one.call());
        ASSERT_TRUE(two.call());
        ASSERT_TRUE(wait_for_socket(sockets / "node-1", 5));
        ASSERT_TRUE(wait_for_socket(sockets / "node-2", 5));
        struct stat st {};
        ASSERT_EQ(stat(sockets.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        Attacher watcher((sockets / "node-2").string(), attach::Mode::watch);
        ASSERT_TRUE(watcher.pump(300));
        std::vector<std::string> listed = lines_of(run(nodes));
        ASSERT_EQ(listed.size(), 3u) << run(nodes);
        EXPECT_EQ(listed[0].rfind("NODE", 0), 0u);
        // node, caller, minutes left, doing, attachers, pid
        char expect[160];
        std::snprintf(expect, sizeof expect, "%-6s %-25s", "1", "ALICE ONE");
        EXPECT_EQ(listed[1].rfind(expect, 0), 0u) << listed[1];
        std::snprintf(expect, sizeof expect, "%-6s %-25s", "2", "BOB TWO");
        EXPECT_EQ(listed[2].rfind(expect, 0), 0u) << listed[2];
        EXPECT_NE(listed[1].find("showing a file"), std::string::npos) << listed[1];
        std::string tail = " 1 " + std::string(8 - std::to_string(two.pid()).size(), ' ') +
                           std::to_string(two.pid());
        EXPECT_EQ(listed[2].substr(listed[2].size() - tail.size()), tail)
            << "one attacher, and the pid: " << listed[2];
        int left = std::atoi(listed[1].substr(32, 5).c_str());
        EXPECT_GT(left, 0) << listed[1];

        // The page an attacher draws: the door's own, status rows and all.
        EXPECT_NE(watcher.row(23).find("BOB TWO"), std::string::npos) << watcher.row(23);
        EXPECT_NE(watcher.row(24).find("ALT-H=Help"), std::string::npos) << watcher.row(24);
        EXPECT_EQ(one.wait_exit(20), 0);
        EXPECT_EQ(two.wait_exit(20), 0);
        watcher.pump(200);
        EXPECT_TRUE(watcher.ended);
        std::string last_page;
        for (int r = 0; r < attach::kRows; ++r) last_page += watcher.row(r);
        EXPECT_NE(last_page.find("Now UNFORTUNATELY back"), std::string::npos) << "the last page";
    }
    EXPECT_EQ(run(nodes), "No door is running (" + sockets.string() + ").\n");
    EXPECT_TRUE(attach_socket_names(sockets.string()).empty()) << "the sockets went with the doors";
    fs::remove_all(base);
}

TEST(E2eAttach, F8FromAnAttacherSendsTheCallerBackAndTheDropFileIsWritten) {
    fs::path base = fresh_dir("f8");
    fs::path sockets = base / "sockets";
    Node wall(TARNWELL_WALL_BINARY, base / "wall", 3, "CAROL THREE", sockets);
    ASSERT_TRUE(wall.call());
    ASSERT_TRUE(wall.wait_for(kQuestion, 5));
    Attacher typist((sockets / "node-3").string(), attach::Mode::type);
    ASSERT_TRUE(typist.pump(200));
    EXPECT_TRUE(typist.typing);
    typist.send(attach::keys_frame({0x4200}));
    EXPECT_EQ(wall.wait_exit(5), 0);
    EXPECT_NE(wall.got().find("Sysop has requested your return to the board..."),
              std::string::npos);
    EXPECT_TRUE(wall.drop_written_back());
    fs::remove_all(base);
}

// The caller's bytes with digits as '#': the times the door shows move on
// between two runs.
std::string without_digits(std::string s) {
    for (char& c : s)
        if (c >= '0' && c <= '9') c = '#';
    return s;
}

TEST(E2eAttach, AttachersOfEveryKindLeaveTheCallersStreamAsItIs) {
    fs::path base = fresh_dir("stream");
    fs::path sockets = base / "sockets";
    auto session = [&](const std::string& name, bool attachers) {
        Node wall(TARNWELL_WALL_BINARY, base / name, 4, "DAVE FOUR", sockets);
        EXPECT_TRUE(wall.call());
        EXPECT_TRUE(wall.wait_for(kQuestion, 5));
        std::string path = (sockets / "node-4").string();
        if (attachers) {
            // One that types sysop keys whose effects stay on the local
            // screen (the status pages), one that watches and presses F8 (the
            // door ignores it), one that sends garbage, one that never reads,
            // one killed outright, and one that comes and goes.
            Attacher typist(path, attach::Mode::type);
            Attacher watcher(path, attach::Mode::watch);
            Attacher stuck(path, attach::Mode::watch);
            int fd = connect_unix(path);
            std::string junk(5000, '\x01');
            EXPECT_GT(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), 0);
            pid_t killed = fork();
            if (killed == 0) {
                Attacher a(path, attach::Mode::type);
                a.pump(10000);
                _exit(0);
            }
            typist.pump(200);
            EXPECT_TRUE(typist.typing);
            kill(killed, SIGKILL);
            waitpid(killed, nullptr, 0);
            for (int i = 0; i < 3; ++i) typist.send(attach::keys_frame({0x2300}));
            watcher.send(attach::keys_frame({0x4200}));
            {
                Attacher passing(path, attach::Mode::watch);
                passing.pump(100);
            }
            typist.pump(300);
            watcher.pump(100);
            close(fd);
            wall.send("n\r");
            EXPECT_EQ(wall.wait_exit(5), 0);
            EXPECT_TRUE(watcher.pump(100) == false || watcher.ended);
        } else {
            wall.send("n\r");
            EXPECT_EQ(wall.wait_exit(5), 0);
        }
        EXPECT_TRUE(wall.drop_written_back());
        return wall.got();
    };
    std::string alone = session("alone", false);
    std::string watched = session("watched", true);
    EXPECT_NE(alone.find(kQuestion), std::string::npos);
    EXPECT_EQ(without_digits(watched), without_digits(alone));
    fs::remove_all(base);
}

TEST(E2eAttach, ASocketDirectoryOpenToOthersIsOneLineOnStandardErrorAndTheSessionRuns) {
    fs::path base = fresh_dir("open");
    fs::path sockets = base / "sockets";
    fs::create_directories(sockets);
    chmod(sockets.c_str(), 0777);
    Node wall(TARNWELL_WALL_BINARY, base / "wall", 5, "ERIN FIVE", sockets);
    ASSERT_TRUE(wall.call());
    ASSERT_TRUE(wall.wait_for(kQuestion, 5));
    EXPECT_TRUE(attach_socket_names(sockets.string()).empty()) << "nothing served";
    wall.send("n\r");
    EXPECT_EQ(wall.wait_exit(5), 0);
    EXPECT_TRUE(wall.drop_written_back());
    // The listen port's own notes are there too: one line is about the socket.
    std::vector<std::string> about;
    for (const std::string& l : lines_of(wall.log()))
        if (l.find("sockets") != std::string::npos || l.find("serving") != std::string::npos)
            about.push_back(l);
    ASSERT_EQ(about.size(), 1u) << wall.log();
    EXPECT_NE(about[0].find("open to others (mode 0777"), std::string::npos) << about[0];
    EXPECT_EQ(wall.got().find("open to others"), std::string::npos) << "never on the caller's line";
    fs::remove_all(base);
}

// `tarnwell attach` itself in an 80x25 pseudo terminal: the page at once,
// keys to the door as the terminal sends them, a watcher's F8 without effect,
// F5 refused with a line, and Ctrl-] leaving the door running.
TEST(E2eAttach, TheAttachCommandDrawsThePageSendsKeysAndDetaches) {
    fs::path base = fresh_dir("command");
    fs::path sockets = base / "sockets";
    Node wall(TARNWELL_WALL_BINARY, base / "wall", 6, "FRANK SIX", sockets);
    ASSERT_TRUE(wall.call());
    ASSERT_TRUE(wall.wait_for(kQuestion, 5));
    auto attach_in_pty = [&](const std::vector<std::string>& args, int* master) {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        pid_t pid = forkpty(master, nullptr, nullptr, &ws);
        if (pid == 0) {
            std::string env_attach = "TARNWELL_ATTACH=" + sockets.string();
            const char* env[] = {"PATH=/usr/bin:/bin", "TERM=xterm", "LANG=C.UTF-8",
                                 env_attach.c_str(), nullptr};
            std::vector<const char*> argv = {"tarnwell", "attach"};
            for (const std::string& a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execve(e2e::tarnwell_binary().c_str(), const_cast<char* const*>(argv.data()),
                   const_cast<char* const*>(env));
            _exit(127);
        }
        return pid;
    };
    auto exit_code = [](pid_t pid, double seconds) {
        for (auto until = Clock::now() + std::chrono::duration<double>(seconds);
             Clock::now() < until; usleep(20000)) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    };

    int watch_fd = -1;
    pid_t watcher = attach_in_pty({"--read-only", "6"}, &watch_fd);
    ASSERT_GT(watcher, 0);
    {
        e2e::Collector screen(watch_fd);
        EXPECT_TRUE(
            screen.wait_for("Attached to node-6 (watching, read-only). Ctrl-] detaches.", 5))
            << screen.text();
        EXPECT_TRUE(screen.wait_for_shown("ALT-H=Help", 5)) << e2e::plain(screen.text());
        EXPECT_TRUE(screen.wait_for_shown("FRANK SIX", 5));
        ASSERT_EQ(write(watch_fd, "\x1b[19~", 5), 5);  // F8, from a watcher
        EXPECT_TRUE(screen.wait_for_shown("Watching only", 5));
        ASSERT_EQ(write(watch_fd, "\x1d", 1), 1);  // Ctrl-]
        EXPECT_TRUE(screen.wait_for("Detached from node-6; the door runs on.", 5));
        EXPECT_EQ(exit_code(watcher, 5), 0);
    }
    close(watch_fd);
    EXPECT_EQ(kill(wall.pid(), 0), 0) << "the door runs on";

    int type_fd = -1;
    pid_t typist = attach_in_pty({"6"}, &type_fd);
    ASSERT_GT(typist, 0);
    {
        e2e::Collector screen(type_fd);
        ASSERT_TRUE(screen.wait_for("Attached to node-6. Ctrl-] detaches.", 5)) << screen.text();
        ASSERT_TRUE(screen.wait_for_shown("ALT-H=Help", 5));
        ASSERT_EQ(write(type_fd, "\x1b[15~", 5), 5);  // F5
        EXPECT_TRUE(screen.wait_for_shown("works at the door's own keyboard only", 5))
            << e2e::plain(screen.text());
        ASSERT_EQ(write(type_fd, "\x1b[19~", 5), 5);  // F8
        EXPECT_EQ(wall.wait_exit(5), 0);
        EXPECT_TRUE(screen.wait_for("node-6: The door has ended.", 5)) << screen.text();
        EXPECT_EQ(exit_code(typist, 5), 0);
    }
    close(type_fd);
    EXPECT_NE(wall.got().find("Sysop has requested your return to the board..."),
              std::string::npos);
    EXPECT_EQ(wall.got().find("Sysop has exited to DOS"), std::string::npos)
        << "no shell from afar";
    EXPECT_TRUE(wall.drop_written_back());
    fs::remove_all(base);
}

// However the door ends short of SIGKILL its socket goes with it; one left
// by a killed door is taken over by the next door on the node.
TEST(E2eAttach, TheSocketGoesHoweverTheDoorEndsAndAKilledDoorsIsTakenOver) {
    fs::path base = fresh_dir("signals");
    fs::path sockets = base / "sockets";
    fs::path socket = sockets / "node-7";
    for (int sig : {SIGKILL, SIGTERM, SIGHUP, SIGINT, SIGSEGV, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        Node wall(TARNWELL_WALL_BINARY, base / "wall", 7, "GINA SEVEN", sockets);
        ASSERT_TRUE(wall.call());
        ASSERT_TRUE(wall.wait_for(kQuestion, 5));
        ASSERT_EQ(attach_socket_names(sockets.string()), std::vector<std::string>{"node-7"})
            << "a socket left by the door before was taken over";
        kill(wall.pid(), sig);
        EXPECT_NE(wall.wait_exit(5), -1);
        EXPECT_EQ(fs::exists(socket), sig == SIGKILL);
    }
    fs::remove_all(base);
}

}  // namespace
