// SPDX-License-Identifier: GPL-2.0-only
// bench-run: runs one program with its standard streams on files and
// reports its wall time, CPU times, peak resident memory and exit status.
// The measuring process is kept small, so that the peak memory reported for
// the child is the child's own (Linux carries the peak over exec).
//
//   bench-run [-c CPUS] [-i IN] [-o OUT] [-w] [-e ERR] PROGRAM [ARG...]
//
//   -c CPUS run the child on these CPUs only (a number, or numbers
//           separated by commas)
//   -i IN   standard input from IN
//   -o OUT  standard output to OUT, created anew (as the shell's > does)
//   -w      with -o: open OUT as it is, read-write, without truncating it
//           (as the shell's 1<> does), so existing bytes are overwritten
//   -e ERR  standard error to ERR
//
// After the child ends, one line goes to standard output:
//   run: wall=S user=S sys=S maxrss=KIB status=N

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: bench-run [-c CPUS] [-i IN] [-o OUT] [-w] [-e ERR] PROGRAM [ARG...]\n");
    std::exit(2);
}

void redirect(const char* path, int fd, int flags)
{
    int f = open(path, flags, 0644);
    if (f < 0) {
        std::perror(path);
        _exit(127);
    }
    if (f != fd) {
        dup2(f, fd);
        close(f);
    }
}

double seconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    bool pin = false;
    const char* in = nullptr;
    const char* out = nullptr;
    const char* err = nullptr;
    bool overwrite = false;
    int opt;
    while ((opt = getopt(argc, argv, "+c:i:o:we:")) != -1) {
        switch (opt) {
        case 'c':
            for (char* p = optarg; *p;) {
                char* end = nullptr;
                long c = std::strtol(p, &end, 10);
                if (end == p || c < 0 || c >= CPU_SETSIZE)
                    usage();
                CPU_SET(int(c), &cpus);
                p = *end == ',' ? end + 1 : end;
                if (*end != ',' && *end != '\0')
                    usage();
            }
            pin = true;
            break;
        case 'i': in = optarg; break;
        case 'o': out = optarg; break;
        case 'w': overwrite = true; break;
        case 'e': err = optarg; break;
        default: usage();
        }
    }
    if (optind >= argc)
        usage();

    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        if (pin) {
            if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
                std::perror("sched_setaffinity");
                _exit(127);
            }
        }
        if (in)
            redirect(in, 0, O_RDONLY);
        if (out)
            redirect(out, 1, overwrite ? O_RDWR | O_CREAT : O_WRONLY | O_CREAT | O_TRUNC);
        if (err)
            redirect(err, 2, O_WRONLY | O_CREAT | O_TRUNC);
        execvp(argv[optind], argv + optind);
        std::perror(argv[optind]);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) {
        std::perror("wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double wall = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                  static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("run: wall=%.6f user=%.6f sys=%.6f maxrss=%ld status=%d\n", wall,
                seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss, code);
    return 0;
}
