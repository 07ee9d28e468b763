// The blocks a session takes from the heap are kept until its process ends,
// as a DOS program's are. A test's process is the VirtualPc; declare one of
// these after it to give them back before the machine goes.
#pragma once

#include "pc/pc.h"
#include "session/record.h"

struct SessionBlocks {
    SessionBlocks() = default;
    SessionBlocks(const SessionBlocks&) = delete;
    SessionBlocks& operator=(const SessionBlocks&) = delete;
    ~SessionBlocks() {
        heap_free(session.dropfile_image);
        heap_free(session.file_buffer);
        heap_free(session.conferences);
        session.dropfile_image = nullptr;
        session.file_buffer = nullptr;
        session.conferences = nullptr;
    }
};
