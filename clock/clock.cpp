#include "clock/clock.h"

#include <cstdio>
#include <cstring>

#include "dropfiles/pcboard_sys.h"
#include "pc/pc.h"
#include "session/record.h"
#include "term/output.h"

namespace {

constexpr int16_t kMinutesPerDay = 1440;
constexpr int32_t kSecondsPerDay = 86400;

void two_digits(char* at, int value) {
    at[0] = char('0' + (value / 10) % 10);
    at[1] = char('0' + value % 10);
}

// A negative difference of two times of day is a session across midnight.
int16_t day_difference(int16_t later, int16_t earlier) {
    int16_t d = int16_t(later - earlier);
    if (d < 0) d = int16_t(d + kMinutesPerDay);
    return d;
}

int32_t second_difference(int32_t later, int32_t earlier) {
    int32_t d = later - earlier;
    if (d < 0) d += kSecondsPerDay;
    return d;
}

// HH:MM:SS as seconds since midnight.
int32_t seconds_of_day(const char* hhmmss) {
    int32_t seconds = 0;
    for (int i = 6; i <= 7 && hhmmss[i] >= '0' && hhmmss[i] <= '9'; ++i)
        seconds = seconds * 10 + (hhmmss[i] - '0');
    return int32_t(hhmm_to_minutes(hhmmss)) * 60 + seconds;
}

int32_t uncharged_until(int32_t now) {
    int32_t uncharged = clock_state.uncharged_seconds;
    if (clock_state.charge_paused_at >= 0)
        uncharged += second_difference(now, clock_state.charge_paused_at);
    return uncharged;
}

// The minute of the day the caller's clock shows: the wall clock with the
// uncharged stretches taken out, as if they had never happened.
int16_t charged_minute(const char* hhmmss) {
    int32_t now = seconds_of_day(hhmmss);
    int32_t charged =
        (now - uncharged_until(now) % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
    return int16_t(charged / 60);
}

}  // namespace

char* time_text(char* buffer) {
    Regs r;
    r.ah = 0x2C;
    int86(0x21, r);
    two_digits(buffer, r.ch);
    buffer[2] = ':';
    two_digits(buffer + 3, r.cl);
    buffer[5] = ':';
    two_digits(buffer + 6, r.dh);
    buffer[8] = 0;
    return buffer;
}

char* date_text(char* buffer) {
    Regs r;
    r.ah = 0x2A;
    int86(0x21, r);
    two_digits(buffer, r.dh);
    buffer[2] = '/';
    two_digits(buffer + 3, r.dl);
    buffer[5] = '/';
    two_digits(buffer + 6, r.cx % 100);
    buffer[8] = 0;
    return buffer;
}

void take_date_time(char* time_buffer, char* date_buffer) {
    date_text(date_buffer);
    time_text(time_buffer);
    time_text(session.door_start_HHMMSS);
}

int16_t hhmm_to_minutes(const char* text) {
    const char* colon = std::strchr(text, ':');
    if (!colon) return 0;
    int hours = 0;
    for (const char* p = text; p < colon && *p >= '0' && *p <= '9'; ++p)
        hours = hours * 10 + (*p - '0');
    int minutes = 0;
    for (int i = 1; i <= 2 && colon[i] >= '0' && colon[i] <= '9'; ++i)
        minutes = minutes * 10 + (colon[i] - '0');
    return int16_t(hours * 60 + minutes);
}

int16_t event_minutes() {
    return hhmm_to_minutes(session.event_time);
}

int16_t minutes_in_door() {
    time_text(session.system_time_HHMMSS);
    bool all_charged = clock_state.uncharged_seconds == 0 && clock_state.charge_paused_at < 0;
    int16_t now = all_charged ? hhmm_to_minutes(session.system_time_HHMMSS)
                              : charged_minute(session.system_time_HHMMSS);
    return day_difference(now, hhmm_to_minutes(session.door_start_HHMMSS));
}

int16_t minutes_remaining() {
    return int16_t(session.min_left - minutes_in_door());
}

int16_t minutes_to_event() {
    return day_difference(event_minutes(), hhmm_to_minutes(session.system_time_HHMMSS));
}

int16_t logon_to_event() {
    int16_t e = event_minutes();
    int16_t l = hhmm_to_minutes(session.time_logged);
    return e > l ? int16_t(e - l) : 0;
}

void put_image_word(int16_t value, uint16_t offset) {
    if (!session.dropfile_image) return;
    session.dropfile_image[offset] = uint8_t(uint16_t(value) & 0xFF);
    session.dropfile_image[offset + 1] = uint8_t(uint16_t(value) >> 8);
}

void event_warning() {
    newline();
    color(12);
    s_puts("Warning, Time adjusted due to upcoming event!");
}

void event_adjust() {
    if (session.event_active == 1 && session.event_slide != 1 && session.PCB12 != 1 &&
        session.text_dropfile == 0) {
        int16_t x = logon_to_event();
        if (x != 0) {
            session.min_left = x;
            event_warning();
        }
    }
    session.time_credit_old = session.time_credit;
    session.time_credit = 0;
}

void compute_min_left() {
    time_text(session.system_time_HHMMSS);
    int16_t d = day_difference(hhmm_to_minutes(session.system_time_HHMMSS),
                               hhmm_to_minutes(session.time_logged));
    session.min_left = int16_t(session.time_limit - d);
}

void low_time_warning(int16_t minutes, const char* text, void (*call)(int16_t minutes_left)) {
    clock_state.warn_at = minutes > 0 ? minutes : 0;
    clock_state.warn_text = text;
    clock_state.warn_call = call;
    clock_state.warned = false;
}

namespace {

void warn_if_low(int16_t left) {
    ClockState& c = clock_state;
    if (c.warn_at <= 0 || session.DUMP_USER == 1) return;
    if (left > c.warn_at) {
        c.warned = false;
        return;
    }
    if (c.warned || left < 0) return;
    c.warned = true;  // first: what the warning does may look at the time again
    if (!c.warn_text || c.warn_text[0]) {
        char own[48];
        std::snprintf(own, sizeof own, "Only %d minute%s left!", left, left == 1 ? "" : "s");
        int16_t was = get_attr();
        newline();
        color(12);
        s_puts(c.warn_text ? c.warn_text : own);
        color(was);
        newline();
    }
    if (c.warn_call) c.warn_call(left);
}

}  // namespace

void check_time_left() {
    int16_t r = minutes_remaining();
    tell_minutes_left(r);
    if (session.text_dropfile == 0 && session.PCB12 != 1) put_image_word(r, kPcbMinLeftAt);
    if (session.time_credit + r < 0) {
        session.time_expired = 1;
        session.DUMP_USER = 1;
    }
    warn_if_low(int16_t(session.time_credit + r));
}

void adjust_time_allowed(int16_t minutes) {
    if (session.text_dropfile == 1) return;
    session.time_credit = int16_t(session.time_credit + minutes);
    int16_t t = int16_t(minutes_remaining() + session.time_credit);
    if (session.PCB12 != 1) {
        int16_t m = minutes_to_event();
        if (t > m) {
            session.time_credit = int16_t(session.time_credit - (t - m));
            event_warning();
        }
    }
    put_image_word(session.time_credit, pcb_credit_at(session.PCB12 == 1));
}

void display_time() {
    int16_t left = int16_t(minutes_remaining() + session.time_credit);
    int16_t in_door = minutes_in_door();
    session.time_on = hhmm_to_minutes(session.door_start_HHMMSS);
    int16_t used = int16_t(in_door + session.prev_used);

    color(14);
    char text[160];
    if (session.graphics) {
        std::snprintf(text, sizeof text, "%s(%s%d used, %s%d left%s) ", color_table[14],
                      color_table[10], used, color_table[12], left, color_table[14]);
    } else {
        std::snprintf(text, sizeof text, "(%d used, %d left) ", used, left);
    }
    s_putstd(text);
}

int32_t get_time() {
    Regs r;
    r.ah = 0x2C;
    int86(0x21, r);
    return int32_t(r.ch) * 3600 + int32_t(r.cl) * 60 + int32_t(r.dh);
}

void pause_charge() {
    if (clock_state.charge_paused_at >= 0) return;
    time_text(session.system_time_HHMMSS);
    clock_state.charge_paused_at = seconds_of_day(session.system_time_HHMMSS);
}

void resume_charge() {
    if (clock_state.charge_paused_at < 0) return;
    time_text(session.system_time_HHMMSS);
    clock_state.uncharged_seconds = uncharged_until(seconds_of_day(session.system_time_HHMMSS));
    clock_state.charge_paused_at = -1;
    // The board's fixed event does not wait for a caller the sysop chatted
    // with: the minutes that would run past it are charged after all.
    if (session.event_active != 1 || session.event_slide == 1 || session.PCB12 == 1 ||
        session.text_dropfile != 0)
        return;
    int16_t t = int16_t(minutes_remaining() + session.time_credit);
    int16_t m = minutes_to_event();
    if (t <= m) return;
    int32_t back = int32_t(t - m) * 60;
    clock_state.uncharged_seconds -=
        back < clock_state.uncharged_seconds ? back : clock_state.uncharged_seconds;
}
