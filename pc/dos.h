// DOS: INT 21h (console output through the ANSI driver, handles, files with
// sharing, vectors, date and time, environment, running a child program) and
// the default INT 23h, which ends the program.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pc/pc.h"

namespace pc {

class Machine;

namespace doserr {
constexpr uint16_t kInvalidFunction = 1;
constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kPathNotFound = 3;
constexpr uint16_t kTooManyOpenFiles = 4;
constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kInvalidHandle = 6;
constexpr uint16_t kInvalidAccess = 12;
constexpr uint16_t kSharingViolation = 32;
}  // namespace doserr

class Dos {
   public:
    explicit Dos(Machine& m);
    ~Dos();
    void install();  // INT 21h and INT 23h defaults
    static void int21(Regs& r);
    static void int23(Regs& r);

    // A DOS file name (drive letter, backslashes, any case) as a host path:
    // each component matched without regard to case. Empty when a directory
    // on the way does not exist (error 3).
    std::string resolve(const std::string& dos_name, uint16_t* error) const;

    // The environment that programs see (COMSPEC: the host's, else the user's shell).
    const char* getenv(const std::string& name) const;
    void setenv(const std::string& name, const std::string& value);

   private:
    Machine& m_;
    std::map<std::string, std::string> env_;
    struct OpenFile {
        int fd = -1;
        uint8_t mode = 0;
    };
    std::map<uint16_t, OpenFile> files_;
};

}  // namespace pc
