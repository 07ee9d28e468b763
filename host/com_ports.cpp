#include "host/com_ports.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host/event_loop.h"
#include "host/tcp_link.h"
#include "pc/machine.h"
#include "pc/pc.h"

namespace host {

namespace {

constexpr ComAddress kAddresses[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};
constexpr uint32_t kMinBps = 50;
constexpr uint32_t kMaxBps = pc::Uart::kBaseRate;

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

bool parse_tcp_address(const std::string& addr, ComSetting& out, std::string& error) {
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
            error = "\"" + addr + "\" has no port (tcp:HOST:PORT)";
            return false;
        }
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            error = "an IPv6 address goes in brackets: tcp:[ADDRESS]:PORT";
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

}  // namespace

ComAddress com_address(int com) {
    return kAddresses[(com >= 1 && com <= 4 ? com : 1) - 1];
}

bool parse_com_setting(const std::string& text, ComSetting& out, std::string& error) {
    out = ComSetting{};
    if (text.empty()) return true;
    std::vector<std::string> parts = split(text, ',');
    const std::string& endpoint = parts[0];
    size_t colon = endpoint.find(':');
    std::string scheme = lower(endpoint.substr(0, colon));
    if (scheme != "tcp") {
        error = "unknown endpoint \"" + endpoint + "\" (expected tcp:HOST:PORT)";
        return false;
    }
    if (colon == std::string::npos) {
        error = "expected tcp:HOST:PORT";
        return false;
    }
    if (!parse_tcp_address(endpoint.substr(colon + 1), out, error)) return false;
    out.endpoint = ComSetting::Endpoint::tcp;

    bool seen_bps = false, seen_uart = false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& opt = parts[i];
        size_t eq = opt.find('=');
        std::string name = lower(opt.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : opt.substr(eq + 1);
        if (eq == std::string::npos || value.empty()) {
            error = "option \"" + opt + "\" needs a value (bps=N, uart=8250|16450|16550a)";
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
            error = "unknown option \"" + opt + "\" (bps=N, uart=8250|16450|16550a)";
            return false;
        }
    }
    return true;
}

std::string configure_com_ports(pc::Machine& machine, EventLoop& loop) {
    ComSetting settings[4];
    for (int com = 1; com <= 4; ++com) {
        std::string name = "TARNWELL_COM" + std::to_string(com);
        const char* value = getenv(name.c_str());
        std::string error;
        if (!parse_com_setting(value ? value : "", settings[com - 1], error))
            return name + "=" + (value ? value : "") + ": " + error;
    }
    // Everything is valid: only now is anything set up or dialed. The ports
    // live as long as the process (kept reachable here, never torn down: exit
    // hooks and the last safe points may still use them).
    static auto* uarts = new std::vector<pc::Uart*>;
    static auto* links = new std::vector<TcpLink*>;
    for (int com = 1; com <= 4; ++com) {
        const ComSetting& s = settings[com - 1];
        ComAddress a = com_address(com);
        TcpLink* link = nullptr;
        if (s.endpoint == ComSetting::Endpoint::tcp) {
            link = new TcpLink(s.host, s.port, &loop);
            links->push_back(link);
            // Hooks run newest first: the UART (made below) finishes its
            // characters onto the link, then the link sends them and hangs up.
            machine.add_shutdown_hook([link] { link->finish(); });
        }
        auto* uart = new pc::Uart(machine, a.base, a.irq, s.kind, nullptr);
        uarts->push_back(uart);
        if (s.bps) uart->set_line_speed(s.bps);
        if (link) uart->attach(link);
    }
    return "";
}

void com_ports_failed(pc::Machine& machine, const std::string& error) {
    std::string text = "Serial port setting: " + error + "\r\n";
    for (char c : text) {
        Regs r;
        r.ah = 0x0E;
        r.al = uint8_t(c);
        r.bh = 0;
        machine.int86(0x10, r);
    }
    // Said again once the console has given the terminal back, where it stays readable.
    static std::string last_words;
    last_words = "tarnwell: " + error + "\n";
    std::atexit([] { fputs(last_words.c_str(), stderr); });
    machine.exit(1);
}

}  // namespace host
