#include "host/com_setting.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "serial/port_setting.h"

namespace host {

bool parse_decimal(const std::string& s, uint64_t limit, uint64_t& out) {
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

namespace {

constexpr uint32_t kMinBps = 50;
constexpr uint32_t kMaxBps = pc::Uart::kBaseRate;
constexpr const char* kKinds = "stdio, fd:N, tty:PATH, listen:HOST:PORT, tcp:HOST:PORT or none";
constexpr const char* kOptions =
    "bps=N, uart=8250|16450|16550a, telnet, utf8, charset=cp437|utf8|auto";

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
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
    if (!parse_decimal(port, 65535, p) || p == 0) {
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
    const bool none = port_setting_is_none(endpoint.c_str());
    if (none || kind == "stdio") {
        if (has_args) {
            error = kind + " takes nothing after it";
            return false;
        }
        out.endpoint = none ? E::none : E::stdio;
        return true;
    }
    if (kind == "fd") {
        uint64_t n = 0;
        if (!parse_decimal(args, INT_MAX, n)) {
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

}  // namespace

std::string com_setting_kind(const std::string& text) {
    size_t end = text.find_first_of(":,");
    return lower(text.substr(0, end));
}

std::string com_setting_argument(const std::string& text) {
    std::string rest = text.substr(std::min(text.size(), com_setting_kind(text).size() + 1));
    return rest.substr(0, rest.find(','));
}

std::string com_variable(int com) {
    return "TARNWELL_COM" + std::to_string(com);
}

std::string com_default_device(int com) {
    return "/dev/ttyS" + std::to_string(com - 1);
}

namespace {

// The options that may be given once, as far as they have been seen.
struct Seen {
    bool bps = false, uart = false, telnet = false, charset = false;
};

bool parse_telnet_option(bool has_value, const std::string& text, ComSetting& out, Seen& seen,
                         std::string& error) {
    if (has_value) {
        error = "telnet takes no value";
        return false;
    }
    if (seen.telnet) {
        error = "telnet given twice";
        return false;
    }
    using E = ComSetting::Endpoint;
    if (out.endpoint == E::tty || out.endpoint == E::none) {
        error = "telnet is spoken on sockets (stdio, fd:N, listen:, tcp:), not on " +
                com_setting_kind(text);
        return false;
    }
    out.telnet = true;
    seen.telnet = true;
    return true;
}

// `later`: the options after this one (a telnet among them makes auto good).
bool parse_charset_option(const std::string& name, bool has_value, const std::string& value,
                          const std::vector<std::string>& later, ComSetting& out, Seen& seen,
                          std::string& error) {
    std::string v = name == "utf8" ? "utf8" : lower(value);
    if (name == "utf8" && has_value) {
        error = "utf8 takes no value";
        return false;
    }
    if (seen.charset) {
        error = "the character set is given twice";
        return false;
    }
    if (v == "cp437") {
        out.charset = ComSetting::Charset::cp437;
    } else if (v == "utf8" || v == "utf-8") {
        out.charset = ComSetting::Charset::utf8;
    } else if (v == "auto") {
        using E = ComSetting::Endpoint;
        if (out.endpoint != E::stdio && !out.telnet) {
            // A telnet option after it still makes it good.
            bool telnet_follows = false;
            for (const std::string& option : later) telnet_follows |= lower(option) == "telnet";
            if (!telnet_follows) {
                error = "charset=auto asks the caller's terminal: it needs telnet or stdio";
                return false;
            }
        }
        out.charset = ComSetting::Charset::detect;
    } else {
        error = "charset=" + value + " is not a character set (cp437, utf8 or auto)";
        return false;
    }
    seen.charset = true;
    return true;
}

bool parse_bps_option(const std::string& value, ComSetting& out, Seen& seen, std::string& error) {
    uint64_t v = 0;
    if (seen.bps || !parse_decimal(value, kMaxBps, v) || v < kMinBps) {
        error = seen.bps ? "bps given twice"
                         : "bps=" + value + " is not a line speed (" + std::to_string(kMinBps) +
                               "-" + std::to_string(kMaxBps) + ")";
        return false;
    }
    out.bps = uint32_t(v);
    seen.bps = true;
    return true;
}

bool parse_uart_option(const std::string& value, ComSetting& out, Seen& seen, std::string& error) {
    std::string v = lower(value);
    if (seen.uart) {
        error = "uart given twice";
        return false;
    }
    if (v == "8250") {
        out.kind = pc::Uart::k8250;
    } else if (v == "16450") {
        out.kind = pc::Uart::k16450;
    } else if (v == "16550a") {
        out.kind = pc::Uart::k16550A;
    } else {
        error = "uart=" + value + " is not a UART (8250, 16450 or 16550a)";
        return false;
    }
    seen.uart = true;
    return true;
}

}  // namespace

bool parse_com_setting(const std::string& text, ComSetting& out, std::string& error) {
    out = ComSetting{};
    if (text.empty()) return true;
    std::vector<std::string> parts = split(text, ',');
    if (!parse_endpoint(parts[0], out, error)) return false;

    Seen seen;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& opt = parts[i];
        size_t eq = opt.find('=');
        bool has_value = eq != std::string::npos;
        std::string name = lower(opt.substr(0, eq));
        std::string value = has_value ? opt.substr(eq + 1) : "";
        bool ok;
        if (name == "telnet") {
            ok = parse_telnet_option(has_value, text, out, seen, error);
        } else if (name == "utf8" || name == "charset") {
            std::vector<std::string> later(parts.begin() + long(i) + 1, parts.end());
            ok = parse_charset_option(name, has_value, value, later, out, seen, error);
        } else if (!has_value || value.empty()) {
            error = "option \"" + opt + "\" needs a value (" + kOptions + ")";
            ok = false;
        } else if (name == "bps") {
            ok = parse_bps_option(value, out, seen, error);
        } else if (name == "uart") {
            ok = parse_uart_option(value, out, seen, error);
        } else {
            error = "unknown option \"" + opt + "\" (" + kOptions + ")";
            ok = false;
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace host
