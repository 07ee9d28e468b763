#include "pc/dos.h"

#include <cstdlib>

#include "pc/ansi.h"
#include "pc/keyboard.h"
#include "pc/machine.h"

namespace pc {

namespace {

void ok(Regs& r) {
    r.carry = false;
}

}  // namespace

Dos::Dos(Machine& m) : m_(m), keyboard_(m.keyboard()), ansi_(m.ansi()) {
    set_environment({});
}

void Dos::set_environment(const std::vector<std::string>& variables) {
    env_.clear();
    for (const std::string& kv : variables) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos && eq > 0) env_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (env_["COMSPEC"].empty()) {
        const std::string& shell = env_["SHELL"];
        env_["COMSPEC"] = shell.empty() ? "/bin/sh" : shell;
    }
    if (env_["SHELL"].empty()) env_.erase("SHELL");
}

void Dos::install() {
    m_.set_vector(0x21, &Dos::int21);
    m_.set_vector(0x23, &Dos::int23);
}

const char* Dos::getenv(const std::string& name) const {
    auto it = env_.find(name);
    return it == env_.end() ? nullptr : it->second.c_str();
}

void Dos::setenv(const std::string& name, const std::string& value) {
    if (value.empty())
        env_.erase(name);
    else
        env_[name] = value;
}

// DOS looks for Ctrl-C and Ctrl-Break during its console calls, and lets the
// program's INT 23h decide; when that returns, the call goes on.
void Dos::check_break() {
    Keyboard& k = keyboard_;
    bool hit = k.take_break();
    std::optional<uint16_t> w = k.peek();
    if (!hit && !w) return;  // nothing typed: what every byte of a display finds
    if (w && (*w & 0xFF) == 0x03) {
        k.pop();
        hit = true;
    } else if (hit && w && *w == 0x0000) {
        k.pop();  // the BIOS's Ctrl-Break marker: the break has been dealt with
    }
    if (hit) {
        Regs b;
        m_.int86(0x23, b);
    }
}

void Dos::console_out(uint8_t ch) {
    check_break();
    ansi_.put(ch);
    m_.note_activity();
}

void Dos::int23(Regs&) {
    machine().exit(kBreakExitCode);
}

void Dos::int21(Regs& r) {
    Machine& m = running_machine();
    if (r.ah == 0x02) [[likely]] {
        // Console output, a byte at a time: what a display calls most by far.
        // The registers are set first, so that the driver's call ends it;
        // with a key typed, the break check is a call of its own. The
        // devices are the machine's own, a load each.
        uint8_t ch = r.dl;
        r.al = ch;
        ok(r);
        if (!m.keyboard().quiet()) [[unlikely]]
            return m.dos().console_out(ch);
        m.note_activity();
        return m.ansi().put(ch);
    }
    services(r);
}

void Dos::services(Regs& r) {
    Machine& m = running_machine();
    Dos& d = m.dos();
    switch (r.ah) {
        case 0x25:
            m.set_vector(r.al, r.vec);
            ok(r);
            return;
        case 0x35:
            r.vec = m.vector(r.al);
            ok(r);
            return;
        case 0x2A: {
            DateTime t = m.clock().wall();
            r.cx = uint16_t(t.year);
            r.dh = uint8_t(t.month);
            r.dl = uint8_t(t.day);
            r.al = uint8_t(t.weekday);
            ok(r);
            m.note_poll();
            return;
        }
        case 0x2C: {
            DateTime t = m.clock().wall();
            r.ch = uint8_t(t.hour);
            r.cl = uint8_t(t.minute);
            r.dh = uint8_t(t.second);
            r.dl = uint8_t(t.hundredths);
            ok(r);
            m.note_poll();
            return;
        }
        case 0x3D:
            d.open(r);
            return;
        case 0x3E:
            d.close(r);
            return;
        case 0x3F:
            d.read(r);
            return;
        case 0x40:
            d.write(r);
            return;
        case 0x42:
            d.seek(r);
            return;
        case 0x4B:
            d.exec(r);
            return;
        case 0x5B:
            d.create_new(r);
            return;
        case 0x5C:
            d.lock(r);
            return;
        case 0x4C:
            m.exit(r.al);
        case 0x4D:
            r.ax = d.last_return_;
            d.last_return_ = 0;
            ok(r);
            return;
        default:
            r.ax = doserr::kInvalidFunction;
            r.carry = true;
            return;
    }
}

}  // namespace pc

const char* dos_getenv(const char* name) {
    return pc::machine().dos().getenv(name ? name : "");
}
