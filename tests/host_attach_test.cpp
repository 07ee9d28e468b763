// The attach socket on a virtual PC: the protocol's frames, the door's side
// of the socket (who may connect, the page and its changes, keys into the
// BIOS ring, read-only, one typist, attachers that break or stop reading),
// the socket directory's checks, and the session recording.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/attach_command.h"
#include "host/attach_dir.h"
#include "host/attach_protocol.h"
#include "host/attach_server.h"
#include "host/cp437.h"
#include "host/page_painter.h"
#include "host/session_recorder.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/video.h"
#include "testkit/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace host;
using attach::Frame;
using attach::FrameReader;
using attach::Type;
using testing_pc::VirtualPc;

// --- Frames ------------------------------------------------------------------

TEST(AttachFrames, WhatOneEndSendsTheOtherReadsInAnyPieces) {
    attach::Page page;
    page.at(24, 79) = {0xDB, 0x1E};
    page.cursor_row = 3;
    page.cursor_col = 7;
    attach::Facts facts{attach::Doing::in_shell,
                        42,
                        2,
                        4242,
                        "3",
                        "JOHN \x81"
                        "BER"};
    std::string stream = attach::welcome_frame(true, "node-3") + attach::page_frame(page) +
                         attach::frame(Type::notice, "hello") + attach::frame(Type::bell) +
                         attach::facts_frame(facts) + attach::frame(Type::ended, "bye");
    for (size_t piece : {size_t(1), size_t(3), size_t(4096), stream.size()}) {
        FrameReader reader(attach::From::door);
        std::vector<Frame> got;
        for (size_t at = 0; at < stream.size(); at += piece) {
            reader.feed(reinterpret_cast<const uint8_t*>(stream.data() + at),
                        std::min(piece, stream.size() - at));
            Frame f;
            while (reader.next(&f) == FrameReader::Result::frame) got.push_back(f);
        }
        ASSERT_EQ(got.size(), 6u) << piece;
        bool typing = false;
        std::string name;
        EXPECT_TRUE(attach::read_welcome(got[0].payload, &typing, &name));
        EXPECT_TRUE(typing);
        EXPECT_EQ(name, "node-3");
        attach::Page back;
        EXPECT_TRUE(attach::read_page(got[1].payload, &back));
        EXPECT_EQ(back, page);
        EXPECT_EQ(got[2].payload, "hello");
        EXPECT_EQ(got[3].type, Type::bell);
        attach::Facts f;
        EXPECT_TRUE(attach::read_facts(got[4].payload, &f));
        EXPECT_EQ(f.doing, attach::Doing::in_shell);
        EXPECT_EQ(f.minutes_left, 42);
        EXPECT_EQ(f.attachers, 2);
        EXPECT_EQ(f.pid, 4242u);
        EXPECT_EQ(f.node, "3");
        EXPECT_EQ(f.caller,
                  "JOHN \x81"
                  "BER");
        EXPECT_EQ(got[5].payload, "bye");
    }
}

TEST(AttachFrames, WhatTheDoorCannotReadBreaksTheStream) {
    auto header = [](uint8_t version, uint8_t type, size_t len) {
        std::string h;
        h += char(version);
        h += char(type);
        h += char(len >> 8);
        h += char(len & 0xFF);
        return h;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"another version", header(2, 1, 1) + "\x01"},
        {"a first byte of nothing of ours", "GET / HTTP/1.0\r\n"},
        {"longer than allowed", header(1, 2, attach::kMaxPayload + 1)},
        {"an unknown type", header(1, 99, 0)},
        {"a door's frame from an attacher", attach::frame(Type::page, std::string(4002, 'x'))},
        {"a hello of two bytes", header(1, 1, 2) + std::string(2, '\0')},
        {"a hello of an unknown mode", header(1, 1, 1) + "\x07"},
        {"no keys", header(1, 2, 0)},
        {"half a key", header(1, 2, 3) + "abc"},
    };
    for (const Case& c : cases) {
        FrameReader reader(attach::From::attacher);
        reader.feed(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        Frame f;
        std::string why;
        EXPECT_EQ(reader.next(&f, &why), FrameReader::Result::bad) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        // Nothing after it is read.
        std::string good = attach::hello_frame(attach::Mode::watch);
        reader.feed(reinterpret_cast<const uint8_t*>(good.data()), good.size());
        EXPECT_EQ(reader.next(&f), FrameReader::Result::bad) << c.what;
    }
    // A run of cells that leaves its row, or a count of none, is not a page change.
    attach::Page p;
    std::string cursor(2, '\0');
    EXPECT_FALSE(attach::read_cells(cursor + std::string("\x00\x4F\x02", 3) + "aabb", &p));
    EXPECT_FALSE(attach::read_cells(cursor + std::string("\x00\x00\x00", 3), &p));
    EXPECT_FALSE(attach::read_cells(cursor + std::string("\x19\x00\x01", 3) + "ab", &p));
    EXPECT_FALSE(attach::read_cells(cursor + std::string("\x00\x00\x02", 3) + "ab", &p));
    EXPECT_EQ(p, attach::Page{}) << "a bad payload changes nothing";
}

TEST(AttachFrames, ChangesAppliedToTheOldPageGiveTheNewOne) {
    std::mt19937 rng(27);
    attach::Page was;
    for (int round = 0; round < 200; ++round) {
        attach::Page now = was;
        int changes = int(rng() % 300);
        for (int i = 0; i < changes; ++i)
            now.cells[rng() % now.cells.size()] = {uint8_t(rng()), uint8_t(rng())};
        if (round % 7 == 0) now.cells.fill({uint8_t(rng()), uint8_t(rng())});
        now.cursor_row = int(rng() % 26);  // 25: off the page
        now.cursor_col = int(rng() % 80);
        std::string frames = attach::cells_frames(was, now);
        FrameReader reader(attach::From::door);
        reader.feed(reinterpret_cast<const uint8_t*>(frames.data()), frames.size());
        attach::Page shown = was;
        Frame f;
        while (reader.next(&f) == FrameReader::Result::frame) {
            ASSERT_EQ(f.type, Type::cells);
            ASSERT_TRUE(attach::read_cells(f.payload, &shown));
        }
        ASSERT_FALSE(reader.broken());
        if (now.cursor_row >= attach::kRows) now.cursor_row = now.cursor_col = 0xFF;
        ASSERT_EQ(shown, now) << "round " << round;
        was = now;
    }
    EXPECT_EQ(attach::cells_frames(was, was), "") << "no change, no frame";
}

// --- The door's side -----------------------------------------------------------

// A Unix socket bound at `path` (a door's, before or after it listens).
int bound_socket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    return fd;
}

// A private socket directory, and the door's facts as open_door tells them.
class AttachServerTest : public ::testing::Test {
   protected:
    AttachServerTest() {
        dir_ = (pc_.dir() / "sockets").string();
        mkdir(dir_.c_str(), 0700);
        pc::DoorFacts& f = pc_.machine().door_facts();
        f.told = true;
        f.node = "3";
        f.caller = "MARGARET HOLLOWAY";
        f.minutes_left = 57;
        f.doing = DoorDoing::waiting_for_input;
        write_text(0, "Welcome to the door");
        write_text(23, "3 (38400) MARGARET HOLLOWAY");
    }

    void write_text(int row, const std::string& text, uint8_t attr = 0x1E) {
        pc::Video& v = pc_.machine().video();
        for (size_t i = 0; i < text.size(); ++i) {
            v.set_cursor(row, int(i));
            v.write_char_attr(uint8_t(text[i]), attr, 1);
        }
    }

    std::unique_ptr<AttachServer> serve() {
        auto s = std::make_unique<AttachServer>(pc_.machine(), nullptr, dir_);
        s->set_note([this](const std::string& line) { notes_.push_back(line); });
        s->page_changed(pc_.machine().video());
        return s;
    }

    // An attacher of the test's own, speaking the protocol.
    struct Peer {
        int fd = -1;
        FrameReader reader{attach::From::door};
        attach::Page page;
        bool typing = false;
        std::vector<std::string> notices;
        bool ended = false;
        bool closed = false;
        ~Peer() {
            if (fd >= 0) close(fd);
        }
        void say(const std::string& bytes) {
            ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        }
        // Takes what has arrived; false once the door hung up.
        bool read() {
            uint8_t buf[65536];
            for (;;) {
                ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0) closed = true;
                if (n <= 0) break;
                reader.feed(buf, size_t(n));
            }
            Frame f;
            for (;;) {
                auto r = reader.next(&f);
                if (r != FrameReader::Result::frame) break;
                if (f.type == Type::welcome) attach::read_welcome(f.payload, &typing, nullptr);
                if (f.type == Type::page) attach::read_page(f.payload, &page);
                if (f.type == Type::cells) attach::read_cells(f.payload, &page);
                if (f.type == Type::notice) notices.push_back(f.payload);
                if (f.type == Type::ended) ended = true;
            }
            return !closed;
        }
    };

    std::unique_ptr<Peer> connect_peer(AttachServer& s) {
        auto p = std::make_unique<Peer>();
        p->fd = connect_unix(s.socket_path());
        EXPECT_GE(p->fd, 0) << s.socket_path();
        s.pump();
        return p;
    }
    std::unique_ptr<Peer> attach_peer(AttachServer& s, attach::Mode mode) {
        auto p = connect_peer(s);
        p->say(attach::hello_frame(mode));
        settle(s, *p);
        return p;
    }
    // Lets the door and one peer exchange what they have.
    void settle(AttachServer& s, Peer& p) {
        for (int i = 0; i < 5; ++i) {
            s.page_changed(pc_.machine().video());
            s.pump();
            p.read();
        }
    }
    attach::Page door_page() { return attach::page_of(pc_.machine().video()); }

    VirtualPc pc_;
    std::string dir_;
    std::vector<std::string> notes_;
};

TEST_F(AttachServerTest, AnAttacherGetsTheWholePageThenEveryChange) {
    auto server = serve();
    ASSERT_TRUE(server->serving());
    EXPECT_EQ(server->socket_path(), dir_ + "/node-3");
    struct stat st {};
    ASSERT_EQ(stat(server->socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto peer = attach_peer(*server, attach::Mode::watch);
    EXPECT_EQ(peer->page, door_page()) << "status rows and all";
    EXPECT_EQ(server->attachers(), 1);

    write_text(5, "a change", 0x4F);
    write_text(24, "status", 0x70);
    pc_.machine().video().set_cursor(10, 20);
    settle(*server, *peer);
    EXPECT_EQ(peer->page, door_page());
}

TEST_F(AttachServerTest, TheTypistsKeysGoToTheKeyboardRingAndNoOneElses) {
    auto server = serve();
    auto typist = attach_peer(*server, attach::Mode::type);
    auto watcher = attach_peer(*server, attach::Mode::watch);
    auto second = attach_peer(*server, attach::Mode::type);
    EXPECT_TRUE(typist->typing);
    EXPECT_FALSE(watcher->typing);
    EXPECT_FALSE(second->typing) << "one typist at a time";
    ASSERT_EQ(second->notices.size(), 1u);
    EXPECT_NE(second->notices[0].find("read-only"), std::string::npos);

    pc::Keyboard& keys = pc_.machine().keyboard();
    watcher->say(attach::keys_frame({0x1E61}));
    second->say(attach::keys_frame({0x4200}));
    settle(*server, *watcher);
    settle(*server, *second);
    EXPECT_EQ(keys.count(), 0) << "a watcher's keys are dropped by the door";

    typist->say(attach::keys_frame({0x4200, 0x2300, 0x1E61}));
    settle(*server, *typist);
    ASSERT_EQ(keys.count(), 3);
    EXPECT_EQ(keys.pop(), 0x4200);
    EXPECT_EQ(keys.pop(), 0x2300);
    EXPECT_EQ(keys.pop(), 0x1E61);

    // F5 is not a shell from afar: the typist is told, and nothing enters the ring.
    typist->say(attach::keys_frame({0x3F00}));
    settle(*server, *typist);
    EXPECT_EQ(keys.count(), 0);
    ASSERT_EQ(typist->notices.size(), 1u);
    EXPECT_EQ(typist->notices[0], AttachServer::kShellRefused);

    // More keys than the ring holds wait for room, in order.
    std::vector<uint16_t> many;
    for (int i = 0; i < 40; ++i) many.push_back(uint16_t(0x1E00 | ('a' + i % 26)));
    typist->say(attach::keys_frame(many));
    settle(*server, *typist);
    EXPECT_EQ(keys.count(), pc::Keyboard::kRingSlots - 1);
    std::vector<uint16_t> got;
    while (got.size() < many.size()) {
        while (keys.count() > 0) got.push_back(keys.pop());
        settle(*server, *typist);
        if (keys.count() == 0 && server->keys_waiting() == 0) break;
    }
    EXPECT_EQ(got, many);

    // The typist gone, the next one to attach types.
    typist.reset();
    settle(*server, *watcher);
    auto next = attach_peer(*server, attach::Mode::type);
    EXPECT_TRUE(next->typing);
}

TEST_F(AttachServerTest, AnAttacherThatBreaksOrStopsReadingCostsTheOthersNothing) {
    auto server = serve();
    auto good = attach_peer(*server, attach::Mode::watch);
    // Garbage instead of a hello, and keys before one.
    auto garbage = connect_peer(*server);
    garbage->say(std::string("\x01\x63\x00\x00 and more nonsense", 22));
    auto early = connect_peer(*server);
    early->say(attach::keys_frame({0x4200}));
    // One that never reads: a small receive buffer fills at once.
    auto stuck = attach_peer(*server, attach::Mode::watch);
    int small = 4096;
    setsockopt(stuck->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    settle(*server, *good);
    garbage->read();
    early->read();
    EXPECT_TRUE(garbage->closed);
    EXPECT_TRUE(early->closed);
    EXPECT_EQ(pc_.machine().keyboard().count(), 0);

    // Whole-page changes, far more than any buffer holds for the one that
    // does not read; the one that does sees every page.
    for (int round = 0; round < 200; ++round) {
        for (int r = 0; r < 25; ++r)
            write_text(r, std::string(80, char('A' + round % 26)), uint8_t(round));
        server->page_changed(pc_.machine().video());
        server->pump();
        good->read();
    }
    settle(*server, *good);
    EXPECT_EQ(good->page, door_page());
    EXPECT_EQ(server->attachers(), 2) << "the one that stopped reading is skipped, not dropped";

    // Once it reads again it is given the page as it is now.
    for (int i = 0; i < 200; ++i) {
        stuck->read();
        server->page_changed(pc_.machine().video());
        server->pump();
        if (stuck->page == door_page()) break;
    }
    EXPECT_EQ(stuck->page, door_page());

    // Killed outright (its descriptor gone with no goodbye): dropped, nothing else.
    close(stuck->fd);
    stuck->fd = -1;
    write_text(2, "after", 0x07);
    settle(*server, *good);
    EXPECT_EQ(server->attachers(), 1);
    EXPECT_EQ(good->page, door_page());
}

TEST_F(AttachServerTest, AnAskerGetsTheFactsAndIsLetGo) {
    auto server = serve();
    auto watcher = attach_peer(*server, attach::Mode::watch);
    auto asker = connect_peer(*server);
    asker->say(attach::hello_frame(attach::Mode::ask));
    bool in_shell = false;
    server->set_in_shell([&] { return in_shell; });
    settle(*server, *asker);
    EXPECT_TRUE(asker->closed);

    auto ask = [&] {
        auto p = connect_peer(*server);
        p->say(attach::hello_frame(attach::Mode::ask));
        attach::Facts facts;
        for (int i = 0; i < 10; ++i) {
            server->pump();
            uint8_t buf[4096];
            ssize_t n = ::recv(p->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) p->reader.feed(buf, size_t(n));
            Frame f;
            if (p->reader.next(&f) == FrameReader::Result::frame && f.type == Type::facts) {
                EXPECT_TRUE(attach::read_facts(f.payload, &facts));
                break;
            }
        }
        return facts;
    };
    attach::Facts f = ask();
    EXPECT_EQ(f.node, "3");
    EXPECT_EQ(f.caller, "MARGARET HOLLOWAY");
    EXPECT_EQ(f.minutes_left, 57);
    EXPECT_EQ(f.doing, attach::Doing::waiting_for_input);
    EXPECT_EQ(f.attachers, 1) << "askers are not attachers";
    EXPECT_EQ(f.pid, uint32_t(getpid()));
    in_shell = true;
    EXPECT_EQ(ask().doing, attach::Doing::in_shell);
    pc_.machine().door_facts().doing = DoorDoing::closing;
    EXPECT_EQ(ask().doing, attach::Doing::closing);
}

TEST_F(AttachServerTest, TheDoorsEndSendsTheLastPageAndRemovesTheSocket) {
    auto server = serve();
    auto peer = attach_peer(*server, attach::Mode::watch);
    std::string path = server->socket_path();
    write_text(12, "Now UNFORTUNATELY back to the BBS..", 0x07);
    server->door_ended();
    peer->read();
    EXPECT_EQ(peer->page, door_page());
    EXPECT_TRUE(peer->ended);
    EXPECT_TRUE(peer->closed);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(AttachServerTest, ASecondDoorOnTheNodeGetsItsOwnNameAndAStaleSocketIsTakenOver) {
    // A socket left by a door that was killed: bound, nobody listening.
    std::string stale = dir_ + "/node-3";
    close(bound_socket(stale));
    auto first = serve();
    EXPECT_EQ(first->socket_path(), stale) << "taken over once a connect was refused";
    auto second = serve();
    EXPECT_EQ(second->socket_path(), dir_ + "/node-3.2") << "never another live door's";
    // Something that is not a socket is no one's to remove.
    std::ofstream(dir_ + "/node-3.3") << "a file";
    auto third = serve();
    EXPECT_EQ(third->socket_path(), dir_ + "/node-3.4");
    EXPECT_TRUE(fs::exists(dir_ + "/node-3.3"));
    EXPECT_EQ(attach_socket_names(dir_),
              (std::vector<std::string>{"node-3", "node-3.2", "node-3.4"}));
    second->stop("");
    EXPECT_TRUE(fs::exists(stale)) << "a door removes its own socket only";
    EXPECT_FALSE(fs::exists(dir_ + "/node-3.2"));
}

// A door that starts on a node passes over the names of the live doors there
// without connecting to them: a connect wakes a door waiting idle, and every
// door starting beside it would. A door that was killed left its lock file,
// no longer held: its socket is taken over as before.
TEST_F(AttachServerTest, ALiveDoorIsNotWokenByADoorChoosingItsName) {
    auto first = serve();
    ASSERT_EQ(first->socket_path(), dir_ + "/node-3");
    std::string killed = dir_ + "/node-3.2";
    close(bound_socket(killed));
    std::ofstream(dir_ + "/.node-3.2.lock") << "";
    for (int i = 0; i < 3; ++i) {
        auto next = serve();
        EXPECT_EQ(next->socket_path(), killed) << "the killed door's name is free";
        first->pump();
        EXPECT_EQ(first->connections(), 0u) << "the live door was connected to";
        next->stop("");
    }
    EXPECT_FALSE(fs::exists(dir_ + "/.node-3.2.lock")) << "a door removes its own lock";
    first->stop("");
    EXPECT_TRUE(fs::is_empty(dir_));
}

// A door that has stopped accepting (stopped by a signal, or hung) fills its
// listen queue with connections it never takes. A connect to it waits for
// room unless told not to: a door starting on the same node, `tarnwell nodes`
// and `tarnwell attach` must find it busy at once, never wait on it.
TEST_F(AttachServerTest, ADoorThatNoLongerAcceptsHoldsUpNoOne) {
    std::string hung = dir_ + "/node-3";
    int listener = bound_socket(hung);
    ASSERT_EQ(listen(listener, 0), 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, hung.c_str());
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 64u) << "the listen queue never filled";

    // In a child with an alarm: a connect that waits is killed, not hung on.
    fs::path listing = pc_.dir() / "nodes.txt";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(5);
        int fd = connect_unix(hung);
        if (fd >= 0) _exit(3);
        int out = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(4);
        setenv("TARNWELL_ATTACH", dir_.c_str(), 1);
        int code = nodes_command({});
        fflush(stdout);
        _exit(code == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status)
                                   << " (SIGALRM: a connect waited on the hung door)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "3: connected; 4: setup; 5: nodes failed";
    std::ifstream in(listing);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("not answering"), std::string::npos) << text;

    // A door starting on the node takes the next name at once.
    auto server = serve();
    EXPECT_EQ(server->socket_path(), dir_ + "/node-3.2");
    EXPECT_TRUE(fs::exists(hung)) << "a live door's socket is never taken over";
    for (int fd : queued) close(fd);
    close(listener);
}

// Two doors that start together on a node beside a stale socket: each finds
// it refused, and the second's takeover would remove the first one's live
// socket. They choose their names in turn, the directory locked meanwhile.
TEST_F(AttachServerTest, DoorsChoosingTheirNamesTakeTurns) {
    std::string stale = dir_ + "/node-3";
    close(bound_socket(stale));  // bound, nobody listening
    struct stat was {};
    ASSERT_EQ(lstat(stale.c_str(), &was), 0);
    // Another door choosing its name now.
    int turn = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(turn, LOCK_EX), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(5);
        close(turn);  // the lock stays the parent's
        auto server = serve();
        bool took_over = server->socket_path() == stale;
        server.reset();
        _exit(took_over ? 0 : 3);
    }
    // Until the child sleeps (waiting for its turn) or has done without one.
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 400 && !exited; ++i) {
        exited = waitpid(child, &status, WNOHANG) == child;
        std::ifstream proc("/proc/" + std::to_string(child) + "/stat");
        std::string stat_line((std::istreambuf_iterator<char>(proc)),
                              std::istreambuf_iterator<char>());
        size_t paren = stat_line.rfind(')');
        if (paren != std::string::npos && stat_line.compare(paren + 2, 1, "S") == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct stat now {};
    EXPECT_EQ(lstat(stale.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino) << "taken over while another door was choosing";
    close(turn);
    if (!exited) {
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the stale socket was not taken over after the turn";
}

TEST_F(AttachServerTest, OnlyTheDoorsUserAndRootMayAttachWhateverTheModes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    auto server = serve();
    // Opened wide: the modes no longer keep anyone out, the door still does.
    chmod(dir_.c_str(), 0777);
    chmod(pc_.dir().c_str(), 0777);
    chmod(server->socket_path().c_str(), 0777);
    std::string path = server->socket_path();
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fd = connect_unix(path);
        if (fd < 0) _exit(4);
        std::string hello = attach::hello_frame(attach::Mode::type);
        if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) _exit(0);
        FrameReader reader(attach::From::door);
        uint8_t buf[8192];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0) _exit(5);
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) _exit(0);  // hung up on
            reader.feed(buf, size_t(n));
            Frame f;
            while (reader.next(&f) == FrameReader::Result::frame)
                if (f.type == Type::page) _exit(6);  // shown the page: wrong
        }
    }
    int status = 0;
    for (int i = 0; i < 400 && waitpid(child, &status, WNOHANG) == 0; ++i) {
        server->pump();
        usleep(10'000);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3, 4: setup; 5: no answer; 6: shown the page";
    EXPECT_EQ(server->attachers(), 0);
    EXPECT_EQ(pc_.machine().keyboard().count(), 0);
}

// --- The socket directory ----------------------------------------------------

TEST(AttachDirectory, OnlyTheUsersOwnClosedDirectoryIsUsed) {
    VirtualPc pc;
    std::string base = pc.dir().string();
    std::string made = base + "/made";
    EXPECT_EQ(check_attach_directory(made, true), "");
    struct stat st {};
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(check_attach_directory(base + "/missing", false), "");

    std::string open_dir = base + "/open";
    mkdir(open_dir.c_str(), 0700);
    chmod(open_dir.c_str(), 0777);
    EXPECT_NE(check_attach_directory(open_dir, true).find("open to others (mode 0777"),
              std::string::npos);
    chmod(open_dir.c_str(), 0750);
    EXPECT_NE(check_attach_directory(open_dir, true), "") << "group access too";
    symlink(made.c_str(), (base + "/link").c_str());
    EXPECT_NE(check_attach_directory(base + "/link", true).find("symbolic link"),
              std::string::npos);
    std::ofstream(base + "/file") << "x";
    EXPECT_NE(check_attach_directory(base + "/file", true).find("not a directory"),
              std::string::npos);
    if (geteuid() == 0) {
        std::string theirs = base + "/theirs";
        mkdir(theirs.c_str(), 0700);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_NE(check_attach_directory(theirs, true).find("belongs to user 65534"),
                  std::string::npos);
    }
}

// What `tarnwell nodes` and `attach` send on a door's socket: a door that
// hangs up between the connect and the write (it is ending) is a failed send,
// never a SIGPIPE that kills the sysop's command without a word.
TEST(AttachDirectory, ASendToADoorThatHungUpFailsWithoutASignal) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);  // as a sysop's shell starts the command
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) _exit(3);
        if (!send_all(ends[0], attach::hello_frame(attach::Mode::ask))) _exit(4);
        close(ends[1]);
        _exit(send_all(ends[0], attach::hello_frame(attach::Mode::ask)) ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: setup; 4: the first send failed; 5: the second sent";
}

TEST(AttachDirectory, TheSettingsNameIt) {
    struct Case {
        const char* attach;
        const char* runtime;
        std::string dir;
    };
    std::string tmp = "/tmp/tarnwell-" + std::to_string(geteuid());
    const std::vector<Case> cases = {
        {"/srv/sockets", "/run/user/7", "/srv/sockets"},
        {"none", "/run/user/7", ""},
        {nullptr, "/run/user/7", "/run/user/7/tarnwell"},
        {nullptr, nullptr, tmp},
        {"", "", tmp},
    };
    std::string saved_attach = getenv("TARNWELL_ATTACH") ? getenv("TARNWELL_ATTACH") : "";
    std::string saved_runtime = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    bool had_attach = getenv("TARNWELL_ATTACH"), had_runtime = getenv("XDG_RUNTIME_DIR");
    for (const Case& c : cases) {
        if (c.attach)
            setenv("TARNWELL_ATTACH", c.attach, 1);
        else
            unsetenv("TARNWELL_ATTACH");
        if (c.runtime)
            setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(attach_directory(), c.dir) << (c.attach ? c.attach : "(unset)");
    }
    if (had_attach)
        setenv("TARNWELL_ATTACH", saved_attach.c_str(), 1);
    else
        unsetenv("TARNWELL_ATTACH");
    if (had_runtime)
        setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(node_socket_name("3"), "node-3");
    EXPECT_EQ(node_socket_name(" 12"), "node-12");
    EXPECT_EQ(node_socket_name("../x"), "node-x");
    EXPECT_EQ(node_socket_name(""), "node-0");
}

// --- Drawing and recording ----------------------------------------------------

// A terminal of the test's own for what the painter writes: cursor moves,
// clears, SGR colours and the cursor's visibility, and UTF-8 glyphs taken
// back to the PC's code page. Anything else fails the test.
struct TestTerminal {
    attach::Page page;
    int row = 0, col = 0;
    uint8_t attr = 0x07;
    bool cursor_on = true;

    void feed(const std::string& s) {
        static const int kPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // ANSI colour to PC
        for (size_t i = 0; i < s.size();) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == 0x1B) {
                ASSERT_LT(i + 1, s.size());
                ASSERT_EQ(s[i + 1], '[') << "only CSI sequences";
                size_t j = i + 2;
                while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
                ASSERT_LT(j, s.size());
                std::string params = s.substr(i + 2, j - i - 2);
                char final = s[j];
                i = j + 1;
                std::vector<int> n;
                std::stringstream ps(params[0] == '?' ? params.substr(1) : params);
                for (std::string part; std::getline(ps, part, ';');)
                    n.push_back(part.empty() ? 0 : std::stoi(part));
                if (final == 'H') {
                    row = n.size() > 0 ? n[0] - 1 : 0;
                    col = n.size() > 1 ? n[1] - 1 : 0;
                } else if (final == 'J') {
                    ASSERT_EQ(n.at(0), 2);
                    page.cells.fill({' ', 0x07});
                } else if (final == 'm') {
                    if (n.empty()) n.push_back(0);
                    for (int v : n) {
                        if (v == 0)
                            attr = 0x07;
                        else if (v == 5)
                            attr |= 0x80;
                        else if (v >= 30 && v <= 37)
                            attr = uint8_t((attr & 0xF0) | kPc[v - 30]);
                        else if (v >= 90 && v <= 97)
                            attr = uint8_t((attr & 0xF0) | 8 | kPc[v - 90]);
                        else if (v >= 40 && v <= 47)
                            attr = uint8_t((attr & 0x8F) | kPc[v - 40] << 4);
                        else
                            FAIL() << "SGR " << v;
                    }
                } else if (final == 'h' || final == 'l') {
                    ASSERT_EQ(params, "?25");
                    cursor_on = final == 'h';
                } else {
                    FAIL() << "sequence " << final;
                }
                continue;
            }
            char32_t u = c;
            int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
            if (len == 2) u = (c & 0x1F) << 6 | (s[i + 1] & 0x3F);
            if (len == 3) u = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
            i += size_t(len);
            int b = unicode_to_cp437(u);
            ASSERT_GE(b, 0) << "U+" << std::hex << unsigned(u);
            ASSERT_LT(row, attach::kRows);
            ASSERT_LT(col, attach::kCols);
            page.at(row, col) = {uint8_t(b), attr};
            ++col;
        }
    }
    // As the page would be drawn: the cursor where it is, or hidden.
    attach::Page shown() const {
        attach::Page p = page;
        p.cursor_row = cursor_on ? row : -1;
        p.cursor_col = cursor_on ? col : -1;
        return p;
    }
};

attach::Page drawn_form(attach::Page p) {
    // Blank cells draw as blanks: 00h and 20h look the same.
    for (auto& c : p.cells)
        if (c.ch == 0) c.ch = ' ';
    if (p.cursor_row < 0 || p.cursor_row >= attach::kRows || p.cursor_col < 0 ||
        p.cursor_col >= attach::kCols)
        p.cursor_row = p.cursor_col = -1;
    return p;
}

TEST(PagePainter, ItsBytesDrawThePageAndThenJustItsChanges) {
    std::mt19937 rng(99);
    PagePainter painter(PagePainter::Glyphs::utf8);
    TestTerminal term;
    attach::Page page;
    size_t first = 0;
    for (int round = 0; round < 100; ++round) {
        int changes = round == 0 ? 2000 : int(rng() % 40);
        for (int i = 0; i < changes; ++i)
            page.cells[rng() % page.cells.size()] = {uint8_t(rng()), uint8_t(rng())};
        page.cursor_row = int(rng() % 26);
        page.cursor_col = int(rng() % 80);
        std::string out = painter.paint(page);
        if (round == 0) first = out.size();
        if (round > 0 && changes < 10) {
            EXPECT_LT(out.size(), first / 10) << "changes only";
        }
        term.feed(out);
        ASSERT_EQ(term.shown(), drawn_form(page)) << "round " << round;
    }
    EXPECT_EQ(painter.paint(page), "") << "nothing changed, nothing sent";
}

TEST(PagePainter, ALocaleWithoutTheGlyphsGetsTheirNearestAscii) {
    PagePainter painter(PagePainter::Glyphs::locale);
    // The tests run in the C locale: ASCII only.
    EXPECT_EQ(painter.glyph('A'), "A");
    EXPECT_EQ(painter.glyph(0xC4), "-");  // ─
    EXPECT_EQ(painter.glyph(0xBA), "|");  // ║
    EXPECT_EQ(painter.glyph(0xC9), "+");  // ╔
    EXPECT_EQ(painter.glyph(0xDB), "#");  // █
    EXPECT_EQ(painter.glyph(0x82), "e");  // é
    EXPECT_EQ(PagePainter(PagePainter::Glyphs::utf8).glyph(0xC9), "\u2554");
    for (int b = 0; b < 256; ++b) EXPECT_GE(ascii_for_glyph(uint8_t(b)), ' ') << b;
}

// The recording's events as they stand in the file, times and text.
struct Cast {
    std::string header;
    std::vector<std::pair<double, std::string>> events;
};

std::string json_unquote(const std::string& s, size_t* at) {
    std::string out;
    EXPECT_EQ(s[*at], '"');
    size_t i = *at + 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        char e = s[++i];
        if (e == 'u') {
            out += char(std::stoi(s.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else {
            out += e;
        }
    }
    *at = i + 1;
    return out;
}

Cast read_cast(const std::string& path) {
    Cast cast;
    std::ifstream in(path);
    std::getline(in, cast.header);
    for (std::string line; std::getline(in, line);) {
        EXPECT_EQ(line.front(), '[');
        EXPECT_EQ(line.back(), ']');
        size_t comma = line.find(',');
        double t = std::stod(line.substr(1, comma - 1));
        size_t at = line.find("\"o\", ");
        EXPECT_NE(at, std::string::npos);
        at += 5;
        cast.events.push_back({t, json_unquote(line, &at)});
        EXPECT_EQ(at, line.size() - 1);
    }
    return cast;
}

TEST(SessionRecording, ReplayingItGivesThePageAtEveryStepAndTheLastPageAtItsEnd) {
    VirtualPc pc;
    pc::Machine& m = pc.machine();
    std::string dir = (pc.dir() / "casts").string();
    mkdir(dir.c_str(), 0700);
    SessionRecorder rec(m, dir);
    rec.page_changed(m.video());
    EXPECT_FALSE(rec.recording()) << "not before the door has told its node";
    m.door_facts().told = true;
    m.door_facts().node = "7";
    m.door_facts().caller = "JOHN \"Q\" PUBLIC";
    std::vector<attach::Page> pages;
    for (int step = 0; step < 20; ++step) {
        for (int i = 0; i < 30; ++i) m.video().teletype(uint8_t('A' + (step + i) % 60));
        m.video().teletype('\r');
        m.video().teletype('\n');
        pc.clock().advance(250 * testing_pc::kMs);
        rec.page_changed(m.video());
        pages.push_back(attach::page_of(m.video()));
    }
    m.video().set_cursor(24, 0);
    m.video().write_char_attr(0xB2, 0x70, 80);
    m.video().set_cursor(12, 5);
    rec.door_ended();
    EXPECT_FALSE(rec.recording());
    pages.push_back(attach::page_of(m.video()));

    std::string name = fs::path(rec.path()).filename().string();
    EXPECT_EQ(name, "node-7-20261222-120000.cast");
    Cast cast = read_cast(rec.path());
    EXPECT_NE(cast.header.find("\"version\": 2"), std::string::npos) << cast.header;
    EXPECT_NE(cast.header.find("\"width\": 80, \"height\": 25"), std::string::npos);
    EXPECT_NE(cast.header.find("JOHN \\\"Q\\\" PUBLIC"), std::string::npos);
    ASSERT_EQ(cast.events.size(), pages.size());
    TestTerminal term;
    double last = -1;
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_GE(cast.events[i].first, last);
        last = cast.events[i].first;
        term.feed(cast.events[i].second);
        ASSERT_EQ(term.shown(), drawn_form(pages[i])) << "event " << i;
    }
    // From the first page on: 19 steps of a quarter second.
    EXPECT_NEAR(cast.events.back().first, 19 * 0.25, 0.01);
}

// A recording is UTF-8 throughout, as a player reads it: the drop file's
// node and name are the PC's code page and go into the title as glyphs.
TEST(SessionRecording, TheTitleIsUtf8WhateverTheDropFileHolds) {
    VirtualPc pc;
    pc::Machine& m = pc.machine();
    std::string dir = (pc.dir() / "casts").string();
    mkdir(dir.c_str(), 0700);
    SessionRecorder rec(m, dir);
    m.door_facts().told = true;
    m.door_facts().node =
        "\x8E"
        "1";  // a line-per-field drop file's node, as written
    m.door_facts().caller = "J\x94RG";
    rec.page_changed(m.video());
    rec.door_ended();
    std::string header = read_cast(rec.path()).header;
    EXPECT_NE(header.find("\"title\": \"node Ä"
                          "1: JöRG\""),
              std::string::npos)
        << header;
}

TEST(SessionRecording, AnUnwritableDirectoryOrAFullDiskEndsTheRecordingNotTheSession) {
    VirtualPc pc;
    pc::Machine& m = pc.machine();
    m.door_facts().told = true;
    m.door_facts().node = "1";
    std::vector<std::string> notes;
    {
        SessionRecorder rec(m, (pc.dir() / "no such dir").string());
        rec.set_note([&](const std::string& l) { notes.push_back(l); });
        rec.page_changed(m.video());
        rec.page_changed(m.video());
        EXPECT_FALSE(rec.recording());
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("recording stopped: "), std::string::npos) << notes[0];
    }
    // A file size limit stands in for a full disk: writes fail the same way.
    notes.clear();
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    SessionRecorder rec(m, pc.dir().string());
    rec.set_note([&](const std::string& l) { notes.push_back(l); });
    rec.page_changed(m.video());
    ASSERT_TRUE(rec.recording());
    rlimit small = saved;
    small.rlim_cur = 6000;
    setrlimit(RLIMIT_FSIZE, &small);
    for (int i = 0; i < 50; ++i) {
        m.video().set_cursor(0, 0);
        m.video().write_char_attr(uint8_t('a' + i % 26), uint8_t(i), 2000);
        rec.page_changed(m.video());
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_FALSE(rec.recording());
    ASSERT_EQ(notes.size(), 1u) << "one line";
    // What was written is still a recording: whole lines only.
    Cast cast = read_cast(rec.path());
    EXPECT_GE(cast.events.size(), 1u);
}

}  // namespace
