#include "session/record.h"

// Everything starts from the initial values given in the record's definition;
// nothing re-initialises it, since a process opens one session.
SessionRecord session;
