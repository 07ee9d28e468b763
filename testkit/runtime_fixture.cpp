#include "testkit/runtime_fixture.h"

#include <stdexcept>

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

namespace testing_pc {

namespace {
int runtimes_alive = 0;
}  // namespace

OneRuntimeAtATime::OneRuntimeAtATime() {
    if (runtimes_alive > 0)
        throw std::logic_error(
            "RuntimePc: a second RuntimePc was made while another is alive. A RuntimePc is "
            "one process of the door, and the runtime's state is the process's: let the first "
            "one go (end its scope) before making the next.");
    ++runtimes_alive;
}

OneRuntimeAtATime::~OneRuntimeAtATime() {
    --runtimes_alive;
}

}  // namespace testing_pc
