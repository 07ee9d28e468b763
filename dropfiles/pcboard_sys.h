// PCBOARD.SYS: the 128-byte binary drop file in its two layouts, read at open
// and written back at close.
#pragma once

#include <cstdint>

constexpr uint16_t kPcbImageSize = 128;

// Image offsets that change during a session.
constexpr uint16_t kPcbMinLeftAt = 109;          // current layout only
constexpr uint16_t kPcbCreditAt = 78;            // current layout
constexpr uint16_t kPcbCreditOldLayoutAt = 119;  // older layout

// The bytes each layout reads: the current layout's last field is at 125.
constexpr uint16_t kPcbCurrentLayoutLength = 126;
constexpr uint16_t kPcbOlderLayoutLength = 128;

struct PcbFile {
    // The raw bytes at 66-70 and 71-75 of the current layout, each with a zero byte.
    char pcb_raw_66[6] = {};
    char pcb_raw_71[6] = {};
    // How much of the image the file held: the write-back puts back no more,
    // so the board's file keeps its length.
    uint16_t image_length = 0;
};
extern PcbFile& pcbfile;  // in the runtime's state (session/runtime_state.h)

// Reads the drop file at `path` into a new image of `size` bytes and fills
// the session record. 0 on success; 1 after the failure has been reported.
int16_t read_pcboard_sys(const char* path, uint16_t size);

// A single-precision Microsoft Binary Format number (4 bytes) as a whole
// number, truncated toward zero. 32 bits: a day's seconds must fit.
int32_t mbf_to_int(const uint8_t* mbf);
