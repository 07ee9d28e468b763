// Talking to the modem rather than to the caller's terminal: hang-up after a
// lost carrier, bytes straight to the UART, and the watchdog's bell.
#pragma once

#include <cstdint>

void force_offhook();
void ck_wait(uint16_t n);  // n seconds, 0 to 65; 0 waits 10 ms
void send_modem(const char* s);
void wait_thre();
void uart_out(uint8_t byte);
void direct_putc(uint8_t ch);
void drop_user();
