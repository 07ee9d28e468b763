#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/child_terminal.h"
#include "host/headless_console.h"
#include "host/process_child.h"
#include "pc/dos.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/timer.h"
#include "pc/video.h"
#include "testkit/harness.h"

using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::VirtualPc;

namespace {

struct Result {
    bool carry;
    uint16_t ax;
};

Result dos_open(const std::string& name, uint8_t mode) {
    Regs r;
    r.ah = 0x3D;
    r.al = mode;
    r.ds_dx = const_cast<char*>(name.c_str());
    int86(0x21, r);
    return {r.carry, r.ax};
}

Result dos_close(uint16_t h) {
    Regs r;
    r.ah = 0x3E;
    r.bx = h;
    int86(0x21, r);
    return {r.carry, r.ax};
}

Result dos_read(uint16_t h, std::string* out, uint16_t count) {
    out->assign(count, '\0');
    Regs r;
    r.ah = 0x3F;
    r.bx = h;
    r.cx = count;
    r.ds_dx = out->data();
    int86(0x21, r);
    if (!r.carry) out->resize(r.ax);
    return {r.carry, r.ax};
}

Result dos_write(uint16_t h, const std::string& bytes) {
    Regs r;
    r.ah = 0x40;
    r.bx = h;
    r.cx = uint16_t(bytes.size());
    r.ds_dx = const_cast<char*>(bytes.data());
    int86(0x21, r);
    return {r.carry, r.ax};
}

// Returns the new position, or nullopt with the error in *error.
std::optional<uint32_t> dos_seek(uint16_t h, uint8_t from, int32_t offset,
                                 uint16_t* error = nullptr) {
    Regs r;
    r.ah = 0x42;
    r.al = from;
    r.bx = h;
    r.cx = uint16_t(uint32_t(offset) >> 16);
    r.dx = uint16_t(offset);
    int86(0x21, r);
    if (r.carry) {
        if (error) *error = r.ax;
        return std::nullopt;
    }
    return uint32_t(r.dx) << 16 | r.ax;
}

void dos_putc(uint8_t c) {
    Regs r;
    r.ah = 0x02;
    r.dl = c;
    int86(0x21, r);
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// --- open errors -------------------------------------------------------------

TEST(DosOpen, ReportsDosErrors) {
    VirtualPc vpc;
    vpc.write_file("plain.txt", "x");
    vpc.write_file("sub/inner.txt", "x");
    auto ro = vpc.write_file("readonly.txt", "x");
    chmod(ro.c_str(), 0444);
    // A named pipe is no file DOS could have: reading it would wait for a writer.
    ASSERT_EQ(mkfifo((vpc.dir() / "pipe.sys").c_str(), 0644), 0);
    ASSERT_EQ(symlink("gone.qrt", (vpc.dir() / "link.qrt").c_str()), 0);
    // What the error code cannot tell apart, the refusal says in words.
    struct Case {
        const char* name;
        uint8_t mode;
        bool carry;
        uint16_t ax;  // the error, or 5 for the first handle
        const char* why;
    } cases[] = {
        {"nope.txt", 0x42, true, 2, "no such file"},
        {"NODIR\\inner.txt", 0x42, true, 3, "no such folder"},
        {"plain.txt\\inner.txt", 0x40, true, 3, "no such folder"},  // a file is no directory
        {"sub\\nope.txt", 0x40, true, 2, "no such file"},
        {"", 0x40, true, 2, "no such file"},
        {"C:", 0x40, true, 2, "no such file"},
        {"link.qrt", 0x40, true, 2, "a link to nothing"},
        {"readonly.txt", 0x42, true, 5, "read-only"},  // even as root: the mode has no write bit
        {"readonly.txt", 0x41, true, 5, "read-only"},
        {"readonly.txt", 0x12, true, 5, "read-only"},
        {"sub", 0x40, true, 5, "a directory"},
        {"sub", 0x42, true, 5, "a directory"},
        {"pipe.sys", 0x42, true, 5, "a pipe or a socket, not a file"},
        {"pipe.sys", 0x12, true, 5, "a pipe or a socket, not a file"},
        {"plain.txt", 0x03, true, 12, "no such way of opening a file"},
        {"plain.txt", 0x50, true, 12, "no such way of opening a file"},
        {"plain.txt", 0x4A, true, 12, "no such way of opening a file"},
        {"readonly.txt", 0x40, false, 5, nullptr},
        {"plain.txt", 0x12, false, 5, nullptr},
        {"plain.txt", 0xC2, false, 5, nullptr},  // the no-inheritance bit is accepted
    };
    const pc::Dos::Refusal& refusal = pc::machine().dos().last_open_refusal();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
        Result res = dos_open(c.name, c.mode);
        EXPECT_EQ(res.carry, c.carry);
        EXPECT_EQ(res.ax, c.ax);
        if (c.why) {
            EXPECT_EQ(refusal.name, c.name);
            EXPECT_EQ(refusal.why, c.why);
        }
        if (!res.carry) dos_close(res.ax);
    }
    // Held by another open that shares it with no one.
    Result held = dos_open("plain.txt", 0x12);
    ASSERT_FALSE(held.carry);
    EXPECT_TRUE(dos_open("plain.txt", 0x40).carry);
    EXPECT_EQ(refusal.why, "in use by another program");
    dos_close(held.ax);
    // A file the process may not read. Root opens it whatever its permissions
    // say, so then the open is tried by a child that is nobody.
    chmod(vpc.write_file("locked.txt", "x").c_str(), 0);
    chmod(vpc.dir().c_str(), 0755);
    auto locked_out = [&] {
        return dos_open("locked.txt", 0x40).carry && refusal.why == "no permission";
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(locked_out()) << refusal.why;
    } else {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 && locked_out() ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(DosOpen, HandlesStartAtFiveAndRunOut) {
    VirtualPc vpc;
    vpc.write_file("f", "x");
    std::vector<uint16_t> handles;
    for (;;) {
        Result res = dos_open("f", 0x40);
        if (res.carry) {
            EXPECT_EQ(res.ax, 4);
            break;
        }
        handles.push_back(res.ax);
        ASSERT_LT(handles.size(), 100u);
    }
    ASSERT_FALSE(handles.empty());
    EXPECT_EQ(handles.front(), 5);
    EXPECT_EQ(handles.size(), size_t(pc::Dos::kHandles - pc::Dos::kFirstFileHandle));
    dos_close(handles[3]);
    EXPECT_EQ(dos_open("f", 0x40).ax, handles[3]) << "a closed handle is used again";
}

// --- sharing -------------------------------------------------------------------

TEST(DosSharing, ModesBetweenHandles) {
    VirtualPc vpc;
    vpc.write_file("f", "data");
    struct Case {
        uint8_t first, second;
        bool second_ok;
    } cases[] = {
        {0x12, 0x40, false},                       // deny read/write holds out everyone
        {0x12, 0x12, false}, {0x40, 0x12, false},  // and cannot be had while anyone has it open
        {0x42, 0x12, false}, {0x42, 0x42, true},
        {0x02, 0x42, true},                       // compatibility and deny none coexist
        {0x40, 0x00, true},  {0x20, 0x40, true},  // deny write lets readers in
        {0x20, 0x41, false}, {0x20, 0x42, false},
        {0x41, 0x20, false},                      // and is refused while someone writes
        {0x40, 0x20, true},  {0x30, 0x41, true},  // deny read lets writers in
        {0x30, 0x40, false}, {0x40, 0x30, false},
        {0x41, 0x30, true},
    };
    for (const Case& c : cases) {
        Result a = dos_open("f", c.first);
        ASSERT_FALSE(a.carry) << int(c.first);
        Result b = dos_open("f", c.second);
        EXPECT_EQ(!b.carry, c.second_ok) << std::hex << int(c.first) << " then " << int(c.second);
        if (b.carry)
            EXPECT_EQ(b.ax, 32);
        else
            dos_close(b.ax);
        dos_close(a.ax);
        Result again = dos_open("f", c.second);
        EXPECT_FALSE(again.carry) << "closing gives the file free";
        dos_close(again.ax);
    }
}

// A child process opens the file in `child_mode` and reports the result on a
// pipe; it keeps the file open until the parent closes the other pipe.
struct ChildOpen {
    pid_t pid = -1;
    int report = -1, hold = -1;
    Result result{};

    ChildOpen(const std::string& name, uint8_t child_mode) {
        int up[2], down[2];
        EXPECT_EQ(pipe(up), 0);
        EXPECT_EQ(pipe(down), 0);
        pid = fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            Result r = dos_open(name, child_mode);
            char msg[3] = {char(r.carry), char(r.ax & 0xFF), char(r.ax >> 8)};
            if (::write(up[1], msg, 3) != 3) _exit(2);
            char c;
            while (::read(down[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        report = up[0];
        hold = down[1];
        unsigned char msg[3] = {};
        EXPECT_EQ(::read(report, msg, 3), 3);
        result = {msg[0] != 0, uint16_t(msg[1] | msg[2] << 8)};
    }
    void finish() {
        if (hold >= 0) ::close(hold);
        hold = -1;
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        pid = -1;
        if (report >= 0) ::close(report);
        report = -1;
    }
    ~ChildOpen() { finish(); }
};

TEST(DosSharing, DenyAllHoldsBetweenProcesses) {
    VirtualPc vpc;
    vpc.write_file("pcboard.sys", "data");
    {
        ChildOpen child("PCBOARD.SYS", 0x12);
        ASSERT_FALSE(child.result.carry);
        Result mine = dos_open("pcboard.sys", 0x42);
        EXPECT_TRUE(mine.carry);
        EXPECT_EQ(mine.ax, 32);
        child.finish();
        mine = dos_open("pcboard.sys", 0x42);
        EXPECT_FALSE(mine.carry) << "free again once the other process ended";
        dos_close(mine.ax);
    }
    // The other way round: the other process cannot take a file we have open.
    Result mine = dos_open("pcboard.sys", 0x40);
    ASSERT_FALSE(mine.carry);
    ChildOpen child("pcboard.sys", 0x12);
    EXPECT_TRUE(child.result.carry);
    EXPECT_EQ(child.result.ax, 32);
    child.finish();
    dos_close(mine.ax);
    ChildOpen after("pcboard.sys", 0x12);
    EXPECT_FALSE(after.result.carry);
}

// --- creating and locking --------------------------------------------------------

Result dos_create_new(const std::string& name, uint16_t attributes = 0) {
    Regs r;
    r.ah = 0x5B;
    r.cx = attributes;
    r.ds_dx = const_cast<char*>(name.c_str());
    int86(0x21, r);
    return {r.carry, r.ax};
}

Result dos_lock(uint16_t h, uint8_t op, uint32_t offset, uint32_t length) {
    Regs r;
    r.ah = 0x5C;
    r.al = op;
    r.bx = h;
    r.cx = uint16_t(offset >> 16);
    r.dx = uint16_t(offset);
    r.si = uint16_t(length >> 16);
    r.di = uint16_t(length);
    int86(0x21, r);
    return {r.carry, r.ax};
}

TEST(DosCreate, MakesANewFileOnlyOnce) {
    VirtualPc vpc;
    std::filesystem::create_directories(vpc.dir() / "Bbs");
    Result made = dos_create_new("BBS\\wall.txt");
    ASSERT_FALSE(made.carry) << made.ax;
    EXPECT_EQ(dos_write(made.ax, "first\r\n").ax, 7);
    dos_close(made.ax);
    EXPECT_EQ(VirtualPc::read_file(vpc.dir() / "Bbs" / "wall.txt"), "first\r\n");

    struct Case {
        const char* name;
        uint16_t error;
    } cases[] = {
        {"bbs\\WALL.TXT", 80},    // exists, in another letter case: kept as it is
        {"nodir\\wall.txt", 3},   // no such directory
        {"bbs\\", 3},             // no name
        {"bbs\\wall.txt\\x", 3},  // a file is no directory
    };
    for (const Case& c : cases) {
        Result r = dos_create_new(c.name);
        EXPECT_TRUE(r.carry) << c.name;
        EXPECT_EQ(r.ax, c.error) << c.name;
    }
    EXPECT_EQ(VirtualPc::read_file(vpc.dir() / "Bbs" / "wall.txt"), "first\r\n");

    Result read_only = dos_create_new("locked.txt", 0x01);
    ASSERT_FALSE(read_only.carry);
    dos_close(read_only.ax);
    struct stat st;
    ASSERT_EQ(stat((vpc.dir() / "locked.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "the read-only attribute";
}

TEST(DosLock, RegionsBetweenHandles) {
    VirtualPc vpc;
    vpc.write_file("wall.txt", "0123456789");
    Result a = dos_open("wall.txt", 0x42), b = dos_open("wall.txt", 0x40);
    ASSERT_FALSE(a.carry);
    ASSERT_FALSE(b.carry);
    EXPECT_FALSE(dos_lock(a.ax, 0, 2, 4).carry);
    // b opened for reading only: it can lock too, but not over a's region.
    struct Case {
        uint16_t handle;
        uint8_t op;
        uint32_t offset, length;
        bool fails;
        uint16_t error;
    } cases[] = {
        {b.ax, 0, 5, 3, true, 33},           // overlaps a's 2-5
        {b.ax, 0, 0, 2, false, 0},           // right before it
        {b.ax, 0, 6, 0x7FFFFFF0, false, 0},  // right after it, far past the end
        {a.ax, 0, 3, 1, true, 33},           // a's own region again
        {a.ax, 1, 2, 3, true, 33},           // unlock must name the region exactly
        {a.ax, 0, 7, 1, true, 33},           // inside b's
        {a.ax, 2, 0, 1, true, 1},            // no such operation
        {a.ax, 0, 20, 0, true, 1},           // an empty region
        {99, 0, 0, 1, true, 6},              // no such handle
    };
    for (const Case& c : cases) {
        Result r = dos_lock(c.handle, c.op, c.offset, c.length);
        EXPECT_EQ(r.carry, c.fails) << c.offset << "+" << c.length;
        if (c.fails) {
            EXPECT_EQ(r.ax, c.error) << c.offset << "+" << c.length;
        }
    }
    EXPECT_FALSE(dos_lock(a.ax, 1, 2, 4).carry);
    EXPECT_FALSE(dos_lock(b.ax, 0, 2, 4).carry) << "free once a unlocked it";
    // Closing gives every lock of the handle back.
    dos_close(b.ax);
    EXPECT_FALSE(dos_lock(a.ax, 0, 0, 0x7FFFFFFF).carry);
    dos_close(a.ax);
}

TEST(DosLock, HoldsBetweenProcesses) {
    VirtualPc vpc;
    vpc.write_file("wall.txt", "");
    Result mine = dos_open("wall.txt", 0x42);
    ASSERT_FALSE(mine.carry);
    ASSERT_FALSE(dos_lock(mine.ax, 0, 0x7FFFFFF0, 1).carry);
    // Another process: a fork that opens the file and tries the same byte.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        Result other = dos_open("wall.txt", 0x42);
        Result first = dos_lock(other.ax, 0, 0x7FFFFFF0, 1);
        char report[2] = {char(first.carry ? 1 : 0), char(first.ax)};
        (void)!write(pipe_fds[1], report, 2);
        _exit(0);
    }
    char report[2] = {};
    ASSERT_EQ(read(pipe_fds[0], report, 2), 2);
    waitpid(pid, nullptr, 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(report[0], 1) << "the other process is refused";
    EXPECT_EQ(report[1], 33);
    dos_close(mine.ax);
}

// --- names ---------------------------------------------------------------------

TEST(DosNames, ResolveWithoutRegardToCase) {
    VirtualPc vpc;
    vpc.write_file("Node1/PcBoard.Sys", "board");
    vpc.write_file("twin/a.txt", "lower");
    vpc.write_file("twin/A.TXT", "upper");
    pc::Dos& dos = pc::machine().dos();
    std::string abs = vpc.dir().string();
    struct Case {
        std::string name, expect;
        uint16_t error;
    } cases[] = {
        {"NODE1\\PCBOARD.SYS", "Node1/PcBoard.Sys", 0},
        {"C:node1/pcboard.sys", "Node1/PcBoard.Sys", 0},
        {"c:\\" + upper(abs.substr(1)) + "\\NODE1\\PCBOARD.SYS", abs + "/Node1/PcBoard.Sys", 0},
        {upper(abs) + "/NODE1/PCBOARD.SYS", abs + "/Node1/PcBoard.Sys", 0},
        {"twin\\a.txt", "twin/a.txt", 0},  // the exact spelling wins
        {"twin\\A.TXT", "twin/A.TXT", 0},
        {"twin\\a.TXT", "twin/A.TXT", 0},  // else the first in byte order
        {"node1\\.\\..\\NODE1\\pcboard.sys", "Node1/./../Node1/PcBoard.Sys", 0},
        {"NODE2\\PCBOARD.SYS", "", 3},
        {"NODE1\\PCBOARD.BAK", "", 2},
    };
    for (const Case& c : cases) {
        uint16_t error = 99;
        EXPECT_EQ(dos.resolve(c.name, &error), c.expect) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // What a door does with a board's path: upper-cases it in place.
    Result h = dos_open(upper(abs) + "\\NODE1\\PCBOARD.SYS", 0x12);
    ASSERT_FALSE(h.carry);
    std::string got;
    dos_read(h.ax, &got, 100);
    EXPECT_EQ(got, "board");
}

// --- handles ---------------------------------------------------------------------

TEST(DosFiles, ReadSeekWriteCloseRoundTrip) {
    VirtualPc vpc;
    auto path = vpc.write_file("data.bin", "0123456789");
    Result h = dos_open("DATA.BIN", 0x12);
    ASSERT_FALSE(h.carry);
    std::string got;
    EXPECT_EQ(dos_read(h.ax, &got, 4).ax, 4);
    EXPECT_EQ(got, "0123");
    EXPECT_EQ(dos_seek(h.ax, 1, 2), 6u);
    EXPECT_EQ(dos_read(h.ax, &got, 100).ax, 4);
    EXPECT_EQ(got, "6789");
    Result eof = dos_read(h.ax, &got, 100);
    EXPECT_FALSE(eof.carry);
    EXPECT_EQ(eof.ax, 0);
    EXPECT_EQ(dos_seek(h.ax, 0, 0), 0u);
    EXPECT_EQ(dos_write(h.ax, "AB").ax, 2);
    EXPECT_EQ(dos_seek(h.ax, 2, -1), 9u);
    uint16_t error = 0;
    EXPECT_FALSE(dos_seek(h.ax, 1, -100, &error));
    EXPECT_EQ(error, 25);
    EXPECT_FALSE(dos_seek(h.ax, 3, 0, &error));
    EXPECT_EQ(error, 1);
    EXPECT_EQ(dos_seek(h.ax, 0, 5), 5u);
    Result cut = dos_write(h.ax, "");
    EXPECT_FALSE(cut.carry);
    EXPECT_EQ(cut.ax, 0);
    EXPECT_EQ(VirtualPc::read_file(path), "AB234") << "a zero-byte write cuts the file";
    EXPECT_EQ(dos_seek(h.ax, 0, 8), 8u);
    dos_write(h.ax, "");
    EXPECT_EQ(VirtualPc::read_file(path), std::string("AB234\0\0\0", 8)) << "and extends it";
    EXPECT_EQ(dos_seek(h.ax, 0, 0x12345), 0x12345u) << "DX carries the high word";
    EXPECT_FALSE(dos_close(h.ax).carry);
    EXPECT_EQ(dos_close(h.ax).ax, 6);
    EXPECT_EQ(dos_read(h.ax, &got, 1).ax, 6);
    EXPECT_EQ(dos_write(h.ax, "x").ax, 6);
    EXPECT_EQ(dos_read(77, &got, 1).ax, 6);

    Result ro = dos_open("data.bin", 0x40);
    Result wo = dos_open("data.bin", 0x41);
    EXPECT_EQ(dos_write(ro.ax, "x").ax, 5) << "no writing through a read handle";
    Result r = dos_read(wo.ax, &got, 1);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, 5) << "no reading through a write handle";
    EXPECT_EQ(dos_write(wo.ax, "Z").ax, 1);
    dos_close(ro.ax);
    dos_close(wo.ax);
    EXPECT_EQ(VirtualPc::read_file(path)[0], 'Z');
}

// Positions are 32 bits: a file of 4 GB or more has places DX:AX cannot
// hold, and a seek there fails where it is instead of giving a wrong place.
TEST(DosFiles, ASeekPastFourGigabytesFailsAndStaysPut) {
    VirtualPc vpc;
    auto path = vpc.write_file("huge.bin", "head");
    std::filesystem::resize_file(path, (uint64_t(1) << 32) + 10);  // sparse
    Result h = dos_open("HUGE.BIN", 0x42);
    ASSERT_FALSE(h.carry);
    EXPECT_EQ(dos_seek(h.ax, 0, 2), 2u);
    uint16_t error = 0;
    EXPECT_FALSE(dos_seek(h.ax, 2, 0, &error)) << "the end is past 4 GB";
    EXPECT_EQ(error, 25);
    EXPECT_FALSE(dos_seek(h.ax, 2, -10)) << "4 GB itself";
    EXPECT_EQ(dos_seek(h.ax, 2, -11), 0xFFFFFFFFu) << "the last place DX:AX holds";
    EXPECT_EQ(dos_seek(h.ax, 0, 2), 2u);
    EXPECT_FALSE(dos_seek(h.ax, 2, 0));
    EXPECT_EQ(dos_seek(h.ax, 1, 0), 2u) << "a failed seek leaves the handle where it was";
    std::string got;
    EXPECT_EQ(dos_read(h.ax, &got, 2).ax, 2);
    EXPECT_EQ(got, "ad");
    dos_close(h.ax);
}

TEST(DosConsole, HandleOneDrawsThroughTheAnsiDriver) {
    VirtualPc vpc;
    std::string text = "\x1b[1;31mHi\r\n\x1b[0mthere";
    Result w = dos_write(1, text);
    EXPECT_FALSE(w.carry);
    EXPECT_EQ(w.ax, text.size());
    EXPECT_EQ(vpc.row_trimmed(0), "Hi");
    EXPECT_EQ(vpc.attr(0, 0), 0x0C);
    EXPECT_EQ(vpc.row_trimmed(1), "there");
    EXPECT_EQ(vpc.attr(1, 0), 0x07);
    EXPECT_EQ(dos_write(2, "!").ax, 1);
    EXPECT_EQ(vpc.row_trimmed(1), "there!");
    EXPECT_EQ(dos_write(4, "printer").ax, 7);
    EXPECT_EQ(vpc.row_trimmed(1), "there!");
    dos_putc('?');
    EXPECT_EQ(vpc.row_trimmed(1), "there!?");
    EXPECT_FALSE(dos_close(2).carry);
    EXPECT_EQ(dos_write(2, "x").ax, 6);
}

// --- Ctrl-C ----------------------------------------------------------------------

int breaks = 0;
void counting_break(Regs&) {
    ++breaks;
}

TEST(DosBreak, CtrlCDuringOutputReachesInt23AndTheCallGoesOn) {
    VirtualPc vpc;
    breaks = 0;
    Regs set;
    set.ah = 0x25;
    set.al = 0x23;
    set.vec = counting_break;
    int86(0x21, set);
    pc::Keyboard& kb = pc::machine().keyboard();
    kb.push_key(0x2E03);  // Ctrl-C
    kb.push_key(0x1E61);  // 'a' stays for the program
    dos_putc('A');
    EXPECT_EQ(breaks, 1);
    EXPECT_EQ(vpc.row_trimmed(0), "A");
    ASSERT_EQ(kb.count(), 1);
    EXPECT_EQ(kb.peek(), 0x1E61);
    dos_putc('B');
    EXPECT_EQ(breaks, 1) << "an ordinary key is no break";
    kb.pop();
    kb.push_key(0x1E61);  // type-ahead: Ctrl-Break throws it away
    kb.ctrl_break();
    EXPECT_EQ(kb.count(), 1);
    EXPECT_EQ(kb.peek(), 0x0000);
    EXPECT_EQ(dos_write(1, "CD").ax, 2);
    EXPECT_EQ(breaks, 1 + 1);
    EXPECT_EQ(kb.count(), 0) << "the Ctrl-Break marker went with the break";
    EXPECT_EQ(vpc.row_trimmed(0), "ABCD");
}

TEST(DosBreak, DefaultInt23EndsTheProgram) {
    VirtualPc vpc;
    int code = vpc.run([] {
        pc::machine().keyboard().push_key(0x2E03);
        dos_putc('x');
        dos_putc('y');
    });
    EXPECT_EQ(code, pc::Dos::kBreakExitCode);
    EXPECT_EQ(vpc.row_trimmed(0), "");

    int ended = vpc.run([] {
        Regs r;
        r.ax = 0x4C07;
        int86(0x21, r);
    });
    EXPECT_EQ(ended, 7);
}

// --- vectors, date, time, unknown functions ------------------------------------

void some_handler(Regs&) {}

TEST(DosServices, VectorsDateTimeAndUnknownFunctions) {
    VirtualPc vpc({1999, 12, 31, 5, 23, 59, 58, 50});
    Regs get;
    get.ah = 0x35;
    get.al = 0x60;
    int86(0x21, get);
    EXPECT_EQ(get.vec, &pc::iret_handler);
    Regs set;
    set.ah = 0x25;
    set.al = 0x60;
    set.vec = some_handler;
    int86(0x21, set);
    EXPECT_EQ(vector_at(0x60), &some_handler);
    get.vec = nullptr;
    int86(0x21, get);
    EXPECT_EQ(get.vec, &some_handler);

    auto date = [] {
        Regs r;
        r.ah = 0x2A;
        int86(0x21, r);
        EXPECT_FALSE(r.carry);
        return std::vector<int>{r.cx, r.dh, r.dl, r.al};
    };
    auto time = [] {
        Regs r;
        r.ah = 0x2C;
        int86(0x21, r);
        EXPECT_FALSE(r.carry);
        return std::vector<int>{r.ch, r.cl, r.dh, r.dl};
    };
    EXPECT_EQ(date(), (std::vector<int>{1999, 12, 31, 5}));
    EXPECT_EQ(time(), (std::vector<int>{23, 59, 58, 50}));
    vpc.clock().advance(1600 * kMs);
    EXPECT_EQ(date(), (std::vector<int>{2000, 1, 1, 6}));
    EXPECT_EQ(time(), (std::vector<int>{0, 0, 0, 10}));

    // A loop that waits for the clock to change is a poll: time moves on.
    uint64_t before = vpc.now();
    std::vector<int> first = time();
    while (time()[2] == first[2]) ASSERT_LT(vpc.now() - before, 5 * kSec);
    EXPECT_GT(vpc.now(), before);

    Regs unknown;
    unknown.ah = 0x99;
    int86(0x21, unknown);
    EXPECT_TRUE(unknown.carry);
    EXPECT_EQ(unknown.ax, 1);
}

// --- environment -------------------------------------------------------------------

TEST(DosEnvironment, ComspecFromTheHost) {
    std::string saved_comspec = std::getenv("COMSPEC") ? std::getenv("COMSPEC") : "";
    std::string saved_shell = std::getenv("SHELL") ? std::getenv("SHELL") : "";
    struct Case {
        const char *comspec, *shell, *expect;
    } cases[] = {
        {"/opt/cmd", "/bin/zsh", "/opt/cmd"},
        {nullptr, "/bin/zsh", "/bin/zsh"},
        {nullptr, nullptr, "/bin/sh"},
        {"", "", "/bin/sh"},
    };
    for (const Case& c : cases) {
        if (c.comspec)
            ::setenv("COMSPEC", c.comspec, 1);
        else
            ::unsetenv("COMSPEC");
        if (c.shell)
            ::setenv("SHELL", c.shell, 1);
        else
            ::unsetenv("SHELL");
        VirtualPc vpc;
        const char* got = pc::machine().dos().getenv("COMSPEC");
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.expect);
    }
    if (saved_comspec.empty())
        ::unsetenv("COMSPEC");
    else
        ::setenv("COMSPEC", saved_comspec.c_str(), 1);
    if (saved_shell.empty())
        ::unsetenv("SHELL");
    else
        ::setenv("SHELL", saved_shell.c_str(), 1);

    VirtualPc vpc;
    host::ProcessChild processes(pc::machine());
    pc::machine().set_child(&processes);
    pc::Dos& dos = pc::machine().dos();
    dos.setenv("DOORVAR", "one two");
    EXPECT_STREQ(dos.getenv("DOORVAR"), "one two");
    EXPECT_EQ(dos.run_child("/bin/sh", {"-c", "test \"$DOORVAR\" = 'one two'"}), 0)
        << "a child sees the environment";
    dos.setenv("DOORVAR", "");
    EXPECT_EQ(dos.getenv("DOORVAR"), nullptr);
}

// --- running a child ---------------------------------------------------------------

struct CountingConsole : pc::Console {
    int suspended = 0, resumed = 0;
    void present(const pc::Video&) override {}
    void bell() override {}
    void suspend() override { ++suspended; }
    void resume() override { ++resumed; }
};

Result dos_exec(const std::string& program, const char* tail) {
    Regs r;
    r.ax = 0x4B00;
    r.ds_dx = const_cast<char*>(program.c_str());
    r.es_bx = const_cast<char*>(tail);
    int86(0x21, r);
    return {r.carry, r.ax};
}

uint16_t dos_return_code() {
    Regs r;
    r.ah = 0x4D;
    int86(0x21, r);
    return r.ax;
}

TEST(DosExec, ChildRunsWhileTicksGoOn) {
    VirtualPc vpc;
    host::ProcessChild processes(pc::machine());
    pc::machine().set_child(&processes);
    // The interpreter is named here: the host's own SHELL must not decide how
    // the tail is read.
    pc::machine().dos().setenv("COMSPEC", "/bin/sh");
    CountingConsole console;
    pc::machine().set_console(&console);
    uint32_t ticks = pc::machine().timer().bios_ticks();
    uint64_t start = vpc.now();
    Result res = dos_exec("/bin/sh", "/C sleep 0.3; exit 3");
    uint64_t took = vpc.now() - start;
    uint32_t counted = pc::machine().timer().bios_ticks() - ticks;
    pc::machine().set_console(nullptr);
    EXPECT_FALSE(res.carry);
    EXPECT_EQ(dos_return_code(), 3);
    EXPECT_EQ(dos_return_code(), 0) << "DOS hands the code out once";
    EXPECT_EQ(console.suspended, 1);
    EXPECT_EQ(console.resumed, 1);
    // Machine time follows the child's real 0.3 s: ticks came, and the
    // virtual clock did not race ahead.
    EXPECT_GE(took, 290 * kMs);
    EXPECT_LT(took, 30 * kSec);
    EXPECT_GE(counted, 4u);
    EXPECT_LT(counted, 30u * 18);
    EXPECT_TRUE(interrupts_enabled()) << "the caller's interrupt flag is back";
}

TEST(DosExec, CommandLinesAndFailures) {
    VirtualPc vpc;
    host::ProcessChild processes(pc::machine());
    pc::machine().set_child(&processes);
    pc::Dos& dos = pc::machine().dos();
    dos.setenv("COMSPEC", "/bin/sh");
    struct Case {
        const char* program;
        const char* tail;
        bool carry;
        uint16_t ax;  // the error, or 4Dh's code
    } cases[] = {
        {"/bin/sh", " /C exit 7", false, 7},  // the interpreter's DOS switch
        {"/BIN/SH", "/c test \"a b\" = 'a b'", false, 0},
        {"/bin/sh", "-c exit 9", false, 9},  // the host's switch; the rest unsplit
        {"/bin/sh", "/C", false, 0},
        {"/bin/sh", "-c kill -9 $$", false, 0x0109},  // killed: AH 1, AL the signal
        // Other programs get the tail split at blanks, quotes grouping.
        {"/usr/bin/env", "sh -c \"exit 4\"", false, 4},
        {"/usr/bin/env", "sh -c \"test $# = 2\" x \"a  b\"  c ", false, 0},
        {"/bin/sh", nullptr, false, 0},  // no tail: reads our (empty) input
        {"/bin/nosuch", "", true, 2},
        {"/nodir/sh", "", true, 3},
        {".", "", true, 5},
    };
    for (const Case& c : cases) {
        // An interpreter without a tail would read the terminal: give it nothing.
        int saved = dup(0);
        int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        Result res = dos_exec(c.program, c.tail);
        dup2(saved, 0);
        ::close(saved);
        ::close(null);
        EXPECT_EQ(res.carry, c.carry) << c.program << " " << (c.tail ? c.tail : "");
        if (res.carry)
            EXPECT_EQ(res.ax, c.ax);
        else
            EXPECT_EQ(dos_return_code(), c.ax) << c.tail;
    }
    Regs other;
    other.ax = 0x4B03;
    int86(0x21, other);
    EXPECT_TRUE(other.carry);
    EXPECT_EQ(other.ax, 1);
}

TEST(DosExec, RunChildPassesArgumentsAsTheyAreAndClosesOurDescriptors) {
    VirtualPc vpc;
    host::ProcessChild processes(pc::machine());
    pc::machine().set_child(&processes);
    pc::Dos& dos = pc::machine().dos();
    vpc.write_file("f", "x");
    Result open = dos_open("f", 0x42);
    ASSERT_FALSE(open.carry);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // inheritable, as a board's descriptor would be
    std::string check = "test ! -e /proc/self/fd/" + std::to_string(fds[0]) +
                        " && test \"$1\" = '$HOME; exit 5' && test $# = 1";
    EXPECT_EQ(dos.run_child("/bin/sh", {"-c", check, "sh", "$HOME; exit 5"}), 0);
    EXPECT_EQ(dos.run_child("/bin/sh", {"-c", "kill -TERM $$"}), 128 + 15);
    EXPECT_EQ(dos.run_child("/no/such/program", {}), -1);
    ::close(fds[0]);
    ::close(fds[1]);
    dos_close(open.ax);
}

// A child that does what the test says: it records how it was started,
// ends after a number of looks at it, and goes (or not) when hung up.
struct ScriptedChild : pc::Child {
    StartError refuse = StartError::none;
    int runs_for = 2;  // polls before it ends by itself; -1: never
    Status ending{Status::State::exited, 0};
    bool goes_when_hung_up = true;

    std::string program;
    std::vector<std::string> args, environment;
    int starts = 0, polls = 0, hang_ups = 0, kills = 0;

    StartError start(const std::string& p, const std::vector<std::string>& a,
                     const std::vector<std::string>& e) override {
        ++starts;
        program = p;
        args = a;
        environment = e;
        polls = 0;
        return refuse;
    }
    Status poll() override {
        if (runs_for >= 0 && polls++ >= runs_for) return ending;
        return {};
    }
    void end_now(int signal) {
        ending = {Status::State::signaled, signal};
        runs_for = 0;
        polls = 0;
    }
    void hang_up() override {
        ++hang_ups;
        if (goes_when_hung_up) end_now(SIGHUP);
    }
    void kill() override {
        ++kills;
        end_now(SIGKILL);
    }
};

TEST(DosExec, TheDosSideOfRunningAScriptedChild) {
    VirtualPc vpc;
    ScriptedChild child;
    pc::machine().set_child(&child);
    pc::Dos& dos = pc::machine().dos();
    vpc.write_file("COMMAND.COM", "");
    vpc.write_file("GAME.EXE", "");
    dos.setenv("COMSPEC", "COMMAND.COM");
    dos.setenv("DOORVAR", "one two");

    // The interpreter's switch runs the rest as one command line.
    child.ending = {pc::Child::Status::State::exited, 3};
    Result res = dos_exec("command.com", " /C dir *.* > out");
    EXPECT_FALSE(res.carry);
    EXPECT_EQ(std::filesystem::path(child.program).filename(), "COMMAND.COM");
    EXPECT_EQ(child.args, (std::vector<std::string>{"-c", "dir *.* > out"}));
    EXPECT_NE(std::find(child.environment.begin(), child.environment.end(), "DOORVAR=one two"),
              child.environment.end());
    EXPECT_EQ(dos_return_code(), 3);
    EXPECT_TRUE(interrupts_enabled());

    // Any other program gets its tail split, quotes grouping.
    child.ending = {pc::Child::Status::State::signaled, SIGKILL};
    res = dos_exec("GAME.EXE", "/C \"two words\"  x");
    EXPECT_FALSE(res.carry);
    EXPECT_EQ(child.args, (std::vector<std::string>{"/C", "two words", "x"}));
    EXPECT_EQ(dos_return_code(), 0x0100 | SIGKILL) << "killed: AH 1, AL the signal";

    child.ending = {pc::Child::Status::State::lost, 0};
    EXPECT_FALSE(dos_exec("GAME.EXE", nullptr).carry);
    EXPECT_TRUE(child.args.empty());
    EXPECT_EQ(dos_return_code(), 0) << "a status that was lost";

    using E = pc::Child::StartError;
    struct Case {
        E refuse;
        uint16_t error;
    } cases[] = {{E::no_such_program, 2},
                 {E::no_such_path, 3},
                 {E::denied, 5},
                 {E::no_memory, 8},
                 {E::not_a_program, 11}};
    for (const Case& c : cases) {
        child.refuse = c.refuse;
        res = dos_exec("GAME.EXE", "");
        EXPECT_TRUE(res.carry);
        EXPECT_EQ(res.ax, c.error);
    }
    int starts = child.starts;
    EXPECT_EQ(dos_exec("NOSUCH.EXE", "").ax, 2) << "a missing program is DOS's to find";
    EXPECT_EQ(child.starts, starts);
    pc::machine().set_child(nullptr);
    res = dos_exec("GAME.EXE", "");
    EXPECT_TRUE(res.carry);
    EXPECT_EQ(res.ax, 8) << "no process to be had";
}

TEST(DosExec, AScriptedChildIsHungUpThenKilledWhenTheHostWantsTheDoorEnded) {
    for (bool goes : {true, false}) {
        SCOPED_TRACE(goes ? "goes when hung up" : "will not go");
        VirtualPc vpc;
        ScriptedChild child;
        child.runs_for = -1;
        child.goes_when_hung_up = goes;
        pc::machine().set_child(&child);
        vpc.write_file("GAME.EXE", "");
        pc::machine().request_hurry();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(dos_exec("GAME.EXE", "").carry);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(child.hang_ups, 1);
        EXPECT_EQ(child.kills, goes ? 0 : 1);
        EXPECT_EQ(dos_return_code(), 0x0100 | (goes ? SIGHUP : SIGKILL));
        if (!goes) {
            EXPECT_GE(took, std::chrono::milliseconds(500)) << "a grace before the kill";
        }
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

// A console that hands the child the write end of a pipe as its output.
struct PipeConsole : pc::Console, host::ChildTerminal {
    int in = -1, out = -1;
    void present(const pc::Video&) override {}
    void bell() override {}
    host::ChildStdio child_stdio() const override { return {in, out, out, false}; }
};

TEST(DosExec, TheChildGetsTheConsolesTerminalNeverTheProcesssOwn) {
    VirtualPc vpc;
    host::ProcessChild processes(pc::machine());
    pc::machine().set_child(&processes);
    pc::Dos& dos = pc::machine().dos();
    // Where the door's own standard descriptors may be the caller's line.
    const std::string probe =
        "l() { readlink /proc/$$/fd/$1; }; echo \"$(l 0) $(l 1) $(l 2)\" > where; echo hello";
    {
        host::HeadlessConsole headless;
        pc::machine().set_console(&headless);
        EXPECT_EQ(dos.run_child("/bin/sh", {"-c", probe}), 0);
        pc::machine().set_console(nullptr);
        EXPECT_EQ(VirtualPc::read_file(vpc.dir() / "where"), "/dev/null /dev/null /dev/null\n")
            << "without a terminal the child gets nothing of the door's";
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    PipeConsole console;
    console.in = ::open("/dev/null", O_RDONLY);
    console.out = fds[1];
    pc::machine().set_console(&console);
    EXPECT_EQ(dos.run_child("/bin/sh", {"-c", probe}), 0);
    pc::machine().set_console(nullptr);
    ::close(fds[1]);
    char buf[64] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "hello\n");
    std::string where = VirtualPc::read_file(vpc.dir() / "where");
    EXPECT_EQ(where.substr(0, 10), "/dev/null ");
    EXPECT_NE(where.find("pipe:"), std::string::npos) << where;
    ::close(fds[0]);
    ::close(console.in);
}

TEST(DosExec, AChildIsEndedWhenTheHostWantsTheDoorEnded) {
    VirtualPc vpc;
    host::ProcessChild processes(pc::machine());
    pc::machine().set_child(&processes);
    pc::Dos& dos = pc::machine().dos();
    // The request comes a few ticks into each child's run, as a signal would.
    static int ticks;
    pc::machine().set_vector(0x1C, [](Regs&) {
        if (++ticks == 4) pc::machine().request_hurry();
    });
    // No terminal: the children's output never holds the test runner's pipe.
    host::HeadlessConsole headless;
    pc::machine().set_console(&headless);
    auto t0 = std::chrono::steady_clock::now();
    ticks = 0;
    // What the child started goes with it.
    EXPECT_EQ(dos.run_child("/bin/sh", {"-c", "sleep 30 & echo $! > started; wait"}), 128 + SIGHUP)
        << "hung up";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    pc::machine().set_console(nullptr);
    std::string started = VirtualPc::read_file(vpc.dir() / "started");
    ASSERT_FALSE(started.empty());
    pid_t grandchild = pid_t(std::stol(started));
    // Gone, or a zombie waiting for whoever reaps orphans here.
    auto ended = [grandchild] {
        std::string stat = VirtualPc::read_file("/proc/" + std::to_string(grandchild) + "/stat");
        size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
    };
    for (int i = 0; i < 100 && !ended(); ++i) usleep(10'000);
    EXPECT_TRUE(ended()) << "the child's own child was ended too";
    VirtualPc again;
    host::ProcessChild again_processes(pc::machine());
    pc::machine().set_child(&again_processes);
    pc::machine().set_console(&headless);
    pc::machine().set_vector(0x1C, [](Regs&) {
        if (++ticks == 4) pc::machine().request_hurry();
    });
    ticks = 0;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pc::machine().dos().run_child("/bin/sh", {"-c", "trap '' HUP; sleep 30"}),
              128 + SIGKILL)
        << "one that will not go is killed";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    pc::machine().set_console(nullptr);
}

}  // namespace
