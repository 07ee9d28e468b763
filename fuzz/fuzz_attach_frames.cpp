// Any bytes as what an attacher (first input byte even) or a door (odd)
// sends over the attach socket, fed in pieces the input chooses: the reader
// never takes more than a frame's worth, a broken stream stays broken, and
// every frame it gives has its type's shape, so that applying it to a page
// stays on the page.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/attach_protocol.h"

using host::attach::Frame;
using host::attach::FrameReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto from = data[0] & 1 ? host::attach::From::door : host::attach::From::attacher;
    FrameReader reader(from);
    host::attach::Page page;
    size_t i = 1;
    bool was_broken = false;
    while (i < size) {
        size_t piece = 1 + data[i++] % 64;
        if (piece > size - i) piece = size - i;
        reader.feed(data + i, piece);
        i += piece;
        Frame f;
        for (;;) {
            auto r = reader.next(&f);
            if (r == FrameReader::Result::more) break;
            if (r == FrameReader::Result::bad) {
                if (!reader.broken()) __builtin_trap();
                was_broken = true;
                break;
            }
            if (was_broken) __builtin_trap();  // nothing after a break
            if (f.payload.size() > host::attach::kMaxPayload) __builtin_trap();
            if (!host::attach::well_formed(from, f)) __builtin_trap();
            std::vector<uint16_t> keys;
            host::attach::Facts facts;
            bool typing = false;
            switch (f.type) {
                case host::attach::Type::page:
                    if (!host::attach::read_page(f.payload, &page)) __builtin_trap();
                    break;
                case host::attach::Type::cells:
                    if (!host::attach::read_cells(f.payload, &page)) __builtin_trap();
                    break;
                case host::attach::Type::keys:
                    if (!host::attach::read_keys(f.payload, &keys) || keys.empty())
                        __builtin_trap();
                    break;
                case host::attach::Type::facts:
                    if (!host::attach::read_facts(f.payload, &facts)) __builtin_trap();
                    break;
                case host::attach::Type::welcome:
                    if (!host::attach::read_welcome(f.payload, &typing, nullptr)) __builtin_trap();
                    break;
                default:
                    break;
            }
        }
        if (reader.broken()) was_broken = true;
    }
    return 0;
}
