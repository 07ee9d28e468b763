// Drop files that hold one field per text line: CALLINFO.BBS (the Wildcat!
// layout) and the GAP layout with its 31-line short form. Read only; nothing
// of a line-per-field session is ever written back.
#pragma once

#include <cstdint>

// Connect-speed texts by the CALLINFO.BBS speed code.
extern const char* const speed_table[6];

// The reader's own state; the results live in the session record.
struct LineDropfile {
    // Line ends found by split_lines (saturates at 255).
    uint8_t dropfile_lines = 0;
    // Lines of the text: line ends, plus one for text after the last line end.
    uint16_t text_lines = 0;
    // The zero byte that ends the split text: positions never pass it.
    char* text_end = nullptr;
};
extern LineDropfile& linefile;  // in the runtime's state (session/runtime_state.h)

// Reads the drop file at `path` into the session record, in the Wildcat!
// layout when session.WILDCAT is 1, else in the GAP layout (setting GAP).
// 0 on success; 1 after the failure has been reported through open_error.
int16_t read_line_dropfile(const char* path);

// Divides the first `n` bytes of `text` (a block of at least n + 1 bytes) into
// zero-terminated lines in place, where split_text_lines (text_lines.h) says
// they end, and sets linefile.dropfile_lines. Leaves the bytes after the text
// zero, up to text[n].
void split_lines(char* text, uint16_t n);

// Copies the line at `position` into `destination`, at most `limit`
// characters and a zero byte, skips the rest of a longer line, and returns the
// start of the next line. At the end of the text it copies an empty line and
// stays there, so lines the file does not have read as empty.
char* copy_line(char* destination, int16_t limit, char* position);

// The shared first half of every line-per-field reader: the file at `path`
// read (up to 4095 bytes, kept in session.dropfile_image) and split into
// lines in a heap block of its own, the file opened in DOS `open_mode`.
// nullptr after the failure has been reported through open_error.
char* load_line_text(const char* path, uint8_t open_mode);
// The shared last half: releases `text`, takes the start time into
// time_logged and marks the session as read from a text drop file.
void finish_line_text(char* text);
// Line `number` (from 1) of split text; an empty line past the end.
char* line_at(char* text, uint16_t number);
