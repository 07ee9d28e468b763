// Keys from the local keyboard and the caller as one stream, the line
// editor, parameters typed ahead, and prompts.
#pragma once

#include <cstdint>

// Keys.
int16_t keystat();
void reset_idle();
int16_t inkey();
int16_t getkey();
int16_t check_keypress(int16_t k);
int16_t check_CR();
int16_t check_abort();
int16_t wait_keypress();

// Lines and parameters.
void input(char* buf, int16_t max);  // buf holds max + 1 bytes
void purge_buffer(char* buf, int16_t n);
void get_cmdline();
void get_cmdline_raw(int16_t n);
int16_t get_nextpar();

// Prompts; the answer is left in the command line.
void prompt_def(const char* prompt, const char* hint);
void get_def(const char* prompt, const char* hint);
void get_defn(const char* prompt, const char* hint);
void get_defen(const char* prompt);
void get_defyn(const char* prompt, int16_t yes);
void force_enter();
