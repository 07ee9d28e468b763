// The caller's record in the USERS file: an array of fixed-length records
// (400 bytes, or 256 in the older layout), found by record number alone.
// Only ever read.
#pragma once

#include <cstdint>

#include "session/record.h"

constexpr uint16_t kUsersRecordSize = 400;
constexpr uint16_t kUsersRecordSizeOld = 256;

// Reads record session.user_record of the USERS file at `path` into `record`
// (the address of session.user), in the older layout when session.PCB12 is 1.
// `size` is the buffer size and the number of bytes read. 0 on success, as
// the drop-file readers; 1 after the failure has been reported through
// start_failure (session/open_error.h), `record` untouched.
int16_t read_users_record(const char* path, uint16_t size, UserRecord* record);

// Copies `length` bytes of a fixed-width field and a zero byte. With `trim`
// nonzero, trailing spaces are dropped, but the first character is kept.
void copy_fixed_field(char* destination, const char* source, uint16_t length, int16_t trim);
