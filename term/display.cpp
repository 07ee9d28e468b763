#include "term/display.h"

#include <cstring>

#include "clock/clock.h"
#include "pc/pc.h"
#include "session/dos_file.h"
#include "session/record.h"
#include "term/input.h"
#include "term/output.h"

namespace {

constexpr uint16_t kBlockSize = 2000;
// The staging line: 254 bytes and a terminator.
constexpr int16_t kStageLimit = 254;

// Bytes copied from the file on their way to s_putstd. A flush sends what
// came in since the previous flush; the write position only starts over once
// the line is full, so pieces stay contiguous.
struct Staging {
    char line[kStageLimit + 1];
    int16_t pos = 0;
    int16_t sent = 0;

    void put(char c) { line[pos++] = c; }
    bool full() const { return pos >= kStageLimit; }
    void flush() {
        line[pos] = 0;
        s_putstd(line + sent);
        reset_idle();
        if (full()) pos = 0;
        sent = pos;
    }
};

bool begins_with_ns(const char* s) {
    return s[0] == 'N' && s[1] == 'S';
}

// The whole display once the file is open; returns the result.
int16_t show(int16_t handle, bool paging) {
    Staging stage;
    int16_t lines = 0;
    int16_t column = 0;
    for (;;) {
        int16_t n = read_block(handle, session.file_buffer, kBlockSize);
        if (n <= 0) return 0;
        for (int16_t i = 0; i < n; ++i) {
            if (check_abort()) session.abort_output = 1;
            if (session.DUMP_USER == 1 || session.abort_output == 1) return 0;
            char c = char(session.file_buffer[i]);
            if (c == '\t') c = ' ';
            stage.put(c);
            ++column;
            if (c == '\n' || column > 81) {
                ++lines;
                column = 0;
            }
            bool last = i == n - 1;
            if (paging && session.page_length != 0 && lines >= session.page_length) {
                stage.flush();
                int16_t answer = nomore();
                lines = 0;
                if (answer == 2) return 0;
                if (answer == 0) paging = false;
                check_time_left();
            } else if (last) {
                stage.flush();
                session.status_refresh = 0;
                check_time_left();
            } else if (stage.full()) {
                stage.flush();
                if (session.page_length != 0) {
                    session.status_refresh = 0;
                    check_time_left();
                }
            }
        }
    }
}

}  // namespace

int16_t display_file(const char* name) {
    tell_doing(DoorDoing::showing_file);
    newline();
    bool paging = !(get_nextpar() && begins_with_ns(session.par));
    int16_t result = 0;
    int16_t handle = open_handle(name, kReadWriteDenyNone);
    if (handle < 0) {
        if (session.error_msg11[0])
            s_putv(session.error_msg11, nullptr);
        else
            s_putv("\a\r\n", "ERROR: Unable to open: ", name, nullptr);
        result = 1;
    } else {
        result = show(handle, paging);
        close_handle(handle);
    }
    // Parameters still typed ahead are not for whatever comes next.
    session.cmdline[0] = 0;
    session.abort_output = 0;
    return result;
}

int16_t nomore() {
    get_def("More: ", " (Enter) or (Y)es, (N)o, (NS)nonstop? ");
    back_space(int16_t(std::strlen(session.cmdline) + 61));
    if (begins_with_ns(session.cmdline)) return 0;
    if (get_nextpar() && session.par[0] == 'N') return 2;
    return 1;
}
