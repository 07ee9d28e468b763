#include "pc/machine.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "pc/ansi.h"
#include "pc/dos.h"
#include "pc/keyboard.h"
#include "pc/timer.h"
#include "pc/uart.h"
#include "pc/video.h"

namespace pc {

std::atomic<bool> poked{false};

namespace {
static_assert(std::atomic<bool>::is_always_lock_free);
// Output to a console is drawn at most this often while the machine is busy.
constexpr uint64_t kPresentIntervalNs = 15'000'000;

// The absent machine's: its first safe point stops the program before
// anything could ask for the time.
class NoClock final : public Clock {
   public:
    uint64_t now_ns() override { no_machine(); }
    DateTime wall() override { no_machine(); }
    void wait_until(uint64_t) override { no_machine(); }
};
NoClock no_clock;
}  // namespace

// Its countdown starts at 0, so its first safe point attends, and stops.
Machine Machine::absent{Absent{}};
Machine* current_machine = &Machine::absent;

Machine::Machine(Absent) : clock_(no_clock) {}

// A door routine called in a test with no VirtualPc alive, or before a
// door's main() booted its machine.
[[gnu::cold]] void no_machine() {
    throw std::logic_error(
        "a door routine ran with no machine booted: a door's main() boots one; in a test, a "
        "RuntimePc (or VirtualPc) must be alive while door routines run");
}

bool has_machine() {
    return current_machine != &Machine::absent;
}
void set_machine(Machine* m) {
    current_machine = m ? m : &Machine::absent;
}

void iret_handler(Regs&) {}

void poke() {
    poked.store(true, std::memory_order_relaxed);
    current_machine->look_now();
}

Machine::Machine(Clock& clock) : clock_(clock), cheap_clock_(clock.cheap_reads()) {
    now_ns_ = clock_.now_ns();
    pic_.on_wake(&Machine::interrupt_may_be_taken, this);
    vectors_.fill(&iret_handler);
    current_machine = this;  // the newest machine is the current one; devices look it up
    timer_ = std::make_unique<Timer>(*this);
    video_ = std::make_unique<Video>(*this);
    keyboard_ = std::make_unique<Keyboard>(*this);
    ansi_ = std::make_unique<Ansi>(*this);
    dos_ = std::make_unique<Dos>(*this);
    map_io(0x20, 2, &pic_);
    timer_->install();
    video_->install();
    keyboard_->install();
    dos_->install();
    add_source(timer_.get());
}

Machine::~Machine() {
    for (void* p : heap_blocks_) std::free(p);
    if (current_machine == this) current_machine = &absent;
}

void Machine::set_console(Console* c) {
    if (console_) remove_source(console_);
    console_ = c;
    if (console_) add_source(console_);
}

void Machine::map_io(uint16_t base, uint16_t count, IoDevice* device) {
    io_.emplace_back(base, count, device);
    rebuild_ports();
}

void Machine::rebuild_ports() {
    ports_.fill(Port{});
    // The first mapping that covers a port answers it.
    for (auto it = io_.rbegin(); it != io_.rend(); ++it) {
        auto* uart = dynamic_cast<Uart*>(it->device);
        for (uint32_t p = it->base; p < uint32_t(it->base) + it->count && p < kPortTable; ++p) {
            auto offset = uint16_t(p - it->base);
            if (uart)
                ports_[p] = Port{Uart::bus_read(offset), Uart::bus_write(offset), uart};
            else
                ports_[p] = Port{&mapped_read, &mapped_write, &*it};
        }
    }
}

Uart* Machine::uart_at(uint16_t base) const {
    for (const Mapping& m : io_)
        if (m.base == base)
            if (auto* u = dynamic_cast<Uart*>(m.device)) return u;
    return nullptr;
}

void Machine::unmap_io(IoDevice* device) {
    io_.erase(std::remove_if(io_.begin(), io_.end(),
                             [device](const Mapping& m) { return m.device == device; }),
              io_.end());
    rebuild_ports();
}

uint8_t Machine::in8_slow(uint16_t port) {
    if (look_in_.load(std::memory_order_relaxed) <= 0) attend();
    if (port < kPortTable) return read_table(port);
    for (Mapping& m : io_)
        if (port >= m.base && port < m.base + m.count) return m.io_read(port);
    return 0xFF;  // nothing answers: the bus floats high
}

void Machine::out8_slow(uint16_t port, uint8_t value) {
    if (look_in_.load(std::memory_order_relaxed) <= 0) attend();
    if (port < kPortTable) {
        write_table(port, value);
    } else {
        for (Mapping& m : io_) {
            if (port >= m.base && port < m.base + m.count) {
                m.io_write(port, value);
                break;
            }
        }
    }
    look_after_write();
}

void Machine::attend() {
    if (this == &absent) [[unlikely]]
        no_machine();
    int left = clock_in_;
    clock_in_ = -1;
    if (left > 1 && !poked.load(std::memory_order_relaxed)) {
        // Only a request to offer: the countdown to the next look at the
        // sources goes on, so the machine's time moves no more often than
        // without the interrupt. A countdown that ends here (a cheap clock's
        // always does) looks at the sources first, as without the request.
        look_in_.store(left, std::memory_order_relaxed);
    } else if (advancing_ == 0) {
        if (sources_due()) advance_sources();
    } else if (!interrupt_deliverable()) {
        // Inside a source's advance: the others wait for its end, which looks again.
        return;
    }
    if (interrupt_deliverable()) deliver_interrupts();
    // A request the 8259 holds back behind one in service is offered again
    // at every safe point until it is taken.
    if (interrupt_deliverable()) look_at_interrupts();
}

void Machine::add_source(EventSource* s) {
    s->kept_known_ = false;  // advanced at the next look, and asked when next
    s->kept_.advance_ns = 0;
    sources_.push_back(s);
    walk_stale_ = true;
    next_advance_ns_ = 0;
    look_at_once();
}

void Machine::remove_source(EventSource* s) {
    sources_.erase(std::remove(sources_.begin(), sources_.end(), s), sources_.end());
    walk_stale_ = true;
    next_advance_ns_ = 0;
    look_at_once();
}

void Machine::advance_sources() {
    ++advancing_;
    // After a poke every source is advanced, due or not. A poke that comes
    // before the flag is cleared is one this walk covers.
    bool all = poked.load(std::memory_order_relaxed);
    if (all) poked.store(false, std::memory_order_relaxed);
    uint64_t now = catching_up_ || clock_read_at_look_ ? now_ns_ : clock_.now_ns();
    clock_read_at_look_ = false;
    now_ns_ = now;
    if (all_by_ns_ <= now) {
        all = true;
        all_by_ns_ = kNever;
    }
    // A source may add or remove sources while it runs: walk a copy, taken
    // afresh only when the list changed.
    if (walk_stale_) {
        walk_.assign(sources_.begin(), sources_.end());
        walk_stale_ = false;
    }
    advancing_all_ = all;
    for (EventSource* s : walk_) {
        if (!all && s->kept_.advance_ns > now) continue;
        s->advance(*this, now);
        keep(*s);
    }
    advancing_all_ = false;
    uint64_t next = all_by_ns_;
    for (const EventSource* s : sources_) next = std::min(next, s->kept_.advance_ns);
    // The page is drawn at the host's time only: a late wake's play goes
    // over what the wait slept through, before it was last drawn, and the
    // walk after the play draws it if it is due.
    if (console_ && !catching_up_) {
        if (now >= last_present_ns_ + kPresentIntervalNs) {
            last_present_ns_ = now;
            console_->present(*video_);
        }
        next = std::min(next, last_present_ns_ + kPresentIntervalNs);
    }
    next_advance_ns_ = next;
    --advancing_;
    look_in(next <= now ? 0 : kSafePointsPerClockRead);
}

void Machine::deliver_interrupts() {
    for (;;) {
        int irq = pic_.pending();
        if (irq < 0) return;
        pic_.acknowledge(irq);
        iflag_ = false;
        Regs r;
        // A handler's polls and progress are its own: they neither add to a
        // wait of the code it interrupted (a handler filling a FIFO checks
        // the line before every byte and must not be taken for a wait
        // halfway) nor end it, while a handler that itself waits for long
        // still blocks. A handler that ends the program unwinds past this.
        int interrupted_polls = polls_left_;
        polls_left_ = idle_polls_before_wait_;
        vectors_[uint8_t(pic_.vector_base() + irq)](r);
        polls_left_ = interrupted_polls;
        iflag_ = true;  // IRET: the interrupted code ran with IF set (the loop asks the 8259 again)
    }
}

uint64_t Machine::next_event() {
    // Whatever advance_all_by() was told happens then too.
    uint64_t next = all_by_ns_;
    for (EventSource* s : sources_) next = std::min(next, times_of(*s).wake_ns);
    return next;
}

uint8_t Machine::wait_then_return(uint8_t value) {
    wait_after_polls();
    return value;
}

void Machine::wait_after_polls() {
    polls_left_ = idle_polls_between_waits_;
    bool blocked = idle_wait();
    if (!blocked && !last_wait_blocked_) polls_left_ = idle_polls_before_wait_;
    last_wait_blocked_ = blocked;
}

bool Machine::idle_wait(uint64_t deadline_ns) {
    catching_up_ = false;  // a handler that waits while missed events play lives at the host's time
    if (console_) {
        last_present_ns_ = clock_.now_ns();
        console_->present(*video_);
    }
    uint64_t until = deadline_ns;
    uint64_t play_after = kNever;  // the first event a late wake may have missed
    if (cheap_clock_ || hurry()) {
        until = std::min(until, next_event());
    } else {
        // Waking costs the host far more than a tick's work or a FIFO's
        // refill. A source whose progress can be met late (the timer's
        // ticks, a modeled line's transmitter) says how late; what the wait
        // slept through is then played in order on wake, each event at its
        // own time, so every count it makes stays exact and only when the
        // program sees it moves, by a fraction of a second. Anything from
        // outside (a key, a byte, a signal) ends the wait at once.
        uint64_t late = kNever;
        for (EventSource* s : sources_) {
            const EventSource::Due& d = times_of(*s);
            late = std::min(late, d.latest_ns);
            if (d.latest_ns != d.wake_ns) play_after = std::min(play_after, d.wake_ns);
        }
        until = std::min({deadline_ns, late, all_by_ns_});
    }
    bool blocked = until > clock_.now_ns();
    if (blocked) clock_.wait_until(until);
    if (play_after != kNever) catch_up(clock_.now_ns());
    // The host may have seen a key, a byte or a writable line meanwhile:
    // every source is looked at.
    all_by_ns_ = next_advance_ns_ = 0;
    look_at_once();
    safe_point();
    return blocked;
}

void Machine::catch_up(uint64_t until_ns) {
    // Each missed event happens at its own time, its interrupts taken
    // before the next: a transmitter's THR-empty is answered at its turn
    // and the line goes on as if the machine had been awake. The main line
    // runs again only at the host's time, as after any wait.
    bool again = false;
    for (int step = 0; step < kMaxCatchUpSteps; ++step) {
        uint64_t t = next_event();
        if (t >= until_ns) break;
        if (t <= now_ns_) {
            // Due at the time already played (output gathered for a flush
            // that came due meanwhile): it happens there. One that the play
            // cannot clear waits for the host's time.
            if (again) break;
            again = true;
            t = now_ns_;
        } else {
            again = false;
        }
        catching_up_ = true;
        now_ns_ = t;
        advance_sources();
        if (iflag_ && pic_.requesting()) deliver_interrupts();
        if (!catching_up_) return;  // a handler waited: time is the host's again
    }
    catching_up_ = false;
}

void Machine::delay(uint16_t ms) {
    uint64_t deadline = clock_.now_ns() + uint64_t(ms) * 1'000'000;
    safe_point();
    while (!hurry() && clock_.now_ns() < deadline) idle_wait(deadline);
    note_activity();
}

void Machine::delay_until_set(uint16_t ms, const volatile int16_t& flag) {
    uint64_t deadline = clock_.now_ns() + uint64_t(ms) * 1'000'000;
    safe_point();
    while (flag == 0 && !hurry() && clock_.now_ns() < deadline) idle_wait(deadline);
    note_activity();
}

void* Machine::heap_alloc(size_t bytes) {
    if (heap_fail_after_ == 0) return nullptr;
    if (heap_fail_after_ > 0) --heap_fail_after_;
    void* p = std::malloc(bytes ? bytes : 1);
    if (p) heap_blocks_.insert(p);
    return p;
}

void Machine::heap_free(void* p) {
    if (p && heap_blocks_.erase(p)) std::free(p);
}

void Machine::add_shutdown_hook(std::function<void()> hook) {
    shutdown_hooks_.push_back(std::move(hook));
}

void Machine::exit(int code) {
    if (failed_end_code_ != 0) code = failed_end_code_;
    exit_code_ = code;
    // Hooks run last-registered first, so a link opened late closes first.
    for (auto it = shutdown_hooks_.rbegin(); it != shutdown_hooks_.rend(); ++it) (*it)();
    shutdown_hooks_.clear();
    if (console_) {
        console_->present(*video_);
        console_->shutdown();
    }
    if (exit_throws_) {
        // The unwinding skips every IRET on the way: the next program on this
        // machine starts as a freshly loaded one does, interrupts on.
        set_iflag();
        throw ProcessExit{code};
    }
    std::exit(code);
}

}  // namespace pc

// The call surface. A door program linked with link-time optimisation takes
// the port accesses, the software interrupts and the interrupt flag's save
// and restore into its own code: they are what every byte goes through, and
// the calls cost more than the accesses themselves. Left to its own choice,
// the compiler takes int86 in or leaves it out as unrelated code grows and
// shrinks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"  // not inline: other files see only the declaration
[[gnu::always_inline]] uint8_t in8(uint16_t port) {
    return pc::running_machine().in8(port);
}
[[gnu::always_inline]] void out8(uint16_t port, uint8_t value) {
    pc::running_machine().out8(port, value);
}
void cli() {
    pc::machine().cli();
}
void sti() {
    pc::running_machine().sti();
}
bool interrupts_enabled() {
    return pc::machine().iflag();
}
[[gnu::always_inline]] bool irq_save() {
    pc::Machine& m = pc::machine();
    bool was = m.iflag();
    m.cli();
    return was;
}
[[gnu::always_inline]] void irq_restore(bool enabled) {
    if (enabled)
        pc::running_machine().sti();
    else
        pc::machine().cli();
}
[[gnu::always_inline]] void int86(uint8_t n, Regs& r) {
    pc::running_machine().int86(n, r);
}
#pragma GCC diagnostic pop
Vector vector_at(uint8_t n) {
    return pc::machine().vector(n);
}
void delay(uint16_t ms) {
    pc::running_machine().delay(ms);
}
void delay_until_set(uint16_t ms, const volatile int16_t& flag) {
    pc::running_machine().delay_until_set(ms, flag);
}
void wait_point() {
    pc::running_machine().safe_point();
    pc::running_machine().note_poll();
}
void* heap_alloc(size_t bytes) {
    return pc::machine().heap_alloc(bytes);
}
void heap_free(void* p) {
    pc::machine().heap_free(p);
}
void tell_session(const char* node, const char* caller) {
    pc::DoorFacts& facts = pc::machine().door_facts();
    facts.node = node ? node : "";
    facts.caller = caller ? caller : "";
    facts.told = true;
}
void tell_minutes_left(int16_t minutes) {
    pc::running_machine().door_facts().minutes_left = minutes;
}
void tell_doing(DoorDoing doing) {
    pc::running_machine().door_facts().doing = doing;
}
void exit_process(int code) {
    pc::machine().exit(code);
}
void set_failed_end(int code, const char* why) {
    pc::machine().set_failed_end(code);
    pc::machine().set_exit_reason(why ? why : "");
}

void set_exit_reason(const char* why) {
    pc::machine().set_exit_reason(why ? why : "");
}
