// The status line: rows 24 and 25 of the local screen, drawn with the window
// opened over them and closed again, so that no door output lands there.
#include <cstdio>
#include <cstring>

#include "clock/clock.h"
#include "console/console.h"
#include "dropfiles/pcboard_sys.h"
#include "pc/pc.h"
#include "serial/serial.h"
#include "session/record.h"
#include "term/output.h"
#include "term/term.h"

const char blank_line[81] =
    "                                                                                ";

namespace {

constexpr const char* kMarkLetters[2] = {"N", "X"};

// A status row being built: never longer than the 80 columns it has.
class RowText {
   public:
    explicit RowText(char (&buffer)[81]) : buf_(buffer) { buf_[0] = 0; }
    size_t length() const { return len_; }
    // At most `max` characters of `text` (a field that may fill its array).
    RowText& add(const char* text, size_t max = 80) {
        size_t n = strnlen(text, max);
        if (n > 80 - len_) n = 80 - len_;
        std::memcpy(buf_ + len_, text, n);
        len_ += n;
        buf_[len_] = 0;
        return *this;
    }
    template <size_t N>
    RowText& add_field(const char (&field)[N]) {
        return add(field, N);
    }
    RowText& pad_to(size_t target) {
        if (target > 80) target = 80;
        if (len_ < target) add(blank_line, target - len_);
        return *this;
    }

   private:
    char* buf_;
    size_t len_ = 0;
};

size_t field_length(const char* field, size_t size) {
    return strnlen(field, size);
}

void cells(const char* text, size_t n) {
    for (size_t i = 0; i < n && text[i]; ++i) put_cell(uint8_t(text[i]));
}

void node_field() {
    set_cursor(24, 1);
    set_attr(session.PCB12 == 1 ? kStatusAttr : kStatusNodeAttr);
    cells(session.node, sizeof session.node);
    put_cell(' ');
}

void caller_page() {
    size_t node_len = field_length(session.node, sizeof session.node);
    RowText line1(status.status_line1);
    line1.add("(").add_field(session.baud_rate);
    line1.add(session.error_connection != 0 && session.local == 0 ? "E) " : ") ");
    line1.add_field(session.fullname).add(" - ").add_field(session.user.u_city);
    // The times end at column 80 whatever the node's length.
    if (line1.length() + node_len < 67) line1.pad_to(67 - node_len);
    line1.add(session.system_time_HHMMSS, 5).add(" ").add_field(session.time_logged).add(" ");
    // A short logon time must not leave the row unfinished: the next row is
    // drawn from where this one wraps.
    line1.pad_to(79 - node_len);
    local_puts(status.status_line1);

    RowText line2(status.status_line2);
    bool line_file = session.WILDCAT == 1 || session.GAP == 1;
    line2.add_field(session.todays_date_MMDDYY);
    if (!(session.PCB12 == 1 || (session.PCB == 1 && session.USERSFILE == 0))) {
        line2.add("  Sec=");
        if (line_file) {
            line2.add_field(session.security_level);
        } else {
            char level[4];
            std::snprintf(level, sizeof level, "%u", unsigned(session.user.u_security));
            line2.add(level);
        }
    }
    line2.add(blank_line, 10);
    if (!line_file) {
        if (session.callalarm == 1) line2.add("(A)");
        if (session.pagebell == 1) line2.add("(B)");
        if (session.printer == 1) line2.add("(P)");
    }
    line2.pad_to(45).add("ALT-H=Help");
    line2.pad_to(79 - field_length(progname, sizeof progname)).add_field(progname);
    set_cursor(25, 1);
    local_puts(status.status_line2);

    show_sysop_mark(kMarkShow);
}

void help_page() {
    local_puts(" Alt ->  N=Next X=DOS H=Com port status");
    set_cursor(25, 3);
    local_puts(" F3=Print F4=PageBell F5=Shell F7=CallAlarm F8=Exit Door F9=Toggle Screen");
}

void com_port_page() {
    char text[81];
    RowText t(text);
    t.add(" DTE Baud: ").add_field(session.bps_open);
    local_puts(text);
    // A three-digit node and a five-digit speed reach column 20: the next
    // field then starts after them instead of over the speed's last digit.
    int16_t col = cursor_col();
    set_cursor(24, col > 20 ? col : 20);
    local_puts(" ErrCorr: ");
    local_puts(session.error_connection != 0 ? "Yes" : "No");

    set_cursor(25, 3);
    RowText c(text);
    c.add(" Carrier : ").add_field(session.baud_rate);
    local_puts(text);
    set_cursor(25, 20);
    local_puts(" Uart   : ");
    if (session.baud_rate[0] == 'L')
        local_puts("N/A");
    else if (serial.fifo_on == 1)
        local_puts("16550A FIFO enabled");
    else
        local_puts("8250/16450");
}

void blank_page() {
    local_putstd("\x1b[0;30;47m");
    set_cursor(24, 1);
    local_putstd("\x1b[K");
    set_cursor(25, 1);
    local_putstd("\x1b[K");
}

// The console driver's rendition for an attribute outside the colour table:
// the same colours, so the door's next console text looks as before.
void ansi_rendition(uint8_t attr, char (&out)[24]) {
    static constexpr int kAnsiColor[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    std::snprintf(out, sizeof out, "\x1b[0;%s%s3%d;4%dm", (attr & 0x08) ? "1;" : "",
                  (attr & 0x80) ? "5;" : "", kAnsiColor[attr & 0x07],
                  kAnsiColor[(attr >> 4) & 0x07]);
}

}  // namespace

void save_cursor() {
    status.saved_row = cursor_row();
    status.saved_col = cursor_col();
    status.saved_attr = get_attr();
}

void restore_cursor() {
    set_cursor(status.saved_row, status.saved_col);
    set_attr(status.saved_attr);
    if (status.saved_attr >= 0 && status.saved_attr < kColorCount) {
        local_putstd(color_table[status.saved_attr]);
    } else {
        char rendition[24];
        ansi_rendition(uint8_t(status.saved_attr), rendition);
        local_putstd(rendition);
    }
}

void status_draw() {
    save_cursor();
    status.status_busy = 1;
    full_window();
    if (status.status_page != kStatusBlank) {
        node_field();
        set_attr(kStatusAttr);
    }
    switch (status.status_page) {
        case kStatusHelp:
            help_page();
            break;
        case kStatusComPort:
            com_port_page();
            break;
        case kStatusMark:
            status.status_page = kStatusCaller;
            show_sysop_mark(kMarkToggle);
            break;
        case kStatusBlank:
            blank_page();
            break;
        default:
            status.status_page = kStatusCaller;
            time_text(session.system_time_HHMMSS);
            caller_page();
            break;
    }
    status_window();
    restore_cursor();
}

void update_status() {
    if (status.status_busy == 0 && session.display == 1) {
        status.status_page = kStatusCaller;
        status_draw();
        status.status_busy = 0;
    }
    session.status_refresh = 0;
}

void clear_status() {
    if (session.display == 1 && status.status_busy == 0) {
        int16_t page = status.status_page;
        status.status_page = kStatusBlank;
        status_draw();
        status.status_page = page;
        status.status_line1[0] = 0;
        status.status_line2[0] = 0;
        session.status_refresh = 0;
        status.status_busy = 0;
    }
}

void status_next() {
    if (status.status_busy == 0 && session.display == 1) {
        clear_status();
        ++status.status_page;
        status_draw();
        status.status_busy = 0;
    }
}

void status_set_mark(int16_t index) {
    status.sysop_mark = index;
    if (status.status_busy == 0 && session.display == 1) {
        status.status_page = kStatusMark;
        status_draw();
        status.status_busy = 0;
    }
}

int16_t toggle_pcb_flag(int16_t flag, uint16_t position) {
    const char* text = flag != 0 ? " 0" : "-1";
    if (session.dropfile_image) std::memcpy(session.dropfile_image + position, text, 2);
    return text[0] == '-' ? 1 : 0;
}

void toggle_printer() {
    session.printer = toggle_pcb_flag(session.printer, kPcbPrinterAt);
    update_status();
}

void toggle_pagebell() {
    session.pagebell = toggle_pcb_flag(session.pagebell, kPcbPagebellAt);
    update_status();
}

void toggle_callalarm() {
    session.callalarm = toggle_pcb_flag(session.callalarm, kPcbCallalarmAt);
    update_status();
}

void toggle_display() {
    session.display = toggle_pcb_flag(session.display, kPcbDisplayAt);
    if (session.display == 0) {
        clear_screen();
        return;
    }
    set_cursor(1, 1);
    local_puts("<Screen Display On>");
    clear_status();
    update_status();
}

void show_sysop_mark(int16_t mode) {
    if (session.display != 1 || session.text_dropfile == 1 || !session.dropfile_image) return;
    set_cursor(24, 74);
    uint8_t letter;
    if (mode == kMarkShow) {
        letter = session.dropfile_image[kPcbMarkAt];
    } else {
        // Only the two mark keys choose a letter.
        if (status.sysop_mark != 0 && status.sysop_mark != 1) return;
        uint8_t chosen = uint8_t(kMarkLetters[status.sysop_mark][0]);
        Regs r;
        r.ah = 0x08;
        r.bh = 0;
        int86(0x10, r);
        letter = r.al == chosen ? ' ' : chosen;
    }
    session.dropfile_image[kPcbMarkAt] = letter;
    if (letter != ' ') set_attr(kStatusMarkAttr);
    put_cell(letter);
}
