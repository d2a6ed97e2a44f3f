// SCAN over a served version: a cursor that walks the records in file
// order, shard after shard, and names each key once, at its first record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pindrel/status.h"
#include "server/data.h"

namespace pindrel::serve {

struct ScanOptions {
  uint64_t count = 10;  // records looked at in one step
  bool match = false;   // keys filtered by `pattern` (Redis's glob)
  std::string_view pattern;
  bool typed = false;  // keys filtered by their TYPE, "string" or "list"
  std::string type;
};

// One step from `cursor` (0: the start): appends the keys found to *keys,
// views into `snap`, and returns the next cursor, 0 once the walk is done.
// A cursor holds the shard and position of the next record and a tag of the
// version it was made on: one from another version (the set was switched
// meanwhile), or one this server never gave, starts the walk again in
// `snap`. A full walk over one version names every key; across a switch,
// every key present in both, some perhaps twice, as SCAN allows.
Result<uint64_t> scan_step(const Snapshot& snap, uint64_t cursor, const ScanOptions& options,
                           std::vector<std::string_view>* keys);

}  // namespace pindrel::serve
