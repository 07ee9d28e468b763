#include "dropfiles/pcboard_sys.h"

#include <cstdio>
#include <cstring>

#include "pc/pc.h"
#include "session/dos_file.h"
#include "session/open_error.h"
#include "session/record.h"

namespace {

// Boards that write the file longer pad text fields with zero bytes instead
// of blanks, so a zero byte ends a field just as a blank does.
bool field_end(uint8_t c) {
    return c == ' ' || c == 0;
}

int16_t flag_at(const uint8_t* img, uint16_t at) {
    return img[at] & 1;
}

int16_t int16_at(const uint8_t* img, uint16_t at) {
    return int16_t(uint16_t(img[at] | (img[at + 1] << 8)));
}

void char_at(char* dest, const uint8_t* img, uint16_t at) {
    dest[0] = char(img[at]);
    dest[1] = 0;
}

// The characters before the first blank, at most n; dest holds n + 1 bytes.
void text_at(char* dest, const uint8_t* img, uint16_t at, uint16_t n) {
    uint16_t i = 0;
    while (i < n && !field_end(img[at + i])) {
        dest[i] = char(img[at + i]);
        ++i;
    }
    dest[i] = 0;
}

// First word, one blank, second word; a field without any blank whole.
void two_words_at(char* dest, const uint8_t* img, uint16_t at) {
    constexpr uint16_t n = 25;
    const uint8_t* f = img + at;
    uint16_t first = 0;
    while (first < n && !field_end(f[first])) ++first;
    if (first == n) {
        std::memcpy(dest, f, n);
        dest[n] = 0;
        return;
    }
    uint16_t out = 0;
    for (uint16_t i = 0; i < first; ++i) dest[out++] = char(f[i]);
    dest[out++] = ' ';
    for (uint16_t i = first + 1; i < n && !field_end(f[i]); ++i) dest[out++] = char(f[i]);
    dest[out] = 0;
}

void raw_at(char* dest, const uint8_t* img, uint16_t at, uint16_t n) {
    std::memcpy(dest, img + at, n);
    dest[n] = 0;
}

int16_t seconds_to_minutes(const uint8_t* mbf) {
    int32_t minutes = mbf_to_int(mbf) / 60;
    if (minutes > INT16_MAX) return INT16_MAX;
    if (minutes < INT16_MIN) return INT16_MIN;
    return int16_t(minutes);
}

void read_head(const uint8_t* img) {
    session.display = flag_at(img, kPcbDisplayAt);
    session.printer = flag_at(img, kPcbPrinterAt);
    session.pagebell = flag_at(img, kPcbPagebellAt);
    session.callalarm = flag_at(img, kPcbCallalarmAt);
    char_at(session.sysop_next, img, kPcbMarkAt);
}

void sysop_names() {
    if (session.user_record == 1) {
        std::strcpy(session.fullname, "SYSOP");
        std::strcpy(session.firstname, "SYSOP");
    }
}

void read_current_layout(const uint8_t* img) {
    session.error_connection = flag_at(img, 9);
    session.graphics = (img[11] & 0x02) ? 0 : 1;
    char_at(session.netchat, img, 12);
    text_at(session.bps_open, img, 13, 5);
    text_at(session.baud_rate, img, 18, 5);
    session.user_record = int16_at(img, 23);
    text_at(session.firstname, img, 25, 15);
    text_at(session.password, img, 40, 12);
    session.time_on = int16_at(img, 52);
    session.prev_used = int16_t(-int16_at(img, 54));
    text_at(session.time_logged, img, 56, 5);
    session.time_limit = int16_at(img, 61);
    session.dload_limit = int16_at(img, 63);
    session.current_conf = img[65];
    raw_at(pcbfile.pcb_raw_66, img, 66, 5);
    raw_at(pcbfile.pcb_raw_71, img, 71, 5);
    session.time_added = int16_at(img, 76);
    session.time_credit = int16_at(img, kPcbCreditAt);
    text_at(session.language, img, 80, 4);
    two_words_at(session.fullname, img, 84);
    session.min_left = int16_at(img, kPcbMinLeftAt);
    std::snprintf(session.node, sizeof session.node, "%u", unsigned(img[111]));
    text_at(session.event_time, img, 112, 5);
    session.event_active = flag_at(img, 117);
    session.event_slide = flag_at(img, kPcbEventSlideAt);
    std::memcpy(session.mem_msg, img + 121, 4);
    char_at(session.aport, img, 125);
    session.port = uint8_t(img[125] - '0');
    sysop_names();
}

void read_older_layout(const uint8_t* img) {
    session.user_record = int16_at(img, 70);
    text_at(session.baud_rate, img, 10, 4);
    if (session.baud_rate[0] == 'L') {
        session.baud_rate[4] = 'l';
        session.baud_rate[5] = 0;
        session.port = 0;
    } else {
        session.port = 1;
    }
    two_words_at(session.fullname, img, 14);
    text_at(session.firstname, img, 41, 15);
    session.graphics = flag_at(img, 56);
    text_at(session.password, img, 58, 12);
    session.time_on = seconds_to_minutes(img + 72);
    session.time_limit = seconds_to_minutes(img + 76);
    text_at(session.time_logged, img, 84, 5);
    session.current_conf = int16_at(img, 89);
    session.time_added = int16_at(img, kPcbTimeAddedOldLayoutAt);
    session.time_credit = int16_at(img, kPcbCreditOldLayoutAt);
    text_at(session.language, img, 121, 4);
    session.error_connection = flag_at(img, 125);
    char_at(session.netchat, img, 127);
    sysop_names();
    std::strcpy(session.node, " ");
    session.PCB12 = 1;
}

bool all_blank(const uint8_t* img, uint16_t from, uint16_t to) {
    for (uint16_t i = from; i <= to; ++i)
        if (!field_end(img[i])) return false;
    return true;
}

int16_t read_failed(const char* path) {
    close_handle(session.dropfile_handle);
    open_error(OpenError::read, path);
    return 1;
}

}  // namespace

int32_t mbf_to_int(const uint8_t* mbf) {
    int exponent = mbf[3];
    if (exponent == 0) return 0;
    uint32_t mantissa = uint32_t(mbf[0]) | uint32_t(mbf[1]) << 8 | uint32_t(mbf[2] | 0x80) << 16;
    int shift = exponent - 152;
    int64_t magnitude;
    if (shift >= 0) {
        // 2^24 shifted by 7 already leaves the 32-bit range: saturate.
        magnitude = shift > 7 ? int64_t(INT32_MAX) : int64_t(mantissa) << shift;
        if (magnitude > INT32_MAX) magnitude = INT32_MAX;
    } else {
        magnitude = -shift >= 32 ? 0 : int64_t(mantissa >> -shift);
    }
    return int32_t((mbf[2] & 0x80) ? -magnitude : magnitude);
}

int16_t read_pcboard_sys(const char* path, uint16_t size) {
    // The layout is 128 bytes; a smaller image would be read past its end.
    if (size < kPcbImageSize) size = kPcbImageSize;
    auto* img = static_cast<uint8_t*>(heap_alloc(size));
    if (!img) {
        open_error(OpenError::memory, path);
        return 1;
    }
    // A short file leaves the rest of the image zero, never stale heap bytes.
    std::memset(img, 0, size);
    session.dropfile_image = img;
    pcbfile.path = path;

    // Others may neither read nor write it until the write-back.
    session.dropfile_handle = open_handle(path, kReadWriteDenyAll);
    if (session.dropfile_handle == -1) {
        open_error(OpenError::open, path);
        return 1;
    }

    if (!seek_start(session.dropfile_handle)) return read_failed(path);
    int16_t got = read_block(session.dropfile_handle, img, size);
    if (got == 0) return read_failed(path);
    if (!seek_start(session.dropfile_handle)) return read_failed(path);
    session.PCB = 1;

    read_head(img);
    if (all_blank(img, 9, 28)) return read_failed(path);

    bool current = img[114] == ':';
    // A file cut short would be read partly from the zeroes after its end
    // (and, cut before 115, as the other layout).
    if (uint16_t(got) < (current ? kPcbCurrentLayoutLength : kPcbOlderLayoutLength))
        return read_failed(path);
    pcbfile.image_length = uint16_t(got) < kPcbImageSize ? uint16_t(got) : kPcbImageSize;
    uint16_t first_name_at = current ? 25 : 41;
    if (field_end(img[first_name_at])) return read_failed(path);

    if (current)
        read_current_layout(img);
    else
        read_older_layout(img);
    return 0;
}
