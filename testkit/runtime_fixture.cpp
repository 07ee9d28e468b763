#include "testkit/runtime_fixture.h"

#include "pc/pc.h"
#include "session/runtime_state.h"
#include "tarnwell/door.h"

void reset_runtime() {
    runtime = RuntimeState{};
    // The door's own storage that the contract names.
    real_page_length = 0;
}

void release_session_blocks() {
    heap_free(session.dropfile_image);
    heap_free(session.file_buffer);
    heap_free(session.conferences);
    session.dropfile_image = nullptr;
    session.file_buffer = nullptr;
    session.conferences = nullptr;
}
