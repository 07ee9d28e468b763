// The fuzz targets' small PC: it works in a scratch directory of its own
// without moving the process (libFuzzer's -jobs and relative corpus paths
// depend on the current directory), and takes the directory away at exit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz/fuzz_machine.h"

namespace {

TEST(FuzzHarness, WorksBesideTheCurrentDirectoryAndLeavesNothingBehind) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // A fresh process, as each fuzzing job is.
        close(fds[0]);
        char before[4096];
        if (!getcwd(before, sizeof before)) _exit(2);
        std::string path;
        {
            fuzzing::FuzzPc pc;
            const uint8_t bytes[] = {'x'};
            path = pc.write("PCBOARD.SYS", bytes, sizeof bytes);
        }
        char after[4096];
        if (!getcwd(after, sizeof after) || std::string(before) != after) _exit(3);
        if (path.empty() || path[0] != '/' || !std::filesystem::exists(path)) _exit(4);
        std::string dir = std::filesystem::path(path).parent_path().string();
        if (write(fds[1], dir.data(), dir.size()) != ssize_t(dir.size())) _exit(5);
        close(fds[1]);
        std::exit(0);  // the way libFuzzer ends a run
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "1-5: which check failed in the child";
    ASSERT_GT(n, 0);
    std::string dir(buf, size_t(n));
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir << " left behind";
}

}  // namespace
