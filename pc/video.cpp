// Scaffolding until the video model lands.
#include "pc/video.h"
#include "pc/machine.h"
namespace pc {
Video::Video(Machine& m) : m_(m) {}
void Video::install() {}
void Video::int10(Regs&) {}
std::string Video::row_text(int row) const {
    std::string s;
    for (int c = 0; c < kCols; ++c) s += char(cell(row, c).ch);
    return s;
}
}  // namespace pc
