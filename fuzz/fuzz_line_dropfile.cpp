// Any bytes as a line-per-field drop file, in either layout, with or without
// a failing heap.
#include <cstring>

#include "dropfiles/line_dropfile.h"
#include "fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzzing::FuzzPc pc;
    const uint8_t flags = data[0];
    const std::string path = pc.write("DROP.TXT", data + 1, size - 1);
    session.WILDCAT = flags & 1;
    if ((flags >> 1) & 3) pc.machine().heap_fail_after(((flags >> 1) & 3) - 1);

    int16_t result = -1;
    try {
        result = read_line_dropfile(path.c_str());
    } catch (const ProcessExit&) {
        __builtin_trap();  // the reader reports; it never ends the process
    }
    pc.machine().heap_fail_after(-1);

    if (result != 0 && result != 1) __builtin_trap();
    if (linefile.text_end != nullptr) __builtin_trap();
    if (result == 0) {
        if (session.text_dropfile != 1) __builtin_trap();
        if (session.port < 0 || session.port > 9) __builtin_trap();
        if (session.WILDCAT == 0 && session.GAP != 1) __builtin_trap();
        if (session.conferences == nullptr) __builtin_trap();
        fuzzing::check_text(session.fullname);
        fuzzing::check_text(session.firstname);
        fuzzing::check_text(session.baud_rate);
        fuzzing::check_text(session.aport);
        fuzzing::check_text(session.node);
        fuzzing::check_text(session.protocol);
        fuzzing::check_text(session.time_logged);
        fuzzing::check_text(session.door_start_HHMMSS);
        fuzzing::check_text(session.user.u_city);
        fuzzing::check_text(session.user.u_last_date);
        fuzzing::check_text(session.user.u_expire_date);
        fuzzing::check_text(session.user.u_comment1);
        if (std::strlen(session.firstname) > 14) __builtin_trap();
    }
    pc.release_session();
    return 0;
}
