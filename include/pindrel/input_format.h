// The formats a build reads its records in, as pindrel-build's options name
// them (pindrel-build(1) has each syntax): the record syntax of pindrel(5)
// with decimal lengths, tab-separated lines (--tsv) and comma-separated
// values (--csv). Bytes pass through as they are: no locale, no re-encoding.
#pragma once

#include <cstdint>

namespace pindrel {

enum class InputSyntax { kRecords, kTsv, kCsv };

// Per line a key, a tab and the value, up to the line feed (a carriage return
// before it is dropped).
struct TsvOptions {
  // \t \n \r \\ in keys and values stand for a tab, a line feed, a carriage
  // return and a backslash; a backslash before anything else is a fault.
  bool escape = false;
  bool header = false;  // skip the first line, whatever it holds
};

// RFC 4180 records, two fields of which are the key and the value.
struct CsvOptions {
  uint32_t key_column = 1;  // counting from 1
  uint32_t value_column = 2;
  bool header = false;  // skip the first record, whatever fields it has
};

struct InputFormat {
  InputSyntax syntax = InputSyntax::kRecords;
  TsvOptions tsv;  // with kTsv
  CsvOptions csv;  // with kCsv
};

}  // namespace pindrel
