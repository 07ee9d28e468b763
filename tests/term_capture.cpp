#include "tests/term_capture.h"

#include "clock/clock.h"
#include "pc/machine.h"
#include "serial/serial.h"
#include "session/record.h"

namespace term_test {

LocalTap* LocalTap::current_ = nullptr;
int LocalTap::dos_depth_ = 0;

LocalTap::LocalTap() {
    pc::Machine& m = pc::machine();
    old10_ = m.vector(0x10);
    old21_ = m.vector(0x21);
    current_ = this;
    dos_depth_ = 0;
    m.set_vector(0x10, &LocalTap::int10);
    m.set_vector(0x21, &LocalTap::int21);
}

LocalTap::~LocalTap() {
    if (pc::has_machine()) {
        pc::Machine& m = pc::machine();
        if (m.vector(0x10) == &LocalTap::int10) m.set_vector(0x10, old10_);
        if (m.vector(0x21) == &LocalTap::int21) m.set_vector(0x21, old21_);
    }
    current_ = nullptr;
}

void LocalTap::int10(Regs& r) {
    LocalTap* t = current_;
    if (dos_depth_ == 0) {
        if (r.ah == 0x09) t->text.append(r.cx, char(r.al));
        if (r.ah == 0x0E) {
            t->text += char(r.al);
            if (r.al == 0x08) ++t->teletype_bs;
        }
    }
    t->old10_(r);
}

void LocalTap::int21(Regs& r) {
    LocalTap* t = current_;
    if (r.ah == 0x02) {
        t->text += char(r.dl);
        t->dos += char(r.dl);
    }
    ++dos_depth_;
    t->old21_(r);
    --dos_depth_;
}

Caller::Caller(testing_pc::VirtualPc& pc) : port(pc, 1) {
    session.port = 1;
    session.local = 0;
    sio_open(1);
}

Caller::~Caller() {
    if (pc::has_machine()) sio_close();
}

std::string Caller::text() {
    for (int i = 0; i < 100000 && (tqueue_len() > 0 || serial.tx_busy); ++i) delay(1);
    delay(5);  // the FIFO's last bytes
    return port.line.received_text();
}

void term_session() {
    session.display = 1;
    session.text_dropfile = 1;
    session.min_left = 120;
    time_text(session.door_start_HHMMSS);
}

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace term_test
