// The virtual PC that tests run on: virtual clock, scripted keys, the screen
// readable cell by cell, temporary files, and a process end that unwinds to
// the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/machine.h"
#include "testkit/screen.h"

namespace testing_pc {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSec = 1'000'000'000;

// Keys typed at given virtual times into the BIOS ring.
class ScriptedKeys : public pc::EventSource {
   public:
    struct Key {
        uint64_t at_ns;
        uint16_t word;  // 0 means Ctrl-Break
    };
    void add(uint64_t at_ns, uint16_t word);
    void advance(pc::Machine& m, uint64_t now_ns) override;
    Due due() const override;
    bool done() const { return next_ == keys_.size(); }

   private:
    std::vector<Key> keys_;
    size_t next_ = 0;
};

// Test code run at given virtual times, in the order of their times.
class ScheduledHooks : public pc::EventSource {
   public:
    void add(uint64_t at_ns, std::function<void()> hook);
    void advance(pc::Machine& m, uint64_t now_ns) override;
    Due due() const override;

   private:
    struct Hook {
        uint64_t at_ns;
        std::function<void()> run;
    };
    std::vector<Hook> hooks_;  // sorted by time
};

class VirtualPc {
   public:
    explicit VirtualPc(pc::DateTime start = {2026, 12, 22, 2, 12, 0, 0, 0});
    ~VirtualPc();

    pc::Machine& machine() { return *machine_; }
    pc::VirtualClock& clock() { return clock_; }
    uint64_t now() { return clock_.now_ns(); }

    // Keys: a key word (scan code high, character low) at a virtual time.
    void key_at(uint64_t at_ns, uint16_t word) { keys_.add(at_ns, word); }
    // Plain characters typed one per `spacing_ns` from `at_ns`.
    void type_at(uint64_t at_ns, const std::string& text, uint64_t spacing_ns = 50 * kMs);
    void ctrl_break_at(uint64_t at_ns) { keys_.add(at_ns, 0); }
    // Keys already in the BIOS ring when the door starts (typed ahead while
    // the board was starting it): key words, or plain characters.
    void key_waiting(uint16_t word);
    void keys_waiting(const std::string& text);

    // Test code at a virtual time while the door runs: a look at the local
    // screen (row(), local_screen()), the session, the files; more input
    // scripted. It runs between two steps of the machine, so it calls none of
    // the door's routines.
    void at(uint64_t at_ns, std::function<void()> hook);

    // The environment the door sees (dos_getenv, COMSPEC for the shell): the
    // test process's own at first; an empty value removes a variable.
    void set_env(const std::string& name, const std::string& value);
    void unset_env(const std::string& name);

    // The screen.
    std::string row(int r) const;          // 80 characters
    std::string row_trimmed(int r) const;  // trailing blanks removed
    uint8_t attr(int r, int c) const;
    uint8_t ch(int r, int c) const;
    int cursor_row() const;
    int cursor_col() const;
    std::string screen_text() const;  // all rows, trimmed, joined with '\n'
    Screen local_screen() const;      // the cells and cursor as they are now

    // Runs `body` as the program; returns its exit code, or -1 when the body
    // returned without ending the process.
    int run(const std::function<void()>& body);

    // A fresh directory for the test's files; removed with the VirtualPc.
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path write_file(const std::string& name, const std::string& bytes);
    static std::string read_file(const std::filesystem::path& p);

   private:
    pc::VirtualClock clock_;
    std::unique_ptr<pc::Machine> machine_;
    ScriptedKeys keys_;
    ScheduledHooks hooks_;
    std::filesystem::path dir_;
    std::filesystem::path old_cwd_;
};

}  // namespace testing_pc
