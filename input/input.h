// The input formats: the record syntax (input/records.h), tab-separated lines
// (input/tsv.h) and comma-separated values (input/csv.h), each parsed from an
// Input into a PairSink (input/pairs.h), with the position of any fault, and
// the one way a failed parse is told. Bytes pass through as they are: no
// locale, no re-encoding.
#pragma once

#include <string>

#include "input/csv.h"
#include "input/pairs.h"
#include "input/records.h"
#include "input/tsv.h"
#include "io/stream.h"
#include "pindrel/input_format.h"
#include "pindrel/status.h"

namespace pindrel {

// Parses `in` in `format` (pindrel/input_format.h) into `sink`:
// records_parse<LengthRule::kStrict>, tsv_parse or csv_parse, with their
// contracts.
template <PairSink Sink>
InputError input_parse(Input& in, const InputFormat& format, Sink& sink) {
  switch (format.syntax) {
    case InputSyntax::kTsv:
      return tsv_parse(in, format.tsv, sink);
    case InputSyntax::kCsv:
      return csv_parse(in, format.csv, sink);
    case InputSyntax::kRecords:
      break;
  }
  return records_parse<LengthRule::kStrict>(in, sink);
}

// For a fault of the input parsed in `syntax` (input_parse's result, with
// `in` as it left it): the syntax that the line at fault looks like instead,
// or `syntax` itself. Judged cheaply from the bytes of that line still in
// the buffer, and only for the faults that the other syntax explains: a
// length field of the first record whose line holds a tab (TSV) or, with no
// "->" in it, a comma (CSV); a TSV line without a tab that holds a comma; a
// CSV record with too few fields whose line holds a tab.
InputSyntax input_syntax_suggested(const Input& in, const InputError& error, InputSyntax syntax);

// What a fault's number counts in `syntax`: "record" or "line".
inline const char* input_number_unit(InputSyntax syntax) {
  return syntax == InputSyntax::kRecords ? "record" : "line";
}

// A failed parse of the input called `name`, parsed in `syntax`, as every
// build tells it:
//   kRead: kSystem, "unable to read NAME: REASON";
//   kNoMemory: kNoMemory, "NAME: out of memory";
//   a fault of the input: kInvalidUse, "NAME: UNIT N, byte M: WHAT", UNIT as
//     input_number_unit gives it and WHAT as input_failure_text.
// With `name` empty, the words of `pindrel`, which names neither the input
// nor the place: "unable to read: REASON", "out of memory", "bad input
// format". Requires a failure other than kSink, whose sink tells its own.
Status input_failure_status(const InputError& error, InputSyntax syntax, const std::string& name);

}  // namespace pindrel
