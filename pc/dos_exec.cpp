// Running a child program and waiting for it while the machine goes on.
// The host runs the program (pc::Child); what is DOS's is here: the command
// interpreter's switch, the command tail, the error codes and 4Dh's code.
#include <algorithm>
#include <cstring>

#include "pc/dos.h"
#include "pc/machine.h"

namespace pc {

namespace {

constexpr uint64_t kStepNs = 5'000'000;
// A child hung up because the door is being ended gets this long to go.
constexpr uint64_t kChildGraceNs = 500'000'000;

// What a DOS program's startup code makes of its command tail: arguments
// separated by blanks, double quotes grouping (and dropped).
std::vector<std::string> split_tail(const std::string& tail) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < tail.size()) {
        while (i < tail.size() && (tail[i] == ' ' || tail[i] == '\t')) ++i;
        if (i == tail.size()) break;
        std::string arg;
        bool quoted = false;
        for (; i < tail.size() && (quoted || (tail[i] != ' ' && tail[i] != '\t')); ++i) {
            if (tail[i] == '"')
                quoted = !quoted;
            else
                arg += tail[i];
        }
        args.push_back(arg);
    }
    return args;
}

// The interpreter's "run this command" switch, DOS's or the host's spelling.
bool command_switch(const std::string& tail, std::string* command) {
    size_t i = tail.find_first_not_of(" \t");
    if (i == std::string::npos || i + 2 > tail.size()) return false;
    bool dos = tail[i] == '/' && (tail[i + 1] == 'C' || tail[i + 1] == 'c');
    bool host = tail[i] == '-' && tail[i + 1] == 'c';
    if (!dos && !host) return false;
    if (i + 2 < tail.size() && tail[i + 2] != ' ' && tail[i + 2] != '\t') return false;
    size_t from = tail.find_first_not_of(" \t", i + 2);
    *command = from == std::string::npos ? "" : tail.substr(from);
    return true;
}

uint16_t exec_error(Child::StartError e) {
    switch (e) {
        case Child::StartError::no_such_program:
            return doserr::kFileNotFound;
        case Child::StartError::no_such_path:
            return doserr::kPathNotFound;
        case Child::StartError::no_memory:
            return doserr::kNotEnoughMemory;
        case Child::StartError::not_a_program:
            return doserr::kBadFormat;
        default:
            return doserr::kAccessDenied;
    }
}

}  // namespace

int Dos::run_child(const std::string& program, const std::vector<std::string>& args) {
    Child::StartError error = Child::StartError::none;
    Child::Status status = spawn(program, args, &error);
    if (error != Child::StartError::none) return -1;
    if (status.state == Child::Status::State::exited) return status.code;
    if (status.state == Child::Status::State::signaled) return 128 + status.code;
    return -1;
}

Child::Status Dos::spawn(const std::string& program, const std::vector<std::string>& args,
                         Child::StartError* error) {
    Child* child = m_.child();
    if (!child) {
        *error = Child::StartError::no_memory;  // no process to be had
        return {};
    }
    std::vector<std::string> environment;
    for (const auto& [k, v] : env_) environment.push_back(k + "=" + v);
    *error = child->start(program, args, environment);
    if (*error != Child::StartError::none) return {};
    return wait_child(*child);
}

// The machine goes on while the child runs: ticks, line interrupts and the
// endpoints are served. Machine time is kept from running ahead of real time,
// so a virtual clock (which never blocks) neither spins nor races through
// hours of ticks while the child takes its real time.
Child::Status Dos::wait_child(Child& child) {
    Clock& clock = m_.clock();
    bool was = m_.iflag();
    m_.sti();
    const uint64_t machine_start = clock.now_ns();
    const uint64_t real_start = clock.real_ns();
    bool hung_up = false, killed = false;
    uint64_t hung_up_at = 0;
    Child::Status status;
    for (;;) {
        status = child.poll();
        if (status.state != Child::Status::State::running) break;
        // The host wants the door ended: the child is hung up (a shell
        // ignores SIGTERM but not SIGHUP), and killed if it will not go, so
        // that the close and the write-back still come in time.
        if (m_.hurry() && !hung_up) {
            hung_up = true;
            hung_up_at = clock.real_ns();
            child.hang_up();
        } else if (hung_up && !killed && clock.real_ns() - hung_up_at > kChildGraceNs) {
            killed = true;
            child.kill();
        }
        int64_t ahead =
            int64_t(clock.now_ns() - machine_start) - int64_t(clock.real_ns() - real_start);
        if (ahead > int64_t(kStepNs / 5))
            clock.sleep_real(std::min(uint64_t(ahead), kStepNs));
        else
            m_.idle_wait(clock.now_ns() + kStepNs);
    }
    if (!was) m_.cli();
    m_.note_activity();
    return status;
}

void Dos::exec(Regs& r) {
    if (r.al != 0) {
        r.ax = doserr::kInvalidFunction;
        r.carry = true;
        return;
    }
    uint16_t error = 0;
    std::string name;
    if (r.ds_dx) {
        const char* p = static_cast<const char*>(r.ds_dx);
        name.assign(p, strnlen(p, 4096));
    }
    std::string program = resolve(name, &error);
    if (program.empty()) {
        r.ax = error;
        r.carry = true;
        return;
    }
    std::string tail = r.es_bx ? static_cast<const char*>(r.es_bx) : "";
    std::vector<std::string> args;
    std::string command;
    const char* comspec = getenv("COMSPEC");
    if (comspec && resolve(comspec) == program && command_switch(tail, &command))
        args = {"-c", command};
    else
        args = split_tail(tail);
    Child::StartError error_on_start = Child::StartError::none;
    Child::Status status = spawn(program, args, &error_on_start);
    if (error_on_start != Child::StartError::none) {
        r.ax = exec_error(error_on_start);
        r.carry = true;
        return;
    }
    // A death by signal is DOS's "ended by Ctrl-C" kind, the signal as the code.
    if (status.state == Child::Status::State::exited)
        last_return_ = uint16_t(status.code & 0xFF);
    else if (status.state == Child::Status::State::signaled)
        last_return_ = uint16_t(0x0100 | (status.code & 0xFF));
    else
        last_return_ = 0;
    r.carry = false;
}

}  // namespace pc
