#include "host/process_child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/child_terminal.h"
#include "pc/machine.h"

namespace host {

namespace {

pc::Child::StartError start_error(int e) {
    using E = pc::Child::StartError;
    switch (e) {
        case ENOENT:
            return E::no_such_program;
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
            return E::no_such_path;
        case ENOMEM:
        case EAGAIN:
            return E::no_memory;
        case ENOEXEC:
            return E::not_a_program;
        default:
            return E::denied;
    }
}

// In the forked child: its own process group (or session) with the
// console's terminal, the default signal dispositions, none of the door's
// descriptors, then the program. Only calls that are safe after a fork.
[[noreturn]] void become_program(const ChildStdio& stdio, char* const* argv, char* const* envp,
                                 int report_fd, long open_max) {
    // A process group of its own, so that all it starts can be ended
    // together, and that Ctrl-C typed at the terminal reaches it alone.
    // (Still ignoring SIGTTOU here, as the door is.)
    if (stdio.own_session) {
        setsid();
        ioctl(stdio.in, TIOCSCTTY, 0);  // best effort: it may be another session's
    } else {
        setpgid(0, 0);
        if (stdio.foreground) tcsetpgrp(stdio.in, getpid());
    }
    // The door's signal handling and its descriptors stay with the door.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int from[3] = {stdio.in, stdio.out, stdio.err};
    int null_fd = -1;
    if (from[0] < 0 || from[1] < 0 || from[2] < 0) null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
        int src = from[fd] < 0 ? null_fd : from[fd];
        if (src >= 0 && src != fd) dup2(src, fd);
    }
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < open_max; ++fd) {
            if (fd != report_fd) ::close(fd);
        }
    }
    execve(argv[0], argv, envp);
    int e = errno;
    ssize_t unused = ::write(report_fd, &e, sizeof e);
    (void)unused;
    _exit(127);
}

}  // namespace

ProcessChild::ProcessChild(pc::Machine& machine) : machine_(machine) {}

pc::Child::StartError ProcessChild::start(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& environment) {
    // Everything the child needs is built before the fork: after it, only
    // calls that are safe in a forked child.
    std::vector<std::string> env = environment;
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    long open_max = std::clamp(sysconf(_SC_OPEN_MAX), 256L, 65536L);

    int report[2];  // the child's errno if the exec fails; closed by a good exec
    if (pipe2(report, O_CLOEXEC) != 0) return start_error(errno);
    // As the C library's system() does: a Ctrl-C typed at the terminal is the
    // child's to act on, not a request to end the door.
    // A job-control shell takes the terminal's foreground: the door, in the
    // background meanwhile, must not be stopped for touching its terminal.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int_);
    sigaction(SIGQUIT, &ignore, &old_quit_);
    sigaction(SIGTTOU, &ignore, &old_ttou_);
    sigaction(SIGTTIN, &ignore, &old_ttin_);
    pc::Console* console = console_ = machine_.console();
    // The child's standard descriptors come from the console, never from
    // wherever the door's own point (which may be the caller's line).
    auto* terminal = dynamic_cast<const ChildTerminal*>(console);
    ChildStdio stdio = terminal ? terminal->child_stdio() : ChildStdio{};
    if (console) console->suspend();
    pid_t pid = fork();
    if (pid == 0) become_program(stdio, argv.data(), envp.data(), report[1], open_max);
    int fork_errno = errno;
    ::close(report[1]);
    if (pid > 0 && !stdio.own_session) {
        // The same from this side, whichever of the two runs first.
        setpgid(pid, pid);
        if (stdio.foreground) tcsetpgrp(stdio.in, pid);
    }
    StartError result = StartError::none;
    if (pid < 0) {
        result = start_error(fork_errno);
    } else {
        int e = 0;
        ssize_t n;
        do n = ::read(report[0], &e, sizeof e);
        while (n < 0 && errno == EINTR);
        if (n == ssize_t(sizeof e)) {
            result = start_error(e);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ::close(report[0]);
    if (result != StartError::none) {
        done();
        return result;
    }
    pid_ = pid;
    return StartError::none;
}

pc::Child::Status ProcessChild::poll() {
    Status s;
    if (pid_ <= 0) {
        s.state = Status::State::lost;
        return s;
    }
    int status = 0;
    pid_t w = waitpid(pid_, &status, WNOHANG);
    if (w == 0 || (w < 0 && errno == EINTR)) return s;  // still running
    if (w == pid_ && WIFEXITED(status)) {
        s.state = Status::State::exited;
        s.code = WEXITSTATUS(status);
    } else if (w == pid_ && WIFSIGNALED(status)) {
        s.state = Status::State::signaled;
        s.code = WTERMSIG(status);
    } else {
        s.state = Status::State::lost;  // reaped by someone else: the status is lost
    }
    pid_ = -1;
    done();
    return s;
}

void ProcessChild::hang_up() {
    if (pid_ <= 0) return;
    for (int target : {-pid_, pid_}) ::kill(target, SIGHUP);
    for (int target : {-pid_, pid_}) ::kill(target, SIGCONT);
}

void ProcessChild::kill() {
    if (pid_ <= 0) return;
    for (int target : {-pid_, pid_}) ::kill(target, SIGKILL);
}

void ProcessChild::done() {
    if (console_) console_->resume();
    console_ = nullptr;
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGQUIT, &old_quit_, nullptr);
    sigaction(SIGTTOU, &old_ttou_, nullptr);
    sigaction(SIGTTIN, &old_ttin_, nullptr);
}

}  // namespace host
