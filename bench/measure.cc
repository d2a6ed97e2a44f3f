// pindrel-measure IN OUT COMMAND [ARG...]: runs COMMAND with standard input
// read from the file IN and standard output written to the file OUT (created or
// truncated), waits for it, and prints one line on standard output:
//
//   wall_s=1.234567 maxrss_kib=163840 exit=0 cpu_s=1.200000 user_s=0.300000
//
// wall_s is elapsed CLOCK_MONOTONIC time from just before the fork to just
// after the wait; maxrss_kib is the child's peak resident set in KiB, cpu_s
// its user and system time and user_s its user time alone, from wait4. A child killed by a signal prints signal=N in place of exit=N.
// Exits 0 when the child exited 0, 1 when it did not, 2 on a usage or system
// error (the line is then not printed).

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void quit_sys(const char* what, const char* name) {
  std::fprintf(stderr, "pindrel-measure: fatal: %s %s: %s\n", what, name, std::strerror(errno));
  _exit(2);
}

double seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: pindrel-measure IN OUT COMMAND [ARG...]\n", stderr);
    return 2;
  }
  // Opened before the clock starts, so that the figure is the command's alone.
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) quit_sys("unable to open", argv[1]);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) quit_sys("unable to open", argv[2]);
  std::fflush(nullptr);

  timespec start, stop;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) quit_sys("unable to fork for", argv[3]);
  if (child == 0) {
    // dup2 clears close-on-exec on the copies, and only on them.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0) quit_sys("unable to redirect", argv[3]);
    execvp(argv[3], argv + 3);
    std::fprintf(stderr, "pindrel-measure: fatal: unable to run %s: %s\n", argv[3],
                 std::strerror(errno));
    _exit(127);
  }

  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) quit_sys("unable to wait for", argv[3]);
  }
  clock_gettime(CLOCK_MONOTONIC, &stop);

  const double wall = seconds(stop) - seconds(start);
  if (WIFSIGNALED(status)) {
    std::printf("wall_s=%.6f maxrss_kib=%ld signal=%d\n", wall, usage.ru_maxrss, WTERMSIG(status));
    return 1;
  }
  const int code = WEXITSTATUS(status);
  std::printf("wall_s=%.6f maxrss_kib=%ld exit=%d cpu_s=%.6f user_s=%.6f\n", wall, usage.ru_maxrss,
              code, seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_utime));
  return code == 0 ? 0 : 1;
}
