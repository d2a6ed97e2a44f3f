// What every input format shares: the sink a parser hands its (key, value)
// pairs to, PairSink, and how a parse fails.
//
// A parser reads an Input (io/stream.h) from its current byte to the end
// of its syntax and calls, on a PairSink, these members; each returns false
// when the sink refuses, and the parser then stops at once with kSink:
//
//   bool pair(const unsigned char* key, uint32_t k, const unsigned char* value, uint32_t d);
//     One whole pair. Its bytes lie in the Input's buffer, stay in place until
//     the next release(), and may be read up to 15 bytes past their ends.
//   bool begin(uint32_t k, uint32_t d);
//   bool key(const unsigned char* p, size_t n);
//   bool value(const unsigned char* p, size_t n);
//   bool end();
//     One pair in pieces: its lengths, then exactly k key bytes and d value
//     bytes, each piece valid only during its call. Only the record syntax,
//     whose lengths come first, does this, for a record that does not lie
//     whole in its buffer, so that no record needs to fit in memory.
//   bool release();
//     Before the parser reads more input (the buffer's bytes then move), before
//     it reports a fault of the input, and before it returns success. After it
//     the sink must not look at any byte it was handed before.
//
// So pairs reach the sink in input order, and every pair before a fault has
// been handed over and released when the fault is reported. Parsers never
// print, exit or allocate but through the Input (input_fill_after).
#pragma once

#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io/stream.h"

namespace pindrel {

// A sink of (key, value) pairs, with the members and the contract above: the
// database file's (writer/sink.h), the set's scatter (set_build/scatter.h), and a
// test's or a fuzzer's own.
template <class Sink>
concept PairSink = requires(Sink& sink, const unsigned char* p, uint32_t length, size_t n) {
  { sink.pair(p, length, p, length) } -> std::same_as<bool>;
  { sink.begin(length, length) } -> std::same_as<bool>;
  { sink.key(p, n) } -> std::same_as<bool>;
  { sink.value(p, n) } -> std::same_as<bool>;
  { sink.end() } -> std::same_as<bool>;
  { sink.release() } -> std::same_as<bool>;
};

enum class InputFailure {
  kNone,
  kRead,      // read(2) of the input failed
  kNoMemory,  // the input buffer could not grow to hold a whole line or field
  kSink,      // the sink refused a call: it knows why
  // The record syntax.
  kNoFinalLineFeed,  // the input ends where a record or the final line feed should be
  kCutShort,         // the input ends inside a record
  kKeyLength,        // the key length is not one or more decimal digits ended by ','
  kKeyLengthRange,   // the key length is above 2^32 - 1
  kDataLength,       // the data length is not one or more decimal digits ended by ':'
  kDataLengthRange,  // the data length is above 2^32 - 1
  kArrow,            // no "->" after the key
  kRecordEnd,        // no line feed after the data
  kAfterEnd,         // bytes follow the final line feed
  // Tab-separated lines.
  kNoTab,   // a line without a tab
  kEscape,  // a backslash not followed by t, n, r or a backslash
  // Comma-separated values.
  kQuoteInField,  // a quote inside a field that does not start with one
  kAfterQuote,    // a closing quote followed by other than ',' or the record's end
  kOpenQuote,     // a quoted field still open at the end of input
  kFewFields,     // a record without the key's or the value's column
  // Both.
  kFieldTooLong,  // a key or value longer than 2^32 - 1 bytes
};

struct InputError {
  InputFailure failure = InputFailure::kNone;
  int err = 0;          // kRead: the system's error number
  uint64_t offset = 0;  // a fault of the input: where it lies, in bytes from the input's start
  uint64_t number =
      0;  // a fault of the input: its line (from 1), or its record in the record syntax
  bool ok() const { return failure == InputFailure::kNone; }
};

// What a failure means in a few words, such as "no tab between key and
// value"; for a fault of the input, what was expected there. Never null.
const char* input_failure_text(InputFailure failure);

// Whether a failure is a fault of the input's bytes (a syntax error) rather
// than of reading, memory or the sink.
inline bool input_fault(InputFailure failure) {
  return failure > InputFailure::kSink;
}

namespace input_detail {

inline const unsigned char* find_byte(const unsigned char* p, const unsigned char* end,
                                      unsigned char c) {
  return static_cast<const unsigned char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
}

inline unsigned char* find_byte(unsigned char* p, const unsigned char* end, unsigned char c) {
  return static_cast<unsigned char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
}

// The fault `failure` at the byte p of the buffer, in line or record `number`,
// reported after the sink has released what it holds.
template <PairSink Sink>
InputError fault(const Input& in, Sink& sink, InputFailure failure, const unsigned char* p,
                 uint64_t number) {
  if (!sink.release()) return InputError{InputFailure::kSink};
  return InputError{failure, 0, input_offset(in, p), number};
}

// For the line formats: hands [key, key_end) and [value, value_end) to
// sink.pair. False with `error` set when either is longer than 2^32 - 1 bytes
// (a fault in `line`) or the sink refuses.
template <PairSink Sink>
bool hand_over(const Input& in, Sink& sink, const unsigned char* key, const unsigned char* key_end,
               const unsigned char* value, const unsigned char* value_end, uint64_t line,
               InputError& error) {
  const size_t k = static_cast<size_t>(key_end - key);
  const size_t d = static_cast<size_t>(value_end - value);
  if (k > UINT32_MAX || d > UINT32_MAX) [[unlikely]] {
    error = fault(in, sink, InputFailure::kFieldTooLong, k > UINT32_MAX ? key : value, line);
    return false;
  }
  if (sink.pair(key, static_cast<uint32_t>(k), value, static_cast<uint32_t>(d))) return true;
  error = InputError{InputFailure::kSink};
  return false;
}

// For the line formats: releases the sink and reads more input after the
// unread bytes (input_fill_after). True with `ended` set at end of input, or
// with more bytes; false with `error` set.
template <PairSink Sink>
bool read_more(Input& in, Sink& sink, bool& ended, InputError& error) {
  if (!sink.release()) {
    error = InputError{InputFailure::kSink};
    return false;
  }
  switch (input_fill_after(in)) {
    case Fill::kData:
      return true;
    case Fill::kEnd:
      ended = true;
      return true;
    case Fill::kError:
      error = InputError{InputFailure::kRead, errno};
      return false;
    case Fill::kNoMemory:
      break;
  }
  error = InputError{InputFailure::kNoMemory};
  return false;
}

}  // namespace input_detail

}  // namespace pindrel
