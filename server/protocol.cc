/*
 * Turns the bytes of a client connection into requests: arrays of length-prefixed strings when the
 * first byte is '*', otherwise a line split into words with quotes and escapes. parse() picks the
 * form and resumes where the last call ran out of bytes, keeping its place in pos_, args_left_ and
 * bulk_len_ as offsets, so the buffer may grow or move between calls but must still begin at the
 * same request. A finished request reports the bytes it used and rewinds that state for the next
 * one. The arguments are views, into the caller's buffer for arrays and into unquoted_ for lines.
 */
#include "server/protocol.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace pindrel::serve {

namespace {

// Both limits are inclusive: before authentication 10 arguments pass and 11 are refused, and a
// bulk of 16384 bytes still passes.
constexpr int64_t UNAUTHENTICATED_ARGS = 10;
constexpr int64_t UNAUTHENTICATED_BULK = 16384;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A length line's number, read in one pass where it is plain: up to 18
// digits without a leading zero, or a lone 0, then the '\r' with a byte after
// it. False for anything else, which the caller reads the general way
// (memchr for the '\r', then parse_integer): where both apply they agree, and
// the one pass took half the parser's time of GETs pipelined x16.
bool plain_length(std::string_view buf, size_t from, int64_t* value, size_t* cr) {
  const size_t n = buf.size();
  size_t i = from;
  if (i >= n) return false;
  // Unsigned, so a byte below '0' wraps to a huge value and the single test against 9 rejects it
  // too.
  auto digit = [&](size_t at) { return static_cast<unsigned>(buf[at]) - '0'; };
  int64_t v = digit(i);
  if (v > 9) return false;
  ++i;
  if (v != 0) {
    // Eighteen digits stay below 2^63, so v cannot overflow; a nineteenth is left unread and fails
    // the '\r' test below, as does the 7 of "07".
    for (; i < n && i - from < 18 && digit(i) <= 9; ++i) v = v * 10 + digit(i);
  }
  if (i + 1 >= n || buf[i] != '\r') return false;
  *value = v;
  *cr = i;
  return true;
}

}  // namespace

// Accepts only the canonical decimal form of an int64_t: "-0", "+5", "007" and a lone "-" are
// refused. *out is written only on success.
bool parse_integer(std::string_view s, int64_t* out) {
  // The longest valid text, "-9223372036854775808", has 20 characters.
  if (s.empty() || s.size() > 20) return false;
  if (s == "0") {
    *out = 0;
    return true;
  }
  size_t i = 0;
  const bool negative = s[0] == '-';
  if (negative) ++i;
  if (i >= s.size() || s[i] < '1' || s[i] > '9') return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + digit against UINT64_MAX before computing it, since the product itself could
    // wrap.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (negative) {
    // A magnitude of exactly 2^63 is allowed here, for INT64_MIN; negating in unsigned arithmetic
    // avoids signed overflow.
    if (v > uint64_t{1} << 63) return false;
    *out = static_cast<int64_t>(0 - v);
  } else {
    if (v > uint64_t{INT64_MAX}) return false;
    *out = static_cast<int64_t>(v);
  }
  return true;
}

// False on unbalanced quotes, when *out may already hold the earlier words. A blank line gives
// true and no words.
bool split_inline(std::string_view line, std::vector<std::string>* out) {
  out->clear();
  // The line ends at its first NUL, as the C string redis-server splits.
  if (const size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
  const size_t n = line.size();
  // Reads past the end yield '\0', which can only mean the end because the line was cut at its
  // first NUL; the lookaheads below rely on that.
  auto at = [&](size_t i) { return i < n ? line[i] : '\0'; };
  size_t p = 0;
  for (;;) {
    while (p < n && is_space(line[p])) ++p;
    if (p >= n) return true;
    std::string current;
    bool in_double = false, in_single = false, done = false;
    while (!done) {
      const char c = at(p);
      if (in_double) {
        if (c == '\\' && at(p + 1) == 'x' && hex_value(at(p + 2)) >= 0 &&
            hex_value(at(p + 3)) >= 0) {
          current += static_cast<char>(hex_value(at(p + 2)) * 16 + hex_value(at(p + 3)));
          // Together with the ++p that ends the loop this passes all four characters: \x41 appends
          // 4 * 16 + 1 = 65, 'A'.
          p += 3;
        } else if (c == '\\' && at(p + 1) != '\0') {
          ++p;
          switch (at(p)) {
            case 'n':
              current += '\n';
              break;
            case 'r':
              current += '\r';
              break;
            case 't':
              current += '\t';
              break;
            case 'b':
              current += '\b';
              break;
            case 'a':
              current += '\a';
              break;
            default:
              current += at(p);
              break;
          }
        } else if (c == '"') {
          // A closing quote must end the word, so "a"b is refused.
          if (at(p + 1) != '\0' && !is_space(at(p + 1))) return false;
          done = true;
        } else if (c == '\0') {
          return false;
        } else {
          current += c;
        }
      } else if (in_single) {
        if (c == '\\' && at(p + 1) == '\'') {
          ++p;
          current += '\'';
        } else if (c == '\'') {
          if (at(p + 1) != '\0' && !is_space(at(p + 1))) return false;
          done = true;
        } else if (c == '\0') {
          return false;
        } else {
          current += c;
        }
      } else {
        switch (c) {
          case ' ':
          case '\n':
          case '\r':
          case '\t':
          case '\0':
            done = true;
            break;
          case '"':
            // A quote may open in mid-word: ab"c d" gives the one word abc d.
            in_double = true;
            break;
          case '\'':
            in_single = true;
            break;
          default:
            current += c;
            break;
        }
      }
      // Stays put at the end of the line, so that p never passes n.
      if (at(p) != '\0') ++p;
    }
    // Pushed even when empty, so "" is an argument of length zero.
    out->push_back(std::move(current));
  }
}

void RequestParser::reset() {
  pos_ = 0;
  args_left_ = -1;
  bulk_len_ = -1;
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<std::pair<size_t, size_t>>().swap(spans_);
  std::vector<std::string_view>().swap(args_);
  std::vector<std::string>().swap(unquoted_);
}

RequestParser::Outcome RequestParser::fail(const char* error) {
  error_ = error;
  return Outcome::kError;
}

RequestParser::Outcome RequestParser::parse(std::string_view buf, const RequestLimits& limits,
                                            size_t* used) {
  inline_ = false;
  // pos_ is 0 at the start of a request, and also while an array's count line is incomplete, which
  // is then read again from its first byte.
  if (pos_ == 0) {
    args_.clear();
    if (buf.empty()) return Outcome::kMore;
    if (buf[0] != '*') return parse_inline(buf, used);
  } else if (args_left_ < 0) {
    return parse_inline(buf, used);
  }
  return parse_multibulk(buf, limits, used);
}

RequestParser::Outcome RequestParser::parse_inline(std::string_view buf, size_t* used) {
  // pos_ counts the bytes already searched for the line feed; args_left_
  // stays -1 throughout.
  const void* nl = std::memchr(buf.data() + pos_, '\n', buf.size() - pos_);
  if (nl == nullptr) {
    if (buf.size() > INLINE_MAX) return fail("Protocol error: too big inline request");
    pos_ = buf.size();
    return Outcome::kMore;
  }
  const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
  const size_t line_end = end > 0 && buf[end - 1] == '\r' ? end - 1 : end;
  // Rewound before splitting, so a line with unbalanced quotes is consumed as well. For "GET
  // a\r\n" end is 6, line_end 5 and *used 7.
  pos_ = 0;
  *used = end + 1;
  if (!split_inline(buf.substr(0, line_end), &unquoted_))
    return fail("Protocol error: unbalanced quotes in request");
  args_.clear();
  inline_ = true;
  // Views are taken only once unquoted_ is complete, as its growth could move the strings.
  for (const std::string& a : unquoted_) args_.emplace_back(a);
  return args_.empty() ? Outcome::kEmpty : Outcome::kRequest;
}

RequestParser::Outcome RequestParser::parse_multibulk(std::string_view buf,
                                                      const RequestLimits& limits, size_t* used) {
  auto line_end = [&](size_t from) -> size_t {  // the '\r' that ends a length line, or npos
    const void* cr = std::memchr(buf.data() + from, '\r', buf.size() - from);
    if (cr == nullptr) return std::string_view::npos;
    const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - buf.data());
    return at + 1 < buf.size() ? at : std::string_view::npos;  // the byte after it is there too
  };
  if (args_left_ < 0) {
    int64_t n;
    size_t cr;
    if (!plain_length(buf, 1, &n, &cr)) {
      cr = line_end(0);
      if (cr == std::string_view::npos) {
        if (buf.size() > INLINE_MAX) return fail("Protocol error: too big mbulk count string");
        return Outcome::kMore;
      }
      if (!parse_integer(buf.substr(1, cr - 1), &n))
        return fail("Protocol error: invalid multibulk length");
    }
    if (n > INT_MAX) return fail("Protocol error: invalid multibulk length");
    if (n > UNAUTHENTICATED_ARGS && !limits.authenticated)
      return fail("Protocol error: unauthenticated multibulk length");
    // The n > 0 test keeps a negative count, which is an empty request, from turning huge in the
    // cast.
    if (n > 0 && static_cast<uint64_t>(n) > limits.max_args)
      return fail("Protocol error: invalid multibulk length");
    pos_ = cr + 2;
    if (n <= 0) {
      *used = pos_;
      pos_ = 0;
      return Outcome::kEmpty;
    }
    // From here args_left_ is not negative, which tells parse() to resume an array rather than a
    // line.
    args_left_ = n;
    bulk_len_ = -1;
    spans_.clear();
  }
  while (args_left_ > 0) {
    if (bulk_len_ < 0) {
      int64_t n;
      size_t cr;
      if (pos_ >= buf.size() || buf[pos_] != '$' || !plain_length(buf, pos_ + 1, &n, &cr)) {
        cr = line_end(pos_);
        if (cr == std::string_view::npos) {
          if (buf.size() - pos_ > INLINE_MAX)
            return fail("Protocol error: too big bulk count string");
          return Outcome::kMore;
        }
        if (buf[pos_] != '$') {
          // Outlives the call because fail() is handed a pointer to it; the next such error on
          // this thread overwrites it.
          static thread_local char expected[48];
          std::snprintf(expected, sizeof expected, "Protocol error: expected '$', got '%c'",
                        buf[pos_]);
          return fail(expected);
        }
        if (!parse_integer(buf.substr(pos_ + 1, cr - pos_ - 1), &n))
          return fail("Protocol error: invalid bulk length");
      }
      if (n < 0 || static_cast<uint64_t>(n) > limits.max_bulk)
        return fail("Protocol error: invalid bulk length");
      if (n > UNAUTHENTICATED_BULK && !limits.authenticated)
        return fail("Protocol error: unauthenticated bulk length");
      pos_ = cr + 2;
      // Saved with pos_ past the length line, so a call that waits for the body does not parse the
      // length again.
      bulk_len_ = n;
    }
    const uint64_t need = static_cast<uint64_t>(bulk_len_) + 2;
    if (buf.size() - pos_ < need) return Outcome::kMore;
    // For "*1\r\n$3\r\nfoo\r\n" the span is offset 8, length 3, and pos_ moves on to 13. Offsets
    // survive a move of the buffer between calls; views are made from them only when the last bulk
    // is in.
    spans_.emplace_back(pos_, static_cast<size_t>(bulk_len_));
    pos_ += static_cast<size_t>(need);  // the two bytes after a bulk are skipped unread
    bulk_len_ = -1;
    --args_left_;
  }
  args_.clear();
  for (const auto& [off, len] : spans_) args_.emplace_back(buf.data() + off, len);
  *used = pos_;
  pos_ = 0;
  args_left_ = -1;
  return Outcome::kRequest;
}

}  // namespace pindrel::serve
