// The door author's header declares the runtime's routines a second time, so
// that it can be read (and installed) on its own. Taking each one's address
// with both declarations in sight stops the build when the two drift apart:
// a changed argument list makes the name ambiguous, a changed result
// conflicts outright.
#include <tarnwell/door.h>

#include "clock/clock.h"
#include "console/console.h"
#include "session/dos_file.h"
#include "session/session.h"
#include "term/display.h"
#include "term/input.h"
#include "term/output.h"

namespace {

[[maybe_unused]] const void* const kContract[] = {
    reinterpret_cast<const void*>(&open_door),
    reinterpret_cast<const void*>(&close_door),
    reinterpret_cast<const void*>(&s_puts),
    reinterpret_cast<const void*>(&s_putstd),
    reinterpret_cast<const void*>(&s_putsn),
    reinterpret_cast<const void*>(&s_putc),
    reinterpret_cast<const void*>(&transmit_data),
    reinterpret_cast<const void*>(&s_putv),
    reinterpret_cast<const void*>(&newline),
    reinterpret_cast<const void*>(&back_space),
    reinterpret_cast<const void*>(&color),
    reinterpret_cast<const void*>(&pos_cursor),
    reinterpret_cast<const void*>(&clear_eol),
    reinterpret_cast<const void*>(&clear_row),
    reinterpret_cast<const void*>(&clr_screen),
    reinterpret_cast<const void*>(&local_putc),
    reinterpret_cast<const void*>(&local_puts),
    reinterpret_cast<const void*>(&local_putstd),
    reinterpret_cast<const void*>(&put_cell),
    reinterpret_cast<const void*>(&set_cursor),
    reinterpret_cast<const void*>(&cursor_row),
    reinterpret_cast<const void*>(&cursor_col),
    reinterpret_cast<const void*>(&set_attr),
    reinterpret_cast<const void*>(&get_attr),
    reinterpret_cast<const void*>(&full_window),
    reinterpret_cast<const void*>(&status_window),
    reinterpret_cast<const void*>(&clear_screen),
    reinterpret_cast<const void*>(&inkey),
    reinterpret_cast<const void*>(&getkey),
    reinterpret_cast<const void*>(&keystat),
    reinterpret_cast<const void*>(&check_keypress),
    reinterpret_cast<const void*>(&check_CR),
    reinterpret_cast<const void*>(&check_abort),
    reinterpret_cast<const void*>(&wait_keypress),
    reinterpret_cast<const void*>(&reset_idle),
    reinterpret_cast<const void*>(&input),
    reinterpret_cast<const void*>(&purge_buffer),
    reinterpret_cast<const void*>(&get_cmdline),
    reinterpret_cast<const void*>(&get_cmdline_raw),
    reinterpret_cast<const void*>(&get_nextpar),
    reinterpret_cast<const void*>(&prompt_def),
    reinterpret_cast<const void*>(&get_def),
    reinterpret_cast<const void*>(&get_defn),
    reinterpret_cast<const void*>(&get_defen),
    reinterpret_cast<const void*>(&get_defyn),
    reinterpret_cast<const void*>(&force_enter),
    reinterpret_cast<const void*>(&display_file),
    reinterpret_cast<const void*>(&nomore),
    reinterpret_cast<const void*>(&shared_open),
    reinterpret_cast<const void*>(&shared_read),
    reinterpret_cast<const void*>(&shared_write),
    reinterpret_cast<const void*>(&shared_seek),
    reinterpret_cast<const void*>(&shared_lock),
    reinterpret_cast<const void*>(&shared_unlock),
    reinterpret_cast<const void*>(&shared_take_turn),
    reinterpret_cast<const void*>(&shared_close),
    reinterpret_cast<const void*>(&shared_error_text),
    reinterpret_cast<const void*>(&display_time),
    reinterpret_cast<const void*>(&check_time_left),
    reinterpret_cast<const void*>(&minutes_remaining),
    reinterpret_cast<const void*>(&minutes_in_door),
    reinterpret_cast<const void*>(&minutes_to_event),
    reinterpret_cast<const void*>(&logon_to_event),
    reinterpret_cast<const void*>(&hhmm_to_minutes),
    reinterpret_cast<const void*>(&adjust_time_allowed),
    reinterpret_cast<const void*>(&low_time_warning),
    reinterpret_cast<const void*>(&event_minutes),
    reinterpret_cast<const void*>(&get_time),
    reinterpret_cast<const void*>(&time_text),
    reinterpret_cast<const void*>(&date_text),
    reinterpret_cast<const void*>(&dos_shell),
    reinterpret_cast<const void*>(&debug_on),
};

}  // namespace
