// TARNWELL_RECORD: the session's local page written as it changes, an
// asciicast (version 2) of an 80x25 terminal in DIR/node-N-YYYYMMDD-HHMMSS.cast
// that any asciicast player replays. The recording starts once the door has
// told its node, with the whole page, and ends with the page the door left.
// A directory that cannot be written, or a disk that fills, ends the
// recording with one line for the sysop, never the session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/fan_out_console.h"
#include "host/page_painter.h"

namespace host {

class SessionRecorder : public PageWatcher {
   public:
    SessionRecorder(pc::Machine& machine, std::string dir);
    ~SessionRecorder() override;
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    // Where the line that ends a recording goes; none: standard error.
    void set_note(std::function<void(const std::string&)> note) { note_ = std::move(note); }

    void page_changed(const pc::Video& video) override;
    void door_ended() override;

    const std::string& path() const { return path_; }
    bool recording() const { return fd_ >= 0; }

   private:
    bool start();
    void record(const pc::Video& video);
    bool write_all(const std::string& text);
    void fail(const std::string& why);

    pc::Machine& machine_;
    std::string dir_;
    bool tried_ = false;
    int fd_ = -1;
    std::string path_;
    uint64_t start_ns_ = 0;
    uint64_t generation_ = 0;
    long long kept_ = 0;  // bytes of whole lines written
    PagePainter painter_{PagePainter::Glyphs::utf8};
    std::function<void(const std::string&)> note_;
};

// A text as a JSON string, quotes included (the text is UTF-8).
std::string json_string(const std::string& text);

}  // namespace host
