// The request side of the Redis protocol: multibulk requests
// ("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n") and inline ones ("GET k\r\n", as telnet
// and nc send them), parsed as redis-server 7 parses them, with its error
// words. A request may arrive in any number of pieces; the parser resumes
// where the last piece ended, so a large request is read once, not once per
// piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pindrel::serve {

// What a connection may send before it is cut off.
struct RequestLimits {
  uint64_t max_bulk = uint64_t{512} << 20;  // one argument's bytes
  uint64_t max_args = 1024 * 1024;          // arguments of one request
  // Before AUTH, where a password is set: as redis-server, at most 10
  // arguments of at most 16 KiB each.
  bool authenticated = true;
};

inline constexpr size_t INLINE_MAX = 64 * 1024;  // an inline request, or a length line

class RequestParser {
 public:
  enum class Outcome {
    kRequest,  // a whole request: args() holds it
    kEmpty,    // a request of no arguments ("*0", a blank line), answered by nothing
    kMore,     // the bytes end inside a request: call again with more
    kError,    // a protocol error: error() holds redis-server's words
  };

  // Parses the request that starts at buf[0]. After kMore, call again with
  // the same bytes and more after them (the parser keeps offsets into the
  // request, not pointers). `*used` is the request's length on kRequest and
  // kEmpty. Args point into `buf`, or, for an inline request with quotes or
  // escapes, into the parser, and stay valid until the next call.
  Outcome parse(std::string_view buf, const RequestLimits& limits, size_t* used);

  const std::vector<std::string_view>& args() const { return args_; }
  // "Protocol error: invalid bulk length", as the error reply says it after "ERR ".
  const char* error() const { return error_; }
  // Whether the last request was inline: its args then live in the parser
  // and change with the next call.
  bool was_inline() const { return inline_; }
  // Bytes of the request parsed so far: where a partial request stands.
  size_t parsed() const { return pos_; }
  // Forgets a partial request, keeping no memory beyond the object itself.
  void reset();

 private:
  Outcome fail(const char* error);
  Outcome parse_multibulk(std::string_view buf, const RequestLimits& limits, size_t* used);
  Outcome parse_inline(std::string_view buf, size_t* used);

  // The partial request: where parsing stands, the arguments left, the
  // length of the bulk being read (-1 before its length line), and the
  // arguments read as (offset, length) in the request.
  size_t pos_ = 0;
  int64_t args_left_ = -1;
  int64_t bulk_len_ = -1;
  std::vector<std::pair<size_t, size_t>> spans_;
  std::vector<std::string_view> args_;
  std::vector<std::string> unquoted_;  // inline arguments rewritten by their quotes
  const char* error_ = "";
  bool inline_ = false;
};

// A decimal integer as redis-server reads lengths and arguments (its
// string2ll): an optional '-', no leading zero, no sign on zero, nothing
// else around the digits, within int64_t.
bool parse_integer(std::string_view s, int64_t* out);

// Splits an inline line into arguments as redis-server does (sdssplitargs):
// blanks separate, "..." takes \n \r \t \b \a \\ \" and \xHH escapes, '...'
// takes \' alone; a closing quote must be followed by a blank or the end.
// False for unbalanced quotes.
bool split_inline(std::string_view line, std::vector<std::string>* out);

}  // namespace pindrel::serve
