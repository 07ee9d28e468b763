// The call surface of the small PC: what code written for a PC under DOS
// reaches the machine through. The runtime includes this and nothing else of pc/.
#pragma once

#include <cstddef>
#include <cstdint>

// CPU registers as a software interrupt sees them. AH/AL etc. are views of AX.
struct Regs;
using Vector = void (*)(Regs&);

struct Regs {
    union {
        uint16_t ax = 0;
        struct {
            uint8_t al, ah;
        };
    };
    union {
        uint16_t bx = 0;
        struct {
            uint8_t bl, bh;
        };
    };
    union {
        uint16_t cx = 0;
        struct {
            uint8_t cl, ch;
        };
    };
    union {
        uint16_t dx = 0;
        struct {
            uint8_t dl, dh;
        };
    };
    uint16_t si = 0;
    uint16_t di = 0;
    void* ds_dx = nullptr;  // DS:DX: file names, buffers
    void* es_bx = nullptr;  // ES:BX: a second data pointer (DOS 4Bh command tail)
    Vector vec = nullptr;   // a far code pointer: DS:DX for DOS 25h, ES:BX from DOS 35h
    bool carry = false;
    bool zero = false;
};

// I/O bus. Every access is a safe point.
uint8_t in8(uint16_t port);
void out8(uint16_t port, uint8_t value);

// The CPU interrupt flag. sti() is a safe point: pending interrupts are taken.
void cli();
void sti();
bool interrupts_enabled();
// pushf/cli ... popf: save the flag, restore it later.
bool irq_save();
void irq_restore(bool enabled);

// Software interrupt through the vector table (a safe point before the call).
void int86(uint8_t n, Regs& r);

// Vector table access as the CPU sees it (DOS 25h/35h go through int86).
Vector vector_at(uint8_t n);

// A wait of `ms` milliseconds during which interrupts go on.
void delay(uint16_t ms);
// The same wait, over as soon as an interrupt handler has made `flag` nonzero
// (a dropped caller, say): one wait that sleeps until the next event, instead
// of a loop of short delays that wakes the host many times a second.
void delay_until_set(uint16_t ms, const volatile int16_t& flag);

// A pass of a loop that waits on memory only (a flag an interrupt handler sets):
// lets the machine run interrupts and block when nothing else is going on.
void wait_point();

// Whether the COM port at `com_base` has a modem on its line (see
// pc::Link::has_modem); true for a port with no line or no UART.
bool line_has_modem(uint16_t com_base);

// A variable of the DOS environment (COMSPEC among them); nullptr when unset.
const char* dos_getenv(const char* name);

// Heap memory as DOS gives it; returns nullptr when none is left.
void* heap_alloc(size_t bytes);
void heap_free(void* p);

// What the door is doing, as the host's list of running doors shows it.
enum class DoorDoing : uint8_t { starting, showing_file, waiting_for_input, closing };
// Facts of the session that the host shows the sysop from outside the door
// (the list of running doors, the attach socket's name): the door tells them
// as they change, and the machine only keeps them. Plain stores, cheap enough
// for a waiting loop to make on every pass.
void tell_session(const char* node, const char* caller);
void tell_minutes_left(int16_t minutes);
void tell_doing(DoorDoing doing);

// The one way to end the program: restores the terminal and links, then ends
// the process (in tests: throws ProcessExit up to the test).
[[noreturn]] void exit_process(int code);
// Why the program is ending without having done its work, in one line for
// whoever started it: the real host writes it on standard error once the
// program has ended with exit code 1, where a board's log has it. The
// latest reason holds.
void set_exit_reason(const char* why);
// The program's end could not do what its starter relies on (the drop file
// was not written back): the process ends with `code`, whatever exit_process
// is then given, and `why` is told as set_exit_reason's text is.
void set_failed_end(int code, const char* why);

struct ProcessExit {
    int code;
};
