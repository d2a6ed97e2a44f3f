#include "server/commands.h"

namespace pindrel::serve {

namespace {

// Past this many nested '*', a pattern matches nothing: each one recurses,
// and a request may hold millions.
constexpr int MAX_NESTING = 1000;

int fold(int c, bool nocase) {
  return nocase && c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// redis-server's stringmatchlen, bytes compared as it compares them (signed
// chars in ranges), with its cut-off for patterns of many '*': once the rest
// of a pattern matched from no point of the string, a longer match of an
// earlier '*' cannot help.
bool match(const char* p, int64_t plen, const char* s, int64_t slen, bool nocase, bool* skip,
           int nesting) {
  if (nesting > MAX_NESTING) return false;
  auto pat = [&](int64_t i) -> signed char {
    return i < plen ? static_cast<signed char>(p[i]) : 0;
  };
  while (plen > 0 && slen > 0) {
    switch (p[0]) {
      case '*':
        while (plen > 1 && p[1] == '*') {
          ++p;
          --plen;
        }
        if (plen == 1) return true;
        while (slen > 0) {
          if (match(p + 1, plen - 1, s, slen, nocase, skip, nesting + 1)) return true;
          if (*skip) return false;
          ++s;
          --slen;
        }
        *skip = true;
        return false;
      case '?':
        ++s;
        --slen;
        break;
      case '[': {
        ++p;
        --plen;
        const bool negate = pat(0) == '^';
        if (negate) {
          ++p;
          --plen;
        }
        bool found = false;
        for (;;) {
          if (pat(0) == '\\' && plen >= 2) {
            ++p;
            --plen;
            if (p[0] == s[0]) found = true;
          } else if (pat(0) == ']') {
            break;
          } else if (plen <= 0) {
            --p;
            ++plen;
            break;
          } else if (plen >= 3 && p[1] == '-') {
            int start = pat(0), end = pat(2), c = static_cast<signed char>(s[0]);
            if (start > end) std::swap(start, end);
            start = fold(start, nocase);
            end = fold(end, nocase);
            c = fold(c, nocase);
            p += 2;
            plen -= 2;
            if (c >= start && c <= end) found = true;
          } else if (fold(pat(0), nocase) == fold(static_cast<signed char>(s[0]), nocase)) {
            found = true;
          }
          ++p;
          --plen;
        }
        if (negate) found = !found;
        if (!found) return false;
        ++s;
        --slen;
        break;
      }
      case '\\':
        if (plen >= 2) {
          ++p;
          --plen;
        }
        [[fallthrough]];
      default:
        if (fold(static_cast<signed char>(p[0]), nocase) !=
            fold(static_cast<signed char>(s[0]), nocase))
          return false;
        ++s;
        --slen;
        break;
    }
    ++p;
    --plen;
    if (slen == 0) {
      while (plen > 0 && p[0] == '*') {
        ++p;
        --plen;
      }
      break;
    }
  }
  return plen <= 0 && slen == 0;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view s, bool nocase) {
  bool skip = false;
  return match(pattern.data(), static_cast<int64_t>(pattern.size()), s.data(),
               static_cast<int64_t>(s.size()), nocase, &skip, 0);
}

}  // namespace pindrel::serve
