// Any bytes through DOS console output into the ANSI driver and the BIOS
// screen: the cursor stays on the page and every cell stays a cell.
#include "fuzz/fuzz_machine.h"
#include "pc/ansi.h"
#include "pc/video.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::FuzzPc pc;
    pc::Machine& m = pc.machine();
    for (size_t i = 0; i < size; ++i) {
        m.ansi().put(data[i]);
        const pc::Video& v = m.video();
        if (v.cursor_row() < 0 || v.cursor_row() >= pc::Video::kRows) __builtin_trap();
        if (v.cursor_col() < 0 || v.cursor_col() >= pc::Video::kCols) __builtin_trap();
    }
    // The same bytes through INT 21h 02h reach the driver the way a program's do.
    for (size_t i = 0; i < size && i < 256; ++i) {
        Regs r;
        r.ah = 0x02;
        r.dl = data[i];
        m.int86(0x21, r);
    }
    const pc::Video& v = m.video();
    if (v.cursor_row() < 0 || v.cursor_row() >= pc::Video::kRows) __builtin_trap();
    if (v.cursor_col() < 0 || v.cursor_col() >= pc::Video::kCols) __builtin_trap();
    return 0;
}
