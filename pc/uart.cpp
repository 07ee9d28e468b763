#include "pc/uart.h"

#include <algorithm>

#include "pc/machine.h"

namespace pc {

namespace {
enum StatusReg { kIirRead, kLsrRead, kMsrRead };

constexpr uint64_t kTxBatchNs = 2'000'000;
}  // namespace

const char* Uart::kind_name(Kind k) {
    switch (k) {
        case k8250:
            return "8250";
        case k16450:
            return "16450";
        case k16550A:
            return "16550A";
    }
    return "?";
}

Uart::Uart(Machine& m, uint16_t base, int irq, Kind kind, Link* link)
    : m_(m), base_(base), irq_(irq), kind_(kind), link_(link) {
    coarse_clock_ = !m_.clock_cheap();
    last_now_ = m_.clock().now_ns();
    rx_idle_seen_ns_ = rx_free_ns_ = last_now_;
    m_.map_io(base_, 8, this);
    m_.add_source(this);
    self_ = std::make_shared<Uart*>(this);
    m_.add_shutdown_hook([self = self_] {
        if (*self) (*self)->finish_transmitting();
    });
    // The cable was there before the machine was switched on: no deltas.
    sample_modem_inputs();
    msr_ &= kMsrInputs;
    drive_outputs();
    update_irq();
}

Uart::~Uart() {
    *self_ = nullptr;
    if (irq_out_) m_.pic().set_line(irq_, false);
    if (link_) link_->detached();
    m_.remove_source(this);
    m_.unmap_io(this);
}

void Uart::set_line_speed(uint32_t bps) {
    m_.reschedule(*this, 0);
    run_current_ = false;
    if (bps == 0) {
        modeled_ = false;
        tell_pace();
        return;
    }
    uint32_t d = (kBaseRate + bps / 2) / bps;
    divisor_ = uint16_t(std::clamp<uint32_t>(d, 1, 0xFFFF));
    modeled_ = true;
    tell_pace();
}

void Uart::attach(Link* link) {
    if (link_ == link) return;
    if (link_) link_->detached();
    link_ = link;
    // Nothing came in on the cable before it was there.
    rx_idle_seen_ns_ = std::max(rx_idle_seen_ns_, now());
    outputs_known_ = false;
    rx_shifting_ = false;
    run_current_ = false;
    line_due_ = {};
    drive_outputs();
    tell_pace();
    sample_modem_inputs();  // a cable plugged in changes the inputs: deltas follow
    update_irq();
    m_.reschedule(*this, 0);
}

void Uart::detach() {
    attach(nullptr);
}

void Uart::finish_transmitting() {
    run_current_ = false;
    uint64_t t = now();
    run(t);
    if (!tsr_full_) return;
    // Far enough ahead for everything held; a link that takes nothing keeps
    // the rest (it is ending as well).
    uint64_t end = t;
    if (tx_timed()) end = std::max(t, tsr_done_ns_) + uint64_t(tx_.count + 1) * tx_char_ns();
    move_tx(end);
}

void Uart::tell_pace() {
    if (!link_) return;
    link_->set_char_time(modeled_ ? char_time_ns() : 0);
    line_touched_ = true;
}

void Uart::note_line_due() {
    line_due_ = link_ ? link_->due() : kIdle;
    line_touched_ = false;
}

inline EventSource::Due Uart::line_due() const {
    // A link that is looked at every time may not say when else it changes.
    return line_due_.advance_ns == 0 && link_ ? link_->due() : line_due_;
}

uint64_t Uart::work_out_char_time(uint32_t key) const {
    char_time_key_ = key;
    int data_bits = 5 + (lcr_ & kLcrWordLength);
    // In half bits: start, data, parity, stop (1, or 1.5 with 5 data bits, or 2).
    int halves = 2 + 2 * data_bits + ((lcr_ & kLcrParity) ? 2 : 0);
    halves += (lcr_ & kLcrStopBits) ? (data_bits == 5 ? 3 : 4) : 2;
    uint64_t div = divisor_ ? divisor_ : 0x10000;  // the counter wraps: 0 divides by 65536
    char_time_ = uint64_t(halves) * div * 1'000'000'000ull / (2ull * kBaseRate);
    return char_time_;
}

int Uart::rx_trigger() const {
    static constexpr int levels[4] = {1, 4, 8, 14};
    return levels[fcr_ >> 6];
}

inline uint64_t Uart::now() const {
    return coarse_clock_ ? m_.stepped_now_ns() : read_clock();
}

uint64_t Uart::read_clock() const {
    return m_.now_ns();
}

// --- interrupts ---

uint8_t Uart::pending_cause() const {
    if ((ier_ & kElsi) && (lsr_errors_ & kLineErrors)) return kIirLineStatus;
    if (ier_ & kErbfi) {
        if (fifo_enabled()) {
            if (rx_.count >= rx_trigger()) return kIirReceivedData;
            if (rx_timeout_) return kIirCharTimeout;
        } else if (!rx_.empty()) {
            return kIirReceivedData;
        }
    }
    if ((ier_ & kEtbei) && thre_pending_) return kIirThrEmpty;
    if ((ier_ & kEdssi) && (msr_ & kMsrDeltas)) return kIirModemStatus;
    return kIirNoInterrupt;
}

bool Uart::cause_pending() const {
    // pending_cause() != kIirNoInterrupt. Which cause it is matters only to
    // an IIR read: THR empty, the one a sending line raises after most
    // accesses, is asked first.
    if ((ier_ & kEtbei) && thre_pending_) return true;
    if ((ier_ & kElsi) && (lsr_errors_ & kLineErrors)) return true;
    if (ier_ & kErbfi) {
        if (fifo_enabled() ? rx_.count >= rx_trigger() || rx_timeout_ : !rx_.empty()) return true;
    }
    return (ier_ & kEdssi) && (msr_ & kMsrDeltas);
}

void Uart::update_irq() {
    // The OUT2 pin drives the board's buffer between the chip's INTR pin and
    // the bus; loopback holds the pin inactive, so the IRQ is cut off too.
    bool level = (mcr_ & (kOut2 | kLoop)) == kOut2 && cause_pending();
    if (level == irq_out_) return;
    irq_out_ = level;
    m_.pic().set_line(irq_, level);
}

void Uart::tx_became_empty() {
    thre_pending_ = true;
}

// --- modem lines ---

void Uart::drive_outputs() {
    // Loopback disconnects the outputs from the pins, which go inactive.
    bool dtr = (mcr_ & kDtr) && !loopback();
    bool rts = (mcr_ & kRts) && !loopback();
    if (!link_) {
        outputs_known_ = false;
        return;
    }
    if (!outputs_known_ || dtr != dtr_out_ || rts != rts_out_) line_touched_ = true;
    if (!outputs_known_ || dtr != dtr_out_) link_->set_dtr(dtr);
    if (!outputs_known_ || rts != rts_out_) link_->set_rts(rts);
    dtr_out_ = dtr;
    rts_out_ = rts;
    outputs_known_ = true;
}

void Uart::sample_modem_inputs() {
    uint8_t in = 0;
    if (loopback()) {
        if (mcr_ & kRts) in |= kCts;
        if (mcr_ & kDtr) in |= kDsr;
        if (mcr_ & kOut1) in |= kRi;
        if (mcr_ & kOut2) in |= kDcd;
    } else if (link_) {
        static_assert(Link::kInputCts == kCts && Link::kInputDsr == kDsr && Link::kInputRi == kRi &&
                      Link::kInputCarrier == kDcd);
        in = uint8_t(link_->modem_inputs() & kMsrInputs);
    }
    uint8_t old = msr_ & kMsrInputs;
    uint8_t changed = old ^ in;
    if (!changed) return;  // what nearly every walk finds
    uint8_t deltas = 0;
    if (changed & kCts) deltas |= kDcts;
    if (changed & kDsr) deltas |= kDdsr;
    if ((old & kRi) && !(in & kRi)) deltas |= kTeri;  // trailing edge only
    if (changed & kDcd) deltas |= kDdcd;
    msr_ = uint8_t(in | (msr_ & kMsrDeltas) | deltas);
}

// --- the line ---

void Uart::receive_char(uint8_t byte, uint8_t errors, uint64_t at_ns) {
    // The line may be caught up on late: a time-out that came before this
    // character came first.
    if (fifo_enabled() && !rx_.empty() && !rx_timeout_ &&
        at_ns >= rx_timeout_ref_ns_ + 4 * char_time_ns())
        rx_timeout_ = true;
    if (rx_.count >= rx_capacity()) {
        // Only loopback gets here: the link is asked for bytes only when there is room.
        lsr_errors_ |= kOe;
        if (!fifo_enabled()) {
            rx_.clear();
            rx_.push({byte, errors});
            lsr_errors_ |= errors;
        }
    } else {
        rx_.push({byte, errors});
        // The error bits of a character show when it reaches the top.
        if (rx_.count == 1) lsr_errors_ |= errors;
    }
    // A time-out that has occurred stays until the CPU reads a character;
    // one that has not is put off by every new character.
    if (!rx_timeout_) rx_timeout_ref_ns_ = at_ns;
    m_.note_activity();
}

// The transmitter up to `now_ns`: an idle shift register takes the next
// character, and what is done by then leaves.
void Uart::move_tx(uint64_t now_ns) {
    if (!tsr_full_) {
        if (tx_.empty()) return;
        start_shift_register(now_ns);
    }
    if (tx_timed() && now_ns < tsr_done_ns_) return;
    move_done_chars(now_ns);
}

// The shift register's character is done by `now_ns`. The characters leave
// in order: each one behind it a frame later on a modeled line, at once with
// it on a stepped one, and at once without a timed line. Those whose time has
// come reach the link in one hand-over, each with the time it finished
// leaving, as many as it takes; the next waits in the shift register.
void Uart::move_done_chars(uint64_t now_ns) {
    // Character 0 is the shift register's, done at `first`; the i-th behind
    // it is done at start + i * spacing, from now if the link held it.
    uint64_t first = tx_timed() ? tsr_done_ns_ : now_ns;
    uint64_t start = tx_held_ ? now_ns : first;
    uint64_t spacing = modeled_ ? char_time_ns() : 0;
    auto time_of = [&](size_t i) { return i == 0 ? first : start + i * spacing; };
    size_t queued = size_t(tx_.count);
    size_t done = 1 + (spacing ? std::min<uint64_t>(queued, (now_ns - start) / spacing) : queued);
    size_t moved = 0;
    bool to_link = link_ && !loopback();
    while (moved < done) {
        size_t n = done - moved;
        if (!to_link) {
            // In loopback the receiver hears each; without a cable they go
            // out onto nothing.
            for (size_t i = moved; i < moved + n; ++i) {
                uint8_t byte = i == 0 ? tsr_ : tx_.pop();
                if (loopback()) receive_char(byte, 0, time_of(i));
            }
            moved += n;
            continue;
        }
        line_touched_ = true;
        n = std::min(n, link_->writable());
        if (n == 0) break;  // the far end takes nothing now
        uint8_t bytes[kFifoSize + 1];
        uint8_t* out = bytes;
        if (moved == 0) *out++ = tsr_;
        tx_.pop_to(out, int(n - (moved == 0)));
        uint64_t t0 = time_of(moved);
        if (t0 == time_of(moved + n - 1)) {
            link_->write_at(bytes, n, t0);
        } else {
            uint64_t times[kFifoSize + 1];
            for (size_t i = 0; i < n; ++i) times[i] = time_of(moved + i);
            link_->write_timed(bytes, times, n);
        }
        moved += n;
    }
    if (moved == 0) {
        tx_held_ = true;  // keep the character
        return;
    }
    uint64_t last = time_of(moved - 1);
    if (!tx_.empty()) {
        // The next waits in the shift register: for its frame, or held by
        // a far end that took only some.
        tsr_ = tx_.pop();
        tsr_done_ns_ = time_of(moved);
        tx_held_ = moved < done;
        idle_noted_ = false;
        idle_at_next_step_ = false;
        idle_while_late_ns_ = 0;
        if (tx_.empty()) tx_became_empty();
        return;
    }
    tsr_full_ = false;
    tx_held_ = false;
    if (queued) tx_became_empty();
    // The link hears of an idle transmitter only at the next advance, if
    // nothing was written meanwhile: a handler refilling the FIFO of a line
    // that is catching up leaves it empty between bytes.
    if (link_ && !loopback()) {
        idle_noted_ = true;
        idle_at_ns_ = last;
    }
    // Run dry while the machine played what it slept through: the program
    // could refill it only on waking, a little later. So did one that is
    // still behind since such a wake.
    idle_while_late_ns_ = modeled_ && (m_.catching_up() || tx_behind_) ? last : 0;
}

// A character reaches an idle shift register.
void Uart::start_shift_register(uint64_t now_ns) {
    idle_noted_ = false;
    idle_at_next_step_ = false;
    tsr_ = tx_.pop();
    tsr_full_ = true;
    // A program that answered on waking would have answered when the line
    // ran dry: the line goes on from there, as it would have had the machine
    // been awake, and never earlier.
    uint64_t start = now_ns;
    uint64_t late = idle_while_late_ns_ ? late_tx_ns() : 0;
    if (idle_while_late_ns_ && now_ns - idle_while_late_ns_ <= late)
        start =
            std::max(idle_while_late_ns_, start - late);  // the same run as far as anyone can tell
    else
        tx_run_start_ns_ = start;
    tx_behind_ = start < now_ns;
    idle_while_late_ns_ = 0;
    tsr_done_ns_ = tx_timed() ? start + tx_char_ns() : start;
    if (tx_.empty()) tx_became_empty();
}

void Uart::move_rx(uint64_t now_ns) {
    if (loopback()) return;  // the receiver listens to the transmitter only
    for (;;) {
        if (!rx_shifting_) {
            if (!link_ || link_->readable() == 0) {
                rx_idle_seen_ns_ = now_ns;
                return;
            }
            rx_shifting_ = true;
            line_touched_ = true;
            // It started coming in after the last look that saw nothing. A
            // receiver takes a frame time per character whatever the far end
            // could send: a caller who floods gets the line's rate and no
            // more, and the handler that empties the FIFO always catches up.
            uint64_t arrived = link_->next_arrival_ns();
            uint64_t start = std::max(rx_free_ns_, arrived ? arrived : rx_idle_seen_ns_);
            rx_done_ns_ = start + char_time_ns();
        }
        if (now_ns < rx_done_ns_) return;
        if (rx_.count >= rx_capacity()) {
            rx_held_ = true;  // no room: the character waits in the shift register
            return;
        }
        line_touched_ = true;
        uint8_t errors = link_ ? link_->next_errors() : 0;
        uint8_t byte = 0;
        if (!link_ || link_->read(&byte, 1) != 1) {
            rx_shifting_ = false;
            rx_held_ = false;
            return;
        }
        uint64_t at = rx_held_ ? now_ns : rx_done_ns_;
        rx_held_ = false;
        rx_shifting_ = false;
        rx_free_ns_ = at;
        receive_char(byte, errors & (Link::kParityError | Link::kFramingError | Link::kBreak), at);
    }
}

void Uart::run(uint64_t now_ns, bool tell_machine) {
    if (now_ns > last_now_) last_now_ = now_ns;
    now_ns = last_now_;
    move_tx(now_ns);
    move_rx(now_ns);
    if (fifo_enabled() && !rx_.empty() && !rx_timeout_ &&
        now_ns >= rx_timeout_ref_ns_ + 4 * char_time_ns())
        rx_timeout_ = true;
    run_current_ = true;
    // A run at a register access may have moved when the chip is next due.
    // The machine's own advance asks due() afterwards anyway.
    if (tell_machine) reschedule();
}

void Uart::reschedule() {
    if (line_touched_) note_line_due();
    m_.reschedule(*this);
}

void Uart::advance(Machine& m, uint64_t now_ns) {
    // Once the host wants the process ended, the line time is no longer
    // modeled: what is still queued leaves as fast as the link takes it, so
    // the close is not held up for seconds at a low speed.
    if (modeled_ && m.hurry()) {
        modeled_ = false;
        tell_pace();
    }
    // The link is looked at when it is due, and whenever the machine looks
    // at everything: only then can what it brings (bytes, pins) have moved.
    bool line_due = m.advancing_all() || now_ns >= line_due_.advance_ns;
    if (line_due) {
        if (link_) link_->advance(m, now_ns);
        sample_modem_inputs();
    }
    run_current_ = false;
    run(now_ns, false);
    if (idle_noted_ && idle_while_late_ns_ && !idle_at_next_step_) {
        // Run dry at this step on a line behind since a late wake: the
        // handler answers the THR empty after this advance. The link hears
        // of an idle line only if it is still idle at the next step.
        idle_at_next_step_ = true;
    } else if (idle_noted_) {
        idle_noted_ = false;
        idle_at_next_step_ = false;
        if (link_ && !tsr_full_ && tx_.empty()) {
            link_->transmitter_idle(idle_at_ns_);
            line_touched_ = true;  // a link gathering output lets it go now
        }
    }
    if (line_due || line_touched_) note_line_due();
    update_irq();
}

uint64_t Uart::next_tx_event_ns() const {
    if (!tsr_full_ || tx_held_) return kNever;
    if (!modeled_) return tx_stepped() && tsr_done_ns_ > last_now_ ? tsr_done_ns_ : kNever;
    // Characters leaving from the middle of a FIFO change nothing anyone
    // can see until it runs empty; the machine need not wake for each of
    // them (but does every couple of milliseconds, so a link is fed).
    uint64_t ct = char_time_ns();
    uint64_t later = tx_.empty() ? 0 : uint64_t(tx_.count - 1);
    later = std::min(later, kTxBatchNs / ct);
    uint64_t t = tsr_done_ns_ + later * ct;
    return t > last_now_ ? t : kNever;
}

uint64_t Uart::late_tx_ns() const {
    uint64_t fifo_time = uint64_t(tx_capacity()) * char_time_ns();
    uint64_t sending = last_now_ > tx_run_start_ns_ ? last_now_ - tx_run_start_ns_ : 0;
    return std::min({kLateTxMaxNs, kLateTxFifoTimes * fifo_time, sending / kLateTxShareOfRun});
}

EventSource::Due Uart::due() const {
    // A link that cannot tell when its pins or bytes change is looked at
    // every time, and so is the chip on it. A port with no cable and nothing
    // in flight asks for nothing: a PC has four ports and a door uses one.
    Due line = line_due();
    bool hurrying = modeled_ && m_.hurry();
    uint64_t advance = line.advance_ns, tx = kNever, rx = kNever;
    // On a clock that moves in steps, what is due by the step it was written
    // in comes at the next step, and is late already: no later than that.
    bool tx_now = false;
    if (tsr_full_ && !tx_held_) {
        uint64_t t = tx_timed() ? tsr_done_ns_ : 0;
        if (coarse_clock_ && t <= last_now_) {
            t = last_now_ + 1;
            tx_now = true;
        }
        advance = std::min(advance, t);
        tx = tx_now ? t : next_tx_event_ns();
    } else if (!tsr_full_ && !tx_.empty()) {
        advance = 0;
    }
    if (idle_noted_ && idle_at_next_step_) {
        advance = std::min(advance, last_now_ + 1);
        tx = std::min(tx, last_now_ + 1);
        tx_now = true;
    }
    // The receiver: the character coming in, and the FIFO's time-out.
    if (rx_shifting_ && !rx_held_) {
        advance = std::min(advance, rx_done_ns_);
        if (rx_done_ns_ > last_now_) rx = rx_done_ns_;
    }
    if (fifo_enabled() && !rx_.empty() && !rx_timeout_) {
        uint64_t t = rx_timeout_ref_ns_ + 4 * char_time_ns();
        advance = std::min(advance, t);
        rx = std::min(rx, std::max(t, last_now_ + 1));
    }
    Due d;
    d.advance_ns = hurrying ? 0 : advance;
    d.wake_ns = std::min({line.wake_ns, tx, rx});
    if (!modeled_ || hurrying) {
        d.latest_ns = d.wake_ns;
    } else {
        if (tx != kNever && !tx_now) tx += late_tx_ns();
        d.latest_ns = std::min({tx, line.latest_ns, rx});
    }
    return d;
}

// --- registers ---

uint8_t Uart::note_status_read(int reg, uint8_t value) {
    // Asking again and learning nothing new is what a waiting loop does.
    bool same = last_status_[reg] == value;
    last_status_[reg] = value;
    if (same) return m_.note_poll_of(value);
    m_.note_activity();
    return value;
}

uint8_t Uart::read_rbr() {
    if (rx_.empty()) return rbr_last_;  // the register keeps the last character
    rbr_last_ = rx_.pop().byte;
    if (!rx_.empty()) lsr_errors_ |= rx_.front().errors;
    rx_timeout_ref_ns_ = last_now_;
    rx_timeout_ = false;
    return rbr_last_;
}

uint8_t Uart::read_iir() {
    uint8_t cause = pending_cause();
    // Reporting the THR-empty cause is what acknowledges it.
    if (cause == kIirThrEmpty) thre_pending_ = false;
    uint8_t v = cause;
    if (fifo_enabled()) v |= kIirFifosEnabled;
    return v;
}

uint8_t Uart::read_lsr() {
    uint8_t v = lsr_errors_;
    if (!rx_.empty()) v |= kDr;
    if (tx_.empty()) v |= kThre;
    if (tx_.empty() && !tsr_full_) v |= kTemt;
    if (fifo_enabled()) {
        for (int i = 0; i < rx_.count; ++i) {
            if (rx_.at(i).errors) {
                v |= kFifoError;
                break;
            }
        }
    }
    lsr_errors_ = 0;
    return v;
}

uint8_t Uart::read_msr() {
    // The inputs were sampled at this access's safe point. Sampling again here
    // would let a change be seen and its delta cleared in one read, and the
    // modem-status interrupt a waiting transmitter needs would never rise.
    uint8_t v = msr_;
    msr_ &= kMsrInputs;
    return v;
}

void Uart::write_thr(uint8_t v) {
    // A line far faster than the program never lets a write find the
    // holding register full: the oldest character leaves to make room, as
    // it would have at once on a clock that is read every time.
    if (tx_.count >= tx_capacity() && tx_stepped() && tsr_full_) move_tx(tsr_done_ns_);
    if (tx_.count >= tx_capacity()) {
        // A full FIFO ignores the write; a plain holding register is overwritten.
        if (fifo_enabled()) return;
        tx_.clear();
    }
    tx_.push(v);
    thre_pending_ = false;
}

void Uart::write_ier(uint8_t v) {
    uint8_t old = ier_;
    ier_ = v & kIerBits;
    // Enabling the THR-empty cause while the holding register is empty raises it.
    if (!(old & kEtbei) && (ier_ & kEtbei) && tx_.empty()) thre_pending_ = true;
}

void Uart::write_fcr(uint8_t v) {
    if (kind_ != k16550A) return;  // no FIFO control register: the write goes nowhere
    bool was = fifo_enabled();
    bool on = v & kFcrFifoEnable;
    bool tx_had = !tx_.empty();
    if (on != was) {
        rx_.clear();
        tx_.clear();
        rx_timeout_ = false;
    }
    if (!on) {
        fcr_ = 0;  // the other bits are written only together with bit 0
    } else {
        fcr_ = uint8_t(v & kFcrKept);
        if (v & kFcrRxReset) {
            rx_.clear();
            rx_timeout_ = false;
        }
        if (v & kFcrTxReset) tx_.clear();  // the shift register goes on with its character
    }
    fifo_depth_ = fifo_enabled() ? kFifoSize : 1;
    if (tx_had && tx_.empty()) tx_became_empty();
}

void Uart::write_mcr(uint8_t v) {
    bool was_loop = loopback();
    mcr_ = v & kMcrBits;
    if (was_loop != loopback()) rx_shifting_ = rx_held_ = false;
    drive_outputs();
    sample_modem_inputs();
}

uint8_t Uart::io_read(uint16_t offset) {
    return bus_read(offset)(this, offset);
}

void Uart::io_write(uint16_t offset, uint8_t value) {
    bus_write(offset)(this, offset, value);
}

// --- the bus: one way to each register ---
//
// What the line side does between accesses (characters in and out, the
// FIFO's time-out, the modem inputs) depends on the time, so an access to
// a register that shows it, or changes it, first brings the line up to the
// machine's time; the registers the CPU itself wrote (IER, LCR, MCR, SCR)
// show only what it wrote. Each access then does what the data sheet says,
// drives the IRQ line from the causes, and tells the machine whether the
// program learned or changed anything (a run of accesses that do neither
// is a program waiting).

// Whether the line had to be run. Running again at the same time with
// nothing changed in between would move nothing: only the link's advance
// or a register access changes what the line can do, and both run the chip
// themselves.
inline bool Uart::bring_up_to_date(uint64_t now_ns) {
    if (run_current_ && now_ns <= last_now_) [[likely]]
        return false;
    run(now_ns);
    return true;
}

// The line brought up to the machine's time for a write, and that time.
inline uint64_t Uart::up_to_date_for_write() {
    uint64_t t = now();
    bring_up_to_date(t);
    return t;
}

// Whether an access finds the line at the machine's time with nothing
// changed since, seen without a call: on a clock read now and then, whose
// time is a field. Otherwise the access brings the line up to date out of
// line first, and then does the same.
inline bool Uart::line_current() const {
    return coarse_clock_ && run_current_ && m_.stepped_now_ns() <= last_now_;
}

// Whether reading the status register clears something a cause stands on.
template <int reg>
inline bool Uart::read_lowers() const {
    if constexpr (reg == kIirRead) return thre_pending_;
    if constexpr (reg == kLsrRead) return lsr_errors_ & kLineErrors;
    return msr_ & kMsrDeltas;
}

// A status read that finds the line current and clears nothing changes no
// cause: what a waiting loop and a handler's check before every byte do.
template <int reg>
inline uint8_t Uart::read_status() {
    if (!line_current() || read_lowers<reg>()) [[unlikely]]
        return read_status_after_run<reg>();
    return note_status_read(reg, status_value<reg>());
}

template <int reg>
uint8_t Uart::read_status_after_run() {
    bool ran = bring_up_to_date(now());
    bool lowers = read_lowers<reg>();
    uint8_t v = status_value<reg>();
    if (ran || lowers) update_irq();
    return note_status_read(reg, v);
}

template <int reg>
inline uint8_t Uart::status_value() {
    if constexpr (reg == kIirRead) return read_iir();
    if constexpr (reg == kLsrRead) return read_lsr();
    return read_msr();
}

BusRead Uart::bus_read(uint16_t offset) {
    switch (offset) {
        case kRbr:
            return [](IoDevice* d, uint16_t) { return static_cast<Uart*>(d)->read_rbr_dll(); };
        case kIer:
            return [](IoDevice* d, uint16_t) { return static_cast<Uart*>(d)->read_ier_dlm(); };
        case kIir:
            return [](IoDevice* d, uint16_t) {
                return static_cast<Uart*>(d)->read_status<kIirRead>();
            };
        case kLcr:
            return [](IoDevice* d, uint16_t) { return static_cast<Uart*>(d)->lcr_; };
        case kMcr:
            return [](IoDevice* d, uint16_t) { return static_cast<Uart*>(d)->mcr_; };
        case kLsr:
            return [](IoDevice* d, uint16_t) {
                return static_cast<Uart*>(d)->read_status<kLsrRead>();
            };
        case kMsr:
            return [](IoDevice* d, uint16_t) {
                return static_cast<Uart*>(d)->read_status<kMsrRead>();
            };
        default:  // SCR; the 8250 has none
            return [](IoDevice* d, uint16_t) {
                auto* u = static_cast<Uart*>(d);
                return u->kind_ == k8250 ? uint8_t(0xFF) : u->scr_;
            };
    }
}

BusWrite Uart::bus_write(uint16_t offset) {
    switch (offset) {
        case kThr:
            return
                [](IoDevice* d, uint16_t, uint8_t v) { static_cast<Uart*>(d)->write_thr_dll(v); };
        case kIer:
            return
                [](IoDevice* d, uint16_t, uint8_t v) { static_cast<Uart*>(d)->write_ier_dlm(v); };
        case kFcr:
            return [](IoDevice* d, uint16_t, uint8_t v) {
                static_cast<Uart*>(d)->write_fcr_register(v);
            };
        case kLcr:
            return [](IoDevice* d, uint16_t, uint8_t v) {
                static_cast<Uart*>(d)->write_lcr_register(v);
            };
        case kMcr:
            return [](IoDevice* d, uint16_t, uint8_t v) {
                static_cast<Uart*>(d)->write_mcr_register(v);
            };
        case kScr:
            return [](IoDevice* d, uint16_t, uint8_t v) {
                static_cast<Uart*>(d)->write_scr_register(v);
            };
        default:  // LSR and MSR are read-only here
            return [](IoDevice* d, uint16_t, uint8_t) { static_cast<Uart*>(d)->m_.note_poll(); };
    }
}

uint8_t Uart::read_rbr_dll() {
    if (lcr_ & kDlab) {
        m_.note_poll();
        return uint8_t(divisor_);
    }
    uint64_t t = now();
    bool ran = bring_up_to_date(t);
    if (rx_.empty()) {
        if (ran) update_irq();
        m_.note_poll();
        return rbr_last_;  // the register keeps the last character
    }
    uint8_t v = read_rbr();
    // The read clears the cause and the line falls before a character
    // waiting for room moves in: the cause it raises again is a new edge for
    // the 8259.
    update_irq();
    line_moved(t, true);
    return v;
}

uint8_t Uart::read_ier_dlm() const {
    return (lcr_ & kDlab) ? uint8_t(divisor_ >> 8) : ier_;
}

inline void Uart::write_thr_dll(uint8_t value) {
    if (lcr_ & kDlab) [[unlikely]]
        return write_divisor(0, value);
    if (!line_current()) [[unlikely]]
        return write_thr_after_run(value);
    write_thr_at(value, m_.stepped_now_ns());
}

void Uart::write_thr_after_run(uint8_t value) {
    write_thr_at(value, up_to_date_for_write());
}

inline void Uart::write_thr_at(uint8_t value, uint64_t now_ns) {
    if (tsr_full_ && !tx_held_ && now_ns < tsr_done_ns_ && tx_.count < tx_capacity() &&
        tx_timed()) {
        // Behind a character still shifting out, the new one only joins the
        // FIFO: the line does nothing new until that character is done.
        tx_.push(value);
        thre_pending_ = false;
        if (modeled_) m_.times_moved(*this);  // its FIFO runs empty a frame later
        m_.note_activity();
        if (irq_out_) update_irq();
        return;
    }
    write_thr_moving(value);
}

void Uart::write_thr_moving(uint8_t value) {
    write_thr(value);
    // The write clears THR empty and the line falls; an idle shift register
    // takes the byte and THR empty comes back as a new edge, as on the chip
    // a bit time later. The rest of the line was current and stays so.
    if (irq_out_) update_irq();
    // On a clock whose time moves in steps the line moves at the steps: a
    // character due by the step it was written in (a line behind since a
    // late wake) leaves at the next one, together with what the handler
    // writes behind it, as a FIFO's worth does on a line that is not behind.
    if (coarse_clock_) {
        if (!tsr_full_) start_shift_register(last_now_);
    } else {
        move_tx(last_now_);
    }
    reschedule();
    update_irq();
    m_.note_activity();
}

inline void Uart::write_ier_dlm(uint8_t value) {
    if (lcr_ & kDlab) [[unlikely]]
        return write_divisor(1, value);
    if (!line_current()) [[unlikely]]
        return write_ier_after_run(value);
    write_ier_at(value, false);
}

void Uart::write_ier_after_run(uint8_t value) {
    write_ier_at(value, bring_up_to_date(now()));
}

inline void Uart::write_ier_at(uint8_t value, bool ran) {
    uint8_t old = ier_;
    write_ier(value);
    // The enables change the IRQ line only; the line side goes on as it was.
    // A line that is low stays low when no cause was newly enabled.
    if (ran || (irq_out_ ? ier_ != old : (ier_ & ~old) != 0)) update_irq();
    noted(ier_ != old);
}

void Uart::write_divisor(int high, uint8_t value) {
    uint64_t t = up_to_date_for_write();
    uint16_t old = divisor_;
    divisor_ =
        high ? uint16_t((divisor_ & 0x00FF) | (value << 8)) : uint16_t((divisor_ & 0xFF00) | value);
    format_written(t, divisor_ != old);
}

void Uart::write_fcr_register(uint8_t value) {
    uint64_t t = up_to_date_for_write();
    bool changed =
        kind_ == k16550A && ((value & (kFcrRxReset | kFcrTxReset)) || fcr_ != (value & kFcrKept));
    write_fcr(value);
    line_moved(t, changed);
}

void Uart::write_lcr_register(uint8_t value) {
    uint64_t t = up_to_date_for_write();
    bool changed = lcr_ != value;
    lcr_ = value;
    format_written(t, changed);
}

inline void Uart::write_mcr_register(uint8_t value) {
    if (mcr_ == (value & kMcrBits)) [[likely]] {
        // Written before every byte a driver sends: the same value drives no
        // pin, and the inputs were sampled at this access's safe point.
        m_.note_poll();
        return;
    }
    write_mcr_changed(value);
}

void Uart::write_mcr_changed(uint8_t value) {
    uint64_t t = up_to_date_for_write();
    write_mcr(value);
    line_moved(t, true);
}

void Uart::write_scr_register(uint8_t value) {
    bool changed = kind_ != k8250 && scr_ != value;
    if (kind_ != k8250) scr_ = value;
    noted(changed);
}

void Uart::format_written(uint64_t now_ns, bool changed) {
    // The characters on their way were timed by the old frame: the line was
    // brought up to date before the change, and goes on with the new one.
    if (changed && modeled_) tell_pace();
    line_moved(now_ns, changed);
}

void Uart::line_moved(uint64_t now_ns, bool changed) {
    run_current_ = false;
    run(now_ns);
    update_irq();
    noted(changed);
}

inline void Uart::noted(bool changed) {
    // Rewriting what is already there tells the machine nothing new.
    if (changed)
        m_.note_activity();
    else
        m_.note_poll();
}

}  // namespace pc

bool line_has_modem(uint16_t com_base) {
    pc::Uart* uart = pc::machine().uart_at(com_base);
    return !uart || !uart->link() || uart->link()->has_modem();
}
