// Any bytes as DOOR32.SYS or DORINFO1.DEF, with or without a failing heap.
#include <cstring>

#include "dropfiles/door32_sys.h"
#include "dropfiles/dorinfo_def.h"
#include "dropfiles/line_dropfile.h"
#include "fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzzing::FuzzPc pc;
    const uint8_t flags = data[0];
    const bool door32 = flags & 1;
    const std::string path = pc.write(door32 ? "DOOR32.SYS" : "DORINFO1.DEF", data + 1, size - 1);
    if ((flags >> 1) & 3) pc.machine().heap_fail_after(((flags >> 1) & 3) - 1);

    int16_t result = -1;
    try {
        result = door32 ? read_door32_sys(path.c_str()) : read_dorinfo_def(path.c_str());
    } catch (const ProcessExit&) {
        __builtin_trap();  // the reader reports; it never ends the process
    }
    pc.machine().heap_fail_after(-1);

    if (result != 0 && result != 1) __builtin_trap();
    if (linefile.text_end != nullptr) __builtin_trap();
    if (result == 0) {
        if (session.text_dropfile != 1) __builtin_trap();
        if (session.port < 0 || session.port > 99) __builtin_trap();
        if ((door32 ? session.DOOR32 : session.DORINFO) != 1) __builtin_trap();
        if (session.min_left < 0) __builtin_trap();
        if (session.graphics != 0 && session.graphics != 1) __builtin_trap();
        fuzzing::check_text(session.fullname);
        fuzzing::check_text(session.firstname);
        fuzzing::check_text(session.baud_rate);
        fuzzing::check_text(session.bps_open);
        fuzzing::check_text(session.aport);
        fuzzing::check_text(session.node);
        fuzzing::check_text(session.security_level);
        fuzzing::check_text(session.min_remaining);
        fuzzing::check_text(session.sysop_name);
        fuzzing::check_text(session.user.u_city);
        if (std::strlen(session.firstname) > 14) __builtin_trap();
    }
    pc.release_session();
    return 0;
}
