// A library preloaded (LD_PRELOAD) into a tool under test: it logs the order
// of the calls that make a build durable and fails the one asked for.
//
//   PINDREL_SHIM_LOG=FILE    each fsync and rename appends a line to FILE:
//                            "fsync file", "fsync directory" or "rename"
//   PINDREL_SHIM_FAIL=CALL   that call fails with EIO: "fsync file" or
//                            "fsync directory"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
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
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = next_definition<int (*)(const char*, const char*)>("rename");
  log_call("rename");
  return real(from, to);
}
