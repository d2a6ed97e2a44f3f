// The request parser of pindrel-serve on arbitrary bytes: fed in pieces of
// any size, resuming where each piece ended, it must give exactly the
// requests, empty requests and error that one pass over all the bytes gives;
// every request it accepts, written out again as a multibulk request, must
// parse back to the same arguments; and the glob matcher that SCAN and
// CONFIG GET use must answer any pattern.
//
// Byte 0 chooses the piece size (1 to 64) and whether the client has
// authenticated; byte 1 where the bytes split into a glob pattern and a
// string; the rest is what a client sends.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/commands.h"
#include "server/protocol.h"

namespace {

using namespace pindrel::serve;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "protocol_fuzz: %s\n", what);
    std::abort();
  }
}

// What parsing gave, one entry per request: its arguments, "" for an empty
// request, or the error that ended the stream.
struct Transcript {
  std::vector<std::vector<std::string>> requests;
  std::string error;
  bool operator==(const Transcript&) const = default;
};

void take(Transcript& t, RequestParser::Outcome o, const RequestParser& p) {
  if (o == RequestParser::Outcome::kRequest) {
    t.requests.emplace_back(p.args().begin(), p.args().end());
  } else if (o == RequestParser::Outcome::kEmpty) {
    t.requests.emplace_back();
  } else if (o == RequestParser::Outcome::kError) {
    t.error = p.error();
  }
}

Transcript whole(std::string_view in, const RequestLimits& limits) {
  Transcript t;
  RequestParser p;
  for (size_t pos = 0;;) {
    size_t used = 0;
    const RequestParser::Outcome o = p.parse(in.substr(pos), limits, &used);
    take(t, o, p);
    if (o == RequestParser::Outcome::kMore || o == RequestParser::Outcome::kError) return t;
    check(used > 0 && used <= in.size() - pos, "a request took no bytes, or more than there are");
    pos += used;
  }
}

// As a connection reads: a buffer that grows by `piece` bytes and loses the
// requests answered.
Transcript in_pieces(std::string_view in, const RequestLimits& limits, size_t piece) {
  Transcript t;
  RequestParser p;
  std::string buffer;
  for (size_t fed = 0; fed < in.size();) {
    const size_t n = std::min(piece, in.size() - fed);
    buffer.append(in.data() + fed, n);
    fed += n;
    for (;;) {
      size_t used = 0;
      const RequestParser::Outcome o = p.parse(buffer, limits, &used);
      take(t, o, p);
      if (o == RequestParser::Outcome::kError) return t;
      if (o == RequestParser::Outcome::kMore) break;
      buffer.erase(0, used);
    }
  }
  return t;
}

std::string multibulk(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  RequestLimits limits;
  limits.authenticated = (data[0] & 0x80) == 0;
  limits.max_bulk = 4096;
  limits.max_args = 4096;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Transcript all = whole(in, limits);
  const Transcript pieces = in_pieces(in, limits, piece);
  // Fed in pieces, the stream ends where it ends: a last partial request
  // gives no entry either way, and an error too long to tell early (a
  // length line past the limit) shows once as many bytes are there.
  check(all == pieces, "pieces and one pass disagree");

  for (const auto& args : all.requests) {
    if (args.empty()) continue;
    const std::string again = multibulk(args);
    const Transcript back = whole(again, RequestLimits{});
    check(back.error.empty() && back.requests.size() == 1 && back.requests[0] == args,
          "a request written out again parses to other arguments");
  }

  const size_t split = std::min<size_t>(data[1], in.size());
  (void)glob_match(in.substr(0, split), in.substr(split));
  (void)glob_match(in.substr(0, split), in.substr(split), true);
  return 0;
}
