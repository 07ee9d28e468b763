// A fresh small PC for one fuzz input: virtual clock, a process end that
// unwinds, the input as a file in a scratch directory, and the runtime state
// back at its initial values before and after.
//
// The process's current directory is left alone (libFuzzer's -jobs and a
// relative corpus path rely on it); the scratch directory is named by its
// full path and removed, with what was written into it, at exit.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pc/clock.h"
#include "pc/machine.h"
#include "session/runtime_state.h"

namespace fuzzing {

inline std::string& scratch_path() {
    static std::string dir;
    return dir;
}

inline void remove_scratch_dir() {
    const std::string& dir = scratch_path();
    if (dir.empty()) return;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

inline const std::string& scratch_dir() {
    static const bool made = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwell-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        scratch_path() = tmpl;
        std::atexit(&remove_scratch_dir);
        return true;
    }();
    (void)made;
    return scratch_path();
}

inline void reset_state() {
    runtime = RuntimeState{};
}

class FuzzPc {
   public:
    FuzzPc() : machine_(clock_) {
        scratch_dir();
        pc::set_machine(&machine_);
        machine_.set_exit_throws(true);
        reset_state();
    }
    ~FuzzPc() {
        reset_state();
        pc::set_machine(nullptr);
    }
    FuzzPc(const FuzzPc&) = delete;
    FuzzPc& operator=(const FuzzPc&) = delete;

    pc::Machine& machine() { return machine_; }

    // Writes the file `name` in the scratch directory; returns its full path.
    std::string write(const char* name, const uint8_t* data, size_t size) {
        std::string path = scratch_dir() + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) std::abort();
        if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
        return path;
    }

    // What the readers keep for the whole process, given back so that a long
    // run neither leaks nor runs out of DOS handles.
    void release_session() {
        if (session.dropfile_handle != 0) {
            Regs r;
            r.ah = 0x3E;
            r.bx = static_cast<uint16_t>(session.dropfile_handle);
            int86(0x21, r);
        }
        heap_free(session.dropfile_image);
        heap_free(session.conferences);
        session.dropfile_image = nullptr;
        session.conferences = nullptr;
    }

   private:
    pc::VirtualClock clock_;
    pc::Machine machine_;
};

// Every text of the record still ends inside its array.
template <size_t N>
void check_text(const char (&text)[N]) {
    size_t i = 0;
    while (i < N && text[i] != '\0') ++i;
    if (i == N) __builtin_trap();
}

}  // namespace fuzzing
