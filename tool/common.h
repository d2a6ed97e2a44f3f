// What the read-side tools share: argument parsing, diagnostics in the
// "NAME: fatal: ..." style, buffered standard output and the exit statuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exit_status.h"
#include "pindrel/database.h"

namespace pindrel::cli {

struct Command {
  const char* name;                // e.g. "pindrel-get"
  const char* usage;               // operands and options, e.g. "[--all] DB KEY"
  const char* about;               // one paragraph for --help
  std::vector<std::string> flags;  // options the tool takes besides --help and --version
};

struct Args {
  std::vector<std::string> flags;  // the options given, each once
  std::vector<std::string> operands;
  bool has(std::string_view flag) const;
};

// Makes any failed allocation in the tool end it with "NAME: fatal: out of
// memory" and status 111, after flushing standard output, instead of a
// bad_alloc that may not even find the memory to be thrown (the process then
// aborts). Call first thing in main.
void exit_on_out_of_memory(const char* name);

// Parses argv: options come before the operands, and "--" ends them. Handles
// --help (usage and `about` on standard output, exit 0) and --version, each
// ending like any output with "unable to write" and status 111 when standard
// output cannot take it, and ends the process with the usage line and status
// 1 for an unknown option or a number of operands other than `operands`.
Args parse_args(const Command& command, int argc, char** argv, size_t operands);

// "NAME: fatal: message", then exit with `status`.
[[noreturn]] void fatal(const Command& command, const std::string& message,
                        int status = EXIT_SYSTEM);

// Opens a database or ends the process: 111 when it cannot be read, and
// `corrupt_status` when it is not a valid database.
Database open_or_quit(const Command& command, const std::string& path, int corrupt_status);

// Buffered standard output, through a static buffer: writing allocates
// nothing. A failed write ends the process with "unable to write: reason" and
// status 111.
void out(const Command& command, std::string_view bytes);
void out_flush(const Command& command);

}  // namespace pindrel::cli
