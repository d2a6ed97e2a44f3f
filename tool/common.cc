#include "common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include <unistd.h>

#ifndef PINDREL_VERSION
#define PINDREL_VERSION "unknown"
#endif

namespace pindrel::cli {

namespace {

// Writes all n bytes, retrying short and interrupted writes. False, with
// errno set, when a write fails; a write that stores nothing counts as a
// full device.
bool write_fully(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// A diagnostic on standard error: if even that fails, there is no one left to tell.
void write_line(const std::string& line) {
  write_fully(2, line.data(), line.size());
}

[[noreturn]] void usage_error(const Command& command) {
  write_line(std::string(command.name) + ": usage: " + command.name + " " + command.usage + "\n");
  std::exit(EXIT_USAGE);
}

// Standard output's buffer: static, so that writing needs no allocation and
// the out-of-memory handler can still flush what was written before.
char stdout_buffer[size_t{1} << 16];
size_t stdout_length;
const char* out_of_memory_name = "";

bool flush_stdout() {
  const bool ok = write_fully(1, stdout_buffer, stdout_length);
  stdout_length = 0;
  return ok;
}

// Allocates nothing: the line goes out from a fixed buffer.
void out_of_memory() {
  flush_stdout();
  char line[128];
  size_t n = 0;
  for (const char* part : {out_of_memory_name, ": fatal: out of memory\n"}) {
    for (; *part != '\0' && n < sizeof line; ++part) line[n++] = *part;
  }
  write_fully(2, line, n);
  std::_Exit(EXIT_SYSTEM);
}

[[noreturn]] void write_failed(const Command& command) {
  fatal(command, std::string("unable to write: ") + std::strerror(errno));
}

// The last words of --help and --version: they too fail when standard output
// cannot be written.
[[noreturn]] void out_and_exit(const Command& command, const std::string& text) {
  out(command, text);
  out_flush(command);
  std::exit(EXIT_OK);
}

}  // namespace

void exit_on_out_of_memory(const char* name) {
  out_of_memory_name = name;
  std::set_new_handler(out_of_memory);
}

bool Args::has(std::string_view flag) const {
  for (const std::string& f : flags) {
    if (f == flag) return true;
  }
  return false;
}

Args parse_args(const Command& command, int argc, char** argv, size_t operands) {
  Args args;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      if (a == "--help")
        out_and_exit(command, std::string("usage: ") + command.name + " " + command.usage + "\n\n" +
                                  command.about + "\n");
      if (a == "--version")
        out_and_exit(command, std::string(command.name) + " " + PINDREL_VERSION + "\n");
      bool known = false;
      for (const std::string& f : command.flags) known = known || f == a;
      if (!known || args.has(a)) usage_error(command);
      args.flags.push_back(a);
    } else {
      options = false;
      args.operands.push_back(a);
    }
  }
  if (args.operands.size() != operands) usage_error(command);
  return args;
}

void fatal(const Command& command, const std::string& message, int status) {
  write_line(std::string(command.name) + ": fatal: " + message + "\n");
  std::exit(status);
}

Database open_or_quit(const Command& command, const std::string& path, int corrupt_status) {
  Result<Database> db = Database::open(path);
  if (!db.ok()) {
    const Status& s = db.status();
    fatal(command, s.code() == ErrorCode::kCorrupt ? path + ": " + s.message() : s.message(),
          s.code() == ErrorCode::kCorrupt ? corrupt_status : EXIT_SYSTEM);
  }
  return std::move(*db);
}

void out(const Command& command, std::string_view bytes) {
  if (bytes.empty()) return;  // an empty view's data() may be null, which memcpy must not see
  if (bytes.size() > sizeof stdout_buffer - stdout_length) {
    if (!flush_stdout()) write_failed(command);
    if (bytes.size() >= sizeof stdout_buffer) {
      if (!write_fully(1, bytes.data(), bytes.size())) write_failed(command);
      return;
    }
  }
  std::memcpy(stdout_buffer + stdout_length, bytes.data(), bytes.size());
  stdout_length += bytes.size();
}

void out_flush(const Command& command) {
  if (!flush_stdout()) write_failed(command);
}

}  // namespace pindrel::cli
