// Test support: an independent reader that parses a whole database file and
// checks every invariant of the layout, for tests of whatever writes one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/pairs.h"

namespace pindrel::test {

struct StoredRecord {
  std::string key;
  std::string data;
  uint32_t pos;
  bool operator==(const StoredRecord&) const = default;
};

// Parses `file` into `records` (file order) and checks: descriptors contiguous
// from the end of the records to the end of the file; each slot count twice
// its bucket's records; every non-empty slot in its bucket, holding its key's
// hash and a record's position; every record reached by exactly one slot and
// met from its key's start slot before an empty slot, equal keys in input
// order; the size formula. Returns "" or a description of the first fault.
std::string check_database(const std::string& file, std::vector<StoredRecord>* records);

// `pairs` in the build tool's input syntax, ending with the end-of-records
// line feed.
std::string record_stream(const Pairs& pairs);

// `bytes` with the four escapes of the read tools' text forms, as their
// manual pages give them: \t \n \r \\ for tab, line feed, CR, backslash.
std::string escaped(std::string_view bytes);

// The records of `file` as (key, data) pairs; fails the calling test on a fault.
Pairs database_pairs(const std::string& file);

}  // namespace pindrel::test
