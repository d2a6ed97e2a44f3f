// A library preloaded (LD_PRELOAD) into a tool under test: it logs the order
// of the calls that make a build durable, fails the one asked for, and holds
// those asked for until the test lets them go.
//
//   PINDREL_SHIM_LOG=FILE    each fsync and rename appends a line to FILE:
//                            "fsync file", "fsync directory" or "rename"
//   PINDREL_SHIM_FAIL=CALL   that call fails with EIO: "fsync file" or
//                            "fsync directory"
//   PINDREL_SHIM_HOLD=A|B..  an fsync of a file whose path holds one of these
//                            strings waits: the n-th such fsync (from 1) until
//                            the file $PINDREL_SHIM_RELEASE/n exists, so that
//                            a test sees the tool while it is there
//   PINDREL_SHIM_KEEP=TEXT   removing a file or directory whose path holds
//                            TEXT (unlink, unlinkat, rmdir, remove) fails
//                            with EACCES, as where the caller may not

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void log_call(const char* call) {
  const char* path = std::getenv("PINDREL_SHIM_LOG");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t n = std::strlen(call);
  if (write(fd, call, n) == static_cast<ssize_t>(n)) (void)!write(fd, "\n", 1);
  close(fd);
}

bool asked_to_fail(const char* call) {
  const char* fail = std::getenv("PINDREL_SHIM_FAIL");
  return fail != nullptr && std::strcmp(fail, call) == 0;
}

// Whether fd's file is one PINDREL_SHIM_HOLD names.
bool held(int fd) {
  const char* hold = std::getenv("PINDREL_SHIM_HOLD");
  if (hold == nullptr || *hold == '\0') return false;
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return false;
  path[n] = '\0';
  for (const char* part = hold;;) {
    const char* bar = std::strchr(part, '|');
    const std::string wanted(part,
                             bar != nullptr ? static_cast<size_t>(bar - part) : std::strlen(part));
    if (!wanted.empty() && std::strstr(path, wanted.c_str()) != nullptr) return true;
    if (bar == nullptr) return false;
    part = bar + 1;
  }
}

// Waits for the release of the next held call.
void wait_for_release() {
  static std::atomic<int> count{0};
  const char* dir = std::getenv("PINDREL_SHIM_RELEASE");
  const std::string release =
      std::string(dir != nullptr ? dir : ".") + "/" + std::to_string(++count);
  while (access(release.c_str(), F_OK) != 0) usleep(1000);
}

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether removing `path` (relative to the directory `dir_fd` unless
// absolute) is to fail.
bool kept(int dir_fd, const char* path) {
  const char* text = std::getenv("PINDREL_SHIM_KEEP");
  if (text == nullptr || *text == '\0') return false;
  std::string full = path;
  if (path[0] != '/') {
    char dir[4096];
    const std::string link =
        dir_fd == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/" + std::to_string(dir_fd);
    const ssize_t n = readlink(link.c_str(), dir, sizeof dir);
    if (n > 0) full = std::string(dir, static_cast<size_t>(n)) + "/" + path;
  }
  if (full.find(text) == std::string::npos) return false;
  errno = EACCES;
  return true;
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = next_definition<int (*)(int)>("fsync");
  struct stat st;
  const char* call = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "fsync directory" : "fsync file";
  log_call(call);
  if (asked_to_fail(call)) {
    errno = EIO;
    return -1;
  }
  if (held(fd)) wait_for_release();
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = next_definition<int (*)(const char*, const char*)>("rename");
  log_call("rename");
  return real(from, to);
}

extern "C" int unlink(const char* path) {
  static auto real = next_definition<int (*)(const char*)>("unlink");
  return kept(AT_FDCWD, path) ? -1 : real(path);
}

extern "C" int unlinkat(int dir_fd, const char* path, int flags) {
  static auto real = next_definition<int (*)(int, const char*, int)>("unlinkat");
  return kept(dir_fd, path) ? -1 : real(dir_fd, path, flags);
}

extern "C" int rmdir(const char* path) {
  static auto real = next_definition<int (*)(const char*)>("rmdir");
  return kept(AT_FDCWD, path) ? -1 : real(path);
}

extern "C" int remove(const char* path) {
  static auto real = next_definition<int (*)(const char*)>("remove");
  return kept(AT_FDCWD, path) ? -1 : real(path);
}
