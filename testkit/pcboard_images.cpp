#include "testkit/pcboard_images.h"

#include <cstring>
#include <stdexcept>

#include "dropfiles/pcboard_sys.h"

namespace pcb_test {

namespace {

class Image {
   public:
    explicit Image(char fill) : bytes_(128, fill) {}
    void put(size_t at, const std::string& s, size_t width, char pad = ' ') {
        if (s.size() > width) throw std::invalid_argument("field too wide: " + s);
        std::string field = s + std::string(width - s.size(), pad);
        bytes_.replace(at, width, field);
    }
    void put_char(size_t at, char c) { bytes_[at] = c; }
    void put_word(size_t at, int16_t v) {
        bytes_[at] = char(uint16_t(v) & 0xFF);
        bytes_[at + 1] = char(uint16_t(v) >> 8);
    }
    const std::string& bytes() const { return bytes_; }

   private:
    std::string bytes_;
};

}  // namespace

std::string mbf(float value) {
    if (value == 0.0f) return std::string(4, '\0');
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    uint8_t sign = uint8_t(bits >> 31);
    uint32_t exponent = (bits >> 23) & 0xFF;
    uint32_t mantissa = bits & 0x7FFFFF;
    std::string out(4, '\0');
    out[0] = char(mantissa & 0xFF);
    out[1] = char((mantissa >> 8) & 0xFF);
    out[2] = char(((mantissa >> 16) & 0x7F) | (sign << 7));
    out[3] = char(exponent + 2);
    return out;
}

std::string image(const CurrentLayout& f) {
    Image img(' ');
    img.put(kPcbDisplayAt, f.display, 2);
    img.put(kPcbPrinterAt, f.printer, 2);
    img.put(kPcbPagebellAt, f.pagebell, 2);
    img.put(kPcbCallalarmAt, f.callalarm, 2);
    img.put_char(kPcbMarkAt, f.sysop_next);
    img.put(9, f.error_connection, 2);
    img.put_char(11, f.graphics);
    img.put_char(12, f.netchat);
    img.put(13, f.bps_open, 5, f.pad);
    img.put(18, f.baud_rate, 5, f.pad);
    img.put_word(23, f.user_record);
    img.put(25, f.firstname, 15, f.pad);
    img.put(40, f.password, 12, f.pad);
    img.put_word(52, f.time_on);
    img.put_word(54, f.used_negated);
    img.put(56, f.time_logged, 5, f.pad);
    img.put_word(61, f.time_limit);
    img.put_word(63, f.dload_limit);
    img.put_char(65, char(f.current_conf));
    img.put(66, f.raw_66, 5);
    img.put(71, f.raw_71, 5);
    img.put_word(76, f.time_added);
    img.put_word(kPcbCreditAt, f.time_credit);
    img.put(80, f.language, 4, f.pad);
    img.put(84, f.fullname, 25, f.pad);
    img.put_word(kPcbMinLeftAt, f.min_left);
    img.put_char(111, char(f.node));
    img.put(112, f.event_time, 5, f.pad);
    img.put(117, f.event_active, 2);
    img.put(kPcbEventSlideAt, f.event_slide, 2);
    img.put(121, f.mem_msg, 4);
    img.put_char(125, f.port);
    img.put(126, "", 2);
    return img.bytes();
}

std::string image(const OlderLayout& f) {
    Image img(' ');
    img.put(kPcbDisplayAt, f.display, 2);
    img.put(kPcbPrinterAt, f.printer, 2);
    img.put(kPcbPagebellAt, f.pagebell, 2);
    img.put(kPcbCallalarmAt, f.callalarm, 2);
    img.put_char(kPcbMarkAt, f.sysop_next);
    img.put(10, f.baud_rate, 4);
    img.put(14, f.fullname, 25);
    img.put(41, f.firstname, 15);
    img.put(56, f.graphics, 2);
    img.put(58, f.password, 12);
    img.put_word(70, f.user_record);
    img.put(72, mbf(f.time_on_seconds), 4);
    img.put(76, mbf(f.time_limit_seconds), 4);
    img.put(84, f.time_logged, 5);
    img.put_word(89, f.current_conf);
    img.put_word(kPcbTimeAddedOldLayoutAt, f.time_added);
    img.put_word(kPcbCreditOldLayoutAt, f.time_credit);
    img.put(121, f.language, 4);
    img.put(125, f.error_connection, 2);
    img.put_char(127, f.netchat);
    return img.bytes();
}

int16_t word_at(const std::string& bytes, size_t at) {
    return int16_t(uint16_t(uint8_t(bytes.at(at)) | (uint8_t(bytes.at(at + 1)) << 8)));
}

}  // namespace pcb_test
