// An 8250, 16450 or 16550A UART at a base address and an IRQ line of the
// 8259, register by register as the data sheets describe, with a Link on its
// line side.
//
// Line timing. A frame time is one character at the divisor's rate
// (1.8432 MHz / 16 / divisor; a frame is start bit, data bits, parity and
// stop bits from the LCR: 10 bits for 8N1). The receiver always takes one
// character per frame time at most, as a real one does, so no caller can
// send faster than the line carries. Without a modeled speed the transmitter
// hands over what it holds as fast as the link takes it: at once on a clock
// read at every access, and at the machine's next step of time on one read
// only now and then (the host's), so that the FIFO fills behind the shift
// register as on a line faster than the program; a write never finds the
// holding register full there. With a modeled speed (set_line_speed) it too
// takes a frame time per character. The character time-out of the 16550A
// counts four frame times in both cases.
//
// The platform never loses a byte: the receiver takes a byte from the link
// only when the RBR or the receive FIFO has room, and a transmitter whose link
// takes nothing holds its character until it does. Overrun therefore happens
// only in loopback, where the chip feeds itself.
//
// The IRQ output is (an enabled cause pending) AND the OUT2 pin, driven into
// the 8259 as a level; the 8259 latches rising edges. In loopback the pin is
// inactive, so no interrupt reaches the bus.
//
// Simplified on purpose, since no driver here can tell: the word length and
// the break bit of the LCR change the frame time only, not the data (whole
// bytes go to the link and come from it); a lone byte written to an empty
// transmit FIFO raises THRE at once, without the one-character delay of the
// FIFO mode; LSR bit 7 follows the errored characters still in the FIFO
// rather than being latched until an LSR read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "pc/copy_bytes.h"
#include "pc/device.h"
#include "pc/link.h"

namespace pc {

class Uart : public IoDevice, public EventSource {
   public:
    enum Kind { k8250, k16450, k16550A };

    // Register offsets from the base.
    static constexpr uint16_t kRbr = 0, kThr = 0, kDll = 0;
    static constexpr uint16_t kIer = 1, kDlm = 1;
    static constexpr uint16_t kIir = 2, kFcr = 2;
    static constexpr uint16_t kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kScr = 7;

    // IER: the interrupt enables.
    static constexpr uint8_t kErbfi = 0x01, kEtbei = 0x02, kElsi = 0x04, kEdssi = 0x08;
    static constexpr uint8_t kIerBits = 0x0F;
    // IIR: bit 0 clear while a cause is pending, its identity in bits 1-3,
    // bits 6-7 set while the FIFOs are on.
    static constexpr uint8_t kIirNoInterrupt = 0x01;
    static constexpr uint8_t kIirModemStatus = 0x00, kIirThrEmpty = 0x02;
    static constexpr uint8_t kIirReceivedData = 0x04, kIirLineStatus = 0x06;
    static constexpr uint8_t kIirCharTimeout = 0x0C;
    static constexpr uint8_t kIirFifosEnabled = 0xC0;
    // FCR (16550A only).
    static constexpr uint8_t kFcrFifoEnable = 0x01, kFcrRxReset = 0x02, kFcrTxReset = 0x04;
    static constexpr uint8_t kFcrDmaMode = 0x08, kFcrTrigger = 0xC0;
    // What the FCR keeps: the resets act and are gone.
    static constexpr uint8_t kFcrKept = kFcrFifoEnable | kFcrDmaMode | kFcrTrigger;
    // LCR.
    static constexpr uint8_t kLcrWordLength = 0x03, kLcrStopBits = 0x04, kLcrParity = 0x08;
    static constexpr uint8_t kDlab = 0x80;
    // MCR.
    static constexpr uint8_t kDtr = 0x01, kRts = 0x02, kOut1 = 0x04, kOut2 = 0x08, kLoop = 0x10;
    static constexpr uint8_t kMcrBits = 0x1F;
    // LSR.
    static constexpr uint8_t kDr = 0x01, kOe = 0x02, kThre = 0x20, kTemt = 0x40;
    static constexpr uint8_t kFifoError = 0x80;
    static constexpr uint8_t kLineErrors = 0x1E;  // OE, PE, FE, BI
    // MSR: deltas in the low half, the inputs in the high half.
    static constexpr uint8_t kDcts = 0x01, kDdsr = 0x02, kTeri = 0x04, kDdcd = 0x08;
    static constexpr uint8_t kCts = 0x10, kDsr = 0x20, kRi = 0x40, kDcd = 0x80;
    static constexpr uint8_t kMsrDeltas = 0x0F, kMsrInputs = 0xF0;

    // The divisor latch divides this (1.8432 MHz / 16).
    static constexpr uint32_t kBaseRate = 115200;
    static constexpr int kFifoSize = 16;

    // Maps itself at base..base+7 and joins the machine's event sources.
    // The chip is as a board left it: 8N1, DTR, RTS and OUT2 on, FIFO off,
    // the divisor for 115200 bps until set_line_speed() says otherwise (with
    // no modeled speed the divisor paces the receiver and the FIFO's
    // character time-out; the fastest rate keeps a lone received byte's delay
    // to 0.35 ms).
    Uart(Machine& m, uint16_t base, int irq, Kind kind, Link* link = nullptr);
    ~Uart() override;
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    // The board's speed: sets the divisor latch for `bps` and models the line
    // at the divisor's rate from then on. 0: no modeled speed (the divisor is
    // kept). A speed that is no divisor of 115200 gets the nearest divisor.
    void set_line_speed(uint32_t bps);
    bool speed_modeled() const { return modeled_; }

    // Puts a link on the line side (the previous one is detached), or none.
    void attach(Link* link);
    void detach();
    Link* link() const { return link_; }

    // The process is ending: what the transmitter holds still goes out onto
    // the line, as a real chip goes on shifting after the program has gone.
    // Runs by itself from the machine's exit; the link gets each character
    // with the time it would have left.
    void finish_transmitting();

    Kind kind() const { return kind_; }
    uint16_t base() const { return base_; }
    int irq() const { return irq_; }
    // The IRQ output as the 8259 sees it now.
    bool irq_line() const { return irq_out_; }
    uint16_t divisor() const { return divisor_; }
    // One character frame at the divisor's rate and the LCR's format. Asked
    // for every character of a modeled line: worked out again only when the
    // frame or the divisor has changed.
    uint64_t char_time_ns() const {
        uint32_t key = uint32_t(lcr_) << 16 | divisor_;
        return key == char_time_key_ ? char_time_ : work_out_char_time(key);
    }

    // IoDevice.
    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;
    // What the bus calls for the register at `offset` (0-7): what io_read()
    // and io_write() call, with no look at the offset.
    static BusRead bus_read(uint16_t offset);
    static BusWrite bus_write(uint16_t offset);

    // EventSource. The transmitter's progress on a modeled line may be met
    // late: the machine plays each THR-empty at its own time when it wakes,
    // and the characters whose frame times have passed leave at once. How
    // late grows with how long the line has been sending (a quarter of it),
    // so a lone echo leaves on time and a long screen costs few wakes; it is
    // never more than kLateTxFifoTimes FIFO times, nor kLateTxMaxNs.
    void advance(Machine& m, uint64_t now_ns) override;
    Due due() const override;
    static constexpr uint64_t kLateTxFifoTimes = 64;
    static constexpr uint64_t kLateTxMaxNs = 64'000'000;
    static constexpr uint64_t kLateTxShareOfRun = 4;

    static const char* kind_name(Kind k);

   private:
    struct RxChar {
        uint8_t byte;
        uint8_t errors;  // LSR bits PE/FE/BI
    };
    // A ring of up to kFifoSize entries; capacity 1 stands for a plain
    // holding register.
    template <typename T>
    struct Ring {
        static_assert((kFifoSize & (kFifoSize - 1)) == 0, "the ring wraps by masking");
        static constexpr int kMask = kFifoSize - 1;
        T items[kFifoSize];
        int head = 0, count = 0;
        bool empty() const { return count == 0; }
        const T& front() const { return items[head]; }
        const T& at(int i) const { return items[(head + i) & kMask]; }
        void push(const T& v) {
            items[(head + count) & kMask] = v;
            ++count;
        }
        T pop() {
            T v = items[head];
            head = (head + 1) & kMask;
            --count;
            return v;
        }
        // The first `n` (n <= count) to `out`, in order, and gone. The ring's
        // place is kept in locals: `out` may be bytes the compiler cannot
        // tell apart from the ring's own fields.
        void pop_to(T* out, int n) {
            static_assert(std::is_trivially_copyable_v<T>);
            int h = head;
            // At most two runs: to the ring's end, then from its start.
            int first = std::min(n, kFifoSize - h);
            copy_bytes(out, items + h, size_t(first) * sizeof(T));
            copy_bytes(out + first, items, size_t(n - first) * sizeof(T));
            head = (h + n) & kMask;
            count -= n;
        }
        void clear() { head = count = 0; }
    };

    bool fifo_enabled() const { return fcr_ & kFcrFifoEnable; }
    int rx_capacity() const { return fifo_depth_; }
    int tx_capacity() const { return fifo_depth_; }
    bool loopback() const { return mcr_ & kLoop; }
    int rx_trigger() const;

    // The bus's one way to each register (see uart.cpp).
    bool bring_up_to_date(uint64_t now_ns);
    uint64_t up_to_date_for_write();  // the time it was brought to
    uint8_t read_rbr_dll();
    uint8_t read_ier_dlm() const;
    bool line_current() const;
    template <int reg>
    bool read_lowers() const;
    template <int reg>
    uint8_t read_status();  // IIR, LSR or MSR
    template <int reg>
    [[gnu::noinline]] uint8_t read_status_after_run();
    template <int reg>
    uint8_t status_value();
    void write_thr_dll(uint8_t value);
    [[gnu::noinline]] void write_thr_after_run(uint8_t value);
    void write_thr_at(uint8_t value, uint64_t now_ns);
    [[gnu::noinline]] void write_thr_moving(uint8_t value);
    void write_ier_dlm(uint8_t value);
    [[gnu::noinline]] void write_ier_after_run(uint8_t value);
    void write_ier_at(uint8_t value, bool ran);
    [[gnu::noinline]] void write_divisor(int high, uint8_t value);
    void write_fcr_register(uint8_t value);
    void write_lcr_register(uint8_t value);
    void write_mcr_register(uint8_t value);
    [[gnu::noinline]] void write_mcr_changed(uint8_t value);
    void write_scr_register(uint8_t value);
    void format_written(uint64_t now_ns, bool changed);
    [[gnu::noinline]] void line_moved(uint64_t now_ns, bool changed);
    void noted(bool changed);
    uint8_t read_iir();
    uint8_t read_lsr();
    uint8_t read_msr();
    uint8_t read_rbr();
    void write_thr(uint8_t v);
    void write_ier(uint8_t v);
    void write_fcr(uint8_t v);
    void write_mcr(uint8_t v);

    // The highest-priority enabled cause as the IIR's low four bits.
    uint8_t pending_cause() const;
    bool cause_pending() const;
    void update_irq();
    void drive_outputs();
    void sample_modem_inputs();
    void receive_char(uint8_t byte, uint8_t errors, uint64_t at_ns);
    void tx_became_empty();
    void move_tx(uint64_t now_ns);
    void move_done_chars(uint64_t now_ns);
    void start_shift_register(uint64_t now_ns);
    void move_rx(uint64_t now_ns);
    // The transmitter, then the receiver, up to `now_ns`: the line is current.
    [[gnu::noinline]] void run(uint64_t now_ns, bool tell_machine = true);
    // Tells the machine when advance() is next due, after a register access.
    void reschedule();
    uint64_t next_tx_event_ns() const;
    uint64_t late_tx_ns() const;
    // The link's due(), asked after the calls on it that can move it.
    void note_line_due();
    Due line_due() const;
    uint64_t work_out_char_time(uint32_t key) const;
    // Without a modeled speed on a clock whose time moves in steps, a
    // character leaves at the step after it reached the shift register.
    bool tx_stepped() const { return !modeled_ && coarse_clock_; }
    bool tx_timed() const { return modeled_ || tx_stepped(); }
    // A character's time in the shift register: a frame, or one step.
    uint64_t tx_char_ns() const { return modeled_ ? char_time_ns() : 1; }
    // The machine's time: on a clock read only now and then, the time it
    // read last; the read of one read every time is a call of its own, so
    // that an access needs no frame for it.
    uint64_t now() const;
    [[gnu::noinline]] uint64_t read_clock() const;
    // Returns `value`, for the register read to return in turn.
    uint8_t note_status_read(int reg, uint8_t value);
    void tell_pace();

    Machine& m_;
    std::shared_ptr<Uart*> self_;  // what the machine's exit hook reaches us by
    uint16_t base_;
    int irq_;
    Kind kind_;
    Link* link_ = nullptr;
    bool modeled_ = false;
    bool coarse_clock_ = false;  // the machine's time moves in steps

    // Registers.
    uint8_t ier_ = 0;
    uint8_t lcr_ = kLcrWordLength;  // 8N1
    uint8_t mcr_ = kDtr | kRts | kOut2;
    uint8_t fcr_ = 0;
    // What each FIFO holds: kFifoSize with the FIFOs on, else the one
    // holding register. Kept beside the FCR, as a THR write asks it each time.
    int fifo_depth_ = 1;
    uint8_t scr_ = 0;
    uint16_t divisor_ = 1;
    // char_time_ns() for the frame and divisor in the key (LCR << 16 | divisor).
    mutable uint32_t char_time_key_ = ~0u;
    mutable uint64_t char_time_ = 0;
    uint8_t lsr_errors_ = 0;  // OE/PE/FE/BI latched until the LSR is read
    uint8_t msr_ = 0;         // inputs in bits 4-7, deltas in bits 0-3

    // Receiver.
    Ring<RxChar> rx_;
    bool rx_shifting_ = false;  // a character is on its way in from the link
    bool rx_held_ = false;      // it is complete but there is no room for it
    bool rx_timeout_ = false;   // character time-out indication
    uint64_t rx_done_ns_ = 0;   // when it is complete
    uint64_t rx_free_ns_ = 0;   // when the receiver line was last busy
    uint64_t rx_idle_seen_ns_ = 0;
    uint64_t rx_timeout_ref_ns_ = 0;  // last character in or FIFO read

    // Transmitter.
    Ring<uint8_t> tx_;
    bool tsr_full_ = false;
    uint8_t tsr_ = 0;
    uint64_t tsr_done_ns_ = 0;  // when the character in the shift register is out
    bool tx_held_ = false;      // the link takes nothing: the character waits
    uint64_t idle_while_late_ns_ = 0;
    uint64_t tx_run_start_ns_ = 0;  // the line has been sending since
    // The line goes on from when it ran dry in a late wake's play, behind
    // the machine's time.
    bool tx_behind_ = false;
    bool thre_pending_ = false;
    bool idle_noted_ = false;         // ran empty since the last advance, at idle_at_ns_
    bool idle_at_next_step_ = false;  // behind: the link hears of it at the next step
    uint64_t idle_at_ns_ = 0;
    uint8_t rbr_last_ = 0;

    bool irq_out_ = false;
    bool dtr_out_ = false, rts_out_ = false;
    bool outputs_known_ = false;
    uint8_t last_status_[3] = {0xFF, 0xFF, 0xFF};  // IIR, LSR, MSR as last read
    uint64_t last_now_ = 0;
    bool run_current_ = false;   // run() saw the line at last_now_ and nothing changed since
    Due line_due_{};             // the link's, as of note_line_due()
    bool line_touched_ = false;  // called on the link since
};

}  // namespace pc
