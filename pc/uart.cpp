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
    wake();
    m_.advance_by(0);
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

void Uart::wake() {
    if (!asleep()) return;
    set_asleep(false);
    // As the walks it slept through would have left it: they only noted
    // the time, and the last one's is the one that counts.
    uint64_t t = m_.last_walk_ns();
    if (t > last_now_) last_now_ = t;
    rx_idle_seen_ns_ = last_now_;
}

void Uart::attach(Link* link) {
    wake();
    if (link_ == link) return;
    if (link_) link_->detached();
    link_ = link;
    outputs_known_ = false;
    rx_shifting_ = false;
    run_current_ = false;
    drive_outputs();
    tell_pace();
    sample_modem_inputs();  // a cable plugged in changes the inputs: deltas follow
    update_irq();
    m_.advance_by(0);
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
    if (link_) link_->set_char_time(modeled_ ? char_time_ns() : 0);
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

uint64_t Uart::now() const {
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
    bool level = cause_pending() && (mcr_ & kOut2) && !loopback();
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

// Characters leaving in one move of the line reach the link in one
// hand-over, each with the time it finished leaving: on a line without a
// modeled speed these are all the same, and kept once.
struct Uart::TxBatch {
    Link* link;
    uint8_t bytes[Uart::kFifoSize + 1];
    uint64_t times[Uart::kFifoSize + 1];  // once they differ
    size_t count = 0;
    uint64_t at_ns = 0;  // while they are the same
    bool timed = false;
    size_t room = 0;  // what the link said it takes, less what is gathered

    explicit TxBatch(Link* l) : link(l) {}
    ~TxBatch() { hand_over(); }
    void hand_over() {
        if (timed)
            link->write_timed(bytes, times, count);
        else if (count)
            link->write_at(bytes, count, at_ns);
        count = 0;
        timed = false;
    }
    // Whether the link takes one more: what is gathered goes first when the
    // batch is full or the link must be asked again.
    bool room_for_one() {
        if (count == sizeof bytes) hand_over();
        if (room == 0) {
            hand_over();
            room = link->writable();
        }
        return room > 0;
    }
    // Notes the time of `n` more characters.
    void time(uint64_t t, size_t n) {
        if (!timed && count && t != at_ns) {
            std::fill_n(times, count, at_ns);
            timed = true;
        }
        if (timed)
            std::fill_n(times + count, n, t);
        else
            at_ns = t;
    }
    bool take(uint8_t byte, uint64_t t) {
        if (!room_for_one()) return false;
        --room;
        time(t, 1);
        bytes[count++] = byte;
        return true;
    }
    // As many of the ring's characters, in order, as the link takes now.
    void take_from(Ring<uint8_t>& ring, uint64_t t) {
        while (!ring.empty() && room_for_one()) {
            size_t n = std::min({size_t(ring.count), room, sizeof bytes - count});
            time(t, n);
            ring.pop_to(bytes + count, int(n));
            count += n;
            room -= n;
        }
    }
};

void Uart::move_tx(uint64_t now_ns) {
    if (!link_ || loopback()) return move_tx_to(now_ns, nullptr);
    TxBatch batch(link_);
    move_tx_to(now_ns, &batch);
}

void Uart::move_tx_to(uint64_t now_ns, TxBatch* batch) {
    for (;;) {
        bool chained = false;
        uint64_t start = now_ns;
        if (tsr_full_) {
            if (tx_timed() && now_ns < tsr_done_ns_) return;
            uint64_t done = tx_timed() ? tsr_done_ns_ : now_ns;
            if (loopback()) {
                receive_char(tsr_, 0, done);
            } else if (batch) {
                if (!batch->take(tsr_, done)) {
                    tx_held_ = true;  // the far end takes nothing now: keep the character
                    return;
                }
            }
            // Without a cable the character goes out onto nothing.
            tsr_full_ = false;
            start = tx_held_ ? now_ns : done;
            tx_held_ = false;
            chained = true;
            // The link hears of an idle transmitter only at the next advance,
            // if nothing was written meanwhile: a handler refilling the FIFO
            // of a line that is catching up leaves it empty between bytes.
            if (tx_.empty() && link_ && !loopback()) {
                idle_noted_ = true;
                idle_at_ns_ = done;
            }
            // Run dry while the machine played what it slept through: the
            // program could refill it only on waking, a little later.
            // So did one that is still behind since such a wake.
            idle_while_late_ns_ =
                tx_.empty() && modeled_ && (m_.catching_up() || tx_behind_) ? done : 0;
            if (batch && tx_stepped()) {
                // The characters behind it leave with it, in one hand-over.
                if (!tx_.empty()) {
                    batch->take_from(tx_, start);
                    if (!tx_.empty()) {
                        // The link took only some: the next waits in the shift register.
                        tsr_ = tx_.pop();
                        tsr_full_ = true;
                        tsr_done_ns_ = start;
                        tx_held_ = true;
                        idle_noted_ = false;
                        if (tx_.empty()) tx_became_empty();
                        return;
                    }
                    tx_became_empty();
                }
                idle_noted_ = true;
                idle_at_ns_ = start;
                return;
            }
        }
        if (tx_.empty()) return;
        idle_noted_ = false;
        tsr_ = tx_.pop();
        tsr_full_ = true;
        if (!chained) {
            // A program that answered on waking would have answered when the
            // line ran dry: the line goes on from there, as it would have had
            // the machine been awake, and never earlier.
            start = now_ns;
            bool resumed = false;
            if (idle_while_late_ns_ && now_ns - idle_while_late_ns_ <= late_tx_ns()) {
                start = std::max(idle_while_late_ns_, start - late_tx_ns());
                resumed = true;  // the same run as far as anyone can tell
            }
            if (!resumed) tx_run_start_ns_ = start;
            tx_behind_ = start < now_ns;
            idle_while_late_ns_ = 0;
        }
        // On a stepped line the characters behind the first leave with it.
        if (tx_timed()) start += chained && !modeled_ ? 0 : tx_char_ns();
        tsr_done_ns_ = start;
        if (tx_.empty()) tx_became_empty();
    }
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

bool Uart::catch_up(uint64_t now_ns) {
    // Running again at the same time with nothing changed in between would
    // move nothing: only the link's advance or a register access changes
    // what the line can do, and both run the chip themselves.
    if (run_current_ && now_ns <= last_now_) return false;
    run(now_ns);
    return true;
}

void Uart::run(uint64_t now_ns) {
    if (now_ns > last_now_) last_now_ = now_ns;
    now_ns = last_now_;
    move_tx(now_ns);
    finish_run(now_ns);
}

void Uart::finish_run(uint64_t now_ns) {
    move_rx(now_ns);
    if (fifo_enabled() && !rx_.empty() && !rx_timeout_ &&
        now_ns >= rx_timeout_ref_ns_ + 4 * char_time_ns())
        rx_timeout_ = true;
    run_current_ = true;
    if (!m_.advancing()) m_.advance_by(advance_due_ns());
}

void Uart::advance(Machine& m, uint64_t now_ns) {
    // Once the host wants the process ended, the line time is no longer
    // modeled: what is still queued leaves as fast as the link takes it, so
    // the close is not held up for seconds at a low speed.
    if (modeled_ && m.hurry()) {
        modeled_ = false;
        tell_pace();
    }
    if (!link_ && !loopback() && !tsr_full_ && tx_.empty() && rx_.empty() && !rx_shifting_) {
        // A port with no cable and nothing in flight: its inputs were
        // sampled when the cable went, and only the time moves. A PC has
        // four ports and a door uses one: the others sleep until a register
        // write or a cable calls on them (wake()).
        if (now_ns > last_now_) last_now_ = now_ns;
        rx_idle_seen_ns_ = last_now_;
        set_asleep(true);
        return;
    }
    if (link_) link_->advance(m, now_ns);
    sample_modem_inputs();
    run_current_ = false;
    run(now_ns);
    if (idle_noted_) {
        idle_noted_ = false;
        if (link_ && !tsr_full_ && tx_.empty()) link_->transmitter_idle(idle_at_ns_);
    }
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

uint64_t Uart::next_rx_event_ns() const {
    uint64_t next = kNever;
    if (rx_shifting_ && !rx_held_ && rx_done_ns_ > last_now_) next = rx_done_ns_;
    if (fifo_enabled() && !rx_.empty() && !rx_timeout_)
        next = std::min(next, std::max(rx_timeout_ref_ns_ + 4 * char_time_ns(), last_now_ + 1));
    return next;
}

uint64_t Uart::next_event_ns() const {
    uint64_t next = link_ ? link_->next_event_ns() : kNever;
    return std::min({next, next_tx_event_ns(), next_rx_event_ns()});
}

uint64_t Uart::late_tx_ns() const {
    uint64_t fifo_time = uint64_t(tx_capacity()) * char_time_ns();
    uint64_t sending = last_now_ > tx_run_start_ns_ ? last_now_ - tx_run_start_ns_ : 0;
    return std::min({kLateTxMaxNs, kLateTxFifoTimes * fifo_time, sending / kLateTxShareOfRun});
}

uint64_t Uart::next_event_late_ns() const {
    if (!modeled_ || m_.hurry()) return next_event_ns();
    uint64_t tx = next_tx_event_ns();
    if (tx != kNever) tx += late_tx_ns();
    uint64_t line = link_ ? link_->next_event_late_ns() : kNever;
    return std::min({tx, line, next_rx_event_ns()});
}

uint64_t Uart::advance_due_ns() const {
    // A link that cannot tell when its pins or bytes change is looked at
    // every time, and so is the chip on it.
    uint64_t next = link_ ? link_->advance_due_ns() : kNever;
    if (next == 0) return 0;
    if (modeled_ && m_.hurry()) return 0;
    if (tsr_full_ && !tx_held_) next = std::min(next, tx_timed() ? tsr_done_ns_ : 0);
    if (!tx_.empty() && !tsr_full_) return 0;
    if (rx_shifting_ && !rx_held_) next = std::min(next, rx_done_ns_);
    if (fifo_enabled() && !rx_.empty() && !rx_timeout_)
        next = std::min(next, rx_timeout_ref_ns_ + 4 * char_time_ns());
    return next;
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

inline bool Uart::line_current() const {
    return coarse_clock_ && run_current_ && m_.stepped_now_ns() <= last_now_;
}

BusRead Uart::bus_read(uint16_t offset) {
    switch (offset) {
        case kIer:
            return &bus_read_ier;
        case kIir:
            return &bus_read_iir;
        case kLsr:
            return &bus_read_lsr;
        case kLcr:
            return &bus_read_lcr;
        case kMcr:
            return &bus_read_mcr;
        case kMsr:
            return &bus_read_msr;
        default:
            return &bus_read_line;
    }
}

BusWrite Uart::bus_write(uint16_t offset) {
    switch (offset) {
        case kThr:
            return &bus_write_thr;
        case kIer:
            return &bus_write_ier;
        case kMcr:
            return &bus_write_mcr;
        default:
            return &bus_write_line;
    }
}

uint8_t Uart::bus_read_line(IoDevice* u, uint16_t offset) {
    return static_cast<Uart*>(u)->read_register(offset);
}

uint8_t Uart::bus_read_ier(IoDevice* u, uint16_t offset) {
    auto* uart = static_cast<Uart*>(u);
    if (!(uart->lcr_ & kDlab)) return uart->ier_;
    return uart->read_register(offset);
}

// A handler reads these twice per interrupt. On a line already seen at this
// time, what the full way does after finding the line current.
uint8_t Uart::bus_read_iir(IoDevice* u, uint16_t offset) {
    auto* uart = static_cast<Uart*>(u);
    if (!uart->line_current()) return uart->read_register(offset);
    bool lowers = uart->thre_pending_;
    uint8_t v = uart->read_iir();
    if (lowers) uart->update_irq();
    return uart->note_status_read(kIirRead, v);
}

uint8_t Uart::bus_read_lsr(IoDevice* u, uint16_t offset) {
    auto* uart = static_cast<Uart*>(u);
    if (!uart->line_current()) return uart->read_register(offset);
    bool lowers = uart->lsr_errors_ & kLineErrors;
    uint8_t v = uart->read_lsr();
    if (lowers) uart->update_irq();
    return uart->note_status_read(kLsrRead, v);
}

uint8_t Uart::bus_read_lcr(IoDevice* u, uint16_t) {
    return static_cast<Uart*>(u)->lcr_;
}

uint8_t Uart::bus_read_mcr(IoDevice* u, uint16_t) {
    return static_cast<Uart*>(u)->mcr_;
}

uint8_t Uart::bus_read_msr(IoDevice* u, uint16_t) {
    return static_cast<Uart*>(u)->read_msr_register();
}

void Uart::bus_write_line(IoDevice* u, uint16_t offset, uint8_t value) {
    static_cast<Uart*>(u)->write_register(offset, value);
}

void Uart::bus_write_thr(IoDevice* u, uint16_t offset, uint8_t value) {
    auto* uart = static_cast<Uart*>(u);
    if (uart->lcr_ & kDlab) return uart->write_register(offset, value);
    uart->write_thr_register(value);
}

void Uart::bus_write_ier(IoDevice* u, uint16_t offset, uint8_t value) {
    auto* uart = static_cast<Uart*>(u);
    // A handler writes it twice at its end. On a line seen at this time
    // already, the write needs nothing more of the line: what the full way
    // does after finding the line current.
    if ((uart->lcr_ & kDlab) || !uart->line_current() || uart->asleep())
        return uart->write_register(offset, value);
    bool changed = uart->ier_ != (value & kIerBits);
    uart->write_ier(value);
    if (!changed) return uart->m_.note_poll();
    uart->update_irq();
    uart->m_.note_activity();
}

void Uart::bus_write_mcr(IoDevice* u, uint16_t offset, uint8_t value) {
    auto* uart = static_cast<Uart*>(u);
    if (uart->mcr_ == (value & kMcrBits)) {
        // Asked before every byte a driver sends: the same value drives
        // nothing new and needs the line no more than a register read does.
        uart->m_.note_poll();
        return;
    }
    uart->write_register(offset, value);
}

uint8_t Uart::read_msr_register() {
    // Asked before every byte a driver sends. With the line seen at this
    // time already and no delta to clear, the read changes nothing.
    if (line_current() && !(msr_ & kMsrDeltas)) {
        // The value as read: the note may wait, and a delta that rises
        // meanwhile is the next read's.
        return note_status_read(kMsrRead, msr_);
    }
    return read_register(kMsr);
}

uint8_t Uart::read_register(uint16_t offset) {
    uint64_t t = now();
    bool ran = catch_up(t);
    uint8_t v = 0xFF;
    int status = -1;
    bool data = false;
    bool lowers = false;  // the read may clear a pending cause
    switch (offset) {
        case kRbr:
            if (lcr_ & kDlab) {
                v = uint8_t(divisor_);
            } else {
                data = !rx_.empty();
                v = read_rbr();
                // The read clears the cause and the line falls before a
                // character waiting for room moves in: the cause it raises
                // again is a new edge for the 8259.
                if (data) update_irq();
            }
            break;
        case kIer:  // with DLAB set: the divisor's high byte
            v = uint8_t(divisor_ >> 8);
            break;
        case kIir:
            lowers = thre_pending_;
            v = read_iir();
            status = kIirRead;
            break;
        case kLsr:
            lowers = lsr_errors_ & kLineErrors;
            v = read_lsr();
            status = kLsrRead;
            break;
        case kMsr:
            lowers = msr_ & kMsrDeltas;
            v = read_msr();
            status = kMsrRead;
            break;
        case kScr:
            v = kind_ == k8250 ? 0xFF : scr_;  // the 8250 has no scratch register
            break;
        default:
            break;
    }
    if (data) {
        run_current_ = false;
        run(t);  // a character waiting for room moves in now
    }
    // Only the line moving, a data read and a status read that clears
    // something change a cause.
    if (ran || data || lowers) update_irq();
    if (status >= 0)
        note_status_read(status, v);
    else if (data)
        m_.note_activity();
    else if (offset == kRbr)
        m_.note_poll();
    return v;
}

void Uart::write_thr_register(uint8_t value) {
    // On a line seen at this time already, no need to bring it up to date.
    if (line_current() && shifting_with_room() && m_.stepped_now_ns() < tsr_done_ns_)
        return join_fifo(value);
    if (line_current() && starts_stepped_transmitter()) return start_transmitter(value);
    write_register(kThr, value);
}

// What the full way does with such a write: the character goes through the
// FIFO into the shift register at the line's time, to leave a step later,
// and the line falls and rises again (a new edge) as the FIFO is empty
// once more.
void Uart::start_transmitter(uint8_t value) {
    thre_pending_ = false;
    update_irq();
    idle_noted_ = false;
    tsr_ = value;
    tsr_full_ = true;
    tx_run_start_ns_ = last_now_;
    tx_behind_ = false;
    tsr_done_ns_ = last_now_ + tx_char_ns();
    tx_became_empty();
    finish_run(last_now_);
    update_irq();
    m_.note_activity();
}

void Uart::join_fifo(uint8_t value) {
    tx_.push(value);
    thre_pending_ = false;
    m_.note_activity();
    // Last, so that the common write, with the line low, needs no frame.
    if (irq_out_) update_irq();
}

void Uart::write_register(uint16_t offset, uint8_t value) {
    wake();  // a write may give an idle port something to do
    uint64_t t = now();
    bool ran = catch_up(t);
    bool changed = true;
    bool moves = true;  // the write can change what the line does next
    switch (offset) {
        case kThr:
            if (lcr_ & kDlab) {
                changed = uint8_t(divisor_) != value;
                divisor_ = uint16_t((divisor_ & 0xFF00) | value);
                if (changed && modeled_) tell_pace();
            } else {
                if (shifting_with_room() && t < tsr_done_ns_) return join_fifo(value);
                write_thr(value);
                // The write clears THR empty and the line falls; an idle
                // shift register takes the byte and THR empty comes back as
                // a new edge, as on the chip a bit time later.
                update_irq();
            }
            break;
        case kIer:
            if (lcr_ & kDlab) {
                changed = (divisor_ >> 8) != value;
                divisor_ = uint16_t((divisor_ & 0x00FF) | (value << 8));
                if (changed && modeled_) tell_pace();
            } else {
                changed = ier_ != (value & kIerBits);
                write_ier(value);
                moves = false;
            }
            break;
        case kFcr:
            changed = kind_ == k16550A &&
                      ((value & (kFcrRxReset | kFcrTxReset)) || fcr_ != (value & kFcrKept));
            write_fcr(value);
            break;
        case kLcr:
            changed = lcr_ != value;
            lcr_ = value;
            if (changed && modeled_) tell_pace();
            break;
        case kMcr:
            changed = mcr_ != (value & kMcrBits);
            // The same value drives nothing new. The inputs need no sampling
            // either: they were sampled at this access's safe point if the
            // link can change them, and a link that changes them by itself
            // says so through its due time.
            if (changed) write_mcr(value);
            moves = changed;
            break;
        case kScr:
            changed = kind_ != k8250 && scr_ != value;
            if (kind_ != k8250) scr_ = value;
            moves = false;
            break;
        default:
            changed = false;  // LSR and MSR are read-only here
            moves = false;
            break;
    }
    if (moves) {
        run_current_ = false;
        run(t);
    }
    if (moves || changed || ran) update_irq();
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
