// Runs a command and appends to FILE the CPU it and the children it waited for used (user +
// system, in seconds to the microsecond) and the largest of their peak memories (kB):
//
//   bench_cpu FILE command [args...]
//
// The command's output is thrown away and its input is empty. A failed command prints its
// standard error and fails.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: bench_cpu FILE command [args...]\n", stderr);
        return 2;
    }
    char err_path[] = "/tmp/bench_cpu.XXXXXX";
    const int err = ::mkstemp(err_path);
    if (err < 0) return 2;
    ::unlink(err_path);
    const pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        ::execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (::wait4(pid, &status, 0, &ru) != pid) return 2;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", argv[2]);
        char buf[4096];
        ::lseek(err, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(err, buf, sizeof buf)) > 0;) std::fwrite(buf, 1, static_cast<size_t>(n), stderr);
        return 1;
    }
    // The children's own children are in their rusage once waited for; ru covers the tree.
    struct rusage all {};
    ::getrusage(RUSAGE_CHILDREN, &all);
    const double cpu = static_cast<double>(all.ru_utime.tv_sec + all.ru_stime.tv_sec) +
                       static_cast<double>(all.ru_utime.tv_usec + all.ru_stime.tv_usec) / 1e6;
    std::FILE* out = std::fopen(argv[1], "a");
    if (out == nullptr) return 2;
    std::fprintf(out, "%.6f %ld\n", cpu, all.ru_maxrss);
    std::fclose(out);
    return 0;
}
