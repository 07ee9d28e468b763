// Any bytes as PCBOARD.SYS, with or without a failing heap.
#include "dropfiles/pcboard_sys.h"
#include "fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzzing::FuzzPc pc;
    if (data[0] & 1) pc.machine().heap_fail_after(0);
    const std::string path = pc.write("PCBOARD.SYS", data + 1, size - 1);

    int16_t result = -1;
    try {
        result = read_pcboard_sys(path.c_str(), kPcbImageSize);
    } catch (const ProcessExit&) {
        __builtin_trap();
    }
    pc.machine().heap_fail_after(-1);
    if (result != 0 && result != 1) __builtin_trap();
    if (result == 0) {
        fuzzing::check_text(session.fullname);
        fuzzing::check_text(session.firstname);
        fuzzing::check_text(session.baud_rate);
        fuzzing::check_text(session.bps_open);
        fuzzing::check_text(session.password);
        fuzzing::check_text(session.node);
        fuzzing::check_text(session.aport);
        fuzzing::check_text(session.event_time);
        fuzzing::check_text(session.language);
        fuzzing::check_text(pcbfile.pcb_raw_66);
        fuzzing::check_text(pcbfile.pcb_raw_71);
    }
    pc.release_session();
    return 0;
}
