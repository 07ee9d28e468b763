// DOS: INT 21h (console output through the ANSI driver, handles, files with
// sharing, vectors, date and time, environment, running a child program) and
// the default INT 23h, which ends the program.
//
// INT 21h, by AH. Failure: carry set, a DOS error code in AX. Success: carry clear.
//   02h  DL to the console (AL = DL).
//   25h  vector AL := r.vec.                 35h  r.vec := vector AL.
//   2Ah  CX year, DH month, DL day, AL weekday (0 Sunday).
//   2Ch  CH hour, CL minute, DH second, DL hundredths.
//   3Dh  open the NUL-terminated DOS name at DS:DX with mode AL -> AX handle.
//        AL bits 0-2 access (0 read, 1 write, 2 read/write), bits 4-6 sharing
//        (0 compatibility, 1 deny read/write, 2 deny write, 3 deny read,
//        4 deny none), bit 7 (no inheritance) accepted; anything else is error 12.
//        Compatibility mode shares like deny none.
//   3Eh  close BX.
//   3Fh  read up to CX bytes from BX into DS:DX -> AX (0 at end of file; the
//        standard devices read nothing).
//   40h  write CX bytes from DS:DX to BX -> AX. Handles 0-2 are the console;
//        3 (AUX) and 4 (PRN) take and drop the bytes. On a file CX = 0 cuts or
//        extends the file to the current position.
//   42h  move BX by the signed CX:DX from AL (0 start, 1 current, 2 end) -> DX:AX.
//   5Bh  create the file named at DS:DX, which must not exist yet (error 80
//        when it does; two racing creators get one file and one error 80),
//        with attributes CX (bit 0 read-only) -> AX handle, open read/write in
//        compatibility mode.
//   5Ch  AL = 00h lock, 01h unlock the region of BX at offset CX:DX, length
//        SI:DI. A lock fails with error 33 when any part of the region is
//        locked through another handle (this program's or another's); an
//        unlock must name a region exactly as it was locked. Locks go with the
//        handle's close. They are kept between the handles that lock: a read
//        or write is not refused for a region another handle holds.
//   4Bh  AL = 00h: run the program named at DS:DX (a NUL-terminated DOS or host
//        name; no search along PATH) with the command tail at ES:BX (r.es_bx:
//        NUL-terminated text, nullptr for none) and wait for it. The tail is
//        split into arguments at blanks, double quotes grouping; for the command
//        interpreter (the program COMSPEC names) a tail "/C command" (or
//        "-c command") runs `command` as one command line: the interpreter gets
//        "-c" and the rest of the tail unsplit. Errors: 2/3 no such program,
//        5 not executable, 8 no process to be had, 11 not a program.
//   4Ch  end the program with return code AL.
//   4Dh  AL = return code of the last child, AH = 0 when it ended, 1 when a
//        signal killed it (AL = the signal). Read once: DOS clears it after.
// Handles 0-4 are the standard devices; files get 5 upwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pc/child.h"
#include "pc/pc.h"

namespace pc {

class Machine;
class Keyboard;
class Ansi;

namespace doserr {
constexpr uint16_t kInvalidFunction = 1;
constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kPathNotFound = 3;
constexpr uint16_t kTooManyOpenFiles = 4;
constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kInvalidHandle = 6;
constexpr uint16_t kNotEnoughMemory = 8;
constexpr uint16_t kBadFormat = 11;
constexpr uint16_t kInvalidAccess = 12;
constexpr uint16_t kSeekError = 25;
constexpr uint16_t kWriteFault = 29;
constexpr uint16_t kSharingViolation = 32;
constexpr uint16_t kLockViolation = 33;
constexpr uint16_t kFileExists = 80;
}  // namespace doserr

class Dos {
   public:
    static constexpr uint16_t kFirstFileHandle = 5;
    static constexpr uint16_t kHandles = 20;  // DOS's per-program handle table
    // The return code of a program ended by the default INT 23h: what a Linux
    // shell reports for an interrupted program.
    static constexpr int kBreakExitCode = 130;

    explicit Dos(Machine& m);
    ~Dos();
    Dos(const Dos&) = delete;
    Dos& operator=(const Dos&) = delete;
    void install();  // INT 21h and INT 23h defaults
    static void int21(Regs& r);
    // Every INT 21h function but console output, which comes first.
    [[gnu::noinline]] static void services(Regs& r);
    static void int23(Regs& r);

    // A DOS file name (drive letter dropped, backslashes or slashes, any case)
    // as a host path: each component is matched without regard to case, an
    // exact match preferred. Empty on failure, with *error 3 for a missing
    // directory on the way and 2 for a missing last component or an empty name.
    std::string resolve(const std::string& dos_name, uint16_t* error = nullptr) const;

    // The last file open (3Dh) that failed: the name it was asked for and why,
    // in the host's words ("no such file", "a directory", "no permission",
    // ...), for the sysop's messages; the DOS error says less (a directory
    // and a file without permission are both "access denied"). Empty until an
    // open fails.
    struct Refusal {
        std::string name, why;
    };
    const Refusal& last_open_refusal() const { return last_refusal_; }

    // The environment programs see, as the host hands it over at boot
    // ("NAME=value" each; none until then): COMSPEC is the host's COMSPEC,
    // else the user's shell ($SHELL), else /bin/sh. The pointer getenv gives
    // stays good until the variable is set again. An empty value removes it.
    void set_environment(const std::vector<std::string>& variables);
    const char* getenv(const std::string& name) const;
    void setenv(const std::string& name, const std::string& value);

    // Runs the host program `program` with `args` (argv[1..]; no shell between)
    // and the environment above through the machine's child, which hands it
    // the terminal, and waits for it while the machine's interrupts go on;
    // machine time is not let run ahead of real time meanwhile, so on a
    // virtual clock it follows the child's real run. When the host wants the
    // door ended, the child is hung up, then killed if it will not go.
    // Returns its exit status, 128 plus the signal when one killed it, or -1
    // when it could not be started (or no machine child is set).
    int run_child(const std::string& program, const std::vector<std::string>& args);

   private:
    struct Region {
        uint32_t offset, length;
    };
    struct OpenFile {
        int fd = -1;
        uint8_t access = 0;  // 0 read, 1 write, 2 read/write
        std::vector<Region> locks;
    };

    [[gnu::noinline]] void console_out(uint8_t ch);
    void check_break();
    void open(Regs& r);
    void close(Regs& r);
    void read(Regs& r);
    void write(Regs& r);
    void seek(Regs& r);
    void create_new(Regs& r);
    void lock(Regs& r);
    // A handle for `fd` in the first free slot; 0 when the table is full.
    uint16_t add_file(int fd, uint8_t access);
    void exec(Regs& r);
    OpenFile* file(uint16_t handle);
    bool std_handle(uint16_t handle) const;
    // How the child ended; *error says why it did not start.
    Child::Status spawn(const std::string& program, const std::vector<std::string>& args,
                        Child::StartError* error);
    Child::Status wait_child(Child& child);

    Machine& m_;
    // Asked for every byte of console output: kept here, a load nearer.
    Keyboard& keyboard_;
    Ansi& ansi_;
    std::map<std::string, std::string> env_;
    std::map<uint16_t, OpenFile> files_;
    bool std_open_[kFirstFileHandle] = {true, true, true, true, true};
    uint16_t last_return_ = 0;  // 4Dh's AX
    Refusal last_refusal_;
};

}  // namespace pc
