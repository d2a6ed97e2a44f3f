// The record syntax: per record a lead byte (any but a line feed), the key
// length up to ',', the data length up to ':', the key, "->", the data and a
// line feed; one more line feed ends the records. Lengths count bytes, so keys
// and data may hold any bytes at all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/pairs.h"
#include "io/stream.h"

namespace pindrel {

// How a length field is read.
//   kWrapping: each byte does value = value * 10 + (byte - '0'), modulo 2^32,
//     and no byte is rejected; the input ends at the final line feed, and
//     bytes after it are never read. The `pindrel` tool's rule, kept for the
//     scripts that speak it.
//   kStrict: one or more decimal digits with a value of at most 2^32 - 1;
//     anything else is a fault, and so are bytes after the final line feed.
enum class LengthRule { kWrapping, kStrict };

// Hands every record to `sink`, in input order, up to and
// including the final line feed: records that lie whole in the buffer to
// sink.pair, others in pieces, so that none needs to fit in memory.
// Requires an open `in`. Returns kNone with in.cur just past the final line
// feed (under kStrict, at the end of input); or the first failure: kRead,
// kSink, or a fault of the input with the offset of the byte at fault and
// the number of its record, counting from 1 (0 under kWrapping, which keeps
// no count). A record's syntax is checked before it reaches sink.end, and
// before sink.pair.
template <LengthRule kRule, PairSink Sink>
InputError records_parse(Input& in, Sink& sink);

namespace records_detail {

// One byte of a wrapping length field: value * 10 + (byte - '0') modulo 2^32.
inline uint32_t length_step(uint32_t value, unsigned char c) {
  return value * 10 + (c - uint32_t{'0'});
}

// A length field within [p, end), up to and past `end_byte`; false when the
// field runs to `end` or, under kStrict, breaks the rule (the careful path
// then finds out which).
template <LengthRule kRule>
inline bool scan_length(const unsigned char*& p, const unsigned char* end, unsigned char end_byte,
                        uint32_t& value) {
  if constexpr (kRule == LengthRule::kWrapping) {
    value = 0;
    for (;;) {
      if (p == end) return false;
      unsigned char c = *p++;
      if (c == end_byte) return true;
      value = length_step(value, c);
    }
  } else {
    const unsigned char* first = p;
    uint64_t v = 0;
    for (;;) {
      if (p == end) return false;
      unsigned char c = *p++;
      if (c == end_byte) {
        value = static_cast<uint32_t>(v);
        return p - 1 != first;
      }
      const uint32_t digit = c - uint32_t{'0'};
      v = v * 10 + digit;
      if (digit > 9 || v > UINT32_MAX) return false;
    }
  }
}

// A record that lies whole in the input buffer.
struct Scanned {
  const unsigned char* key;
  const unsigned char* data;
  uint32_t k, d;
};

// Scans the record whose lead byte is at p, with no per-byte bounds checks on
// key and data. Returns the byte after its line feed, or null when the record
// runs past `end` or is malformed.
template <LengthRule kRule>
inline const unsigned char* scan_record(const unsigned char* p, const unsigned char* end,
                                        Scanned& r) {
  ++p;
  if (!scan_length<kRule>(p, end, ',', r.k) || !scan_length<kRule>(p, end, ':', r.d))
    return nullptr;
  if (static_cast<size_t>(end - p) < size_t{r.k} + r.d + 3) return nullptr;
  r.key = p;
  r.data = p + r.k + 2;
  if (p[r.k] != '-' || p[r.k + 1] != '>' || r.data[r.d] != '\n') return nullptr;
  return r.data + r.d + 1;
}

template <LengthRule kRule, class Sink>
class RecordParser {
 public:
  RecordParser(Input& in, Sink& sink) : in_(in), sink_(sink) {}
  InputError parse_all();

 private:
  enum class Step { kRecord, kEnd, kCareful, kFailed };

  bool fail(InputError error) {
    error_ = error;
    return false;
  }
  bool fail(InputFailure failure) { return fail(InputError{failure}); }
  // A fault of the input at `offset`, in the record being read.
  bool fault(InputFailure failure, uint64_t offset) {
    return fail(InputError{failure, 0, offset, record_number()});
  }
  // Under kWrapping no count is kept: its one user reports no position, and
  // the count would cost it an instruction per record.
  uint64_t record_number() const { return kRule == LengthRule::kStrict ? records_ + 1 : 0; }
  uint64_t offset() const { return input_offset(in_, in_.cur); }
  bool input_refill(InputFailure at_end);
  int input_byte(InputFailure at_end = InputFailure::kCutShort);
  bool expect_byte(unsigned char want, InputFailure failure, uint64_t at);
  bool read_length(unsigned char end_byte, InputFailure bad, InputFailure range, uint32_t& value);
  template <bool kKey>
  bool copy_span(uint32_t n);
  bool careful_record();
  static Step quick_record(Input& in, Sink& sink, uint64_t& records);
  InputError finish();

  Input& in_;
  Sink& sink_;
  InputError error_;
  uint64_t records_ = 0;  // records handed over, under kStrict
};

// Reads more into the exhausted buffer; false at end of input (a fault
// `at_end`) or on a read error.
template <LengthRule kRule, class Sink>
[[gnu::noinline]] bool RecordParser<kRule, Sink>::input_refill(InputFailure at_end) {
  if (!sink_.release()) return fail(InputFailure::kSink);
  Fill fill = input_fill(in_);
  if (fill == Fill::kData) return true;
  if (fill == Fill::kError) return fail(InputError{InputFailure::kRead, errno});
  return fault(at_end, offset());
}

// The next input byte, or -1 when the input ended or failed.
template <LengthRule kRule, class Sink>
inline int RecordParser<kRule, Sink>::input_byte(InputFailure at_end) {
  if (in_.cur == in_.end) [[unlikely]] {
    if (!input_refill(at_end)) return -1;
  }
  return *in_.cur++;
}

// The next byte must be `want`: else a fault at offset `at`.
template <LengthRule kRule, class Sink>
inline bool RecordParser<kRule, Sink>::expect_byte(unsigned char want, InputFailure failure,
                                                   uint64_t at) {
  int c = input_byte();
  return c == want || (c >= 0 && fault(failure, at));
}

// A length field: every byte up to `end_byte`.
template <LengthRule kRule, class Sink>
inline bool RecordParser<kRule, Sink>::read_length(unsigned char end_byte, InputFailure bad,
                                                   InputFailure range, uint32_t& value) {
  const uint64_t first = offset();
  uint64_t v = 0;
  for (bool any = false;; any = true) {
    int c = input_byte();
    if (c < 0) return false;
    if (c == end_byte) {
      if (kRule == LengthRule::kStrict && !any) return fault(bad, offset() - 1);
      value = static_cast<uint32_t>(v);
      return true;
    }
    if constexpr (kRule == LengthRule::kWrapping) {
      v = length_step(static_cast<uint32_t>(v), static_cast<unsigned char>(c));
    } else {
      const uint32_t digit = static_cast<uint32_t>(c) - '0';
      if (digit > 9) return fault(bad, offset() - 1);
      v = v * 10 + digit;
      if (v > UINT32_MAX) return fault(range, first);
    }
  }
}

// Hands the next n input bytes to the sink as key or value pieces, a buffered
// run at a time.
template <LengthRule kRule, class Sink>
template <bool kKey>
inline bool RecordParser<kRule, Sink>::copy_span(uint32_t n) {
  while (n > 0) {
    if (in_.cur == in_.end && !input_refill(InputFailure::kCutShort)) return false;
    size_t run = static_cast<size_t>(in_.end - in_.cur);
    if (run > n) run = n;
    const bool taken = kKey ? sink_.key(in_.cur, run) : sink_.value(in_.cur, run);
    if (!taken) return fail(InputFailure::kSink);
    in_.cur += run;
    n -= static_cast<uint32_t>(run);
  }
  return true;
}

// Takes one record after its lead byte through input_byte and copy_span:
// works wherever the record's bytes lie, and finds every fault. Its bytes go
// to the sink as they are read, so that a record need not fit in memory.
template <LengthRule kRule, class Sink>
bool RecordParser<kRule, Sink>::careful_record() {
  uint32_t k, d;
  if (!read_length(',', InputFailure::kKeyLength, InputFailure::kKeyLengthRange, k) ||
      !read_length(':', InputFailure::kDataLength, InputFailure::kDataLengthRange, d))
    return false;
  if (!sink_.begin(k, d)) return fail(InputFailure::kSink);
  if (!copy_span<true>(k)) return false;
  const uint64_t arrow = offset();
  if (!expect_byte('-', InputFailure::kArrow, arrow) ||
      !expect_byte('>', InputFailure::kArrow, arrow))
    return false;
  if (!copy_span<false>(d)) return false;
  if (!expect_byte('\n', InputFailure::kRecordEnd, offset())) return false;
  if (!sink_.end()) return fail(InputFailure::kSink);
  if constexpr (kRule == LengthRule::kStrict) ++records_;
  return true;
}

// Takes one record that lies wholly in the input buffer with no per-byte
// bounds checks and hands it to sink.pair. Consumes nothing and returns
// kCareful when the record is cut off by the buffer's end or malformed:
// careful_record then takes it and reports what is wrong. Static, on the
// caller's locals: stores of record bytes may alias any object in memory, and
// would make the compiler reload members of *this after each one.
template <LengthRule kRule, class Sink>
inline typename RecordParser<kRule, Sink>::Step RecordParser<kRule, Sink>::quick_record(
    Input& in, Sink& sink, uint64_t& records) {
  const unsigned char* p = in.cur;
  if (p == in.end) return Step::kCareful;
  if (*p == '\n') {
    in.cur++;
    return Step::kEnd;
  }
  Scanned r;
  const unsigned char* after = scan_record<kRule>(p, in.end, r);
  if (after == nullptr) return Step::kCareful;
  if (!sink.pair(r.key, r.k, r.data, r.d)) [[unlikely]]
    return Step::kFailed;
  in.cur = const_cast<unsigned char*>(after);
  if constexpr (kRule == LengthRule::kStrict) ++records;
  return Step::kRecord;
}

// After the final line feed: under kStrict the input must end there.
template <LengthRule kRule, class Sink>
InputError RecordParser<kRule, Sink>::finish() {
  if constexpr (kRule == LengthRule::kStrict) {
    if (in_.cur == in_.end) {
      Fill fill = input_fill(in_);
      if (fill == Fill::kError) return InputError{InputFailure::kRead, errno};
      if (fill == Fill::kEnd) return InputError{};
    }
    return InputError{InputFailure::kAfterEnd, 0, offset(), record_number()};
  }
  return InputError{};
}

template <LengthRule kRule, class Sink>
InputError RecordParser<kRule, Sink>::parse_all() {
  Input& in = in_;
  Sink& sink = sink_;
  for (;;) {
    uint64_t records = records_;
    Step step;
    while ((step = quick_record(in, sink, records)) == Step::kRecord) {
    }
    records_ = records;
    if (step == Step::kFailed) return InputError{InputFailure::kSink};
    if (!sink.release()) return InputError{InputFailure::kSink};
    if (step == Step::kEnd) return finish();
    int c = input_byte(InputFailure::kNoFinalLineFeed);
    if (c < 0) return error_;
    if (c == '\n') return finish();
    if (!careful_record()) return error_;
  }
}

}  // namespace records_detail

template <LengthRule kRule, PairSink Sink>
InputError records_parse(Input& in, Sink& sink) {
  return records_detail::RecordParser<kRule, Sink>(in, sink).parse_all();
}

}  // namespace pindrel
