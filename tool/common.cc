#include "common.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include <fcntl.h>
#include <getopt.h>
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

constexpr int LONG = 256;  // above every letter getopt_long can return

// "-k, --keys=FILE": an option as --help lists it.
std::string option_synopsis(const char* name, char letter, const char* value) {
  std::string s = letter != 0 ? std::string("-") + letter + ", " : "    ";
  s += std::string("--") + name;
  if (value) s += std::string("=") + value;
  return s;
}

std::string help_text(const Command& command) {
  struct Line {
    std::string synopsis;
    const char* help;
  };
  std::vector<Line> lines;
  for (const Option& o : command.options)
    lines.push_back({option_synopsis(o.name, o.letter, o.value), o.help});
  lines.push_back({option_synopsis("help", 0, nullptr), "write this help and exit"});
  lines.push_back({option_synopsis("version", 0, nullptr), "write the version and exit"});
  size_t width = 0;
  for (const Line& l : lines) width = std::max(width, l.synopsis.size());
  std::string text = std::string("usage: ") + command.name + " " + command.usage + "\n\n" +
                     command.about + "\n\noptions:\n";
  for (const Line& l : lines)
    text += "  " + l.synopsis + std::string(width + 2 - l.synopsis.size(), ' ') + l.help + "\n";
  return text;
}

// What is wrong with `arg`, the argument getopt_long refused with `got`
// ('?' or ':', optopt saying which option where it knows one).
std::string option_problem(const Command& command, int got, const char* arg) {
  std::string spelled;  // the option as the user wrote it
  if (optopt >= LONG) {
    const size_t i = static_cast<size_t>(optopt - LONG);
    spelled = std::string("--") + (i < command.options.size()    ? command.options[i].name
                                   : i == command.options.size() ? "help"
                                                                 : "version");
  } else if (optopt != 0) {
    spelled = std::string("-") + static_cast<char>(optopt);
  }
  if (got == ':') return "option '" + spelled + "' needs a value";
  if (optopt >= LONG) return "option '" + spelled + "' takes no value";
  if (optopt != 0) return "unknown option '" + spelled + "'";
  // A long option that names none, or more than one.
  std::string_view name(arg);
  name = name.substr(2, name.find('=') - 2);
  int matches = 0;
  for (const Option& o : command.options) matches += std::string_view(o.name).starts_with(name);
  for (std::string_view o : {"help", "version"}) matches += o.starts_with(name);
  return std::string(matches > 1 ? "ambiguous" : "unknown") + " option '--" + std::string(name) +
         "'";
}

}  // namespace

void exit_on_out_of_memory(const char* name) {
  out_of_memory_name = name;
  std::set_new_handler(out_of_memory);
}

size_t Args::index(std::string_view name) const {
  for (size_t i = 0; i < command_->options.size(); ++i) {
    if (name == command_->options[i].name) return i;
  }
  std::abort();
}

bool Args::has(std::string_view name) const {
  return given_[index(name)] != nullptr;
}

std::string Args::spelled(std::string_view name) const {
  const size_t i = index(name);
  return given_[i] ? spelled_[i] : "--" + std::string(name);
}

const char* Args::value(std::string_view name) const {
  return command_->options[index(name)].value ? given_[index(name)] : nullptr;
}

void usage_error(const Command& command) {
  usage_error(command, std::string(command.name) + " " + command.usage);
}

void usage_error(const Command& command, const std::string& problem) {
  write_line(std::string(command.name) + ": usage: " + problem + "\n");
  std::exit(EXIT_USAGE);
}

Args parse_args(const Command& command, int argc, char** argv) {
  const std::span<const Option> options = command.options;
  const int help = static_cast<int>(options.size()), version = help + 1;
  // getopt_long returns a short option's letter, and LONG + i for the long
  // form of options[i]; --help and --version come last.
  std::vector<option> longs;
  std::string shorts = ":";  // ':' first: a missing value is told from an unknown option
  for (size_t i = 0; i < options.size(); ++i) {
    const int takes = options[i].value ? required_argument : no_argument;
    longs.push_back({options[i].name, takes, nullptr, LONG + static_cast<int>(i)});
    if (options[i].letter != 0) {
      shorts += options[i].letter;
      if (options[i].value) shorts += ':';
    }
  }
  longs.push_back({"help", no_argument, nullptr, LONG + help});
  longs.push_back({"version", no_argument, nullptr, LONG + version});
  longs.push_back({nullptr, 0, nullptr, 0});

  Args args;
  args.command_ = &command;
  args.given_.assign(options.size(), nullptr);
  args.spelled_.resize(options.size());
  opterr = 0;  // the messages below replace getopt's own
  optind = 0;  // 0, not 1: glibc then also forgets where it stood in a previous argv
  for (;;) {
    const int got = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (got == -1) break;
    if (got == '?' || got == ':')
      usage_error(command, option_problem(command, got, argv[optind - 1]));
    int i = got - LONG;
    if (got < LONG) {
      for (i = 0; options[static_cast<size_t>(i)].letter != got;) ++i;
    }
    if (i == help) out_and_exit(command, help_text(command));
    if (i == version)
      out_and_exit(command, std::string(command.name) + " " + PINDREL_VERSION + "\n");
    const Option& o = options[static_cast<size_t>(i)];
    const char*& given = args.given_[static_cast<size_t>(i)];
    if (o.value && given != nullptr)
      usage_error(command, "option '" + args.spelled(o.name) + "' given twice");
    if (given == nullptr)
      args.spelled_[static_cast<size_t>(i)] =
          got < LONG ? std::string("-") + o.letter : std::string("--") + o.name;
    given = o.value ? optarg : "";
  }
  for (int i = optind; i < argc; ++i) args.operands.emplace_back(argv[i]);
  if (args.operands.size() < command.min_operands || args.operands.size() > command.max_operands)
    usage_error(command);
  return args;
}

void option_needs(const Command& command, const Args& args, const char* option,
                  std::initializer_list<const char*> any_of) {
  if (!args.has(option)) return;
  std::string needs;
  size_t n = 0;
  for (const char* other : any_of) {
    if (args.has(other)) return;
    needs += std::string(n == 0 ? "" : n + 1 == any_of.size() ? " or " : ", ") + "--" + other;
    ++n;
  }
  usage_error(command, args.spelled(option) + " needs " + needs);
}

void options_exclude(const Command& command, const Args& args, const char* a, const char* b) {
  if (args.has(a) && args.has(b))
    usage_error(command, args.spelled(a) + " and " + args.spelled(b) + " exclude each other");
}

void fatal(const Command& command, const std::string& message, int status) {
  // A flush that fails reports itself through here again, with nothing left
  // to flush.
  out_flush(command);
  write_line(std::string(command.name) + ": fatal: " + message + "\n");
  std::exit(status);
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

std::string read_small_file(const Command& command, const std::string& path, size_t limit,
                            const char* too_long) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fatal(command, "unable to open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal(command, "unable to read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit) fatal(command, path + ": " + too_long, EXIT_USAGE);
  }
  close(fd);
  return text;
}

std::string read_password_file(const Command& command, const std::string& path) {
  std::string text = read_small_file(command, path, 65536, "longer than a password");
  // The line feed that ends a file's last line is not part of the password.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) fatal(command, path + ": holds no password", EXIT_USAGE);
  return text;
}

}  // namespace pindrel::cli
