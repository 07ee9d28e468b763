// The caller's time allowance in whole minutes of wall-clock time, the event
// adjustment, and the date and time texts of the session record. All time
// comes from DOS (2Ah date, 2Ch time).
#pragma once

#include <cstdint>

// The allowance itself lives in the session record (min_left, time_credit,
// door_start_HHMMSS, ...). The clock keeps only the time the caller is not
// charged for: while the sysop chats with them, their minutes stand still.
struct ClockState {
    // Seconds of finished stretches the caller was not charged for.
    int32_t uncharged_seconds = 0;
    // Second of the day the current stretch began; -1 while charging.
    int32_t charge_paused_at = -1;
    // The low-time warning a door asked for: at `warn_at` minutes left or
    // fewer (0: none), `warn_text` shown and `warn_call` called, once until
    // the minutes rise above it again.
    int16_t warn_at = 0;
    const char* warn_text = nullptr;
    void (*warn_call)(int16_t minutes_left) = nullptr;
    bool warned = false;
};
extern ClockState& clock_state;  // in the runtime's state (session/runtime_state.h)

// HH:MM:SS / MM/DD/YY of now into a 9-byte buffer; returns the buffer.
char* time_text(char* buffer);
char* date_text(char* buffer);
// At open: the date into `date_buffer`, the time into `time_buffer`, then the
// time again into door_start_HHMMSS.
void take_date_time(char* time_buffer, char* date_buffer);

// "H:MM", "HH:MM" or "HH:MM:SS" as minutes since midnight (0 without a colon).
int16_t hhmm_to_minutes(const char* text);
int16_t event_minutes();
// Minutes the caller has been charged for since the door opened (every
// minute but the uncharged ones); refreshes system_time_HHMMSS.
int16_t minutes_in_door();
int16_t minutes_remaining();
// From the stored system_time_HHMMSS (not refreshed) to event_time.
int16_t minutes_to_event();
int16_t logon_to_event();

// A 16-bit value, low byte first, into dropfile_image at `offset`, one of
// the offsets dropfiles/pcboard_sys.h names.
void put_image_word(int16_t value, uint16_t offset);

void event_warning();
// At open: min_left from a fixed event, then the credit move.
void event_adjust();
// At open, older PCBOARD.SYS layout only: min_left from time_limit and the logon time.
void compute_min_left();
// Stores the minutes left into the image; ends the session when they run out.
void check_time_left();
// A warning when the caller's minutes left (credit counted) fall to
// `minutes` or fewer, at the next look at the time (every wait makes one):
// `text` on a line of its own in bright red (nullptr: "Only N minutes left!"
// with the figure; "": nothing shown), then `call` with the minutes left (may
// be null). Once, until credit lifts the minutes above `minutes` again.
// `minutes` 0 or below: no warning.
void low_time_warning(int16_t minutes, const char* text, void (*call)(int16_t minutes_left));
// Adds credit minutes during the session, bounded by the next event.
void adjust_time_allowed(int16_t minutes);
// "(used used, left left) " to caller and local screen.
void display_time();
// Seconds since midnight.
int32_t get_time();

// The caller's minutes stand still from pause_charge to resume_charge. A
// fixed event still comes first: resume_charge gives back no more time than
// leaves the caller off before it.
void pause_charge();
void resume_charge();
