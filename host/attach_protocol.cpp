#include "host/attach_protocol.h"

namespace host::attach {

namespace {

constexpr size_t kPagePayload = 2 + size_t(kRows * kCols) * 2;
constexpr size_t kFactsFixed = 1 + 2 + 2 + 4 + 1;

void put16(std::string& s, unsigned v) {
    s += char((v >> 8) & 0xFF);
    s += char(v & 0xFF);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xFFFF);
}
unsigned get16(const std::string& s, size_t at) {
    return unsigned(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]);
}
void put_cursor(std::string& s, const Page& p) {
    bool on =
        p.cursor_row >= 0 && p.cursor_row < kRows && p.cursor_col >= 0 && p.cursor_col < kCols;
    s += char(on ? p.cursor_row : 0xFF);
    s += char(on ? p.cursor_col : 0xFF);
}
void get_cursor(const std::string& s, Page* p) {
    p->cursor_row = uint8_t(s[0]);
    p->cursor_col = uint8_t(s[1]);
}

bool sent_by(From from, Type t) {
    switch (t) {
        case Type::hello:
        case Type::keys:
            return from == From::attacher;
        case Type::welcome:
        case Type::page:
        case Type::cells:
        case Type::notice:
        case Type::bell:
        case Type::facts:
        case Type::ended:
            return from == From::door;
    }
    return false;
}

}  // namespace

const char* doing_text(Doing d) {
    switch (d) {
        case Doing::starting:
            return "starting";
        case Doing::showing_file:
            return "showing a file";
        case Doing::waiting_for_input:
            return "waiting for input";
        case Doing::in_shell:
            return "in the shell";
        case Doing::closing:
            return "closing";
    }
    return "?";
}

bool Page::operator==(const Page& o) const {
    if (cursor_row != o.cursor_row || cursor_col != o.cursor_col) return false;
    for (size_t i = 0; i < cells.size(); ++i)
        if (cells[i].ch != o.cells[i].ch || cells[i].attr != o.cells[i].attr) return false;
    return true;
}

Page page_of(const pc::Video& video) {
    Page p;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) p.at(r, c) = video.cell(r, c);
    p.cursor_row = video.cursor_row();
    p.cursor_col = video.cursor_col();
    return p;
}

std::string frame(Type type, const std::string& payload) {
    std::string s;
    s.reserve(kHeaderSize + payload.size());
    s += char(kVersion);
    s += char(type);
    put16(s, unsigned(payload.size()));
    return s + payload;
}

std::string hello_frame(Mode mode) {
    return frame(Type::hello, std::string(1, char(mode)));
}

std::string keys_frame(const std::vector<uint16_t>& keys) {
    std::string out, p;
    for (uint16_t k : keys) {
        put16(p, k);
        if (p.size() + 2 > kMaxPayload) {
            out += frame(Type::keys, p);
            p.clear();
        }
    }
    if (!p.empty()) out += frame(Type::keys, p);
    return out;
}

std::string welcome_frame(bool typing, const std::string& name) {
    std::string p(1, char(typing ? 1 : 0));
    p += name.substr(0, kMaxPayload - 1);
    return frame(Type::welcome, p);
}

std::string page_frame(const Page& page) {
    std::string p;
    p.reserve(kPagePayload);
    put_cursor(p, page);
    for (const pc::Video::Cell& c : page.cells) {
        p += char(c.ch);
        p += char(c.attr);
    }
    return frame(Type::page, p);
}

std::string cells_frames(const Page& was, const Page& now) {
    std::string out, p;
    auto start = [&] {
        p.clear();
        put_cursor(p, now);
    };
    start();
    bool any = was.cursor_row != now.cursor_row || was.cursor_col != now.cursor_col;
    for (int r = 0; r < kRows; ++r) {
        int c = 0;
        while (c < kCols) {
            if (was.at(r, c).ch == now.at(r, c).ch && was.at(r, c).attr == now.at(r, c).attr) {
                ++c;
                continue;
            }
            // A run goes on over short stretches of unchanged cells: one
            // header per few cells costs more than the cells themselves.
            int end = c + 1, last = c;
            while (end < kCols && end - last <= 3) {
                if (was.at(r, end).ch != now.at(r, end).ch ||
                    was.at(r, end).attr != now.at(r, end).attr)
                    last = end;
                ++end;
            }
            int n = last - c + 1;
            if (p.size() + 3 + size_t(n) * 2 > kMaxPayload) {
                out += frame(Type::cells, p);
                start();
            }
            p += char(r);
            p += char(c);
            p += char(n);
            for (int i = c; i <= last; ++i) {
                p += char(now.at(r, i).ch);
                p += char(now.at(r, i).attr);
            }
            any = true;
            c = last + 1;
        }
    }
    if (!any) return out;
    return out + frame(Type::cells, p);
}

std::string facts_frame(const Facts& f) {
    std::string p;
    p += char(f.doing);
    put16(p, unsigned(uint16_t(int16_t(f.minutes_left))));
    put16(p, unsigned(f.attachers < 0 ? 0 : f.attachers > 0xFFFF ? 0xFFFF : f.attachers));
    put32(p, f.pid);
    std::string node = f.node.substr(0, 255);
    p += char(node.size());
    p += node;
    p += f.caller.substr(0, kMaxPayload - p.size());
    return frame(Type::facts, p);
}

bool read_hello(const std::string& p, Mode* mode) {
    if (p.size() != 1 || uint8_t(p[0]) > uint8_t(Mode::ask)) return false;
    if (mode) *mode = Mode(uint8_t(p[0]));
    return true;
}

bool read_keys(const std::string& p, std::vector<uint16_t>* keys) {
    if (p.empty() || p.size() % 2 != 0) return false;
    if (keys)
        for (size_t i = 0; i < p.size(); i += 2) keys->push_back(uint16_t(get16(p, i)));
    return true;
}

bool read_welcome(const std::string& p, bool* typing, std::string* name) {
    if (p.empty() || uint8_t(p[0]) > 1) return false;
    if (typing) *typing = p[0] == 1;
    if (name) *name = p.substr(1);
    return true;
}

bool read_page(const std::string& p, Page* page) {
    if (p.size() != kPagePayload) return false;
    if (!page) return true;
    get_cursor(p, page);
    for (size_t i = 0; i < page->cells.size(); ++i) {
        page->cells[i].ch = uint8_t(p[2 + i * 2]);
        page->cells[i].attr = uint8_t(p[3 + i * 2]);
    }
    return true;
}

bool read_cells(const std::string& p, Page* page) {
    if (p.size() < 2) return false;
    // The whole payload is checked before anything of it is applied.
    for (size_t at = 2; at < p.size();) {
        if (p.size() - at < 3) return false;
        unsigned r = uint8_t(p[at]), c = uint8_t(p[at + 1]), n = uint8_t(p[at + 2]);
        if (r >= unsigned(kRows) || c >= unsigned(kCols) || n == 0 || c + n > unsigned(kCols))
            return false;
        at += 3;
        if (p.size() - at < size_t(n) * 2) return false;
        at += size_t(n) * 2;
    }
    if (!page) return true;
    get_cursor(p, page);
    for (size_t at = 2; at < p.size();) {
        int r = uint8_t(p[at]), c = uint8_t(p[at + 1]), n = uint8_t(p[at + 2]);
        at += 3;
        for (int i = 0; i < n; ++i, at += 2) {
            page->at(r, c + i).ch = uint8_t(p[at]);
            page->at(r, c + i).attr = uint8_t(p[at + 1]);
        }
    }
    return true;
}

bool read_facts(const std::string& p, Facts* f) {
    if (p.size() < kFactsFixed || uint8_t(p[0]) > uint8_t(Doing::closing)) return false;
    size_t node_len = uint8_t(p[kFactsFixed - 1]);
    if (p.size() - kFactsFixed < node_len) return false;
    if (!f) return true;
    f->doing = Doing(uint8_t(p[0]));
    f->minutes_left = int16_t(uint16_t(get16(p, 1)));
    f->attachers = int(get16(p, 3));
    f->pid = uint32_t(get16(p, 5)) << 16 | get16(p, 7);
    f->node = p.substr(kFactsFixed, node_len);
    f->caller = p.substr(kFactsFixed + node_len);
    return true;
}

bool well_formed(From from, const Frame& f) {
    if (!sent_by(from, f.type)) return false;
    switch (f.type) {
        case Type::hello:
            return read_hello(f.payload, nullptr);
        case Type::keys:
            return read_keys(f.payload, nullptr);
        case Type::welcome:
            return read_welcome(f.payload, nullptr, nullptr);
        case Type::page:
            return read_page(f.payload, nullptr);
        case Type::cells:
            return read_cells(f.payload, nullptr);
        case Type::bell:
            return f.payload.empty();
        case Type::facts:
            return read_facts(f.payload, nullptr);
        case Type::notice:
        case Type::ended:
            return true;
    }
    return false;
}

void FrameReader::feed(const uint8_t* data, size_t n) {
    if (broken_ || n == 0) return;
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > kMaxPayload) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + n);
}

FrameReader::Result FrameReader::next(Frame* out, std::string* why) {
    auto bad = [&](const char* text) {
        broken_ = true;
        buffer_.clear();
        start_ = 0;
        if (why) *why = text;
        return Result::bad;
    };
    if (broken_) return bad("the stream was already broken");
    size_t have = buffer_.size() - start_;
    if (have == 0) return Result::more;
    const uint8_t* h = buffer_.data() + start_;
    // What can be judged is judged as soon as it arrives: a stranger's first
    // byte is enough to drop it.
    if (h[0] != kVersion) return bad("a frame of another protocol version");
    if (have >= 2 && !sent_by(from_, Type(h[1]))) return bad("a frame of an unknown type");
    if (have < kHeaderSize) return Result::more;
    size_t len = size_t(h[2]) << 8 | h[3];
    if (len > kMaxPayload) return bad("a frame longer than the protocol allows");
    if (have < kHeaderSize + len) return Result::more;
    Frame f;
    f.type = Type(h[1]);
    f.payload.assign(reinterpret_cast<const char*>(h + kHeaderSize), len);
    start_ += kHeaderSize + len;
    if (!well_formed(from_, f)) return bad("a frame of an unknown type or shape");
    if (out) *out = std::move(f);
    return Result::frame;
}

}  // namespace host::attach
