// PCBOARD.SYS: the 128-byte binary drop file in its two layouts, read at open
// and written back at close.
//
// The session changes the file's image (session.dropfile_image) at the
// offsets named here and nowhere else: the sysop keys' flags and mark letter
// (console/status_line.cpp), the minutes left and the credit minutes
// (put_image_word, clock/clock.cpp and close_door). The write-back is
// close_door's (session/session.cpp): the image, no more of it than the file
// held (PcbFile::image_length), goes back over the board's file.
#pragma once

#include <cstdint>
#include <string>

constexpr uint16_t kPcbImageSize = 128;

// Both layouts: the sysop keys' flags, each "-1" (on) or " 0" (off), and the
// letter of the sysop's mark.
constexpr uint16_t kPcbDisplayAt = 0;
constexpr uint16_t kPcbPrinterAt = 2;
constexpr uint16_t kPcbPagebellAt = 4;
constexpr uint16_t kPcbCallalarmAt = 6;
constexpr uint16_t kPcbMarkAt = 8;

// Words that change during a session.
constexpr uint16_t kPcbMinLeftAt = 109;          // current layout only
constexpr uint16_t kPcbCreditAt = 78;            // current layout
constexpr uint16_t kPcbCreditOldLayoutAt = 119;  // older layout
// Where the credit minutes are in the layout read.
constexpr uint16_t pcb_credit_at(bool older_layout) {
    return older_layout ? kPcbCreditOldLayoutAt : kPcbCreditAt;
}
// What the other layout keeps at those offsets, read only.
constexpr uint16_t kPcbEventSlideAt = 119;          // current layout
constexpr uint16_t kPcbTimeAddedOldLayoutAt = 109;  // older layout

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
    // The file as the door was given it: a write-back that fails names it.
    std::string path;
};
extern PcbFile& pcbfile;  // in the runtime's state (session/runtime_state.h)

// Reads the drop file at `path` into a new image of `size` bytes and fills
// the session record. 0 on success; 1 after the failure has been reported.
int16_t read_pcboard_sys(const char* path, uint16_t size);

// A single-precision Microsoft Binary Format number (4 bytes) as a whole
// number, truncated toward zero. 32 bits: a day's seconds must fit.
int32_t mbf_to_int(const uint8_t* mbf);
