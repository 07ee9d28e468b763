// Field helpers shared by the readers of the drop files that today's boards
// write (DOOR32.SYS, DORINFOn.DEF): lines taken whole and trimmed, numbers
// and words read leniently, because boards differ in case, blanks and
// spelling while meaning the same thing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dropfiles/text_lines.h"  // leading_number

// The drop file at `path` read (shared, read only) and split into lines,
// with the session set up as one of these kinds: shown to the caller, no
// PCBOARD.SYS to write back. nullptr after a read error has been reported,
// a file with nothing in it but line ends and end-of-file marks included.
char* load_board_text(const char* path);

// `src` into `dst` of `size` bytes, cut to fit with its terminator.
void copy_text(char* dst, size_t size, const char* src);

// Line `number` of split text, without leading and trailing blanks, cut to
// fit `size` bytes with its terminator.
void trimmed_line(char* text, uint16_t number, char* dst, size_t size);

// Whether `s` starts with `word`, letter case aside.
bool starts_with_word(const char* s, const char* word);

// The caller's name as fullname (25 characters) and firstname (its first
// word, 14 characters).
void set_caller_name(const char* name);
// A connect speed in bits per second as baud_rate and bps_open (five
// characters: 115200 shows as 115K).
void set_speed(int32_t bps);
// A local session: no port, baud_rate "Local".
void set_local_line();
// Security as user.u_security (at most 255) and its text, security_level.
void set_security(int32_t level);
// Minutes left as min_left and min_remaining.
void set_minutes_left(int32_t minutes);
// A terminal emulation, as a number or a word (ASCII, ANSI, AVATAR, RIP):
// 0 for a plain-text terminal, else its code from 1 up. -1 when it is
// neither.
int16_t emulation_code(const char* s);
// session.emulation for an emulation code: 0 "ASCII", 1 "ANSI", 2 "Avatar",
// 3 "RIP"; a higher code (DOOR32.SYS's 4, the most the door can do) is
// "ANSI", the most this runtime draws. A code below 0 leaves it.
void set_emulation(int16_t code);

// Whether split `text` has at least `count` lines. Boards write every line
// of these files; one too short to be the file is a read error that names
// the first missing line (`what[i]` names line i + 1), and `text` is given
// back.
bool has_every_line(char* text, const char* path, uint16_t count, const char* const what[]);
