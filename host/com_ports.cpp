#include "host/com_ports.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "host/descriptor_link.h"
#include "host/event_loop.h"
#include "host/fd_link.h"
#include "host/headless_console.h"
#include "host/listen_link.h"
#include "host/signals.h"
#include "host/standard_descriptors.h"
#include "host/stdio_link.h"
#include "host/tcp_link.h"
#include "host/telnet_link.h"
#include "host/tty_link.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/video.h"

namespace host {

namespace {

constexpr ComAddress kAddresses[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};
constexpr uint32_t kMinBps = 50;
constexpr uint32_t kMaxBps = pc::Uart::kBaseRate;
constexpr const char* kKinds = "stdio, fd:N, tty:PATH, listen:HOST:PORT, tcp:HOST:PORT or none";
constexpr const char* kOptions = "bps=N, uart=8250|16450|16550a, telnet";

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool parse_number(const std::string& s, uint64_t limit, uint64_t& out) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > limit) return false;
    out = v;
    return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool parse_address(const std::string& kind, const std::string& addr, ComSetting& out,
                   std::string& error) {
    std::string host, port;
    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
            error = "\"" + addr + "\" is not [IPv6-ADDRESS]:PORT";
            return false;
        }
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
    } else {
        size_t colon = addr.rfind(':');
        if (colon == std::string::npos) {
            error = "\"" + addr + "\" has no port (" + kind + ":HOST:PORT)";
            return false;
        }
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            error = "an IPv6 address goes in brackets: " + kind + ":[ADDRESS]:PORT";
            return false;
        }
    }
    if (host.empty()) {
        error = "no host name in \"" + addr + "\"";
        return false;
    }
    uint64_t p = 0;
    if (!parse_number(port, 65535, p) || p == 0) {
        error = "\"" + port + "\" is not a TCP port (1-65535)";
        return false;
    }
    out.host = host;
    out.port = uint16_t(p);
    return true;
}

bool parse_endpoint(const std::string& endpoint, ComSetting& out, std::string& error) {
    size_t colon = endpoint.find(':');
    std::string kind = lower(endpoint.substr(0, colon));
    bool has_args = colon != std::string::npos;
    std::string args = has_args ? endpoint.substr(colon + 1) : "";
    using E = ComSetting::Endpoint;
    if (kind == "none" || kind == "stdio") {
        if (has_args) {
            error = kind + " takes nothing after it";
            return false;
        }
        out.endpoint = kind == "none" ? E::none : E::stdio;
        return true;
    }
    if (kind == "fd") {
        uint64_t n = 0;
        if (!parse_number(args, INT_MAX, n)) {
            error = "expected fd:N with N a descriptor number";
            return false;
        }
        out.endpoint = E::fd;
        out.fd = int(n);
        return true;
    }
    if (kind == "tty") {
        if (args.empty()) {
            error = "expected tty:PATH, e.g. tty:/dev/ttyS0";
            return false;
        }
        out.endpoint = E::tty;
        out.path = args;
        return true;
    }
    if (kind == "tcp" || kind == "listen") {
        if (!has_args) {
            error = "expected " + kind + ":HOST:PORT";
            return false;
        }
        if (!parse_address(kind, args, out, error)) return false;
        out.endpoint = kind == "tcp" ? E::tcp : E::listen;
        return true;
    }
    error = "unknown endpoint \"" + endpoint + "\" (expected " + kKinds + ")";
    return false;
}

// The kind word of a setting, whether or not the rest of it parses.
std::string kind_of(const std::string& text) {
    size_t end = text.find_first_of(":,");
    return lower(text.substr(0, end));
}

std::string variable(int com) {
    return "TARNWELL_COM" + std::to_string(com);
}

std::string default_device(int com) {
    return "/dev/ttyS" + std::to_string(com - 1);
}

bool same_file(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// /dev/tty stands for the process's controlling terminal, whatever that is:
// the device it names is the one in /proc/self/stat (0: none).
dev_t controlling_terminal() {
    FILE* f = fopen("/proc/self/stat", "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name may hold blanks and parentheses: count from the last ')'.
    const char* p = strrchr(buf, ')');
    long tty_nr = 0;  // after the state, the parent, the group and the session
    if (!p || sscanf(p + 1, " %*c %*d %*d %*d %ld", &tty_nr) != 1) return 0;
    unsigned major = unsigned(tty_nr >> 8) & 0xFFF;
    unsigned minor = unsigned(tty_nr & 0xFF) | unsigned((tty_nr >> 12) & 0xFFF00);
    return makedev(major, minor);
}

// stat() of a device path, /dev/tty taken for the terminal it stands for.
bool stat_device(const std::string& path, struct stat& st) {
    if (stat(path.c_str(), &st) != 0) return false;
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 0) {
        dev_t own = controlling_terminal();
        if (own == 0) return false;
        st.st_rdev = own;
    }
    return true;
}

// Whether a COM port's setting puts the caller on the file `st`.
bool setting_is(const struct stat& st) {
    for (int com = 1; com <= 4; ++com) {
        const char* value = getenv(variable(com).c_str());
        std::string text = value ? value : "";
        std::string kind = value ? kind_of(text) : "tty";
        struct stat other {};
        if (kind == "stdio") {
            // Refused when the board left either closed: then there is no line.
            if (standard_descriptor_was_closed(STDIN_FILENO) ||
                standard_descriptor_was_closed(STDOUT_FILENO))
                continue;
            for (int fd : {STDIN_FILENO, STDOUT_FILENO})
                if (fstat(fd, &other) == 0 && same_file(st, other)) return true;
        } else if (kind == "tty") {
            std::string path =
                value ? text.substr(std::min(text.size(), kind.size() + 1)) : default_device(com);
            path = path.substr(0, path.find(','));
            if (!path.empty() && stat_device(path, other) && same_file(st, other)) return true;
        } else if (kind == "fd") {
            std::string n = text.substr(std::min(text.size(), kind.size() + 1));
            n = n.substr(0, n.find(','));
            uint64_t fd = 0;
            if (parse_number(n, INT_MAX, fd) && fstat(int(fd), &other) == 0 && same_file(st, other))
                return true;
        }
    }
    return false;
}

// What a port's line is, and what to do with it at the end.
struct Line {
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
    // The ports live as long as the process: exit hooks and the last safe
    // points may still use them.
    line.link = made.release();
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
    if (dynamic_cast<HeadlessConsole*>(machine.console()) && !is_caller_line(STDERR_FILENO))
        fprintf(stderr, "tarnwell: %s\n", text.c_str());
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
        if (termination_signal() != 0 || sysop_gave_up(machine)) {
            error = "no caller came";
            break;
        }
        machine.idle_wait(machine.clock().now_ns() + 200'000'000);
    }
    loop.remove_fd(fd);
    if (in) tell_sysop(machine, "A caller is on the line.");
    return in;
}

}  // namespace

ComAddress com_address(int com) {
    return kAddresses[(com >= 1 && com <= 4 ? com : 1) - 1];
}

bool parse_com_setting(const std::string& text, ComSetting& out, std::string& error) {
    out = ComSetting{};
    if (text.empty()) return true;
    std::vector<std::string> parts = split(text, ',');
    if (!parse_endpoint(parts[0], out, error)) return false;

    bool seen_bps = false, seen_uart = false, seen_telnet = false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& opt = parts[i];
        size_t eq = opt.find('=');
        std::string name = lower(opt.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : opt.substr(eq + 1);
        if (name == "telnet") {
            if (eq != std::string::npos) {
                error = "telnet takes no value";
                return false;
            }
            if (seen_telnet) {
                error = "telnet given twice";
                return false;
            }
            using E = ComSetting::Endpoint;
            if (out.endpoint == E::tty || out.endpoint == E::none) {
                error = "telnet is spoken on sockets (stdio, fd:N, listen:, tcp:), not on " +
                        kind_of(text);
                return false;
            }
            out.telnet = true;
            seen_telnet = true;
            continue;
        }
        if (eq == std::string::npos || value.empty()) {
            error = "option \"" + opt + "\" needs a value (" + kOptions + ")";
            return false;
        }
        if (name == "bps") {
            uint64_t v = 0;
            if (seen_bps || !parse_number(value, kMaxBps, v) || v < kMinBps) {
                error = seen_bps
                            ? "bps given twice"
                            : "bps=" + value + " is not a line speed (" + std::to_string(kMinBps) +
                                  "-" + std::to_string(kMaxBps) + ")";
                return false;
            }
            out.bps = uint32_t(v);
            seen_bps = true;
        } else if (name == "uart") {
            std::string v = lower(value);
            if (seen_uart) {
                error = "uart given twice";
                return false;
            }
            if (v == "8250")
                out.kind = pc::Uart::k8250;
            else if (v == "16450")
                out.kind = pc::Uart::k16450;
            else if (v == "16550a")
                out.kind = pc::Uart::k16550A;
            else {
                error = "uart=" + value + " is not a UART (8250, 16450 or 16550a)";
                return false;
            }
            seen_uart = true;
        } else {
            error = "unknown option \"" + opt + "\" (" + kOptions + ")";
            return false;
        }
    }
    return true;
}

bool com_setting_from_environment(int com, ComSetting& out, std::string& error) {
    std::string name = variable(com);
    const char* value = getenv(name.c_str());
    if (!value) {
        out = ComSetting{};
        struct stat st {};
        if (stat(default_device(com).c_str(), &st) == 0) {
            out.endpoint = ComSetting::Endpoint::tty;
            out.path = default_device(com);
            out.by_default = true;
        }
        return true;
    }
    if (parse_com_setting(value, out, error)) return true;
    error = name + "=" + value + ": " + error;
    return false;
}

bool is_caller_line(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && setting_is(st);
}

bool is_caller_line(const std::string& device_path) {
    struct stat st {};
    return stat_device(device_path, st) && setting_is(st);
}

std::string configure_com_ports(pc::Machine& machine, EventLoop& loop) {
    ComSetting settings[4];
    for (int com = 1; com <= 4; ++com) {
        std::string error;
        if (!com_setting_from_environment(com, settings[com - 1], error)) return error;
    }
    // Everything parses: now the endpoints are taken, still without a byte
    // sent, and given back if one of them cannot be had.
    Line lines[4];
    std::string notes;
    for (int com = 1; com <= 4; ++com) {
        std::string error, note;
        if (!open_line(settings[com - 1], loop, lines[com - 1], error, note)) {
            for (int i = 0; i < com - 1; ++i) {
                lines[i].finish(0);
                delete lines[i].link;
            }
            const char* value = getenv(variable(com).c_str());
            return variable(com) + "=" + (value ? value : "") + ": " + error;
        }
        if (!note.empty()) notes += "COM" + std::to_string(com) + ": " + note + "\n";
    }
    // Said once the console has given the terminal back.
    static std::string said;
    said = notes;
    static bool say_at_exit = (std::atexit([] {
                                   if (!said.empty() && !is_caller_line(STDERR_FILENO))
                                       fputs(said.c_str(), stderr);
                               }),
                               true);
    (void)say_at_exit;
    // A way out that skips the machine's exit still gives terminal lines their modes.
    static bool restore_at_exit = (std::atexit(&restore_lines_now), true);
    (void)restore_at_exit;
    static auto* uarts = new std::vector<pc::Uart*>;
    static auto* links = new std::vector<pc::Link*>;
    for (int com = 1; com <= 4; ++com) {
        const ComSetting& s = settings[com - 1];
        const Line& line = lines[com - 1];
        ComAddress a = com_address(com);
        // Hooks run newest first: the UART (made below) finishes its
        // characters onto the link, then the link sends them and lets go.
        if (line.link)
            machine.add_shutdown_hook([line, com, &machine] {
                line.finish(machine.hurry() ? 500 : 2000);
                // The runtime saw only a missing carrier; the sysop is told why.
                if (line.tcp && !line.tcp->dial_error().empty())
                    said += "COM" + std::to_string(com) + ": " + line.tcp->dial_error() + "\n";
            });
        auto* uart = new pc::Uart(machine, a.base, a.irq, s.kind, nullptr);
        uarts->push_back(uart);
        if (s.bps) uart->set_line_speed(s.bps);
        // No call yet: DTR is low until the door opens the port, which dials.
        if (line.tcp) uart->io_write(pc::Uart::kMcr, 0x08);
        if (line.link) {
            links->push_back(line.link);
            uart->attach(line.link);
        }
    }
    for (int com = 1; com <= 4; ++com) {
        const Line& line = lines[com - 1];
        if (!line.listener) continue;
        std::string error;
        if (!wait_for_caller(machine, loop, *line.listener, settings[com - 1].telnet, error)) {
            const char* value = getenv(variable(com).c_str());
            return variable(com) + "=" + (value ? value : "") + ": " + error;
        }
    }
    return "";
}

void com_ports_failed(pc::Machine& machine, const std::string& error) {
    teletype(machine, "Serial port setting: " + error + "\r\n");
    // Said again once the console has given the terminal back, where it
    // stays readable; never onto the caller's line.
    static std::string last_words;
    last_words = "tarnwell: " + error + "\n";
    std::atexit([] {
        if (!is_caller_line(STDERR_FILENO)) fputs(last_words.c_str(), stderr);
    });
    machine.exit(1);
}

}  // namespace host
