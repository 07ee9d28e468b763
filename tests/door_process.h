// The built door program run as a process of its own, for end-to-end tests:
// a directory with the screen files and a drop file, the environment given,
// its exit code and time, and the drop file as it was left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t);
std::string read_all(const std::filesystem::path& p);
std::string tarnwell_binary();
bool tarnwell_built();

class DoorProcess {
   public:
    struct Options {
        std::string drop_image;  // PCBOARD.SYS as the board wrote it
        std::vector<std::string>
            env;                   // TARNWELL_COMn, TARNWELL_CONSOLE, ...; ports not named are none
        int stdio_fd = -1;         // the caller on 0, 1 and 2; else /dev/null and a log
        bool controlling = false;  // stdio_fd becomes the controlling terminal
        int pass_fd = -1;          // handed over as descriptor pass_as
        int pass_as = 3;
        std::string drop_name = "PCBOARD.SYS";  // the file drop_image is written as
        std::vector<std::string> unset;         // TARNWELL_COMn left out of the environment
        // The command line after the program name; the drop file's path when absent.
        std::vector<std::string> args;
        bool use_args = false;
        bool stderr_to_log = false;  // standard error goes to the log even with stdio_fd
        std::vector<int> closed;     // standard descriptors the board leaves closed
        long file_size_limit = -1;   // RLIMIT_FSIZE in bytes (ulimit -f), when not -1
        std::string screen;          // DOORG.QRT and DOOR.QRT; the examples' when empty
    };

    explicit DoorProcess(const Options& o);
    ~DoorProcess();
    DoorProcess(const DoorProcess&) = delete;
    DoorProcess& operator=(const DoorProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int sig);
    // Looks once: true when the door has ended.
    bool poll_exit();
    // The exit code, or -1 when the door did not end within `seconds`.
    int wait_exit(double seconds);
    int code() const { return code_; }
    // Seconds from `t` to the door's end.
    double ended_after(Clock::time_point t) const;
    double run_time() const { return ended_after(started_); }

    std::string drop_file() const { return read_all(drop_); }
    // The drop file was written after the door started (it is given an old time first).
    bool drop_file_rewritten() const;
    std::string log() const { return read_all(log_); }
    // The door's peak resident set in KiB, once it has ended.
    long max_rss_kb() const { return max_rss_kb_; }
    const std::filesystem::path& dir() const { return dir_; }

   private:
    std::filesystem::path dir_, drop_, log_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int code_ = -1;
    long max_rss_kb_ = 0;
    Clock::time_point started_, ended_at_;
};

}  // namespace e2e
