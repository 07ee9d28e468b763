#include "testkit/harness.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pc/dos.h"
#include "pc/keyboard.h"
#include "pc/video.h"

extern char** environ;

namespace testing_pc {

void ScriptedKeys::add(uint64_t at_ns, uint16_t word) {
    Key k{at_ns, word};
    auto pos = std::upper_bound(keys_.begin() + long(next_), keys_.end(), k,
                                [](const Key& a, const Key& b) { return a.at_ns < b.at_ns; });
    keys_.insert(pos, k);
}

void ScriptedKeys::advance(pc::Machine& m, uint64_t now_ns) {
    while (next_ < keys_.size() && keys_[next_].at_ns <= now_ns) {
        if (keys_[next_].word == 0)
            m.keyboard().ctrl_break();
        else
            m.keyboard().push_key(keys_[next_].word);
        ++next_;
    }
}

pc::EventSource::Due ScriptedKeys::due() const {
    return every_look(next_ < keys_.size() ? keys_[next_].at_ns : pc::kNever);
}

void ScheduledHooks::add(uint64_t at_ns, std::function<void()> hook) {
    auto pos = std::upper_bound(hooks_.begin(), hooks_.end(), at_ns,
                                [](uint64_t t, const Hook& h) { return t < h.at_ns; });
    hooks_.insert(pos, Hook{at_ns, std::move(hook)});
    if (pc::has_machine()) pc::machine().reschedule(*this);
}

void ScheduledHooks::advance(pc::Machine&, uint64_t now_ns) {
    // One at a time off the front: a hook may add hooks.
    while (!hooks_.empty() && hooks_.front().at_ns <= now_ns) {
        std::function<void()> run = std::move(hooks_.front().run);
        hooks_.erase(hooks_.begin());
        run();
    }
}

pc::EventSource::Due ScheduledHooks::due() const {
    return at(hooks_.empty() ? pc::kNever : hooks_.front().at_ns);
}

VirtualPc::VirtualPc(pc::DateTime start) : clock_(start) {
    machine_ = std::make_unique<pc::Machine>(clock_);
    pc::set_machine(machine_.get());
    machine_->set_exit_throws(true);
    machine_->add_source(&keys_);
    machine_->add_source(&hooks_);
    // The programs DOS runs see the test process's environment, as the
    // door's see the door's.
    std::vector<std::string> variables;
    for (char** e = environ; e && *e; ++e) variables.emplace_back(*e);
    machine_->dos().set_environment(variables);
    char tmpl[] = "/tmp/tarnwell-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    dir_ = d ? d : "/tmp";
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
}

VirtualPc::~VirtualPc() {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
    machine_.reset();
    pc::set_machine(nullptr);
}

void VirtualPc::type_at(uint64_t at_ns, const std::string& text, uint64_t spacing_ns) {
    for (unsigned char c : text) {
        key_at(at_ns, uint16_t(c));
        at_ns += spacing_ns;
    }
}

void VirtualPc::key_waiting(uint16_t word) {
    if (!machine_->keyboard().push_key(word))
        throw std::length_error("VirtualPc::key_waiting: the BIOS keyboard ring is full");
}

void VirtualPc::keys_waiting(const std::string& text) {
    for (unsigned char c : text) key_waiting(uint16_t(c));
}

void VirtualPc::at(uint64_t at_ns, std::function<void()> hook) {
    hooks_.add(at_ns, std::move(hook));
}

void VirtualPc::set_env(const std::string& name, const std::string& value) {
    machine_->dos().setenv(name, value);
}

void VirtualPc::unset_env(const std::string& name) {
    machine_->dos().setenv(name, "");
}

Screen VirtualPc::local_screen() const {
    Screen s;
    const pc::Video& v = machine_->video();
    for (int r = 0; r < Screen::kRows; ++r)
        for (int c = 0; c < Screen::kCols; ++c)
            s.cells[r][c] = {v.cell(r, c).ch, v.cell(r, c).attr};
    s.cursor_row = v.cursor_row();
    s.cursor_col = v.cursor_col();
    return s;
}

std::string VirtualPc::row(int r) const {
    return machine_->video().row_text(r);
}

std::string VirtualPc::row_trimmed(int r) const {
    std::string s = row(r);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

uint8_t VirtualPc::attr(int r, int c) const {
    return machine_->video().cell(r, c).attr;
}
uint8_t VirtualPc::ch(int r, int c) const {
    return machine_->video().cell(r, c).ch;
}
int VirtualPc::cursor_row() const {
    return machine_->video().cursor_row();
}
int VirtualPc::cursor_col() const {
    return machine_->video().cursor_col();
}

std::string VirtualPc::screen_text() const {
    std::string out;
    for (int r = 0; r < pc::Video::kRows; ++r) {
        if (r) out += '\n';
        out += row_trimmed(r);
    }
    return out;
}

int VirtualPc::run(const std::function<void()>& body) {
    try {
        body();
    } catch (const ProcessExit& e) {
        return e.code;
    }
    return -1;
}

std::filesystem::path VirtualPc::write_file(const std::string& name, const std::string& bytes) {
    std::filesystem::path p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return p;
}

std::string VirtualPc::read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace testing_pc
