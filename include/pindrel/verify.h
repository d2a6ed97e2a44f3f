// Whole-file checks and figures for a pindrel database.
#pragma once

#include <cstdint>

#include "pindrel/api.h"
#include "pindrel/database.h"
#include "pindrel/status.h"

namespace pindrel {

// Checks every invariant of the format: the descriptors follow each other in
// bucket order from the end of the records to the end of the file; the
// records parse exactly up to the first table; each table has twice as many
// slots as its bucket has records; every non-empty slot lies in its key's
// bucket, holds its key's hash and the position of a record, and every empty
// slot is all zero; every record is reached by exactly one slot, and met from
// its key's start slot before an empty slot, records of equal keys in input
// order; every table is the one that placing its bucket's records in file
// order gives, so that the records rebuild the same file. Returns the number
// of records, or kCorrupt naming the first fault and its offset (kNoMemory if
// the bookkeeping cannot be had: two bit maps of an eighth of the record
// region each, the keys of one run of full slots, and, to place the records
// again, 16 bytes per record and 8 per slot of the largest table).
PINDREL_API Result<uint32_t> verify(const Database& db);

inline constexpr int PROBE_DISTANCES = 11;  // 0, 1, ..., 9, and 10 or more

struct Stats {
  uint64_t records = 0;
  uint64_t key_bytes = 0;
  uint64_t data_bytes = 0;
  uint64_t file_size = 0;
  uint32_t buckets_used = 0;   // buckets with at least one record
  uint32_t largest_table = 0;  // slots of the largest table
  uint32_t largest_bucket = 0;
  // Records met 0, 1, ..., 9 and 10 or more slots after their start slot.
  uint64_t distance[PROBE_DISTANCES] = {};
};

// Counts records, bytes and probe distances; kCorrupt when a record does not
// parse. Does not check the invariants: that is verify's work.
PINDREL_API Result<Stats> stats(const Database& db);

}  // namespace pindrel
