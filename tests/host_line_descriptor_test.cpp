// What a descriptor named as the caller's line may be: a terminal, a
// connected socket, a pipe; never a file, a directory, a listening socket or
// a character device that is no terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/line_descriptor.h"

namespace {

TEST(LineDescriptor, SaysWhatCannotCarryACaller) {
    char path[] = "/tmp/tarnwell-line-XXXXXX";
    int file = mkstemp(path);
    unlink(path);
    int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
    int null = open("/dev/null", O_RDWR);
    int zero = open("/dev/zero", O_RDWR);
    int listening = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    int pair[2], pipe_ends[2], master = -1, slave = -1;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct Case {
        const char* what;
        int fd;
        const char* is;
    } cases[] = {
        {"a file", file, "a regular file"},
        {"a directory", dir, "a directory"},
        {"/dev/null", null, "/dev/null"},
        {"/dev/zero", zero, "a character device that is not a terminal"},
        {"a listening socket", listening, "a listening socket"},
        {"a connected socket", pair[0], ""},
        {"a pipe", pipe_ends[0], ""},
        {"a terminal", slave, ""},
        {"a descriptor not open", 999, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(host::not_a_line(c.fd), c.is) << c.what;
    for (int fd : {file, dir, null, zero, listening, pair[0], pair[1], pipe_ends[0], pipe_ends[1],
                   master, slave})
        close(fd);
}

}  // namespace
