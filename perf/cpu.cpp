// A command's CPU time and peak memory, from the operating system's account of each finished
// run: `perf_cpu <runs> <program> [args...]` starts the program that many times (standard
// input, output and error on /dev/null) and prints the mean user + system seconds of a run,
// the largest peak resident size of a run in KiB and the shortest wall time of a run in
// seconds. A shell loop would add its own forks.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: perf_cpu <runs> <program> [args...]\n");
        return 2;
    }
    const long runs = std::strtol(argv[1], nullptr, 10);
    double cpu = 0;
    long peak = 0;
    double best_wall = 1e9;
    auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    for (long i = 0; i < runs; ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        pid_t pid = -1;
        const double start = now();
        const int rc = posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            std::fprintf(stderr, "perf_cpu: cannot start %s\n", argv[2]);
            return 1;
        }
        int status = 0;
        rusage usage{};
        while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        const double wall = now() - start;
        if (wall < best_wall) best_wall = wall;
        cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (usage.ru_maxrss > peak) peak = usage.ru_maxrss;
    }
    std::printf("%.6f %ld %.6f\n", cpu / static_cast<double>(runs), peak, best_wall);
    return 0;
}
