#include "session/session.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock/clock.h"
#include "console/console.h"
#include "dropfiles/door32_sys.h"
#include "dropfiles/dorinfo_def.h"
#include "dropfiles/line_dropfile.h"
#include "dropfiles/pcboard_sys.h"
#include "dropfiles/users_file.h"
#include "pc/pc.h"
#include "serial/modem.h"
#include "serial/port_setting.h"
#include "serial/serial.h"
#include "session/dos_file.h"
#include "session/open_error.h"
#include "session/port_override.h"
#include "session/record.h"
#include "term/output.h"

const char* const logoff_table[5] = {
    session.logoff_msg,
    "\r\n\aCARRIER LOST!!",
    "\r\n\aAutomatic disconnect, Keyboard Timeout!",
    "\r\n\aSysop has requested your return to the board...",
    "\r\n\a Returning to system, time Expired!",
};

namespace {

constexpr uint16_t kFileBufferSize = 2048;
constexpr uint16_t kUsersRecordRead = 400;

// Boards on Linux write a local drop file (comm type 0, COM0) for a door
// whose caller they hand over on standard input and output or on a socket;
// the sysop says where with TARNWELL_COM1. A setting of nothing leaves the
// session local.
bool caller_on_com1() {
    const char* setting = dos_getenv("TARNWELL_COM1");
    return setting != nullptr && *setting != '\0' && !port_setting_is_none(setting);
}

void take_caller_on_com1() {
    session.local = 0;
    session.port = 1;
    std::strcpy(session.aport, "1");
    // The speed the board gave, where it gave one; else the usual DTE rate.
    const char* speed = session.bps_open;
    bool usable = speed[0] >= '1' && speed[0] <= '9' && !std::strchr(speed, 'L');
    std::snprintf(session.baud_rate, sizeof session.baud_rate, "%s", usable ? speed : "38400");
}

}  // namespace

void open_door(char* path, const char* users_path, const char* port_argument) {
    static char no_path[1] = "";
    if (!path) path = no_path;
    if (!users_path) users_path = "";
    if (!port_argument) port_argument = "";

    set_attr(7);
    // The reader is chosen by the upper-cased name, but the file is opened by
    // the name as given: beside a stale upper-case twin, the board's own
    // lower-case file is the one read and written back. A name that matches
    // no file exactly still finds one in any case.
    std::string as_given = path;
    for (char* p = path; *p; ++p) *p = char(std::toupper(static_cast<unsigned char>(*p)));

    int16_t result;
    if (std::strstr(path, "PCBOARD.SYS")) {
        result = read_pcboard_sys(as_given.c_str(), kPcbImageSize);
    } else if (std::strstr(path, "DOOR32.SYS")) {
        result = read_door32_sys(as_given.c_str());
    } else if (is_dorinfo_name(path)) {
        result = read_dorinfo_def(as_given.c_str());
    } else {
        if (std::strstr(path, "CALLINFO.BBS")) session.WILDCAT = 1;
        result = read_line_dropfile(as_given.c_str());
    }
    if (result != 0) exit_process(result);
    // Files that name no emulation say only whether the caller has ANSI.
    if (session.emulation[0] == '\0')
        std::snprintf(session.emulation, sizeof session.emulation, "%s",
                      session.graphics ? "ANSI" : "ASCII");

    if (session.USERSFILE == 1 &&
        read_users_record(users_path, kUsersRecordRead, &session.user) != 0)
        exit_process(1);

    session.local = std::strchr(session.baud_rate, 'L') ? 1 : 0;
    if ((session.local == 1 || session.port == 0) && caller_on_com1()) take_caller_on_com1();

    if (parse_port_override(port_argument, users_path) == 0) exit_process(1);

    session.file_buffer = static_cast<uint8_t*>(heap_alloc(kFileBufferSize));
    if (!session.file_buffer) {
        s_putsn(kNoMemory);
        s_putsn("\n");
        set_exit_reason(kNoMemory);
        exit_process(1);
    }

    take_date_time(session.system_time_HHMMSS, session.todays_date_MMDDYY);
    tell_session(session.node, session.fullname);
    clear_status();
    sio_open(session.port);
    status.status_busy = 0;
    update_status();
    event_adjust();
    newline();
    if (session.PCB12 == 1) compute_min_left();
    tell_minutes_left(minutes_remaining());
}

void close_door() {
    tell_doing(DoorDoing::closing);
    // What the session still had to send is part of it: a caller who holds
    // the screen (XOFF, a modelled slow line) is charged the time until it
    // has left, or until the watchdog ends the wait, and the reason chosen
    // below sees that ending.
    drain_output();
    int16_t remaining = minutes_remaining();
    tell_minutes_left(remaining);
    if (session.text_dropfile == 0 && session.PCB12 != 1) put_image_word(remaining, kPcbMinLeftAt);

    bool write_back_failed = false;
    if (session.text_dropfile == 0) {
        session.time_credit_old = int16_t(session.time_credit_old + session.time_credit);
        session.time_credit = 0;
        put_image_word(session.time_credit_old, pcb_credit_at(session.PCB12 == 1));
        // Only the layout's 128 bytes go back, and no more than the file
        // held: a board that writes the file longer keeps whatever it put
        // after them, and one that writes it shorter keeps its length.
        uint32_t at = 0;
        int16_t e = shared_seek(session.dropfile_handle, 0, 0, &at);
        // (A write of no bytes would cut the file off where it stands.)
        if (e == 0 && pcbfile.image_length != 0)
            e = shared_write(session.dropfile_handle, session.dropfile_image, pcbfile.image_length);
        int16_t closed = shared_close(session.dropfile_handle);
        if (e == 0) e = closed;
        if (session.DUMP_USER == 0) clr_screen();
        // The board would take the minutes it wrote for the ones used: the
        // sysop hears of it, and the exit code tells the board.
        if (e != 0) {
            write_back_failed = true;
            std::string why =
                "Error writing back: " + pcbfile.path + " (" + shared_error_text(e) + ")";
            s_putsn(("\a\r\n" + why + "\r\n").c_str());
            set_failed_end(kExitWriteBackFailed, why.c_str());
        }
    }

    newline();
    if (session.graphics != 0) color(session.logoff_color);

    int16_t logoff_remote = 1;
    if (session.sysop_exit == 1) session.option = 3;
    if (session.keyboard_timeout == 1) session.option = 2;
    if (session.time_expired == 1) session.option = 4;
    if (session.carrier_lost == 1) {
        session.option = 1;
        session.display = 1;
        if (session.FORCEOFFHOOK == 1) force_offhook();
        logoff_remote = 0;
    }

    if (logoff_remote == 1)
        s_puts(logoff_table[session.option]);
    else
        s_putsn(logoff_table[session.option]);
    // The same words for whoever started the door, should it end with exit
    // code 1 (the closed door does when its caller was never on the line).
    std::string said = logoff_table[session.option];
    said.erase(0, said.find_first_not_of("\r\n\a "));
    said.erase(said.find_last_not_of("\r\n ") + 1);
    if (!write_back_failed) set_exit_reason(said.c_str());

    sio_close();
}
