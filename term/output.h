// Output to the caller and the local screen, the colour table, and the
// local-screen primitives the status line is built on.
#pragma once

#include <cstdint>

// Both sides.
void s_puts(const char* text);
void s_putstd(const char* text);
void s_putsn(const char* text);
void s_putc(uint8_t ch);
void transmit_data(const char* text);
// Each string in turn through s_puts; the list ends with a null pointer.
void s_putv(const char* text, ...);

// Terminal control.
void newline();
void back_space(int16_t n);
void color(int16_t index);
void pos_cursor(int16_t row, int16_t col);
void clear_eol();
void clear_row(int16_t row);
void clr_screen();

// Number of entries in the colour table and one entry's sequence.
constexpr int16_t kColorCount = 18;
extern const char* const color_table[kColorCount];

// Local screen only.
void local_putc(uint8_t ch);
void local_puts(const char* text);
void local_putstd(const char* text);
void put_cell(uint8_t ch);
void set_cursor(int16_t row, int16_t col);  // counted from 1
int16_t cursor_row();                       // counted from 1
int16_t cursor_col();                       // counted from 1
void set_attr(int16_t attr);
int16_t get_attr();
void full_window();
void status_window();
void clear_screen();
