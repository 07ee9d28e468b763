#include "tests/door_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;

namespace {
constexpr time_t kOldTime = 946684800;  // 2000-01-01
}  // namespace

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string tarnwell_binary() {
    return std::string(TARNWELL_BINARY_DIR) + "/tarnwell";
}

bool tarnwell_built() {
    return fs::exists(tarnwell_binary());
}

DoorProcess::DoorProcess(const Options& o) {
    char tmpl[] = "/tmp/tarnwell-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::path examples = fs::path(TARNWELL_SOURCE_DIR) / "examples";
    if (o.screen.empty()) {
        fs::copy_file(examples / "DOORG.QRT", dir_ / "DOORG.QRT");
        fs::copy_file(examples / "DOOR.QRT", dir_ / "DOOR.QRT");
    } else {
        std::ofstream(dir_ / "DOORG.QRT", std::ios::binary) << o.screen;
        std::ofstream(dir_ / "DOOR.QRT", std::ios::binary) << o.screen;
    }
    drop_ = dir_ / o.drop_name;
    std::ofstream(drop_, std::ios::binary) << o.drop_image;
    timespec old[2] = {{kOldTime, 0}, {kOldTime, 0}};
    utimensat(AT_FDCWD, drop_.c_str(), old, 0);
    log_ = dir_ / "stderr.txt";

    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=xterm", "HOME=/tmp"};
    env.insert(env.end(), o.env.begin(), o.env.end());
    // Ports the test does not name stay empty, whatever serial devices this machine has.
    for (const char* com : {"TARNWELL_COM1", "TARNWELL_COM2", "TARNWELL_COM3", "TARNWELL_COM4"}) {
        bool named = false;
        for (const std::string& e : o.env) named |= e.rfind(std::string(com) + "=", 0) == 0;
        for (const std::string& e : o.unset) named |= e == com;
        if (!named) env.push_back(std::string(com) + "=none");
    }
    std::string bin = tarnwell_binary(), drop = drop_.string(), log = log_.string();
    // Taken before the fork: on a busy machine the child may run well before
    // the parent is scheduled again, and a later reading would shorten the run.
    // Everything the child needs is made here: after a fork in a process
    // with threads running (the tests' collectors), the child may not
    // allocate, since another thread may have held the allocator's lock.
    std::vector<std::string> args = o.args;
    if (!o.use_args) args = {drop};
    std::vector<char*> argv{bin.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        setsid();
        if (chdir(dir_.c_str()) != 0) _exit(126);
        if (o.stdio_fd >= 0) {
            if (o.controlling) ioctl(o.stdio_fd, TIOCSCTTY, 0);
            for (int fd = 0; fd <= 2; ++fd) dup2(o.stdio_fd, fd);
            if (o.stderr_to_log) {
                int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(err, 2);
                close(err);
            }
        } else {
            int null = open("/dev/null", O_RDWR);
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
        }
        if (o.pass_fd >= 0) dup2(o.pass_fd, o.pass_as);  // dup2 clears close-on-exec
        // The board passes nothing else: a descriptor left over from here or
        // from whatever runs the tests is one the door may take as given.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != o.pass_as || o.pass_fd < 0) close(fd);
        for (int fd : o.closed) close(fd);
        ::signal(SIGPIPE, SIG_DFL);
        if (o.file_size_limit >= 0) {
            rlimit limit{rlim_t(o.file_size_limit), rlim_t(o.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(bin.c_str(), argv.data(), envp.data());
        _exit(127);
    }
}

DoorProcess::~DoorProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void DoorProcess::send_signal(int sig) {
    kill(pid_, sig);
}

bool DoorProcess::poll_exit() {
    if (reaped_) return true;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid_, &status, WNOHANG, &usage) != pid_) return false;
    reaped_ = true;
    max_rss_kb_ = usage.ru_maxrss;
    ended_at_ = Clock::now();
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

int DoorProcess::wait_exit(double seconds) {
    auto from = Clock::now();
    while (seconds_since(from) < seconds) {
        if (poll_exit()) return code_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

double DoorProcess::ended_after(Clock::time_point t) const {
    return std::chrono::duration<double>(ended_at_ - t).count();
}

bool DoorProcess::drop_file_rewritten() const {
    struct stat st {};
    return stat(drop_.c_str(), &st) == 0 && st.st_mtime > kOldTime;
}

}  // namespace e2e
