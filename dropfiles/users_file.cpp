// The caller's USERS record, located by record number alone.
#include "dropfiles/users_file.h"

#include <cstring>

#include "pc/pc.h"
#include "session/dos_file.h"
#include "session/open_error.h"
#include "session/record.h"

namespace {

// Offsets 0-86 are the same in both layouts.
void read_names_and_phones(const uint8_t* b, UserRecord* u) {
    const char* c = reinterpret_cast<const char*>(b);
    copy_fixed_field(u->u_name, c + 0, 25, 1);
    if (session.user_record == 1) std::strcpy(u->u_name, "SYSOP");
    copy_fixed_field(u->u_city, c + 25, 24, 1);
    copy_fixed_field(u->u_password, c + 49, 12, 1);
    copy_fixed_field(u->u_data_phone, c + 61, 13, 0);
    copy_fixed_field(u->u_home_phone, c + 74, 13, 0);
}

void take_protocol(const uint8_t* b, uint16_t at, UserRecord* u) {
    copy_fixed_field(u->u_protocol, reinterpret_cast<const char*>(b) + at, 1, 0);
    session.protocol[0] = u->u_protocol[0];
    session.protocol[1] = '\0';
}

uint16_t word_at(const uint8_t* b, uint16_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

void read_current_layout(const uint8_t* b, UserRecord* u) {
    const char* c = reinterpret_cast<const char*>(b);
    read_names_and_phones(b, u);
    copy_fixed_field(u->u_last_date, c + 87, 6, 0);
    copy_fixed_field(u->u_last_time, c + 93, 5, 0);
    copy_fixed_field(u->u_expert, c + 98, 1, 0);
    take_protocol(b, 99, u);
    copy_fixed_field(u->u_scan_date, c + 101, 6, 0);
    u->u_security = b[107];
    u->u_times_on = word_at(b, 108);
    u->u_page_len = b[110];
    session.page_length = b[110];
    u->u_uploads = static_cast<int16_t>(word_at(b, 111));
    u->u_downloads = static_cast<int16_t>(word_at(b, 113));
    std::memcpy(u->u_daily_bytes, b + 115, 8);
    copy_fixed_field(u->u_comment1, c + 123, 30, 1);
    copy_fixed_field(u->u_comment2, c + 153, 30, 1);
    u->u_elapsed = word_at(b, 183);
    copy_fixed_field(u->u_expire_date, c + 185, 6, 0);
    u->u_expire_sec = b[191];
    u->u_last_conf = b[192];
    copy_fixed_field(u->u_conf_reg, c + 193, 5, 0);
    copy_fixed_field(u->u_conf_exp, c + 198, 5, 0);
    copy_fixed_field(u->u_conf_scan, c + 203, 5, 0);
    std::memcpy(u->u_total_dl, b + 208, 8);
    std::memcpy(u->u_total_ul, b + 216, 8);
    copy_fixed_field(u->u_delete, c + 224, 1, 0);
    std::memcpy(u->u_last_read, b + 225, 161);
}

void read_older_layout(const uint8_t* b, UserRecord* u) {
    const char* c = reinterpret_cast<const char*>(b);
    read_names_and_phones(b, u);
    // MM-DD-YY kept as YYMMDD.
    const char ymd[6] = {c[93], c[94], c[87], c[88], c[90], c[91]};
    std::memcpy(u->u_last_date, ymd, 6);
    copy_fixed_field(u->u_last_time, c + 95, 5, 0);
    copy_fixed_field(u->u_expert, c + 100, 1, 0);
    take_protocol(b, 101, u);
}

}  // namespace

void copy_fixed_field(char* destination, const char* source, uint16_t length, int16_t trim) {
    std::memcpy(destination, source, length);
    uint16_t n = length;
    if (trim != 0) {
        while (n > 1 && destination[n - 1] == ' ') --n;
    }
    destination[n] = '\0';
}

int16_t read_users_record(const char* path, uint16_t size, UserRecord* record) {
    // Zeroed and never smaller than a whole record, so that a short last
    // record or a small `size` yields zeros, not whatever memory held.
    const size_t buffer_size = size > kUsersRecordSize ? size : kUsersRecordSize;
    uint8_t* buffer = static_cast<uint8_t*>(heap_alloc(buffer_size));
    if (buffer == nullptr) {
        start_failure(kNoMemory);
        return 1;
    }
    std::memset(buffer, 0, buffer_size);

    const int16_t handle = open_handle(path, kReadWriteDenyNone);
    if (handle == -1) {
        start_failure("Unable to open USERS file!");
        heap_free(buffer);
        return 1;
    }

    // Records count from 1; no number below that names a record.
    const int32_t length = session.PCB12 == 1 ? kUsersRecordSizeOld : kUsersRecordSize;
    const int32_t offset = (static_cast<int32_t>(session.user_record) - 1) * length;
    bool found = session.user_record >= 1;
    if (found) found = seek_to(handle, offset);
    if (!found) {
        start_failure("Error finding USER record!");
        close_handle(handle);
        heap_free(buffer);
        return 1;
    }

    if (read_block(handle, buffer, size) <= 0) {
        start_failure("Error reading USERS");
        close_handle(handle);
        heap_free(buffer);
        return 1;
    }
    close_handle(handle);

    if (session.PCB12 == 1) {
        read_older_layout(buffer, record);
    } else {
        read_current_layout(buffer, record);
    }
    heap_free(buffer);
    return 0;
}
