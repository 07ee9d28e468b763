// The wall: a one-liner wall for every node of the board. The caller reads
// the wall, may add lines to it under their name, and goes back to the
// board. Nodes share the wall file beside the door; a writer takes a lock
// for its turn, so two callers adding a line at the same moment both get
// their line, each whole.
//
//     wall DROPFILE [WALLFILE]      (WALLFILE defaults to WALL.TXT)
#include <tarnwell/door.h>

#include <cstdio>
#include <cstring>

char progname[21] = "WALL Ver 1.0";
uint8_t real_page_length = 0;
const char door_about[] =
    "A one-liner wall for every node of the board. The caller reads the wall\n"
    "(WALL.TXT beside the door, or the file named after DROPFILE) and may add\n"
    "lines to it under their name.\n";

namespace {

constexpr const char* kDefaultWall = "WALL.TXT";
// Lines stay within an 80-column screen: the name, ": ", the text.
constexpr int kLineWidth = 79;
constexpr int kShortestText = 20;
// A wall this long is paged even for a caller who asked for no pauses, so
// that it can be stopped.
constexpr uint32_t kLongWall = 32 * 1024;
// How long a writer waits for its turn (a lock on kTurnByte, far past any
// wall's end, so that readers are never kept out) before telling the caller.
constexpr uint16_t kTurnWaitMs = 10000;

const char* wall_name = kDefaultWall;

// --- showing the wall ------------------------------------------------------------

void say(int16_t colour, const char* text) {
    color(colour);
    s_puts(text);
    newline();
}

void show_wall() {
    int16_t handle = -1;
    int16_t e = shared_open(wall_name, kAccessRead, kShareDenyNone, 0, &handle);
    uint32_t size = 0;
    if (e == 0) {
        // A wall too long for a DOS position to hold is shown all the same.
        if (shared_seek(handle, 0, 2, &size) != 0) size = UINT32_MAX;
        shared_close(handle);
    }
    if (e == kDosFileNotFound || (e == 0 && size == 0)) {
        say(11, "The wall is empty. Be the first to write on it!");
        return;
    }
    if (e != 0) {
        say(12, "The wall cannot be read just now.");
        return;
    }

    say(15, "The wall:");
    color(7);
    uint8_t page_length = session.page_length;
    if (size > kLongWall && session.page_length == 0) session.page_length = 23;
    std::strcpy(session.error_msg11, "The wall cannot be read just now.");
    display_file(wall_name);
    session.error_msg11[0] = 0;
    session.page_length = page_length;
}

// --- adding a line ---------------------------------------------------------------

enum class Added { yes, busy, closed };

// The line as the caller typed it, without the blanks around it.
void tidy(char* text) {
    char* out = text + std::strlen(text);
    while (out > text && out[-1] == ' ') *--out = 0;
    size_t lead = std::strspn(text, " ");
    std::memmove(text, text + lead, std::strlen(text + lead) + 1);
}

// Whether the wall ends in the middle of a line (someone edited it by hand):
// the new line then starts on a line of its own.
bool ends_mid_line(int16_t handle, uint32_t size) {
    if (size == 0) return false;
    char last = '\n';
    uint16_t got = 0;
    if (shared_seek(handle, int32_t(size - 1), 0, nullptr) == 0)
        shared_read(handle, &last, 1, &got);
    return got == 1 && last != '\n';
}

Added append_line(const char* line) {
    int16_t handle = -1;
    if (shared_open(wall_name, kAccessReadWrite, kShareDenyNone, 1, &handle) != 0)
        return Added::closed;
    if (shared_take_turn(handle, kTurnByte, 1, kTurnWaitMs) != 0) {
        shared_close(handle);
        return Added::busy;
    }

    Added result = Added::closed;
    uint32_t end = 0;
    if (shared_seek(handle, 0, 2, &end) == 0) {
        char whole[2 * kLineWidth + 8];
        std::snprintf(whole, sizeof whole, "%s%s\r\n", ends_mid_line(handle, end) ? "\r\n" : "",
                      line);
        uint16_t length = uint16_t(std::strlen(whole));
        if (shared_seek(handle, int32_t(end), 0, nullptr) == 0 &&
            shared_write(handle, whole, length) == 0) {
            result = Added::yes;
        } else {
            // A full disk took part of it: the wall keeps no half line.
            shared_seek(handle, int32_t(end), 0, nullptr);
            shared_write(handle, whole, 0);
        }
    }
    shared_unlock(handle, kTurnByte, 1);
    shared_close(handle);
    return result;
}

// The caller's name as the wall shows it. It comes from the board's drop
// file: control bytes in it would break the line or reach the next reader's
// terminal as commands, so they are left out.
void wall_name_of_caller(char (&name)[sizeof session.fullname]) {
    size_t n = 0;
    for (const char* in = session.fullname; *in && n + 1 < sizeof name; ++in)
        if (uint8_t(*in) >= 0x20 && *in != 0x7F) name[n++] = *in;
    while (n > 0 && name[n - 1] == ' ') --n;
    name[n] = 0;
    if (std::strspn(name, " ") == n) std::strcpy(name, "SOMEONE");
}

void add_line() {
    char name[sizeof session.fullname];
    wall_name_of_caller(name);
    int room = kLineWidth - int(std::strlen(name)) - 2;
    if (room < kShortestText) room = kShortestText;

    color(14);
    s_puts("Your line: ");
    color(7);
    char text[kLineWidth + 1];
    input(text, int16_t(room));
    newline();
    // A caller who dropped before Enter has not finished the line.
    if (session.DUMP_USER == 1) return;
    tidy(text);
    if (text[0] == 0) {
        say(11, "Nothing was added.");
        return;
    }

    char line[2 * kLineWidth + 4];
    std::snprintf(line, sizeof line, "%s: %s", name, text);
    switch (append_line(line)) {
        case Added::yes:
            say(10, "Your line is on the wall.");
            break;
        case Added::busy:
            say(12, "The wall is busy; your line was not added. Please try again.");
            break;
        case Added::closed:
            say(12, "The wall cannot be written just now; your line was not added.");
            break;
    }
}

// Whether the caller wants to add a line; Enter is no.
bool wants_to_add() {
    newline();
    display_time();
    get_defyn("Add a line to the wall? ", 0);
    newline();
    if (session.DUMP_USER == 1) return false;
    return get_nextpar() == 1 && session.par[0] == 'Y';
}

}  // namespace

int door_main(int argc, char** argv) {
    session.FORCEOFFHOOK = 1;
    static char no_path[1] = "";
    open_door(argc > 1 && argv[1] ? argv[1] : no_path, nullptr, nullptr);
    // Set on every run: a test runs the door many times in one process.
    wall_name = argc > 2 && argv[2] && argv[2][0] ? argv[2] : kDefaultWall;
    if (session.DUMP_USER == 1) {
        close_door();
        return 1;
    }

    show_wall();
    while (session.DUMP_USER != 1 && wants_to_add()) add_line();

    if (session.DUMP_USER != 1) {
        newline();
        display_time();
        newline();
    }
    close_door();
    return 0;
}
