// The terminal side of a caller's line on a terminal device: its modes and
// its modem lines. Taking it puts it in raw mode with the speed, format and
// modem-control flags as the board set them; giving it back restores the
// modes, and DTR and RTS as the board had them. A fatal signal gives the
// modes back too (through the signal handlers' line restore).
//
// A pseudo terminal has no modem lines: then DCD, CTS and DSR read as on
// and RI as off, and DTR and RTS drive nothing.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <cstdint>
#include <string>

namespace host {

class TerminalLine {
   public:
    // Modem lines are read at most this often.
    static constexpr uint64_t kModemIntervalNs = 5'000'000;

    // Raw mode on `fd`, whose modes and modem lines are saved to give back.
    // False with `error` set when the modes cannot be read or set.
    bool take(int fd, std::string& error);
    // Undoes take(): `drop_output` throws away what the driver still holds
    // for the line. Once only; the modem lines as last read stay readable.
    void give_back(bool drop_output);

    bool has_modem_lines() const { return modem_lines_; }
    // Reads the modem lines, unless they were read less than
    // kModemIntervalNs before `now_ns` and `force` is false.
    void refresh(uint64_t now_ns, bool force);
    // When refresh() would next read them (never, without modem lines).
    uint64_t refresh_due_ns() const {
        return modem_lines_ ? modem_read_ns_ + kModemIntervalNs : UINT64_MAX;
    }
    bool dcd() const { return !modem_lines_ || (modem_ & TIOCM_CD) != 0; }
    bool cts() const { return !modem_lines_ || (modem_ & TIOCM_CTS) != 0; }
    bool dsr() const { return !modem_lines_ || (modem_ & TIOCM_DSR) != 0; }
    bool ri() const { return modem_lines_ && (modem_ & TIOCM_RI) != 0; }
    void set_dtr(bool on, uint64_t now_ns) { set_bit(TIOCM_DTR, on, now_ns); }
    void set_rts(bool on, uint64_t now_ns) { set_bit(TIOCM_RTS, on, now_ns); }

    // Bytes the driver still holds for the line, after waiting up to 200 ms
    // for them to leave when `wait` is set.
    int queued_output(bool wait);

   private:
    void set_bit(int bit, bool on, uint64_t now_ns);

    int fd_ = -1;
    termios saved_modes_{};
    bool modem_lines_ = false;
    int saved_modem_ = 0;
    int modem_ = 0;  // TIOCM_* bits as last read
    uint64_t modem_read_ns_ = 0;
    bool modem_read_ = false;
};

}  // namespace host
