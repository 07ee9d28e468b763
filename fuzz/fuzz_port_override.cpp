// Any two texts as the port argument and the USERS path: the override is
// applied whole or refused with the usage message, and the COM table entry
// it sets always names a UART on the first 8259.
#include <string>

#include "fuzz/fuzz_machine.h"
#include "serial/serial.h"
#include "session/port_override.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t cut = input.find('\n');
    std::string port_argument = input.substr(0, cut);
    std::string users_path = cut == std::string::npos ? "" : input.substr(cut + 1);
    fuzzing::FuzzPc pc;
    int16_t result = -1;
    try {
        result = parse_port_override(port_argument.c_str(), users_path.c_str());
    } catch (const ProcessExit&) {
        __builtin_trap();  // the parser reports; the caller ends the process
    }
    if (result != 0 && result != 1) __builtin_trap();
    if (result == 1 && session.port_override == 1) {
        if (serial.com_vector < 0x0A || serial.com_vector > 0x0F) __builtin_trap();
        if (serial.com_irq_mask != (1u << (serial.com_vector - 8))) __builtin_trap();
    }
    if (result == 0 && session.port_override == 1) __builtin_trap();
    return 0;
}
