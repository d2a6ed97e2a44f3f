// Comma-separated values, as RFC 4180 has them: records of fields separated by
// commas, each record ended by a line feed or a carriage return and line feed
// (or by the end of input). A field is either plain bytes, none of them a
// comma, a quote or a line end, or quoted: '"', any bytes (commas and line
// breaks included) with each quote in them doubled, and '"'. Two fields of
// each record, chosen by column number, are its key and value; the others
// are read and dropped. An empty line is a record of one empty field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/pairs.h"
#include "io/stream.h"
#include "pindrel/input_format.h"

namespace pindrel {

// Hands each record's key and value to `sink` with sink.pair,
// in input order, up to the end of input; quoted fields are undone in the
// buffer itself. Requires an open `in` and columns from 1. Returns kNone at
// the end of input, or the first failure: kRead, kNoMemory (a record longer
// than the buffer could grow to), kSink, or a fault of the input
// (kQuoteInField, kAfterQuote, kOpenQuote, kFewFields, kFieldTooLong) with the
// offset of the byte at fault and its line, counting from 1.
template <PairSink Sink>
InputError csv_parse(Input& in, const CsvOptions& options, Sink& sink);

namespace csv_detail {

// A field as it stands in the input: [begin, end), quotes included.
struct Field {
  unsigned char* begin = nullptr;
  unsigned char* end = nullptr;
};

// What scanning one record from its first byte found.
struct Scan {
  enum Outcome { kRecord, kMore, kFault } outcome;
  InputFailure failure;  // kFault: which
  unsigned char* at;     // kFault: the byte at fault; kRecord: the record's next byte
  uint64_t lines;        // line feeds inside quoted fields before `at`
  uint32_t fields;
};

// Scans the record at p without changing a byte: finds its end, checks its
// syntax and notes the key's and the value's fields. kMore when the record
// runs past `end` and the input has not `ended`.
inline Scan scan_record(unsigned char* p, unsigned char* end, bool ended, const CsvOptions& options,
                        Field& key, Field& value) {
  using input_detail::find_byte;
  Scan s{Scan::kRecord, InputFailure::kNone, p, 0, 0};
  auto fault = [&s](InputFailure failure, unsigned char* at) {
    s.outcome = Scan::kFault;
    s.failure = failure;
    s.at = at;
    return s;
  };
  auto more = [&s] {
    s.outcome = Scan::kMore;
    return s;
  };
  for (;;) {
    Field field{p, p};
    ++s.fields;
    if (p < end && *p == '"') {
      const uint64_t lines_before = s.lines;  // the line the field opens on
      unsigned char* q = p + 1;
      for (;;) {
        unsigned char* quote = find_byte(q, end, '"');
        if (quote == nullptr) {
          if (!ended) return more();
          s.lines = lines_before;
          return fault(InputFailure::kOpenQuote, p);
        }
        for (unsigned char* lf = find_byte(q, quote, '\n'); lf != nullptr;
             lf = find_byte(lf + 1, quote, '\n'))
          ++s.lines;
        q = quote + 1;
        if (q == end && !ended) return more();
        if (q < end && *q == '"') {  // a doubled quote
          ++q;
          continue;
        }
        break;
      }
      p = q;
      field.end = p;
      if (p < end && *p != ',' && *p != '\n') {
        if (*p != '\r') return fault(InputFailure::kAfterQuote, p);
        if (p + 1 == end && !ended) return more();
        if (p + 1 == end || p[1] != '\n') return fault(InputFailure::kAfterQuote, p);
        ++p;  // the CR of the record's CRLF
      }
    } else {
      while (p < end && *p != ',' && *p != '\n' && *p != '"') ++p;
      if (p < end && *p == '"') return fault(InputFailure::kQuoteInField, p);
      if (p == end && !ended) return more();
      field.end = p;
      if (p < end && *p == '\n' && p > field.begin && p[-1] == '\r') --field.end;
    }
    if (s.fields == options.key_column) key = field;
    if (s.fields == options.value_column) value = field;
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    s.at = p < end ? p + 1 : p;  // past the line feed, or at the end of input
    return s;
  }
}

// Undoes a field in place: a quoted one loses its quotes and each doubled
// quote becomes one. Returns the new end; the field starts at `content`.
inline unsigned char* unquote(const Field& field, unsigned char** content) {
  if (field.begin == field.end || *field.begin != '"') {
    *content = field.begin;
    return field.end;
  }
  unsigned char* from = field.begin + 1;
  unsigned char* last = field.end - 1;  // the closing quote
  unsigned char* to = from;
  *content = from;
  while (from < last) {
    if (*from == '"') ++from;  // the first of a doubled quote
    *to++ = *from++;
  }
  return to;
}

}  // namespace csv_detail

template <PairSink Sink>
InputError csv_parse(Input& in, const CsvOptions& options, Sink& sink) {
  using csv_detail::Field;
  using csv_detail::Scan;
  using input_detail::fault;
  using input_detail::find_byte;
  const uint32_t needed =
      options.key_column > options.value_column ? options.key_column : options.value_column;
  uint64_t line = 1;  // the line at in.cur
  bool ended = false;
  bool header = options.header;
  InputError error;
  for (;;) {
    unsigned char* p = in.cur;
    if (p == in.end) {
      if (ended) break;
      if (!input_detail::read_more(in, sink, ended, error)) return error;
      continue;
    }
    const uint64_t record_line = line;
    Field key, value;
    unsigned char* lf = find_byte(p, in.end, '\n');
    unsigned char* next;
    if (lf != nullptr && find_byte(p, lf, '"') == nullptr) {
      // A record of one line without quotes: its fields end at commas.
      unsigned char* stop = lf > p && lf[-1] == '\r' ? lf - 1 : lf;
      uint32_t fields = 0;
      for (unsigned char* f = p;;) {
        unsigned char* comma = find_byte(f, stop, ',');
        unsigned char* field_end = comma != nullptr ? comma : stop;
        ++fields;
        if (fields == options.key_column) key = Field{f, field_end};
        if (fields == options.value_column) value = Field{f, field_end};
        if (comma == nullptr || fields == needed) break;
        f = comma + 1;
      }
      if (fields < needed && !header) return fault(in, sink, InputFailure::kFewFields, stop, line);
      next = lf + 1;
      ++line;
    } else {
      Scan s = csv_detail::scan_record(p, in.end, ended, options, key, value);
      if (s.outcome == Scan::kMore) {
        if (!input_detail::read_more(in, sink, ended, error)) return error;
        continue;
      }
      if (s.outcome == Scan::kFault) return fault(in, sink, s.failure, s.at, line + s.lines);
      if (s.fields < needed && !header) {
        unsigned char* stop = s.at > p && s.at[-1] == '\n' ? s.at - 1 : s.at;
        if (stop > p && stop < s.at && stop[-1] == '\r') --stop;
        return fault(in, sink, InputFailure::kFewFields, stop, line + s.lines);
      }
      next = s.at;
      line += s.lines + (s.at > p && s.at[-1] == '\n');
    }
    in.cur = next;
    if (header) {
      header = false;
      continue;
    }
    unsigned char *key_at, *value_at;
    unsigned char* key_end = csv_detail::unquote(key, &key_at);
    unsigned char* value_end = key_end;
    value_at = key_at;
    if (options.value_column != options.key_column)
      value_end = csv_detail::unquote(value, &value_at);
    if (!input_detail::hand_over(in, sink, key_at, key_end, value_at, value_end, record_line,
                                 error))
      return error;
  }
  if (!sink.release()) return InputError{InputFailure::kSink};
  return InputError{};
}

}  // namespace pindrel
