// The input formats on arbitrary bytes: each parse must keep the sink
// contract (a whole pair's bytes stay put until release, pieces add up to
// the lengths announced), and give the same pairs and the same failure, at the
// same byte and line, with a buffer of a few bytes as with a large one; a
// failure is told in one line that names the input. The pairs of an accepted
// TSV or CSV input, written out again in that format, must parse back to
// themselves.
//
// Byte 0 chooses the format and its options and the small buffer's size,
// byte 1 the CSV columns; the rest is the input.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/input.h"
#include "io/stream.h"

namespace {

using namespace pindrel;
using Pairs = std::vector<std::pair<std::string, std::string>>;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "input_fuzz: %s\n", what);
    std::abort();
  }
}

class Sink {
 public:
  bool pair(const unsigned char* key, uint32_t k, const unsigned char* value, uint32_t d) {
    check(!pieces_, "a whole pair inside one in pieces");
    held_.emplace_back(key, bytes(key, k));
    held_.emplace_back(value, bytes(value, d));
    pairs.emplace_back(bytes(key, k), bytes(value, d));
    return true;
  }
  bool begin(uint32_t k, uint32_t d) {
    check(!pieces_, "begin inside a pair in pieces");
    pieces_ = true;
    k_ = k;
    d_ = d;
    key_.clear();
    value_.clear();
    return true;
  }
  bool key(const unsigned char* p, size_t n) {
    check(pieces_ && value_.empty() && key_.size() + n <= k_, "a key piece out of place");
    key_ += bytes(p, n);
    return true;
  }
  bool value(const unsigned char* p, size_t n) {
    check(pieces_ && key_.size() == k_ && value_.size() + n <= d_, "a value piece out of place");
    value_ += bytes(p, n);
    return true;
  }
  bool end() {
    check(pieces_ && key_.size() == k_ && value_.size() == d_, "a pair in pieces ends short");
    pieces_ = false;
    pairs.emplace_back(key_, value_);
    return true;
  }
  bool release() {
    for (const auto& [at, held] : held_) check(bytes(at, held.size()) == held, "held bytes moved");
    held_.clear();
    return true;
  }
  bool released() const { return held_.empty(); }

  Pairs pairs;

 private:
  static std::string bytes(const unsigned char* p, size_t n) {
    return n == 0 ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
  }
  std::vector<std::pair<const unsigned char*, std::string>> held_;
  bool pieces_ = false;
  uint32_t k_ = 0, d_ = 0;
  std::string key_, value_;
};
static_assert(PairSink<Sink>);

struct Outcome {
  Pairs pairs;
  InputError error;
};

Outcome parse(const InputFormat& format, bool wrapping, std::string_view bytes, size_t cap) {
  static const int fd = memfd_create("input_fuzz", MFD_CLOEXEC);
  check(fd >= 0 && ftruncate(fd, 0) == 0, "no memfd");
  check(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
            lseek(fd, 0, SEEK_SET) == 0,
        "cannot fill the input");
  Input in{};
  check(input_open(in, fd, cap), "input_open failed");
  Sink sink;
  Outcome o;
  o.error =
      wrapping ? records_parse<LengthRule::kWrapping>(in, sink) : input_parse(in, format, sink);
  check(sink.released(), "whole pairs left unreleased");
  o.pairs = std::move(sink.pairs);
  std::free(in.buf);
  return o;
}

std::string encode(const InputFormat& format, const Pairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (format.syntax == InputSyntax::kTsv) {
      for (const std::string* s : {&key, &value}) {
        for (char c : *s) {
          const char* escaped = c == '\t'   ? "\\t"
                                : c == '\n' ? "\\n"
                                : c == '\r' ? "\\r"
                                : c == '\\' ? "\\\\"
                                            : nullptr;
          if (escaped != nullptr) {
            out += escaped;
          } else {
            out += c;
          }
        }
        out += s == &key ? '\t' : '\n';
      }
    } else {
      for (const std::string* s : {&key, &value}) {
        out += '"';
        for (char c : *s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        out += s == &key ? "\"," : "\"\r\n";
      }
    }
  }
  return out;
}

// Below 64 bytes, and above, where input_fill_after moves the unread bytes so
// that its read lands aligned.
const size_t SMALL_BUFFERS[8] = {1, 2, 3, 5, 7, 61, 100, 300};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  InputFormat format;
  const bool wrapping = (data[0] & 3) == 3;
  format.syntax = (data[0] & 3) == 1   ? InputSyntax::kTsv
                  : (data[0] & 3) == 2 ? InputSyntax::kCsv
                                       : InputSyntax::kRecords;
  format.tsv.escape = (data[0] & 4) != 0;
  format.tsv.header = format.csv.header = (data[0] & 8) != 0;
  format.csv.key_column = 1 + data[1] % 3;
  format.csv.value_column = 1 + data[1] / 3 % 3;
  const size_t small = SMALL_BUFFERS[data[0] >> 5];
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Outcome large = parse(format, wrapping, input, size_t{1} << 16);
  const Outcome tiny = parse(format, wrapping, input, small);
  check(large.pairs == tiny.pairs, "the pairs depend on the buffer's size");
  check(large.error.failure == tiny.error.failure, "the failure depends on the buffer's size");
  check(large.error.offset == tiny.error.offset && large.error.number == tiny.error.number,
        "the fault's place depends on the buffer's size");
  if (input_fault(large.error.failure)) {
    const Status told = input_failure_status(large.error, format.syntax, "in");
    check(told.code() == ErrorCode::kInvalidUse && told.message().starts_with("in: ") &&
              told.message().find('\n') == std::string::npos,
          "a fault told in other than one line that names the input");
  }
  if (large.error.ok() && format.syntax != InputSyntax::kRecords) {
    InputFormat plain = format;
    plain.tsv = TsvOptions{true, false};
    plain.csv = CsvOptions{};
    const Outcome again = parse(plain, false, encode(plain, large.pairs), small);
    check(again.error.ok() && again.pairs == large.pairs,
          "the pairs written out do not parse back");
  }
  return 0;
}
