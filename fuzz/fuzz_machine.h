// A fresh small PC for one fuzz input: virtual clock, a process end that
// unwinds, the input as a file in a scratch directory, and the runtime state
// back at its initial values before and after.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pc/clock.h"
#include "pc/machine.h"
#include "session/runtime_state.h"

namespace fuzzing {

inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/tarnwell-fuzz-XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (d == nullptr) std::abort();
        if (chdir(d) != 0) std::abort();
        return std::string(d);
    }();
    return dir;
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

    void write(const char* name, const uint8_t* data, size_t size) {
        FILE* f = std::fopen((scratch_dir() + "/" + name).c_str(), "wb");
        if (f == nullptr) std::abort();
        if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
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
