// Whole-version checks and figures of a set: each shard as pindrel::verify
// and pindrel::stats see it, and against the version's manifest.

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pindrel/set.h"
#include "pindrel/verify.h"
#include "set/check.h"
#include "set/manifest.h"
#include "set/parallel.h"
#include "set/shard.h"

namespace pindrel {

namespace {

std::string hex64(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIx64, v);
  return text;
}

// Shard i's file: the format's invariants, then what only a set can say of
// it. Its checksum comes last: a damaged byte that verify names by offset is
// named so, rather than as a checksum that differs.
Status verify_shard(const SetVersion& set, uint32_t i, uint64_t* records) {
  const Database& db = set.shard(i);
  const std::string& path = set.shard_path(i);
  Result<uint32_t> count = verify(db);
  if (!count.ok()) return count.status().prefixed(path);
  if (*count != set.shard_records(i))
    return set_disagreement(set.path(), i, path, std::to_string(*count) + " records",
                            std::to_string(set.shard_records(i)));
  RecordCursor c = db.records();
  while (c.next()) {
    const uint32_t home = shard_of(key_hash(c.key()), set.shard_count());
    if (home != i)
      return Status::corrupt(c.position(), "the record's key belongs in shard " +
                                               std::to_string(home) + ", not " + std::to_string(i))
          .prefixed(path);
  }
  if (!c.status().ok()) return c.status().prefixed(path);
  // Of the bytes that were read, not of whatever the path names by now.
  const uint64_t sum = set_checksum(db.bytes(), db.file_size());
  if (sum != set.shard_checksum(i))
    return set_disagreement(set.path(), i, path, "XXH3-64 " + hex64(sum),
                            hex64(set.shard_checksum(i)));
  *records = *count;
  return Status();
}

}  // namespace

Result<uint64_t> verify(const SetVersion& set) {
  const uint32_t n = set.shard_count();
  std::vector<Status> faults(n);
  std::vector<uint64_t> records(n, 0);
  set_parallel(n, [&](uint32_t i) { faults[i] = verify_shard(set, i, &records[i]); });
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!faults[i].ok()) return faults[i];
    total += records[i];
  }
  return total;
}

Result<SetStats> stats(const SetVersion& set) {
  const uint32_t n = set.shard_count();
  std::vector<Status> faults(n);
  SetStats st;
  st.shards.resize(n);
  set_parallel(n, [&](uint32_t i) {
    Result<Stats> one = stats(set.shard(i));
    if (one.ok()) {
      st.shards[i] = *one;
    } else {
      faults[i] = one.status().prefixed(set.shard_path(i));
    }
  });
  Stats& t = st.total;
  for (uint32_t i = 0; i < n; ++i) {
    if (!faults[i].ok()) return faults[i];
    const Stats& s = st.shards[i];
    t.records += s.records;
    t.key_bytes += s.key_bytes;
    t.data_bytes += s.data_bytes;
    t.file_size += s.file_size;
    t.buckets_used += s.buckets_used;
    if (s.largest_table > t.largest_table) {
      t.largest_table = s.largest_table;
      t.largest_bucket = s.largest_bucket;
      st.largest_table_shard = i;
    }
    for (int d = 0; d < PROBE_DISTANCES; ++d) t.distance[d] += s.distance[d];
  }
  return st;
}

}  // namespace pindrel
