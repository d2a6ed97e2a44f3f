/*
 * Appends RESP replies to the caller's string, choosing type bytes by the connection's protocol.
 * Aggregates write a header alone, so the caller must append exactly as many elements as it
 * announced. translated() walks one reply already encoded in RESP3, recursing into its elements,
 * and for RESP2 writes each part again in the older form.
 */
#include "server/reply.h"

#include <charconv>
#include <cstring>

namespace pindrel::serve {

namespace {

void append_number(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

void header(std::string& out, char kind, uint64_t n) {
  out += kind;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
  out += "\r\n";
}

// The number after a type byte, up to the "\r\n" at or after `from`; moves
// `from` past it.
int64_t length_at(std::string_view s, size_t& from) {
  // The input must hold a '\r' from here on. For "*12\r\n" with `from` at 1, cr is 3, the result
  // 12, and `from` becomes 5.
  const size_t cr = s.find('\r', from);
  int64_t v = 0;
  std::from_chars(s.data() + from, s.data() + cr, v);
  from = cr + 2;
  return v;
}

}  // namespace

void Reply::simple(std::string_view s) {
  out_ += '+';
  out_ += s;
  out_ += "\r\n";
}

void Reply::error(std::string_view message) {
  out_ += '-';
  // A raw line break would end the reply early, and the client would read the rest as another
  // reply.
  for (char c : message) out_ += (c == '\r' || c == '\n') ? ' ' : c;
  out_ += "\r\n";
}

void Reply::integer(int64_t v) {
  out_ += ':';
  append_number(out_, v);
  out_ += "\r\n";
}

void Reply::bulk(std::string_view s) {
  // A small value goes out in one append with its length and line ends:
  // most answers are small, and each append is a call.
  char small[256];
  // The 28 bytes kept back cover '$', up to 20 digits and two line ends, 25 in all; values up to
  // 228 bytes take this path.
  if (s.size() <= sizeof small - 28) {
    small[0] = '$';
    char* p = std::to_chars(small + 1, small + 24, s.size()).ptr;
    *p++ = '\r';
    *p++ = '\n';
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '\r';
    *p++ = '\n';
    out_.append(small, static_cast<size_t>(p - small));
    return;
  }
  header(out_, '$', s.size());
  out_ += s;
  out_ += "\r\n";
}

void Reply::null() {
  out_ += proto_ >= 3 ? "_\r\n" : "$-1\r\n";
}

void Reply::null_array() {
  out_ += proto_ >= 3 ? "_\r\n" : "*-1\r\n";
}

void Reply::array(uint64_t n) {
  header(out_, '*', n);
}

void Reply::map(uint64_t n) {
  if (proto_ >= 3) {
    header(out_, '%', n);
  } else {
    header(out_, '*', 2 * n);
  }
}

void Reply::set(uint64_t n) {
  header(out_, proto_ >= 3 ? '~' : '*', n);
}

void Reply::verbatim(std::string_view text) {
  if (proto_ < 3) return bulk(text);
  // The length counts the "txt:" prefix: "hi" goes out as "=6\r\ntxt:hi\r\n".
  header(out_, '=', text.size() + 4);
  out_ += "txt:";
  out_ += text;
  out_ += "\r\n";
}

size_t Reply::translated(std::string_view resp3) {
  if (proto_ >= 3) {
    // Measure the one reply, then copy it whole.
    std::string scratch;
    // Protocol 2 sends the inner call down the rewriting path below, which finds where the reply
    // ends; its output is dropped.
    Reply measure(scratch, 2);
    const size_t n = measure.translated(resp3);
    out_.append(resp3.data(), n);
    return n;
  }
  size_t at = 1;
  switch (resp3[0]) {
    case '+':
    case '-':
    case ':':
    case '(': {
      const size_t end = resp3.find("\r\n") + 2;
      // RESP2 has no big number type, so the digits go out unchanged behind ':'.
      if (resp3[0] == '(') {
        out_ += ':';
        out_.append(resp3.data() + 1, end - 1);
      } else {
        out_.append(resp3.data(), end);
      }
      return end;
    }
    case ',': {
      const size_t end = resp3.find("\r\n");
      // For ",1.5\r\n", end is 4, the bulk holds "1.5", and 6 bytes are used.
      bulk(resp3.substr(1, end - 1));
      return end + 2;
    }
    case '#':
      integer(resp3[1] == 't' ? 1 : 0);
      return 4;
    case '_':
      out_ += "$-1\r\n";
      return 3;
    case '$':
    case '=': {
      const int64_t n = length_at(resp3, at);
      if (n < 0) {
        out_ += "$-1\r\n";
        return at;
      }
      std::string_view body = resp3.substr(at, static_cast<size_t>(n));
      if (resp3[0] == '=') body.remove_prefix(4);
      bulk(body);
      return at + static_cast<size_t>(n) + 2;
    }
    default: {  // '*', '~', '%', '>'
      const char kind = resp3[0];
      int64_t n = length_at(resp3, at);
      if (n < 0) {
        out_ += "*-1\r\n";
        return at;
      }
      // From here n counts elements, not pairs. "%1\r\n+a\r\n:1\r\n" becomes "*2\r\n+a\r\n:1\r\n",
      // with `at` going from 4 to 8 to 12 as each nested call returns its length.
      if (kind == '%') n *= 2;
      header(out_, '*', static_cast<uint64_t>(n));
      for (int64_t i = 0; i < n; ++i) at += translated(resp3.substr(at));
      return at;
    }
  }
}

}  // namespace pindrel::serve
