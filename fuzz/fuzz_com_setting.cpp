// Any text as a COM port's setting: it parses into something coherent or is
// refused with a reason, never both.
#include <string>

#include "host/com_setting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    host::ComSetting s;
    std::string error;
    bool ok = host::parse_com_setting(text, s, error);
    if (ok != error.empty()) __builtin_trap();
    if (!ok) return 0;
    using E = host::ComSetting::Endpoint;
    if (text.empty() && s.endpoint != E::none) __builtin_trap();
    if (s.telnet && (s.endpoint == E::tty || s.endpoint == E::none)) __builtin_trap();
    if ((s.endpoint == E::tcp || s.endpoint == E::listen) && s.port == 0) __builtin_trap();
    if (s.endpoint == E::fd && s.fd < 0) __builtin_trap();
    if (s.endpoint == E::tty && s.path.empty()) __builtin_trap();
    // The same text parses the same way again.
    host::ComSetting again;
    std::string error2;
    if (!host::parse_com_setting(text, again, error2)) __builtin_trap();
    if (again.endpoint != s.endpoint || again.bps != s.bps || again.port != s.port ||
        again.host != s.host || again.path != s.path || again.telnet != s.telnet)
        __builtin_trap();
    return 0;
}
