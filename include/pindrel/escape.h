// The backslash escapes of pindrel's text forms (pindrel-build --tsv
// --escape, pindrel-dump --tsv --escape, pindrel-get --escape): "\t", "\n",
// "\r" and "\\" stand for a tab, a line feed, a carriage return and a
// backslash; every other byte stands for itself, and a backslash followed by
// anything else is no escape.
#pragma once

#include <cstring>

namespace pindrel {

// The letter that escapes byte c ('t', 'n', 'r' or '\\'), or 0 when c is
// written as itself.
constexpr char escape_letter(unsigned char c) {
  switch (c) {
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

// The byte that "\" followed by `letter` stands for, or -1 when that is no
// escape.
constexpr int escaped_byte(unsigned char letter) {
  switch (letter) {
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case '\\':
      return '\\';
    default:
      return -1;
  }
}

// What a backslash that starts no escape lacks, as every tool that reads
// escapes says it, after the place of the backslash.
inline constexpr const char* ESCAPE_FAULT = "expected t, n, r or \\ after a backslash";

// Undoes the escapes of [p, end) in place. Returns the new end, or null with
// *bad at the backslash that starts no escape (a lone one at the end
// included).
inline unsigned char* unescape_in_place(unsigned char* p, unsigned char* end, unsigned char** bad) {
  auto* from = static_cast<unsigned char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
  if (from == nullptr) return end;
  unsigned char* to = from;
  while (from < end) {
    if (*from != '\\') {
      *to++ = *from++;
      continue;
    }
    const int c = from + 1 < end ? escaped_byte(from[1]) : -1;
    if (c < 0) {
      *bad = from;
      return nullptr;
    }
    *to++ = static_cast<unsigned char>(c);
    from += 2;
  }
  return to;
}

}  // namespace pindrel
