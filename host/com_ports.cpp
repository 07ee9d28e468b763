#include "host/com_ports.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host/caller_line.h"
#include "host/descriptor_link.h"
#include "host/event_loop.h"
#include "host/fan_out_console.h"
#include "host/fd_link.h"
#include "host/headless_console.h"
#include "host/listen_link.h"
#include "host/signals.h"
#include "host/stdio_link.h"
#include "host/tcp_link.h"
#include "host/telnet_link.h"
#include "host/tty_link.h"
#include "host/usage.h"
#include "host/utf8_link.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/uart.h"
#include "pc/video.h"

namespace host {

// What a port's line is, and what to do with it at the end.
struct ComPorts::Line {
    std::unique_ptr<pc::Link> owned;
    pc::Link* link = nullptr;
    DescriptorLink* descriptors = nullptr;
    TcpLink* tcp = nullptr;
    TelnetLink* telnet = nullptr;
    ListenLink* listener = nullptr;

    void finish(int timeout_ms = 2000) const {
        if (telnet) telnet->pump();
        if (descriptors) descriptors->finish(timeout_ms);
        if (tcp) tcp->finish(timeout_ms);
    }
};

namespace {

constexpr ComAddress kAddresses[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

using Line = ComPorts::Line;

// Takes the endpoint of `s` (nothing is sent): false with `error` set when
// it cannot be had. An unset setting whose device cannot be had leaves the
// port with nothing on it.
bool open_line(const ComSetting& s, EventLoop& loop, Line& line, std::string& error,
               std::string& note) {
    using E = ComSetting::Endpoint;
    std::unique_ptr<pc::Link> made;
    DescriptorLink* descriptors = nullptr;
    switch (s.endpoint) {
        case E::none:
            return true;
        case E::tcp: {
            auto tcp = std::make_unique<TcpLink>(s.host, s.port, &loop);
            line.tcp = tcp.get();
            made = std::move(tcp);
            break;
        }
        case E::stdio: {
            auto l = std::make_unique<StdioLink>(&loop);
            if (!l->open(error)) return false;
            descriptors = l.get();
            made = std::move(l);
            break;
        }
        case E::fd: {
            auto l = std::make_unique<FdLink>(&loop);
            if (!l->open(s.fd, error)) return false;
            descriptors = l.get();
            made = std::move(l);
            break;
        }
        case E::tty: {
            auto l = std::make_unique<TtyLink>(&loop);
            if (!l->open(s.path, error)) {
                if (!s.by_default) return false;
                // Nodes of absent chips open as an I/O error or no device.
                int e = l->failure_errno();
                if (e != EIO && e != ENXIO && e != ENODEV && e != ENOENT)
                    note = error + " (the port has nothing on it)";
                error.clear();
                return true;
            }
            descriptors = l.get();
            made = std::move(l);
            break;
        }
        case E::listen: {
            auto l = std::make_unique<ListenLink>(&loop);
            if (!l->listen(s.host, s.port, error)) return false;
            line.listener = l.get();
            descriptors = l.get();
            made = std::move(l);
            break;
        }
    }
    if (s.telnet && descriptors && s.endpoint != E::listen && !descriptors->is_socket()) {
        error = "telnet needs a socket, and this line is not one";
        return false;
    }
    line.descriptors = descriptors;
    if (s.telnet) {
        auto t = std::make_unique<TelnetLink>(std::move(made));
        line.telnet = t.get();
        made = std::move(t);
    }
    // Outermost: the runtime's CP437 is turned into the caller's UTF-8
    // before telnet sees it as data.
    if (s.charset == ComSetting::Charset::utf8)
        made = std::make_unique<Utf8Link>(std::move(made), Utf8Link::Mode::utf8);
    else if (s.charset == ComSetting::Charset::detect)
        made = std::make_unique<Utf8Link>(std::move(made), Utf8Link::Mode::detect);
    line.owned = std::move(made);
    line.link = line.owned.get();
    return true;
}

void teletype(pc::Machine& machine, const std::string& text) {
    for (char c : text) {
        Regs r;
        r.ah = 0x0E;
        r.al = uint8_t(c);
        r.bh = 0;
        machine.int86(0x10, r);
    }
}

// Tells the sysop something before the session has begun: on the local
// screen, and on standard error too when there is no local screen to see.
void tell_sysop(pc::Machine& machine, const std::string& text) {
    teletype(machine, text + "\r\n");
    if (machine.console()) machine.console()->present(machine.video());
    if (dynamic_cast<HeadlessConsole*>(FanOutConsole::local_of(machine.console())) &&
        !is_caller_line(STDERR_FILENO))
        fprintf(stderr, "%s: %s\n", program_name().c_str(), text.c_str());
}

// Whether the sysop pressed Esc, Ctrl-C or Ctrl-Break (keys are used up).
bool sysop_gave_up(pc::Machine& machine) {
    pc::Keyboard& k = machine.keyboard();
    bool stop = k.take_break();
    while (auto w = k.peek()) {
        k.pop();
        uint8_t ch = uint8_t(*w & 0xFF);
        if (ch == 0x1B || ch == 0x03) stop = true;
    }
    return stop;
}

bool wait_for_caller(pc::Machine& machine, EventLoop& loop, ListenLink& l, bool telnet,
                     std::string& error) {
    tell_sysop(machine, "Waiting for a caller on " + l.address() + (telnet ? " (telnet)" : "") +
                            "; Esc gives up.");
    loop.add_fd(l.listen_fd(), POLLIN);
    int fd = l.listen_fd();
    bool in = false;
    for (;;) {
        if (l.accept_caller(error)) {
            in = true;
            break;
        }
        if (!error.empty()) break;
        // A hang-up is the board taking the line back: nobody is to be waited for.
        if (termination_signal() != 0 || hangup_received() || sysop_gave_up(machine)) {
            error = "no caller came";
            break;
        }
        machine.idle_wait(machine.clock().now_ns() + 200'000'000);
    }
    loop.remove_fd(fd);
    if (in) tell_sysop(machine, "A caller is on the line.");
    return in;
}

// "TARNWELL_COMn=VALUE: " before what went wrong.
std::string setting_error(int com, const std::string& error) {
    const char* value = getenv(com_variable(com).c_str());
    return com_variable(com) + "=" + (value ? value : "") + ": " + error;
}

}  // namespace

ComAddress com_address(int com) {
    return kAddresses[(com >= 1 && com <= 4 ? com : 1) - 1];
}

bool com_setting_from_environment(int com, ComSetting& out, std::string& error) {
    std::string name = com_variable(com);
    const char* value = getenv(name.c_str());
    if (!value) {
        out = ComSetting{};
        struct stat st {};
        if (stat(com_default_device(com).c_str(), &st) == 0) {
            out.endpoint = ComSetting::Endpoint::tty;
            out.path = com_default_device(com);
            out.by_default = true;
        }
        return true;
    }
    if (parse_com_setting(value, out, error)) return true;
    error = name + "=" + value + ": " + error;
    return false;
}

// Until the door touches a port, nothing of the host is taken for it.
class ComPorts::Unclaimed : public pc::IoDevice {
   public:
    Unclaimed(ComPorts& ports, int com) : ports_(ports), com_(com) {}
    uint8_t io_read(uint16_t offset) override { return ports_.bring_up(com_).io_read(offset); }
    void io_write(uint16_t offset, uint8_t value) override {
        ports_.bring_up(com_).io_write(offset, value);
    }

   private:
    ComPorts& ports_;
    int com_;
};

ComPorts::ComPorts() : notes_(std::make_shared<std::string>()) {}

ComPorts::~ComPorts() {
    for (auto& u : unclaimed_)
        if (u && machine_) machine_->unmap_io(u.get());
    // The UARTs let go of their links first. A line a shutdown hook still
    // holds lives as long as the machine, so it is done with here, while
    // the event loop it waits on is still there.
    uarts_.clear();
    for (auto& line : lines_) line->finish(0);
    lines_.clear();
}

std::string ComPorts::configure(pc::Machine& machine, EventLoop& loop) {
    ComSetting settings[4];
    for (int com = 1; com <= 4; ++com) {
        std::string error;
        if (!com_setting_from_environment(com, settings[com - 1], error)) return error;
    }
    machine_ = &machine;
    loop_ = &loop;
    for (int com = 1; com <= 4; ++com) {
        settings_[com - 1] = settings[com - 1];
        unclaimed_[com - 1] = std::make_unique<Unclaimed>(*this, com);
        machine.map_io(com_address(com).base, 8, unclaimed_[com - 1].get());
    }
    return "";
}

pc::Uart& ComPorts::bring_up(int com) {
    pc::Machine& machine = *machine_;
    const ComSetting& s = settings_[com - 1];
    // The UART takes these registers over; the placeholder is kept until the
    // end, as its call is still running.
    machine.unmap_io(unclaimed_[com - 1].get());
    std::string error, note;
    auto line = std::make_shared<Line>();
    if (!open_line(s, *loop_, *line, error, note)) fail(machine, setting_error(com, error));
    // Said once the console has given the terminal back.
    if (!note.empty()) *notes_ += "COM" + std::to_string(com) + ": " + note + "\n";
    if (!line->link && empty_port_in_use_.empty()) {
        const char* value = getenv(com_variable(com).c_str());
        std::string why = value ? com_variable(com) + "=" + value
                                : com_variable(com) + " is unset and " + com_default_device(com) +
                                      (s.by_default ? " has no port behind it" : " does not exist");
        empty_port_in_use_ = "COM" + std::to_string(com) + " has nothing on it (" + why + ")";
    }
    ComAddress a = com_address(com);
    // Hooks run newest first: the UART (made below) finishes its
    // characters onto the link, then the link sends them and lets go.
    if (line->link)
        machine.add_shutdown_hook([line, com, &machine, notes = notes_] {
            line->finish(machine.hurry() ? termination_drain_ms() : 2000);
            // The runtime saw only a missing carrier; the sysop is told why.
            if (line->tcp && !line->tcp->dial_error().empty())
                *notes += "COM" + std::to_string(com) + ": " + line->tcp->dial_error() + "\n";
        });
    auto uart = std::make_unique<pc::Uart>(machine, a.base, a.irq, s.kind, nullptr);
    if (s.bps) uart->set_line_speed(s.bps);
    // No call yet: DTR is low until the door raises it, which dials.
    if (line->tcp) uart->io_write(pc::Uart::kMcr, pc::Uart::kOut2);
    if (line->link) uart->attach(line->link);
    pc::Uart& made = *uart;
    uarts_.push_back(std::move(uart));
    lines_.push_back(line);
    if (line->listener && !wait_for_caller(machine, *loop_, *line->listener, s.telnet, error))
        fail(machine, setting_error(com, error));
    return made;
}

void ComPorts::fail(pc::Machine& machine, const std::string& error) {
    teletype(machine, "Serial port setting: " + error + "\r\n");
    // Said again once the console has given the terminal back, where it
    // stays readable; never onto the caller's line.
    last_words_ = program_name() + ": " + error + "\n";
    machine.exit(1);
}

std::string ComPorts::empty_port_in_use() const {
    return empty_port_in_use_;
}

void ComPorts::tell_sysop_at_exit() const {
    if (is_caller_line(STDERR_FILENO)) return;
    if (!last_words_.empty()) fputs(last_words_.c_str(), stderr);
    if (!notes_->empty()) fputs(notes_->c_str(), stderr);
}

}  // namespace host
