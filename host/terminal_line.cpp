#include "host/terminal_line.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/signals.h"

namespace host {

namespace {

// Changing a terminal's modes from a background process group would stop us.
class TtouIgnored {
   public:
    TtouIgnored() {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTTOU, &sa, &old_);
    }
    ~TtouIgnored() { sigaction(SIGTTOU, &old_, nullptr); }

   private:
    struct sigaction old_ {};
};

void make_raw(termios& t) {
    // The runtime does its own XON/XOFF and echo; Ctrl-C and Ctrl-S are data.
    t.c_iflag &=
        ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // c_cflag stays as the board set it: speed, format, CLOCAL, CRTSCTS, HUPCL.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

}  // namespace

bool TerminalLine::take(int fd, std::string& error) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        error = std::string("terminal modes: ") + strerror(errno);
        return false;
    }
    saved_modes_ = t;
    make_raw(t);
    {
        TtouIgnored quiet;
        if (tcsetattr(fd, TCSANOW, &t) != 0) {
            error = std::string("raw mode: ") + strerror(errno);
            return false;
        }
    }
    fd_ = fd;
    set_line_restore(fd, saved_modes_);
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) == 0) {
        // A pseudo terminal has none: its carrier is its being open.
        modem_lines_ = true;
        saved_modem_ = bits;
        modem_ = bits;
        modem_read_ = true;
    }
    return true;
}

void TerminalLine::refresh(uint64_t now_ns, bool force) {
    if (!modem_lines_ || fd_ < 0) return;
    if (!force && modem_read_ && now_ns - modem_read_ns_ < kModemIntervalNs) return;
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) == 0) modem_ = bits;
    modem_read_ns_ = now_ns;
    modem_read_ = true;
}

void TerminalLine::set_bit(int bit, bool on, uint64_t now_ns) {
    if (!modem_lines_ || fd_ < 0) return;
    ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
    refresh(now_ns, true);
}

int TerminalLine::queued_output(bool wait) {
    if (fd_ < 0) return 0;
    // What is still in the driver: the last close of a serial port waits
    // for it (up to half a minute, or for good while CTS is low), past a
    // board's kill. Nobody reads it once the caller has gone; while the
    // door is being ended it gets a moment to leave.
    int queued = 0;
    for (int i = 0; wait && i < 20; ++i) {
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued == 0) break;
        usleep(10'000);
    }
    return queued;
}

void TerminalLine::give_back(bool drop_output) {
    if (fd_ < 0) return;
    TtouIgnored quiet;
    if (drop_output) tcflush(fd_, TCOFLUSH);
    if (modem_lines_) {
        // DTR and RTS as the board had them.
        int bits = 0;
        if (ioctl(fd_, TIOCMGET, &bits) == 0) {
            bits = (bits & ~(TIOCM_DTR | TIOCM_RTS)) | (saved_modem_ & (TIOCM_DTR | TIOCM_RTS));
            ioctl(fd_, TIOCMSET, &bits);
        }
    }
    {
        TerminalFromBackground background;
        tcsetattr(fd_, TCSANOW, &saved_modes_);
    }
    clear_line_restore(fd_);
    fd_ = -1;
}

}  // namespace host
