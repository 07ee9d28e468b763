// The session record: the process-wide door-info variables that the drop-file
// readers fill at open and everything else reads. One session per process, so
// this is one global, `session`, and code says `session.DUMP_USER`.
//
// Widths are the door's own: int is int16_t, byte is uint8_t, a text of up to
// N characters is char[N + 1]. A fresh SessionRecord{} holds the values the
// program starts with.
#pragma once

#include <cstdint>

// The caller's record as read from the USERS file (or partly filled by the
// line-per-field reader). Text fields hold the text and a zero byte; raw
// fields hold bytes as stored, without a terminator.
struct UserRecord {
    char u_name[26] = {};
    char u_city[25] = {};
    char u_password[13] = {};
    char u_data_phone[14] = {};
    char u_home_phone[14] = {};
    char u_last_date[7] = {};  // YYMMDD
    char u_last_time[6] = {};  // HH:MM
    char u_expert[2] = {};
    char u_protocol[2] = {};
    char u_scan_date[7] = {};  // YYMMDD
    uint8_t u_security = 0;
    uint16_t u_times_on = 0;
    uint8_t u_page_len = 0;
    int32_t u_uploads = 0;
    int32_t u_downloads = 0;
    uint8_t u_daily_bytes[8] = {};
    char u_comment1[31] = {};
    char u_comment2[31] = {};
    uint16_t u_elapsed = 0;
    char u_expire_date[7] = {};  // YYMMDD
    uint8_t u_expire_sec = 0;
    uint8_t u_last_conf = 0;
    char u_conf_reg[6] = {};  // 5 raw bytes and a zero byte
    char u_conf_exp[6] = {};
    char u_conf_scan[6] = {};
    uint8_t u_total_dl[8] = {};
    uint8_t u_total_ul[8] = {};
    char u_delete[2] = {};
    uint8_t u_last_read[161] = {};
};

struct SessionRecord {
    // Options the door program sets before open_door.
    int16_t FORCEOFFHOOK = 0;
    int16_t USERSFILE = 0;
    uint8_t page_length = 23;
    char logoff_msg[44] = "Returning to system, Please wait...      \r\n";
    int16_t logoff_color = 13;
    char error_msg11[41] = {};

    // Session end. The flags are only ever raised (single 16-bit stores, some
    // from interrupt handlers); `option` is chosen once, at close.
    int16_t DUMP_USER = 0;
    int16_t carrier_lost = 0;
    int16_t keyboard_timeout = 0;
    int16_t time_expired = 0;
    int16_t sysop_exit = 0;
    uint8_t option = 0;

    // Kind of drop file and the open files.
    int16_t PCB = 0;
    int16_t PCB12 = 0;
    int16_t WILDCAT = 0;
    int16_t GAP = 0;
    int16_t DOOR32 = 0;   // DOOR32.SYS
    int16_t DORINFO = 0;  // DORINFOn.DEF
    uint8_t text_dropfile = 0;
    int16_t dropfile_handle = 0;
    uint8_t* dropfile_image = nullptr;
    uint8_t* file_buffer = nullptr;  // 2048 bytes, taken at open
    int16_t local = 0;
    int16_t port = 0;
    char aport[4] = {};
    int16_t port_override = 0;
    UserRecord user{};
    int16_t user_record = 0;

    // Caller identity and connection.
    char fullname[26] = {};
    char firstname[16] = {};
    // The caller's alias (handle) when the board gives one: DOOR32.SYS line
    // 7, the 52-line DOOR.SYS line 36.
    char alias[26] = {};
    char password[13] = {};
    char security_level[6] = {};
    int16_t graphics = 0;
    // The terminal as the board wrote it: "ASCII", "ANSI", "Avatar" or
    // "RIP" (graphics says only whether ANSI colour is sent).
    char emulation[7] = {};
    int16_t expert = 0;
    int16_t ansi_ng = 0;
    char default_color[6] = {};
    char language[6] = {};
    char node[4] = {};
    char baud_rate[6] = {};
    char bps_open[6] = {};
    int16_t error_connection = 0;
    int16_t parity = 0;
    char netchat[2] = {};
    char sysop_next[2] = {};
    char protocol[16] = {};
    char caller_bday[9] = {};
    char monitor_type[6] = {};
    uint8_t name_in_use = 0;

    // Board and sysop.
    char sysop_name[16] = {};
    char sysop_alias[16] = {};
    char main_dir[16] = {};
    char gen_dir[16] = {};
    int16_t record_lock = 0;
    int16_t display = 0;
    int16_t printer = 0;
    int16_t pagebell = 0;
    int16_t callalarm = 0;
    char event_time[6] = {};  // HH:MM
    int16_t event_active = 0;
    int16_t event_slide = 0;

    // Time and limits (minutes; times of day as minutes since midnight).
    int16_t time_limit = 0;
    int16_t min_left = 0;
    int16_t time_on = 0;
    char time_logged[6] = {};  // HH:MM
    int16_t prev_used = 0;
    int16_t time_credit = 0;
    int16_t time_credit_old = 0;
    int16_t time_added = 0;
    char min_remaining[6] = "12345";
    char sec_remaining[6] = "12345";
    char door_opened[6] = {};
    char last_called[6] = {};
    char system_time_HHMMSS[9] = {};
    char todays_date_MMDDYY[9] = {};
    char door_start_HHMMSS[9] = {};
    int16_t dload_limit = 0;
    int16_t current_conf = 0;
    char* conferences = nullptr;
    uint8_t mem_msg[4] = {};
    char daily_files[6] = {};
    char max_files[5] = {};
    char download_Kbytes[11] = {};
    char upload_Kbytes[11] = {};
    char upload_total[6] = {};
    char dload_total[6] = {};
    char daily_bytes[6] = {};
    char high_msg[11] = {};
    char max_sec[6] = {};
    char last_file_scan[9] = {};
    char total_doors[6] = {};
    char msgs_left[6] = {};

    // Terminal and input state.
    int16_t scan_code = 0;
    int16_t key_source = 0;  // 0 none, 1 local keyboard, 2 serial line
    int16_t status_refresh = 0;
    int16_t abort_output = 0;
    int16_t linenum = 0;
    char par[129] = {};
    char cmdline[129] = {};
};

extern SessionRecord& session;  // in the runtime's state (session/runtime_state.h)

// Supplied by the door program (door/door.cpp): its display name.
extern char progname[21];
