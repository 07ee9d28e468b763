#include "session/dos_file.h"

#include <tarnwell/door.h>

#include <cstdlib>

#include "pc/pc.h"
#include "session/record.h"

namespace {

// One DOS call: 0, or the error it reported.
int16_t dos(Regs& r) {
    int86(0x21, r);
    return r.carry ? int16_t(r.ax ? r.ax : 1) : int16_t(0);
}

int16_t dos_open(const char* name, uint8_t mode, int16_t* handle) {
    Regs r;
    r.ah = 0x3D;
    r.al = mode;
    r.ds_dx = const_cast<char*>(name);
    int16_t e = dos(r);
    if (e == 0 && handle) *handle = int16_t(r.ax);
    return e;
}

int16_t dos_lock(int16_t handle, uint8_t unlock, uint32_t offset, uint32_t length) {
    Regs r;
    r.ah = 0x5C;
    r.al = unlock;
    r.bx = uint16_t(handle);
    r.cx = uint16_t(offset >> 16);
    r.dx = uint16_t(offset);
    r.si = uint16_t(length >> 16);
    r.di = uint16_t(length);
    return dos(r);
}

}  // namespace

int16_t open_handle(const char* path, uint8_t mode) {
    int16_t handle = -1;
    return dos_open(path, mode, &handle) == 0 ? handle : int16_t(-1);
}

int16_t read_block(int16_t handle, void* buffer, uint16_t count) {
    uint16_t got = 0;
    return shared_read(handle, buffer, count, &got) == 0 ? int16_t(got) : int16_t(0);
}

int16_t write_block(int16_t handle, const void* buffer, uint16_t count) {
    return shared_write(handle, buffer, count) == 0 ? 1 : 0;
}

bool seek_to(int16_t handle, int32_t offset) {
    uint32_t at = 0;
    return shared_seek(handle, offset, 0, &at) == 0 && at != 0xFFFFFFFFu;
}

bool seek_start(int16_t handle) {
    return seek_to(handle, 0);
}

void close_handle(int16_t handle) {
    shared_close(handle);
}

int16_t shared_open(const char* name, uint8_t access, uint8_t sharing, int16_t create,
                    int16_t* handle) {
    const uint8_t mode = uint8_t((access & 0x07) | (sharing & 0x70));
    int16_t e = dos_open(name, mode, handle);
    if (e != kDosFileNotFound || !create) return e;
    // Made empty, then opened as asked: the create call's own handle has no
    // sharing mode. Another node that made it first made the same file.
    Regs r;
    r.ah = 0x5B;
    r.cx = 0;
    r.ds_dx = const_cast<char*>(name);
    e = dos(r);
    if (e == 0) shared_close(int16_t(r.ax));
    if (e != 0 && e != kDosFileExists) return e;
    return dos_open(name, mode, handle);
}

int16_t shared_read(int16_t handle, void* buffer, uint16_t count, uint16_t* got) {
    Regs r;
    r.ah = 0x3F;
    r.bx = uint16_t(handle);
    r.cx = count;
    r.ds_dx = buffer;
    int16_t e = dos(r);
    if (got) *got = e == 0 ? r.ax : 0;
    return e;
}

int16_t shared_write(int16_t handle, const void* buffer, uint16_t count) {
    Regs r;
    r.ah = 0x40;
    r.bx = uint16_t(handle);
    r.cx = count;
    r.ds_dx = const_cast<void*>(buffer);
    int16_t e = dos(r);
    if (e == 0 && r.ax != count) return kDosDiskFull;
    return e;
}

int16_t shared_seek(int16_t handle, int32_t offset, uint8_t from, uint32_t* position) {
    Regs r;
    r.ah = 0x42;
    r.al = from;
    r.bx = uint16_t(handle);
    r.cx = uint16_t(uint32_t(offset) >> 16);
    r.dx = uint16_t(uint32_t(offset) & 0xFFFF);
    int16_t e = dos(r);
    if (e == 0 && position) *position = (uint32_t(r.dx) << 16) | r.ax;
    return e;
}

int16_t shared_lock(int16_t handle, uint32_t offset, uint32_t length) {
    return dos_lock(handle, 0, offset, length);
}

int16_t shared_unlock(int16_t handle, uint32_t offset, uint32_t length) {
    return dos_lock(handle, 1, offset, length);
}

int16_t shared_take_turn(int16_t handle, uint32_t offset, uint32_t length, uint16_t wait_ms) {
    // Nodes wait in steps of their own length, so two that keep meeting do
    // not stay in step.
    const uint16_t step = uint16_t(50 + (std::atoi(session.node) % 8) * 7);
    uint32_t waited = 0;
    for (;;) {
        int16_t e = shared_lock(handle, offset, length);
        if (e != kDosLockViolation && e != kDosSharingViolation) return e;
        if (waited >= wait_ms || session.DUMP_USER == 1) return kDosLockViolation;
        uint16_t now = uint16_t(wait_ms - waited < step ? wait_ms - waited : step);
        delay_until_set(now, session.DUMP_USER);
        waited += now;
    }
}

int16_t shared_close(int16_t handle) {
    Regs r;
    r.ah = 0x3E;
    r.bx = uint16_t(handle);
    return dos(r);
}

const char* shared_error_text(int16_t error) {
    switch (error) {
        case 0:
            return "done";
        case kDosFileNotFound:
            return "file not found";
        case kDosPathNotFound:
            return "path not found";
        case kDosTooManyOpenFiles:
            return "too many open files";
        case kDosAccessDenied:
            return "access denied";
        case kDosInvalidHandle:
            return "the file is not open";
        case kDosInvalidAccess:
            return "invalid access mode";
        case kDosSeekError:
            return "seek error";
        case kDosSharingViolation:
            return "the file is in use by another node";
        case kDosLockViolation:
            return "the file is busy: another node holds it";
        case kDosDiskFull:
            return "the disk is full";
        case kDosFileExists:
            return "the file exists already";
        default:
            return "file error";
    }
}
