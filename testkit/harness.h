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
    uint64_t next_event_ns() const override;
    bool done() const { return next_ == keys_.size(); }

   private:
    std::vector<Key> keys_;
    size_t next_ = 0;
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

    // The screen.
    std::string row(int r) const;          // 80 characters
    std::string row_trimmed(int r) const;  // trailing blanks removed
    uint8_t attr(int r, int c) const;
    uint8_t ch(int r, int c) const;
    int cursor_row() const;
    int cursor_col() const;
    std::string screen_text() const;  // all rows, trimmed, joined with '\n'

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
    std::filesystem::path dir_;
    std::filesystem::path old_cwd_;
};

}  // namespace testing_pc
