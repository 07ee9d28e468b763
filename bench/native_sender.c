/* The yardstick door_bench holds the door against: a plain native Linux
 * program that does what the door does for its caller, with nothing
 * between it and the socket. It writes to descriptor 3, as the door's
 * caller link is handed over.
 *
 *   native_sender unpaced SCREEN            the screen as fast as the socket
 *                                           takes it, then 12 s of waiting
 *   native_sender paced SCREEN RATE WAKES   RATE bytes a second, in WAKES
 *                                           sleeps a second, each writing its
 *                                           share of the second's bytes
 *   native_sender idle SCREEN WAKES         the screen, then 12 s waiting
 *                                           for the caller with WAKES sleeps
 *                                           a second
 *
 * Its peak memory is in its own /proc status, as the door's is.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kCaller = 3 };

static char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* data = malloc(n > 0 ? (size_t)n : 1);
    *size = data && n > 0 ? fread(data, 1, (size_t)n, f) : 0;
    fclose(f);
    return data;
}

/* 0 once the caller has gone. */
static int send_all(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(kCaller, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

static void add_ns(struct timespec* t, long long ns) {
    long long total = (long long)t->tv_nsec + ns;
    t->tv_sec += (time_t)(total / 1000000000LL);
    t->tv_nsec = (long)(total % 1000000000LL);
}

/* Waits `seconds` for the caller, waking `wakes` times a second. */
static void wait_for_caller(double seconds, double wakes) {
    int timeout_ms = (int)(1000.0 / wakes);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct pollfd p = {kCaller, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) > 0) {
            char buf[256];
            if (read(kCaller, buf, sizeof buf) <= 0) return;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        double spent = (double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
        if (spent >= seconds) return;
    }
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: native_sender unpaced|paced|idle SCREEN [RATE] [WAKES]\n");
        return 2;
    }
    size_t size = 0;
    char* screen = read_file(argv[2], &size);
    if (!screen) {
        fprintf(stderr, "native_sender: cannot read %s\n", argv[2]);
        return 1;
    }
    if (strcmp(argv[1], "unpaced") == 0) {
        if (send_all(screen, size)) wait_for_caller(12, 2);
    } else if (strcmp(argv[1], "paced") == 0 && argc >= 5) {
        double rate = atof(argv[3]), wakes = atof(argv[4]);
        long long period_ns = (long long)(1e9 / wakes);
        size_t sent = 0;
        double owed = 0;
        struct timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (sent < size) {
            owed += rate / wakes;
            size_t n = (size_t)owed;
            if (n > size - sent) n = size - sent;
            owed -= (double)n;
            if (!send_all(screen + sent, n)) break;
            sent += n;
            add_ns(&next, period_ns);
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
            }
        }
    } else if (strcmp(argv[1], "idle") == 0 && argc >= 4) {
        if (send_all(screen, size)) wait_for_caller(12, atof(argv[3]));
    } else {
        fprintf(stderr, "native_sender: unknown mode %s\n", argv[1]);
        return 2;
    }
    free(screen);
    return 0;
}
