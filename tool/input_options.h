// What the two build commands (pindrel-build, pindrel-set split) share of
// their command lines and their input: the input formats' options, whole
// numbers, and the size of an input file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/stat.h>

#include "pindrel/input_format.h"
#include "tool/common.h"

namespace pindrel::cli {

// The options of the input formats.
inline constexpr std::array<Option, 6> INPUT_OPTIONS = {{
    {"tsv", 0, nullptr, "per line a key, a tab and the value; CRLF lines too"},
    {"escape", 0, nullptr,
     "with --tsv: \\t \\n \\r \\\\ in keys and values stand for tab, LF, CR, backslash"},
    {"csv", 0, nullptr, "comma-separated values (RFC 4180)"},
    {"header", 0, nullptr, "with --tsv or --csv: skip the first line or record"},
    {"key-column", 0, "N", "with --csv: the key is field N (default 1)"},
    {"value-column", 0, "N", "with --csv: the value is field N (default 2)"},
}};

// A command's option table: `first`, the input formats' options, then `rest`.
template <size_t A, size_t B>
constexpr std::array<Option, A + INPUT_OPTIONS.size() + B> with_input_options(
    const std::array<Option, A>& first, const std::array<Option, B>& rest) {
  std::array<Option, A + INPUT_OPTIONS.size() + B> all{};
  size_t n = 0;
  for (const Option& o : first) all[n++] = o;
  for (const Option& o : INPUT_OPTIONS) all[n++] = o;
  for (const Option& o : rest) all[n++] = o;
  return all;
}

// The input format those options give, or a usage error for options that
// need or exclude one another.
InputFormat input_format_or_quit(const Command& command, const Args& args);

// A whole decimal number from `min` to `max`, with a binary suffix (K, M, G,
// T: 1024 to the power 1 to 4) where `suffix` allows one; else a usage error
// naming `what`.
uint64_t number_or_quit(const Command& command, const std::string& what, const std::string& text,
                        uint64_t min, uint64_t max, bool suffix = false);

// The bytes that `fd`, with `st` its fstat, holds from its offset on: false
// when that is not known, as of a pipe, or of a file read past its end.
bool input_bytes_left(int fd, const struct stat& st, uint64_t* bytes);

}  // namespace pindrel::cli
