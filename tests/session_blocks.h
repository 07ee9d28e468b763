// The blocks a session takes from the heap are kept until its process ends,
// as a DOS program's are. A test's process is the VirtualPc; declare one of
// these after it to give them back before the machine goes.
#pragma once

#include "testkit/runtime_fixture.h"

struct SessionBlocks {
    SessionBlocks() = default;
    SessionBlocks(const SessionBlocks&) = delete;
    SessionBlocks& operator=(const SessionBlocks&) = delete;
    ~SessionBlocks() { release_session_blocks(); }
};
