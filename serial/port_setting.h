// A COM port's setting (TARNWELL_COM1 to TARNWELL_COM4) as both sides read
// it: the host, which puts the port's line on the endpoint the setting names
// (host/com_setting.cpp), and the runtime, which takes the caller of a local
// drop file to be on COM1 when the setting puts a line there
// (session/session.cpp). The standard library alone, so both include it.
#pragma once

#include <cctype>
#include <cstddef>

// Whether the setting's kind (what comes before its first ':' or ',') is
// `none`, in any letter case: nothing on the line.
inline bool port_setting_is_none(const char* setting) {
    for (size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(setting[i])) != "none"[i]) return false;
    return setting[4] == '\0' || setting[4] == ':' || setting[4] == ',';
}
