// Taps on the video and DOS vectors for the terminal tests: what the runtime
// sent to the local screen, in the order it sent it, whichever path it took.
#pragma once

#include <cstdint>
#include <string>

#include "pc/pc.h"
#include "testkit/scripted_line.h"

namespace term_test {

// While one exists, `text` collects every byte of DOS console output and
// every character that reaches the BIOS cell-write or teletype functions
// directly (not through the console driver), so s_puts and s_putstd output
// both appear once, as sent. The previous handlers keep running.
class LocalTap {
   public:
    LocalTap();
    ~LocalTap();
    LocalTap(const LocalTap&) = delete;
    LocalTap& operator=(const LocalTap&) = delete;

    std::string text;
    std::string dos;  // DOS console output only
    int teletype_bs = 0;

    void clear() {
        text.clear();
        dos.clear();
        teletype_bs = 0;
    }

   private:
    static void int10(Regs& r);
    static void int21(Regs& r);
    static LocalTap* current_;
    static int dos_depth_;
    Vector old10_;
    Vector old21_;
};

// A caller on COM1 with the serial link open as a session opens it.
class Caller {
   public:
    explicit Caller(testing_pc::VirtualPc& pc);
    ~Caller();
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // Everything the caller was sent so far, once the transmit queue has
    // emptied.
    std::string text();
    void clear() { port.line.clear_received(); }

    testing_pc::ScriptedPort port;
};

// A session as the terminal tests want it after reset_runtime(): local
// screen on, no drop-file image, and two hours left from now, so the time
// checks in the waiting loops stay quiet.
void term_session();

// Number of times `needle` occurs in `hay`.
int count_of(const std::string& hay, const std::string& needle);

}  // namespace term_test
