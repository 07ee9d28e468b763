// Files through DOS handles (INT 21h): what the drop-file readers, the
// write-back and the file display share.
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
