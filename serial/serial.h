// The caller's COM port: an interrupt-driven UART driver with a small receive
// queue and a large transmit queue, XON/XOFF and CTS flow control, FIFO use
// on a 16550A, and the interrupt vectors the door takes over while a session
// is open (COM IRQ, timer tick, video, DOS, Ctrl-Break).
#pragma once

#include <cstdint>

#include "pc/pc.h"

// Queue sizes; indices wrap by masking.
constexpr uint16_t kRqueueSize = 64;
constexpr uint16_t kRqueueMask = 0x3F;
constexpr uint16_t kTqueueSize = 4096;
constexpr uint16_t kTqueueMask = 0x0FFF;
// put_TQUEUE fills at most this many slots; the last one is kept for a
// flow-control byte from push_TQUEUE.
constexpr uint16_t kTqueueLimit = 4095;
// The caller is held with XOFF at this many queued bytes, released with XON
// once a take leaves this many or fewer.
constexpr uint16_t kRqueueHoldAt = 48;
constexpr uint16_t kRqueueReleaseAt = 32;

// UART registers, by offset from com_base.
constexpr uint16_t kUartData = 0;  // RBR read, THR write
constexpr uint16_t kUartIer = 1;
constexpr uint16_t kUartIir = 2;  // read
constexpr uint16_t kUartFcr = 2;  // write, at the IIR's offset
constexpr uint16_t kUartLcr = 3;
constexpr uint16_t kUartMcr = 4;
constexpr uint16_t kUartLsr = 5;
constexpr uint16_t kUartMsr = 6;

// IER bits.
constexpr uint8_t kIerReceivedData = 0x01;
constexpr uint8_t kIerThrEmpty = 0x02;
constexpr uint8_t kIerLineStatus = 0x04;
constexpr uint8_t kIerModemStatus = 0x08;
// Interrupt enable values: the transmitter modes.
constexpr uint8_t kIerOff = 0x00;
constexpr uint8_t kIerIdle = kIerReceivedData | kIerLineStatus;
constexpr uint8_t kIerSending = kIerReceivedData | kIerThrEmpty;
constexpr uint8_t kIerStart = kIerReceivedData | kIerThrEmpty | kIerLineStatus;
constexpr uint8_t kIerWaiting = kIerReceivedData | kIerModemStatus;

// IIR: bit 0 clear while a cause is pending, the cause in bits 1-2 (bit 3
// marks a FIFO time-out, which is received data too).
constexpr uint8_t kIirNoInterrupt = 0x01;
constexpr uint8_t kIirCause = 0x06;
constexpr uint8_t kIirModemStatus = 0x00;
constexpr uint8_t kIirThrEmpty = 0x02;
constexpr uint8_t kIirReceivedData = 0x04;
constexpr uint8_t kIirLineStatus = 0x06;
// Set only by a chip whose FIFO works once it is enabled.
constexpr uint8_t kIirFifoOn = 0x80;

// FCR values.
constexpr uint8_t kFcrOff = 0x00;
constexpr uint8_t kFcrFifoEnable = 0x01;
constexpr uint8_t kFcrTrigger14 = 0xC0;
// What the driver sets at open: the FIFO on, the receive trigger at 14 bytes.
constexpr uint8_t kFcrFifoOn = kFcrTrigger14 | kFcrFifoEnable;

// MCR bits.
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;
constexpr uint8_t kMcrOn = kMcrDtr | kMcrRts | kMcrOut2;

constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrErrors = 0x1E;
constexpr uint8_t kLsrThre = 0x20;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDcd = 0x80;

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr uint8_t kCtrlK = 0x0B;

// 8259 master.
constexpr uint16_t kPicCommand = 0x20;
constexpr uint16_t kPicMask = 0x21;
constexpr uint8_t kPicEoi = 0x20;

struct SerialState {
    // Port description (com_select or the port override).
    uint16_t com_base = 0;
    uint8_t com_vector = 0;
    uint8_t com_irq_mask = 0;
    uint8_t com_open = 0;  // bit 0: the port is in use by the door
    // 1 when a modem is on the line (carrier may drop for a moment; the
    // hang-up sequence applies); 0 for a line that reports its caller gone
    // for good, such as a socket.
    uint8_t line_modem = 1;

    // Transmitter and receiver.
    uint8_t ier_mode = 0;
    int16_t tx_busy = 0;
    uint8_t tx_paused = 0;
    uint8_t rx_xoff_sent = 0;
    uint16_t tx_overflow = 0;
    int16_t fifo_on = 0;
    int16_t remote_scan_pending = 0;

    // Queues.
    uint8_t RQUEUE[kRqueueSize] = {};
    uint16_t rq_head = 0;  // written by the interrupt handler
    uint16_t rq_tail = 0;  // read by the main line
    uint16_t rq_count = 0;
    uint8_t TQUEUE[kTqueueSize] = {};
    uint16_t tq_head = 0;  // written by the main line
    uint16_t tq_tail = 0;  // read by the interrupt handler
    uint16_t tq_count = 0;
    // 1 while the byte at tq_tail is a flow-control byte from push_TQUEUE
    // that has not gone out yet.
    uint8_t tx_flow_queued = 0;

    // What the door found at open and puts back at close.
    Vector old_com_vector = nullptr;
    Vector old_int08 = nullptr;
    Vector old_int10 = nullptr;
    Vector old_int21 = nullptr;
    Vector old_int23 = nullptr;
    uint8_t saved_lcr = 0;
    uint8_t saved_mcr = 0;
    uint8_t saved_pic_mask = 0;
};

extern SerialState& serial;  // in the runtime's state (session/runtime_state.h)

// Link.
void sio_open(int16_t port);
void com_select(int16_t port);
void fifo_test();
void sio_close();
// Waits until the transmit queue has left for the caller, the carrier is
// lost, or (the output held for good) the keyboard time-out has come.
void drain_output();

// Modem control register and modem status.
void raise_dtr();
void lower_dtr();
uint16_t check_cd();
uint8_t line_ready();  // 0 when DCD and CTS are both present, else FFh
// A modem-status read outside the handler (the tick's carrier check) takes
// the change a transmitter waiting for CTS was to be woken by: restarts it.
void resume_after_status_read(uint8_t msr);

// Receive side.
int16_t sio_getbyte();
int16_t r_count();  // -1 when empty
int16_t get_RQUEUE();
void flush_RQUEUE();

// Transmit side.
int16_t tqueue_len();
int16_t tqueue_free();
void put_TQUEUE(uint8_t byte);
void push_TQUEUE(uint8_t byte);
void flush_TQUEUE();
void transmit_char(uint8_t c);
void transmit_string(const char* s);

// Vectors and handlers.
Vector get_vector(uint8_t n);
void set_vector(uint8_t n, Vector v);
// The last step of sio_open, in local sessions too: timer tick, video, DOS
// and Ctrl-Break vectors, each old one kept for the chain and the close.
void install_hooks();
void com_isr(Regs& r);
void video_hook(Regs& r);
void dos_hook(Regs& r);
void break_handler(Regs& r);
