// What the tools share: options in GNU style from a table, diagnostics in the
// "NAME: fatal: ..." style, buffered standard output and the exit statuses.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exit_status.h"

namespace pindrel::cli {

// One option: --NAME, and -LETTER where `letter` is set. A flag unless it
// takes a value, which then follows as the next argument, after "=" in
// --NAME=VALUE, or directly in -LVALUE.
struct Option {
  const char* name;   // the long name without its dashes, e.g. "keys"
  char letter;        // the short form, e.g. 'k'; 0 for none
  const char* value;  // what the value is, as --help names it ("FILE"); null for a flag
  const char* help;   // its line in --help
};

// A command's name, usage and options: constant data, so that a tool can
// define it before main without allocating.
struct Command {
  const char* name;                 // e.g. "pindrel-get"
  const char* usage;                // options and operands, e.g. "[-a] DB KEY"
  const char* about;                // one paragraph for --help
  std::span<const Option> options;  // besides --help and --version, which every command has
  size_t min_operands = 0;
  size_t max_operands = 0;
};

// What parse_args found: the options given and the operands in order.
class Args {
 public:
  // Whether the option with this long name was given. Aborts on a name that
  // is not in the command's table: a typo in a tool, not in its use.
  bool has(std::string_view name) const;
  // The value given to an option that takes one; null when it was not given.
  const char* value(std::string_view name) const;
  // The option as it was first given, "-a" or "--all", for messages; its
  // long form when it was not given.
  std::string spelled(std::string_view name) const;
  std::vector<std::string> operands;

 private:
  friend Args parse_args(const Command& command, int argc, char** argv);
  size_t index(std::string_view name) const;
  const Command* command_ = nullptr;
  std::vector<const char*> given_;    // per option: its value, "" for a flag, null when absent
  std::vector<std::string> spelled_;  // per option: as first given, "-a" or "--all"
};

// Makes any failed allocation in the tool end it with "NAME: fatal: out of
// memory" and status 111, after flushing standard output, instead of a
// bad_alloc that may not even find the memory to be thrown (the process then
// aborts). Call first thing in main.
void exit_on_out_of_memory(const char* name);

// Parses argv as GNU tools do, with getopt_long: options before, between or
// after the operands (unless POSIXLY_CORRECT is set), "--" ends them, short
// flags combine (-0a), a long name may be shortened while it stays unique.
// A flag may be given more than once; an option that takes a value, once.
// Handles --help (usage, `about` and the options on standard output, exit 0)
// and --version, each ending like any output with "unable to write" and
// status 111 when standard output cannot take it. Ends the process with
// status 1 and "NAME: usage: ..." for an unknown, ambiguous or repeated
// option, a missing or unwanted value, or a number of operands outside
// [min_operands, max_operands] (the usage line itself). Resets getopt's
// globals first, so a second call parses afresh.
Args parse_args(const Command& command, int argc, char** argv);

// "NAME: usage: NAME USAGE", or "NAME: usage: problem", then exit 1.
[[noreturn]] void usage_error(const Command& command);
[[noreturn]] void usage_error(const Command& command, const std::string& problem);

// Usage errors for options that mean nothing without another, or together:
// "-a needs --keys", "-0 needs --tsv or --keys", "--tsv and -k exclude each
// other". Names are long names; messages spell options as they were given.
void option_needs(const Command& command, const Args& args, const char* option,
                  std::initializer_list<const char*> any_of);
void options_exclude(const Command& command, const Args& args, const char* a, const char* b);

// Writes out what standard output holds, so that nothing written before the
// failure is lost, then "NAME: fatal: message", and exits with `status`.
[[noreturn]] void fatal(const Command& command, const std::string& message,
                        int status = EXIT_SYSTEM);

// The whole of the small file `path`: one past `limit` bytes ends the run
// with "PATH: " `too_long` and status 1, a failure to open or read it with
// the system's reason and status 111.
std::string read_small_file(const Command& command, const std::string& path, size_t limit,
                            const char* too_long);

// The password that the file `path` holds (--password-file): its bytes but
// the line end of its last line. A file that holds none ends the run with
// status 1, as read_small_file's faults do.
std::string read_password_file(const Command& command, const std::string& path);

// Buffered standard output, through a static buffer: writing allocates
// nothing. A failed write ends the process with "unable to write: reason" and
// status 111.
void out(const Command& command, std::string_view bytes);
void out_flush(const Command& command);

}  // namespace pindrel::cli
