// Any bytes as a USERS file, read at any record number, in either layout and
// with any read size.
#include "dropfiles/users_file.h"
#include "fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    fuzzing::FuzzPc pc;
    session.user_record = static_cast<int16_t>(data[0] | (data[1] << 8));
    session.PCB12 = data[2] & 1;
    static const uint16_t sizes[] = {400, 400, 400, 400, 256, 0, 1, 102, 399, 401, 1024, 4096};
    const uint16_t read_size = sizes[(data[2] >> 1) % (sizeof sizes / sizeof sizes[0])];
    if (data[2] & 0x80) pc.machine().heap_fail_after(0);
    const std::string path = pc.write("USERS", data + 3, size - 3);

    int16_t result = -1;
    try {
        result = read_users_record(path.c_str(), read_size, &session.user);
    } catch (const ProcessExit&) {
        __builtin_trap();
    }
    pc.machine().heap_fail_after(-1);
    if (result != 0 && result != 1) __builtin_trap();
    fuzzing::check_text(session.user.u_name);
    fuzzing::check_text(session.user.u_city);
    fuzzing::check_text(session.user.u_comment1);
    fuzzing::check_text(session.user.u_comment2);
    fuzzing::check_text(session.protocol);
    return 0;
}
