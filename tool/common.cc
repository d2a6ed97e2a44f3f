#include "tool/common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "writer/stream.h"

#ifndef PINDREL_VERSION
#define PINDREL_VERSION "unknown"
#endif

namespace pindrel::cli {

namespace {

void write_line(int fd, const std::string& line) {
  write_all(fd, reinterpret_cast<const unsigned char*>(line.data()), line.size());
}

[[noreturn]] void usage_error(const Command& command) {
  write_line(2, std::string(command.name) + ": usage: " + command.name + " " + command.usage + "\n");
  std::exit(EXIT_USAGE);
}

Output stdout_stream;
bool stdout_open;
const char* out_of_memory_name = "";

// Allocates nothing: the line goes out from a fixed buffer.
void out_of_memory() {
  if (stdout_open) output_flush(stdout_stream);
  char line[128];
  size_t n = 0;
  for (const char* part : {out_of_memory_name, ": fatal: out of memory\n"}) {
    for (; *part != '\0' && n < sizeof line; ++part) line[n++] = *part;
  }
  write_all(2, reinterpret_cast<const unsigned char*>(line), n);
  std::_Exit(EXIT_SYSTEM);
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
      if (a == "--help") {
        write_line(1, std::string("usage: ") + command.name + " " + command.usage + "\n\n" +
                          command.about + "\n");
        std::exit(EXIT_OK);
      }
      if (a == "--version") {
        write_line(1, std::string(command.name) + " " + PINDREL_VERSION + "\n");
        std::exit(EXIT_OK);
      }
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
  write_line(2, std::string(command.name) + ": fatal: " + message + "\n");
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
  if (!stdout_open) {
    if (!output_open(stdout_stream, 1, size_t{1} << 16)) fatal(command, "out of memory");
    stdout_open = true;
  }
  if (!output_put(stdout_stream, reinterpret_cast<const unsigned char*>(bytes.data()),
                  bytes.size()))
    fatal(command, std::string("unable to write: ") + std::strerror(errno));
}

void out_flush(const Command& command) {
  if (stdout_open && !output_flush(stdout_stream))
    fatal(command, std::string("unable to write: ") + std::strerror(errno));
}

}  // namespace pindrel::cli
