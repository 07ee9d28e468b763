// The small PC: one CPU with its interrupt flag and vector table, the I/O bus,
// the 8259, the timer, BIOS video and keyboard, DOS with its ANSI console
// driver, and the clock. One machine is current per process; the runtime
// reaches it only through pc/pc.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pc/child.h"
#include "pc/clock.h"
#include "pc/device.h"
#include "pc/pc.h"
#include "pc/pic.h"

namespace pc {

class Video;
class Keyboard;
class Ansi;
class Dos;
class Timer;
class Uart;

// Something outside the main line (a signal handler, the host) changed what a
// source will see: the next safe point advances every source. Async-signal-safe.
void poke();
extern std::atomic<bool> poked;

// The sysop's side: a terminal (host/) or nothing (headless, tests).
class Console : public EventSource {
   public:
    // Draw the page if it changed since the last call.
    virtual void present(const Video& video) = 0;
    virtual void bell() = 0;
    // Hand the terminal to a child program, and take it back (the host's
    // child does, around the child's run).
    virtual void suspend() {}
    virtual void resume() {}
    // Put the terminal back as it was found: the process is ending.
    virtual void shutdown() {}
    // A console that says nothing of its times is looked at every time.
    void advance(Machine&, uint64_t) override {}
    Due due() const override { return {}; }
};

// What the door told of its session (tell_session() and the rest, pc.h).
struct DoorFacts {
    static constexpr int kMinutesUnknown = -32768;
    bool told = false;  // tell_session() was called: node and caller are known
    std::string node;
    std::string caller;
    int minutes_left = kMinutesUnknown;
    DoorDoing doing = DoorDoing::starting;
};

class Machine {
   public:
    explicit Machine(Clock& clock);
    // The machine that is current while none is booted: no devices, no
    // clock, and a safe point that stops the program.
    static Machine absent;
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Devices.
    Clock& clock() { return clock_; }
    Pic& pic() { return pic_; }
    Timer& timer() { return *timer_; }
    Video& video() { return *video_; }
    Keyboard& keyboard() { return *keyboard_; }
    Ansi& ansi() { return *ansi_; }
    Dos& dos() { return *dos_; }
    Console* console() { return console_; }
    void set_console(Console* c);
    // What runs DOS 4Bh's programs; without one, none can be started.
    Child* child() { return child_; }
    void set_child(Child* c) { child_ = c; }

    // I/O bus: a device answers on `count` ports from `base`.
    void map_io(uint16_t base, uint16_t count, IoDevice* device);
    void unmap_io(IoDevice* device);
    // The UART whose registers start at `base`, if there is one.
    Uart* uart_at(uint16_t base) const;
    uint8_t in8(uint16_t port) {
        // The slow ways are calls of their own, so that the common one
        // keeps nothing across the device's call. Two tests, each a branch:
        // one combined test turned the countdown's flags into a value first.
        if (!count_safe_point()) [[unlikely]]
            return in8_slow(port);
        if (port >= kPortTable) [[unlikely]]
            return in8_slow(port);
        return read_table(port);
    }
    void out8(uint16_t port, uint8_t value) {
        if (!count_safe_point()) [[unlikely]]
            return out8_slow(port, value);
        if (port >= kPortTable) [[unlikely]]
            return out8_slow(port, value);
        write_table(port, value);
        look_after_write();
    }

    // CPU.
    bool iflag() const { return iflag_; }
    void cli() { iflag_ = false; }
    void sti() {
        set_iflag();
        safe_point();
    }
    void int86(uint8_t n, Regs& r) {
        safe_point();
        // INT clears IF for the handler; IRET restores the caller's flag.
        bool saved = iflag_;
        iflag_ = false;
        vectors_[n](r);
        // A service that set IF (the BIOS's key wait does) returns to a
        // caller that had it clear with it clear.
        if (saved)
            set_iflag();
        else
            iflag_ = false;
    }
    Vector vector(uint8_t n) const { return vectors_[n]; }
    void set_vector(uint8_t n, Vector v) { vectors_[n] = v; }

    // Time and events.
    void add_source(EventSource* s);
    void remove_source(EventSource* s);
    // Hardware moves: sources that are due advanced, interrupts delivered if
    // IF. Until the countdown runs out there is nothing to do: whatever needs
    // the machine sooner (a request the CPU would take, a source due now, a
    // poke) sets it to 0, so a safe point with nothing pending is a decrement
    // and a compare.
    void safe_point() {
        if (!count_safe_point()) [[unlikely]]
            attend();
    }
    // The machine's time: the clock's, or for a clock that is costly to read,
    // the time it read last while no device was due.
    uint64_t now_ns() {
        if (cheap_clock_) return clock_.now_ns();
        return now_ns_;
    }
    // now_ns() on a costly clock: the time read last, with no test.
    uint64_t stepped_now_ns() const { return now_ns_; }
    // Whether now_ns() reads the clock every time; a costly clock is read
    // only every few microseconds, so the machine's time moves in steps.
    bool clock_cheap() const { return cheap_clock_; }
    // Something outside the main line (a signal handler among them) wants a
    // look at the next safe point: only the atomic count is touched, and
    // `poked`, set first, makes the look a full one.
    void look_now() { look_in_.store(0, std::memory_order_relaxed); }
    // A source's times moved outside its advance(): it is asked due() now.
    void reschedule(EventSource& s) {
        keep(s);
        note_advance_at(s.kept_.advance_ns);
    }
    // The same without asking: it is advanced by `advance_ns` (its
    // due().advance_ns) at the latest, and asked the rest when the machine
    // next needs it.
    void reschedule(EventSource& s, uint64_t advance_ns) {
        s.kept_.advance_ns = advance_ns;
        s.kept_known_ = false;
        note_advance_at(advance_ns);
    }
    // Only its wake_ns or latest_ns moved: asked when the machine next needs
    // them.
    void times_moved(EventSource& s) { s.kept_known_ = false; }
    // Something every source may see differently by `t` (a scripted line's
    // bytes): all of them are advanced then.
    void advance_all_by(uint64_t t) {
        if (t < all_by_ns_) all_by_ns_ = t;
        if (t < next_advance_ns_) next_advance_ns_ = t;
        if (t <= now_ns_) look_at_once();
    }
    // The main line asked something and learned nothing new (a status read,
    // a key check with no key). A run of these blocks until the next event.
    void note_poll() {
        if (!count_poll()) [[unlikely]]
            wait_after_polls();
    }
    // note_poll() for a read that returns `value`: the rare wait takes the
    // value along, so the common way keeps nothing across it.
    uint8_t note_poll_of(uint8_t value) {
        if (!count_poll()) [[unlikely]]
            return wait_then_return(value);
        return value;
    }
    // The code running did something (output, input taken, a changed write).
    // An interrupt handler counts its polls on its own and the interrupted
    // code's count comes back at its end, so what a handler does is never
    // the main line's progress: a main line that waits while a handler
    // empties a queue is still waiting.
    void note_activity() { polls_left_ = idle_polls_before_wait_; }
    // Blocks until the next event of any source, or `deadline_ns`; false
    // when one was due at once and the wait only took it.
    bool idle_wait(uint64_t deadline_ns = kNever);
    void delay(uint16_t ms);
    void delay_until_set(uint16_t ms, const volatile int16_t& flag);
    // From a signal handler: the host wants the process to end. Millisecond
    // waits end at once from then on.
    void request_hurry() {
        hurry_.store(true);
        poke();
    }
    bool hurry() const { return hurry_.load(); }
    // The machine is playing, each at its own time, events it slept through
    // on a costly clock: its time lies behind the host's.
    bool catching_up() const { return catching_up_; }
    // The walk now advancing sources advances every one, due or not (after a
    // poke or a wait, or as advance_all_by() asked): a source with parts of
    // its own, each with its own time (a UART's link), looks at all of them.
    bool advancing_all() const { return advancing_all_; }

    // Heap. A test can make allocation fail after `n` more successes.
    void* heap_alloc(size_t bytes);
    void heap_free(void* p);
    void heap_fail_after(long n) { heap_fail_after_ = n; }

    // What the door told of its session.
    DoorFacts& door_facts() { return door_facts_; }
    const DoorFacts& door_facts() const { return door_facts_; }

    // Process end.
    void set_exit_throws(bool t) { exit_throws_ = t; }
    void add_shutdown_hook(std::function<void()> hook);
    // A machine kept for many runs (a fuzz target's) lets go of the hooks
    // each run's devices added: those after the first `keep`.
    size_t shutdown_hook_count() const { return shutdown_hooks_.size(); }
    void drop_shutdown_hooks(size_t keep) {
        if (keep < shutdown_hooks_.size()) shutdown_hooks_.resize(keep);
    }
    [[noreturn]] void exit(int code);
    // The code given to exit(), or -1 before it was called.
    int exit_code() const { return exit_code_; }
    // Why the program ended without doing its work (set_exit_reason), or "".
    void set_exit_reason(std::string why) { exit_reason_ = std::move(why); }
    const std::string& exit_reason() const { return exit_reason_; }
    // The code the process ends with whatever the program gives exit()
    // (set_failed_end), or 0.
    void set_failed_end(int code) { failed_end_code_ = code; }
    int failed_end_code() const { return failed_end_code_; }

    // Long enough that a loop doing real work between key checks (a file
    // display checks the keyboard before every byte and writes every 254)
    // is never taken for a wait; short enough that a waiting loop costs a few
    // tens of microseconds per wake.
    static constexpr int kIdlePollsBeforeWait = 512;
    // A machine on a virtual clock whose runs are many and short (a fuzz
    // target's) may take a main line for waiting sooner, before its first
    // wait and between the next ones; polls cost no virtual time, so only a
    // loop that works between long runs of key checks sees its waits come
    // earlier.
    void set_idle_polls(int before_wait, int between_waits) {
        idle_polls_before_wait_ = before_wait;
        idle_polls_between_waits_ = between_waits;
        polls_left_ = before_wait;
    }
    // Once a wait has begun, this many more empty polls lead to the next
    // one. A wait that found an event due at once did not block; two such
    // in a row are what a loop keeping work going between its polls meets
    // (a display whose only local sign is its key check), and the full
    // count starts again. A waiting loop's waits block.
    static constexpr int kIdlePollsBetweenWaits = 16;

    // Playing missed events after a late wake stops after this many; the
    // rest go together at the host's time, as without the play.
    static constexpr int kMaxCatchUpSteps = 256;
    // A costly clock is read at least once in this many safe points.
    static constexpr int kSafePointsPerClockRead = 256;

   private:
    struct Absent {};
    explicit Machine(Absent);

    // Whether a source is due. Until look_in_ runs out nothing can have
    // become due: the machine's time stands still between reads of a costly
    // clock, and whatever lowers the earliest due time to it says so.
    bool sources_due() {
        if (cheap_clock_) {
            look_in(1);  // read every time
            return next_advance_ns_ == 0 || poked.load(std::memory_order_relaxed) ||
                   clock_.now_ns() >= next_advance_ns_;
        }
        clock_read_at_look_ = false;
        if (next_advance_ns_ == 0 || poked.load(std::memory_order_relaxed)) return true;
        // Reading the host's clock would cost more than the rest of a safe
        // point; the machine is never more than a few microseconds behind it.
        if (!catching_up_) {
            now_ns_ = clock_.now_ns();
            clock_read_at_look_ = true;
        }
        look_in(kSafePointsPerClockRead);
        return now_ns_ >= next_advance_ns_;
    }
    // The next safe point looks at every source (and the clock).
    void look_at_once() {
        clock_in_ = -1;
        look_in_.store(0, std::memory_order_relaxed);
    }
    // The next safe point offers the 8259's request to the CPU; the clock's
    // countdown goes on where it was.
    void look_at_interrupts() {
        int left = look_in_.load(std::memory_order_relaxed);
        if (left > 0) clock_in_ = left;
        look_in_.store(0, std::memory_order_relaxed);
    }
    static void interrupt_may_be_taken(void* machine) {
        static_cast<Machine*>(machine)->look_at_interrupts();
    }
    // IF set: a request already latched is taken at the next safe point.
    void set_iflag() {
        iflag_ = true;
        if (pic_.requesting()) look_at_interrupts();
    }
    bool interrupt_deliverable() const { return iflag_ && pic_.requesting(); }
    // The next look in `n` safe points (a cheap clock is looked at every
    // time), an interrupt the CPU would take now at once.
    void look_in(int n) {
        clock_in_ = -1;
        if (cheap_clock_) n = 1;
        // A poke that came while the sources were advanced is seen at once.
        if (poked.load(std::memory_order_relaxed)) n = 0;
        look_in_.store(n, std::memory_order_relaxed);
        if (interrupt_deliverable()) look_at_interrupts();
    }
    // A write may raise an interrupt the CPU takes at once (THRE enable) or
    // make a source due now; whatever it does asks for a look, so the
    // countdown, counted once for the access, goes on as it was.
    void look_after_write() {
        if (look_due()) [[unlikely]]
            attend();
    }
    // Whether the countdown has run out, as look_after_write() asks it.
    bool look_due() const {
#if defined(__x86_64__) && defined(__GNUC__)
        // A compare with memory: the compiler's own form of the relaxed load
        // takes a register and a second instruction.
        bool due;
        asm volatile("cmpl $0, %1" : "=@ccle"(due) : "m"(look_in_));
        return due;
#else
        return look_in_.load(std::memory_order_relaxed) <= 0;
#endif
    }
    // Takes one from a counter in memory; true while it stays above zero.
    // On x86-64 one instruction, whose flags are the answer: the compiler's
    // own form loads, subtracts, stores and tests, and a signal handler could
    // come between its load and store.
    template <typename Counter>
    static bool count_down(Counter& n) {
#if defined(__x86_64__) && defined(__GNUC__)
        static_assert(sizeof(Counter) == sizeof(int));
        bool more;
        asm volatile("subl $1, %0" : "+m"(n), "=@ccg"(more));
        return more;
#else
        int left = int(n) - 1;
        n = left;
        return left > 0;
#endif
    }
    // Counts a safe point down; false when it has something to do. A poke's
    // clear is never lost to the decrement.
    bool count_safe_point() {
        return count_down(look_in_);
    }
    // Counts an empty poll down; false once the main line is taken to wait.
    bool count_poll() {
        return count_down(polls_left_);
    }
    void attend();
    // An access whose safe point has something to do, or above the table.
    [[gnu::noinline]] uint8_t in8_slow(uint16_t port);
    [[gnu::noinline]] void out8_slow(uint16_t port, uint8_t value);
    [[gnu::noinline]] void wait_after_polls();
    [[gnu::noinline]] uint8_t wait_then_return(uint8_t value);
    void advance_sources();
    void deliver_interrupts();
    // Asks a source when it is next due, and keeps the answer.
    static const EventSource::Due& keep(EventSource& s) {
        s.kept_ = s.due();
        s.kept_known_ = true;
        return s.kept_;
    }
    // What a source said of its times, asked again if it may have changed.
    static const EventSource::Due& times_of(EventSource& s) {
        if (!s.kept_known_ || s.kept_.advance_ns == 0) return keep(s);
        return s.kept_;
    }
    void note_advance_at(uint64_t advance_ns) {
        if (advance_ns < next_advance_ns_) next_advance_ns_ = advance_ns;
        if (advance_ns <= now_ns_) look_at_once();
    }
    uint64_t next_event();
    void catch_up(uint64_t until_ns);

    Clock& clock_;
    Pic pic_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<Video> video_;
    std::unique_ptr<Keyboard> keyboard_;
    std::unique_ptr<Ansi> ansi_;
    std::unique_ptr<Dos> dos_;
    Console* console_ = nullptr;
    Child* child_ = nullptr;

    // A device at `count` ports from `base`, as the bus reaches it: by the
    // port the CPU addressed, made the device's own offset.
    struct Mapping final : IoDevice {
        Mapping(uint16_t b, uint16_t c, IoDevice* d) : base(b), count(c), device(d) {}
        uint16_t base, count;
        IoDevice* device;
        uint8_t io_read(uint16_t port) override { return device->io_read(uint16_t(port - base)); }
        void io_write(uint16_t port, uint8_t value) override {
            device->io_write(uint16_t(port - base), value);
        }
    };
    std::vector<Mapping> io_;
    // Who answers each of the PC's first ports (the 8259s, the UARTs), and
    // how, so an access needs no search and no test; ports above are looked
    // up in io_. A UART's registers are reached each by a function of its
    // own (the COM ports are what a door's every byte goes through), any
    // other device's through its mapping. Each is called with the port, which
    // a UART's functions, one to a register, need not look at: the access
    // loads nothing but the function and the device.
    static constexpr uint16_t kPortTable = 0x400;
    struct Port {
        BusRead read = &bus_floats_high;
        BusWrite write = &bus_ignores;
        IoDevice* device = nullptr;
    };
    // Where nothing answers: the bus floats high, and a write goes nowhere.
    static uint8_t bus_floats_high(IoDevice*, uint16_t) {
        return 0xFF;
    }
    static void bus_ignores(IoDevice*, uint16_t, uint8_t) {}
    static uint8_t mapped_read(IoDevice* m, uint16_t port) {
        return static_cast<Mapping*>(m)->io_read(port);
    }
    static void mapped_write(IoDevice* m, uint16_t port, uint8_t value) {
        static_cast<Mapping*>(m)->io_write(port, value);
    }
    std::array<Port, kPortTable> ports_{};
    uint8_t read_table(uint16_t port) {
        const Port& p = ports_[port];
        return p.read(p.device, port);
    }
    void write_table(uint16_t port, uint8_t value) {
        const Port& p = ports_[port];
        p.write(p.device, port, value);
    }
    void rebuild_ports();
    std::array<Vector, 256> vectors_{};
    bool iflag_ = true;
    std::vector<EventSource*> sources_;
    std::vector<EventSource*> walk_;  // what one advance goes through
    bool walk_stale_ = true;          // sources_ changed since walk_ was copied
    uint64_t next_advance_ns_ = 0;    // the earliest a source is due
    uint64_t all_by_ns_ = kNever;     // advance_all_by()'s time
    bool cheap_clock_ = true;
    bool catching_up_ = false;
    uint64_t now_ns_ = 0;  // the last time read
    // sources_due() has just read the costly clock: the walk it leads to
    // goes by that time, with no second read a moment later.
    bool clock_read_at_look_ = false;
    // Safe points until the next look. Atomic only so that poke() may clear
    // it from a signal handler; the main line's decrement is a plain one (a
    // single instruction on x86-64), and a clear lost to a load and store
    // elsewhere is made up by the next look's check of `poked`, at most
    // kSafePointsPerClockRead safe points later.
    std::atomic<int> look_in_{0};
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
    // Where the clock's countdown stood when a request cut it short; -1
    // when the next look is a full one.
    int clock_in_ = -1;
    // Empty polls still to go before the main line is taken to wait: a
    // countdown, so that a poll is one decrement and a branch.
    int polls_left_ = kIdlePollsBeforeWait;
    int idle_polls_before_wait_ = kIdlePollsBeforeWait;
    int idle_polls_between_waits_ = kIdlePollsBetweenWaits;
    bool last_wait_blocked_ = false;  // the last wait after a run of polls
    int advancing_ = 0;
    bool advancing_all_ = false;
    uint64_t last_present_ns_ = 0;
    std::atomic<bool> hurry_{false};
    long heap_fail_after_ = -1;
    // Like DOS at program end, the machine takes back whatever is still allocated.
    std::unordered_set<void*> heap_blocks_;
    bool exit_throws_ = false;
    int exit_code_ = -1;
    std::string exit_reason_;
    int failed_end_code_ = 0;
    std::vector<std::function<void()>> shutdown_hooks_;
    DoorFacts door_facts_;
};

// The current machine. Tests make their own; the door's main() boots one.
// Never null: with none booted it is Machine::absent, whose first safe point
// stops the program.
extern Machine* current_machine;
// What a program running with no machine meets: a std::logic_error that
// says so (in a test, the test's failure; elsewhere, the program's end).
[[noreturn]] void no_machine();
// The current machine; a program that runs with no machine stops here.
inline Machine& machine() {
    if (current_machine == &Machine::absent) [[unlikely]]
        no_machine();
    return *current_machine;
}
// The same with no test, for what every byte goes through: port accesses,
// interrupt calls, STI, waits, and the BIOS and DOS services reached only
// through a machine's vectors. Each reaches a safe point before anything
// else, and the absent machine's first one stops the program as well.
inline Machine& running_machine() {
    return *current_machine;
}
bool has_machine();
void set_machine(Machine* m);  // nullptr: none

// The do-nothing handler of every vector no one has claimed (an IRET).
void iret_handler(Regs& r);

}  // namespace pc
