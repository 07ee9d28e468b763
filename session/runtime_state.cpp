#include "session/runtime_state.h"

// Nothing re-initialises it in the door, since a process opens one session.
RuntimeState runtime;

SessionRecord& session = runtime.session;
TermState& term = runtime.term;
PcbFile& pcbfile = runtime.pcbfile;
LineDropfile& linefile = runtime.linefile;
Status& status = runtime.status;
SerialState& serial = runtime.serial;
WatchdogState& watchdog = runtime.watchdog;
ClockState& clock_state = runtime.clock_state;
ChatState& chat = runtime.chat;
