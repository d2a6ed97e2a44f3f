// The reply side of the Redis protocol: RESP2, and RESP3 for a connection
// that said HELLO 3. Each call appends one reply, or the header of an
// aggregate whose elements follow, to a byte string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pindrel::serve {

class Reply {
 public:
  Reply(std::string& out, int proto) : out_(out), proto_(proto) {}
  int proto() const { return proto_; }
  std::string& bytes() { return out_; }

  void simple(std::string_view s);  // +OK
  // -ERR ...: `message` holds the error code and text ("ERR syntax error");
  // line breaks in it become spaces, as redis-server sends them.
  void error(std::string_view message);
  void integer(int64_t v);
  void bulk(std::string_view s);
  void null();                           // a missing bulk: $-1, or _ in RESP3
  void null_array();                     // a missing array: *-1, or _ in RESP3
  void array(uint64_t n);                // n elements follow
  void map(uint64_t n);                  // n key, value pairs follow: *2n in RESP2
  void set(uint64_t n);                  // n elements: an array in RESP2
  void verbatim(std::string_view text);  // =LEN txt:..., a bulk in RESP2
  // A reply given in RESP3 bytes, as the command table holds them, sent as
  // it is to a RESP3 connection and rewritten for a RESP2 one: maps become
  // arrays of twice the length, sets arrays, nulls $-1, booleans integers,
  // verbatim strings bulk strings, doubles bulk strings. Returns the bytes
  // of `resp3` it used: one whole reply.
  size_t translated(std::string_view resp3);

 private:
  std::string& out_;
  int proto_;
};

}  // namespace pindrel::serve
