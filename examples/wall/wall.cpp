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
// The writers' turn is a lock on one byte far past any wall's end, so that
// readers are never kept out.
constexpr uint32_t kTurnByte = 0x7FFFFFF0;
// How long a writer waits for its turn before telling the caller.
constexpr int kTurnTries = 200;
constexpr uint16_t kTurnWaitMs = 50;

constexpr uint16_t kOpenReadWriteDenyNone = 0x42;
constexpr uint16_t kOpenReadDenyNone = 0x40;
constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kFileExists = 80;

const char* wall_name = kDefaultWall;

// --- the DOS calls the wall makes --------------------------------------------

struct DosResult {
    bool ok;
    uint16_t value;  // the handle, count or position; the DOS error when !ok
};

DosResult dos_call(Regs& r) {
    int86(0x21, r);
    return {!r.carry, r.ax};
}

DosResult dos_open(const char* name, uint8_t mode) {
    Regs r;
    r.ah = 0x3D;
    r.al = mode;
    r.ds_dx = const_cast<char*>(name);
    return dos_call(r);
}

DosResult dos_create_new(const char* name) {
    Regs r;
    r.ah = 0x5B;
    r.cx = 0;
    r.ds_dx = const_cast<char*>(name);
    return dos_call(r);
}

void dos_close(uint16_t handle) {
    Regs r;
    r.ah = 0x3E;
    r.bx = handle;
    int86(0x21, r);
}

// Moves to `offset` from the start (0), the current place (1) or the end (2);
// the new position, or ~0 on failure.
uint32_t dos_seek(uint16_t handle, uint8_t from, int32_t offset) {
    Regs r;
    r.ah = 0x42;
    r.al = from;
    r.bx = handle;
    r.cx = uint16_t(uint32_t(offset) >> 16);
    r.dx = uint16_t(uint32_t(offset));
    int86(0x21, r);
    return r.carry ? ~0u : (uint32_t(r.dx) << 16 | r.ax);
}

DosResult dos_read(uint16_t handle, void* buffer, uint16_t count) {
    Regs r;
    r.ah = 0x3F;
    r.bx = handle;
    r.cx = count;
    r.ds_dx = buffer;
    return dos_call(r);
}

// A count of 0 cuts the file at the current position.
DosResult dos_write(uint16_t handle, const void* buffer, uint16_t count) {
    Regs r;
    r.ah = 0x40;
    r.bx = handle;
    r.cx = count;
    r.ds_dx = const_cast<void*>(buffer);
    return dos_call(r);
}

bool dos_lock(uint16_t handle, bool on, uint32_t offset, uint32_t length) {
    Regs r;
    r.ah = 0x5C;
    r.al = on ? 0 : 1;
    r.bx = handle;
    r.cx = uint16_t(offset >> 16);
    r.dx = uint16_t(offset);
    r.si = uint16_t(length >> 16);
    r.di = uint16_t(length);
    int86(0x21, r);
    return !r.carry;
}

// --- showing the wall ------------------------------------------------------------

void say(int16_t colour, const char* text) {
    color(colour);
    s_puts(text);
    newline();
}

void show_wall() {
    DosResult probe = dos_open(wall_name, kOpenReadDenyNone);
    if (!probe.ok) {
        if (probe.value == kFileNotFound) {
            say(11, "The wall is empty. Be the first to write on it!");
        } else {
            say(12, "The wall cannot be read just now.");
        }
        return;
    }
    uint32_t size = dos_seek(probe.value, 2, 0);
    dos_close(probe.value);
    if (size == 0) {
        say(11, "The wall is empty. Be the first to write on it!");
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

// Opens the wall for writing, making it when there is none yet.
DosResult open_for_writing() {
    DosResult h = dos_open(wall_name, kOpenReadWriteDenyNone);
    if (h.ok || h.value != kFileNotFound) return h;
    h = dos_create_new(wall_name);
    // Another node made it first: theirs is the wall.
    if (!h.ok && h.value == kFileExists) h = dos_open(wall_name, kOpenReadWriteDenyNone);
    return h;
}

// Whether the wall ends in the middle of a line (someone edited it by hand):
// the new line then starts on a line of its own.
bool ends_mid_line(uint16_t handle, uint32_t size) {
    if (size == 0) return false;
    char last = '\n';
    dos_seek(handle, 0, int32_t(size - 1));
    dos_read(handle, &last, 1);
    return last != '\n';
}

Added append_line(const char* line) {
    DosResult h = open_for_writing();
    if (!h.ok) return Added::closed;
    uint16_t handle = h.value;

    // Our turn. Nodes wait for each other in steps of their own length, so
    // two that keep meeting do not stay in step.
    int node = 0;
    std::sscanf(session.node, "%d", &node);
    bool turn = false;
    for (int i = 0; i < kTurnTries && !turn; ++i) {
        turn = dos_lock(handle, true, kTurnByte, 1);
        if (!turn) delay(uint16_t(kTurnWaitMs + (node % 8) * 7));
    }
    if (!turn) {
        dos_close(handle);
        return Added::busy;
    }

    Added result = Added::closed;
    uint32_t end = dos_seek(handle, 2, 0);
    if (end != ~0u) {
        char whole[2 * kLineWidth + 8];
        std::snprintf(whole, sizeof whole, "%s%s\r\n", ends_mid_line(handle, end) ? "\r\n" : "",
                      line);
        uint16_t length = uint16_t(std::strlen(whole));
        dos_seek(handle, 0, int32_t(end));
        DosResult wrote = dos_write(handle, whole, length);
        if (wrote.ok && wrote.value == length) {
            result = Added::yes;
        } else {
            // A full disk took part of it: the wall keeps no half line.
            dos_seek(handle, 0, int32_t(end));
            dos_write(handle, whole, 0);
        }
    }
    dos_lock(handle, false, kTurnByte, 1);
    dos_close(handle);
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
    if (argc > 2 && argv[2] && argv[2][0]) wall_name = argv[2];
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
