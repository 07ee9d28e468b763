#include "tests/runtime_fixture.h"

#include "session/runtime_state.h"

void reset_runtime() {
    runtime = RuntimeState{};
}
