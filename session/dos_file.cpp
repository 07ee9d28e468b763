#include "session/dos_file.h"

#include "pc/pc.h"

int16_t open_handle(const char* path, uint8_t mode) {
    Regs r;
    r.ah = 0x3D;
    r.al = mode;
    r.ds_dx = const_cast<char*>(path);
    int86(0x21, r);
    return r.carry ? int16_t(-1) : int16_t(r.ax);
}

int16_t read_block(int16_t handle, void* buffer, uint16_t count) {
    Regs r;
    r.ah = 0x3F;
    r.bx = uint16_t(handle);
    r.cx = count;
    r.ds_dx = buffer;
    int86(0x21, r);
    if (r.carry) return 0;
    return int16_t(r.ax);
}

int16_t write_block(int16_t handle, const void* buffer, uint16_t count) {
    Regs r;
    r.ah = 0x40;
    r.bx = uint16_t(handle);
    r.cx = count;
    r.ds_dx = const_cast<void*>(buffer);
    int86(0x21, r);
    return (!r.carry && r.ax == count) ? 1 : 0;
}

bool seek_to(int16_t handle, int32_t offset) {
    Regs r;
    r.ah = 0x42;
    r.al = 0;  // from the start of the file
    r.bx = uint16_t(handle);
    r.cx = uint16_t(uint32_t(offset) >> 16);
    r.dx = uint16_t(uint32_t(offset) & 0xFFFF);
    int86(0x21, r);
    const int32_t at = int32_t((uint32_t(r.dx) << 16) | r.ax);
    return !r.carry && at != -1;
}

bool seek_start(int16_t handle) {
    return seek_to(handle, 0);
}

void close_handle(int16_t handle) {
    Regs r;
    r.ah = 0x3E;
    r.bx = uint16_t(handle);
    int86(0x21, r);
}
