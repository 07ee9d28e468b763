// Files through DOS handles (INT 21h): what the drop-file readers, the
// write-back and the file display share, and the routines a door uses for
// files that several nodes share.
#pragma once

#include <cstdint>

// Access and sharing modes of an open (AL of 3Dh).
constexpr uint8_t kReadDenyNone = 0x40;
constexpr uint8_t kReadWriteDenyNone = 0x42;
constexpr uint8_t kReadWriteDenyAll = 0x12;

// DOS open of `path` with `mode`: the handle, or -1 when it fails.
int16_t open_handle(const char* path, uint8_t mode);

// DOS read of up to `count` bytes: the number read, 0 when the read fails.
int16_t read_block(int16_t handle, void* buffer, uint16_t count);

// DOS write of `count` bytes: 1 when all were written, else 0.
int16_t write_block(int16_t handle, const void* buffer, uint16_t count);

// DOS seek to `offset` bytes from the start: false when it fails.
bool seek_to(int16_t handle, int32_t offset);
bool seek_start(int16_t handle);

void close_handle(int16_t handle);

// --- Files shared by nodes: the routines and their codes are declared for
// door authors in <tarnwell/door.h>; each returns 0 or the DOS error.
int16_t shared_open(const char* name, uint8_t access, uint8_t sharing, int16_t create,
                    int16_t* handle);
int16_t shared_read(int16_t handle, void* buffer, uint16_t count, uint16_t* got);
int16_t shared_write(int16_t handle, const void* buffer, uint16_t count);
int16_t shared_seek(int16_t handle, int32_t offset, uint8_t from, uint32_t* position);
int16_t shared_lock(int16_t handle, uint32_t offset, uint32_t length);
int16_t shared_unlock(int16_t handle, uint32_t offset, uint32_t length);
int16_t shared_take_turn(int16_t handle, uint32_t offset, uint32_t length, uint16_t wait_ms);
int16_t shared_close(int16_t handle);
const char* shared_error_text(int16_t error);
