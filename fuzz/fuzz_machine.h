// A fresh small PC for one fuzz input: virtual clock, a process end that
// unwinds, the input as a file in a scratch directory, and the runtime state
// back at its initial values before and after. A target whose inputs run the
// machine for long (the caller's stream) keeps one PC for the process
// instead, and begin_input() puts back what an input may have changed.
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

#include "pc/ansi.h"
#include "pc/clock.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/pic.h"
#include "pc/timer.h"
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

    // The one PC of the process, for targets that keep it between inputs.
    static FuzzPc& kept() {
        static FuzzPc* pc = [] {
            auto* made = new FuzzPc();
            made->machine_.set_idle_polls(8, 8);
            made->take_snapshot();
            return made;
        }();
        return *pc;
    }

    // Every input starts from the same machine: just after a timer tick, at
    // the same date and time, with the vectors, the 8259, the keyboard, the
    // console driver and the screen as they were when the PC was made, and
    // the runtime at its initial values. What an input left behind (a hook
    // still in a vector after an unwound exit, an unacknowledged interrupt,
    // half an escape sequence) cannot reach the next.
    void begin_input() {
        pc::set_machine(&machine_);
        reset_state();
        machine_.drop_shutdown_hooks(hooks_);
        machine_.sti();
        for (int n = 0; n < 256; ++n) machine_.set_vector(uint8_t(n), vectors_[n]);
        pc::Pic& pic = machine_.pic();
        for (int i = 0; i < 8 && pic.isr() != 0; ++i) machine_.out8(0x20, 0x20);
        machine_.out8(0x21, imr_);
        pc::Keyboard& keys = machine_.keyboard();
        while (keys.peek()) keys.pop();
        keys.take_break();
        // A sequence left open is closed by a final byte, then the rendition
        // and wrapping are put back and the page cleared.
        for (char c : std::string("m\x1b[0m\x1b[?7h")) machine_.ansi().put(uint8_t(c));
        Regs r;
        r.ax = 0x0600;
        r.bh = 0x07;
        r.cx = 0;
        r.dx = 0x184F;
        machine_.int86(0x10, r);
        r = Regs{};
        r.ah = 0x02;
        machine_.int86(0x10, r);
        // The next tick comes a whole tick away, as for the first input.
        uint64_t tick = machine_.timer().due().wake_ns;
        if (tick != pc::kNever) machine_.idle_wait(tick);
        machine_.timer().set_bios_ticks(bios_ticks_);
        clock_.set_wall(start_);
        // A wait that never ends is still found, an hour of virtual time on.
        clock_.set_limit(clock_.now_ns() + 3600ull * 1'000'000'000);
        reset_state();
    }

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
    void take_snapshot() {
        for (int n = 0; n < 256; ++n) vectors_[n] = machine_.vector(uint8_t(n));
        imr_ = machine_.pic().imr();
        bios_ticks_ = machine_.timer().bios_ticks();
        start_ = clock_.wall();
        hooks_ = machine_.shutdown_hook_count();
    }

    pc::VirtualClock clock_;
    pc::Machine machine_;
    Vector vectors_[256] = {};
    uint8_t imr_ = 0;
    uint32_t bios_ticks_ = 0;
    pc::DateTime start_;
    size_t hooks_ = 0;
};

// Every text of the record still ends inside its array.
template <size_t N>
void check_text(const char (&text)[N]) {
    size_t i = 0;
    while (i < N && text[i] != '\0') ++i;
    if (i == N) __builtin_trap();
}

}  // namespace fuzzing
