// Tab-separated lines: per line the key, a tab, the value and a line feed. The
// key ends at the first tab and the value is the rest of the line, tabs and
// all. A carriage return just before the line feed is dropped, so that CRLF
// lines read as LF lines; a last line without its line feed counts like any
// other. A line without a tab is a fault, and so is an empty line.
//
// With `escape`, a backslash in a key or value stands for the byte named by
// the next one: \t a tab, \n a line feed, \r a carriage return, \\ a
// backslash; any other byte after a backslash, or none, is a fault. The line
// is split at its first raw tab before escapes are read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/pairs.h"
#include "io/stream.h"
#include "pindrel/escape.h"
#include "pindrel/input_format.h"

namespace pindrel {

// Hands each line's key and value to `sink` with sink.pair,
// in input order, up to the end of input; escapes are undone in the buffer
// itself. Requires an open `in`. Returns kNone at the end of input, or the
// first failure: kRead, kNoMemory (a line longer than the buffer could grow
// to), kSink, or a fault of the input (kNoTab, kEscape, kFieldTooLong) with
// the offset of the byte at fault and its line, counting from 1.
template <PairSink Sink>
InputError tsv_parse(Input& in, const TsvOptions& options, Sink& sink);

template <PairSink Sink>
InputError tsv_parse(Input& in, const TsvOptions& options, Sink& sink) {
  using input_detail::fault;
  using input_detail::find_byte;
  uint64_t line = 0;
  bool ended = false;
  InputError error;
  for (;;) {
    unsigned char* p = in.cur;
    unsigned char* lf = find_byte(p, in.end, '\n');
    unsigned char* stop = lf;  // where the line's bytes end
    if (lf == nullptr) {
      if (!ended) {
        if (!input_detail::read_more(in, sink, ended, error)) return error;
        continue;
      }
      if (p == in.end) break;
      stop = in.end;
    }
    if (stop > p && stop[-1] == '\r') --stop;
    ++line;
    in.cur = lf != nullptr ? lf + 1 : in.end;
    if (line == 1 && options.header) continue;
    unsigned char* tab = find_byte(p, stop, '\t');
    if (tab == nullptr) return fault(in, sink, InputFailure::kNoTab, stop, line);
    unsigned char* key_end = tab;
    unsigned char* value = tab + 1;
    if (options.escape) {
      unsigned char* bad = nullptr;
      key_end = unescape_in_place(p, tab, &bad);
      if (key_end != nullptr) stop = unescape_in_place(value, stop, &bad);
      if (bad != nullptr) return fault(in, sink, InputFailure::kEscape, bad, line);
    }
    if (!input_detail::hand_over(in, sink, p, key_end, value, stop, line, error)) return error;
  }
  if (!sink.release()) return InputError{InputFailure::kSink};
  return InputError{};
}

}  // namespace pindrel
