#include "tests/runtime_fixture.h"

#include "term/term.h"

// Each runtime folder's state struct is assigned afresh here.
void reset_runtime() {
    term = TermState{};
}
