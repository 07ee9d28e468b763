// The attach protocol: what a door and `tarnwell attach` (or `tarnwell
// nodes`) say to each other over the door's Unix socket. It is ours and
// versioned; every message is one frame:
//
//   byte 0      the protocol's version, kVersion
//   byte 1      the frame's type (Type)
//   bytes 2-3   the payload's length, big-endian, at most kMaxPayload
//   payload
//
// The attacher speaks first, one hello: whether it types, watches or only
// asks for the door's facts. The door answers a typist or watcher with a
// welcome and the whole page, then every change of it; an asker gets the
// facts and the door hangs up. A frame of another version, of an unknown
// type, longer than kMaxPayload or with a payload of the wrong shape is not
// understood, and its sender is dropped.
//
// Payloads (integers big-endian, texts as they are, in the PC's code page):
//   hello     mode: 1 byte (Mode)
//   keys      BIOS key words (scan code high, character low), 2 bytes each, 1 or more
//   welcome   typing: 1 byte (1: this attacher's keys reach the door), then
//             the socket's name (node-N) as text
//   page      cursor row, cursor column (1 byte each; off the page: hidden),
//             then the 80x25 cells row by row, character and attribute
//   cells     cursor row and column, then runs: row, column, count (1 byte
//             each, count 1 or more, the run within its row), count cells
//   notice    a line of text for the sysop
//   bell      nothing
//   facts     what the door is doing (Doing, 1 byte), minutes left (2 bytes,
//             signed; -32768 unknown), attachers (2 bytes), process id (4
//             bytes), node length (1 byte), node, then the caller's name
//   ended     why, as text: the door has ended and hangs up
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pc/video.h"

namespace host::attach {

constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxPayload = 8192;
constexpr int kRows = pc::Video::kRows;
constexpr int kCols = pc::Video::kCols;

enum class Type : uint8_t {
    // From the attacher.
    hello = 1,
    keys = 2,
    // From the door.
    welcome = 16,
    page = 17,
    cells = 18,
    notice = 19,
    bell = 20,
    facts = 21,
    ended = 22,
};

enum class Mode : uint8_t { type = 0, watch = 1, ask = 2 };

// What the door is doing, as `tarnwell nodes` shows it.
enum class Doing : uint8_t { starting, showing_file, waiting_for_input, in_shell, closing };
const char* doing_text(Doing d);

// Which end a reader reads: the frames it takes are the other end's.
enum class From { attacher, door };

struct Frame {
    Type type{};
    std::string payload;
};

// The 80x25 cells and the cursor, as a door's page and as an attacher keeps it.
struct Page {
    std::array<pc::Video::Cell, kRows * kCols> cells{};
    int cursor_row = 0, cursor_col = 0;
    const pc::Video::Cell& at(int row, int col) const { return cells[size_t(row * kCols + col)]; }
    pc::Video::Cell& at(int row, int col) { return cells[size_t(row * kCols + col)]; }
    bool operator==(const Page& o) const;
};
Page page_of(const pc::Video& video);

struct Facts {
    Doing doing = Doing::starting;
    int minutes_left = -32768;
    int attachers = 0;
    uint32_t pid = 0;
    std::string node;
    std::string caller;
};

// Frames to send.
std::string frame(Type type, const std::string& payload = {});
std::string hello_frame(Mode mode);
std::string keys_frame(const std::vector<uint16_t>& keys);
std::string welcome_frame(bool typing, const std::string& name);
std::string page_frame(const Page& page);
// The runs of cells where `now` differs from `was`, with the cursor; empty
// when nothing changed. One frame, or more if the changes need them.
std::string cells_frames(const Page& was, const Page& now);
std::string facts_frame(const Facts& facts);

// Payloads taken apart; false when one does not have its type's shape.
bool read_hello(const std::string& payload, Mode* mode);
bool read_keys(const std::string& payload, std::vector<uint16_t>* keys);
bool read_welcome(const std::string& payload, bool* typing, std::string* name);
bool read_page(const std::string& payload, Page* page);
// Applies the runs to `page`.
bool read_cells(const std::string& payload, Page* page);
bool read_facts(const std::string& payload, Facts* facts);
// Whether a payload has its type's shape (for the types `from` sends).
bool well_formed(From from, const Frame& f);

// Splits a byte stream into frames. Holds at most one frame's worth of bytes
// beyond what is fed at once; a stream it cannot read stays broken.
class FrameReader {
   public:
    enum class Result { frame, more, bad };
    explicit FrameReader(From from) : from_(from) {}
    void feed(const uint8_t* data, size_t n);
    // The next whole frame, `more` when one is not complete yet, `bad` (and
    // why) when the stream holds something this end does not take.
    Result next(Frame* out, std::string* why = nullptr);
    bool broken() const { return broken_; }

   private:
    From from_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    bool broken_ = false;
};

}  // namespace host::attach
