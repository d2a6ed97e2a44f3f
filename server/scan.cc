/*
 * Walks a snapshot's records from the place a cursor names and hands back a new cursor, keeping no
 * state of its own between steps. A step is bounded by the records it looks at, not by the keys it
 * finds, so it can add no key and still not be the last.
 */
#include "server/scan.h"

#include "server/commands.h"

namespace pindrel::serve {

namespace {

// 16 bits that tell this version from others: its number and name mixed.
uint64_t version_tag(const Snapshot& snap) {
  uint64_t h = snap.number() * 0x9E3779B97F4A7C15ull;
  for (char c : snap.name()) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  h ^= h >> 29;
  return (h >> 16) & 0xFFFF;
}

// Tag in bits 48 to 63, shard in 32 to 47, position below: tag 0xABCD, shard 2 and position 64
// give 0xABCD000200000040.
uint64_t make_cursor(uint64_t tag, uint32_t shard, uint32_t position) {
  return tag << 48 | uint64_t{shard} << 32 | position;
}

}  // namespace

Result<uint64_t> scan_step(const Snapshot& snap, uint64_t cursor, const ScanOptions& options,
                           std::vector<std::string_view>* keys) {
  const uint64_t tag = version_tag(snap);
  uint32_t shard = 0;
  uint32_t position = Database::FIRST_RECORD;
  if (cursor != 0 && cursor >> 48 == tag && ((cursor >> 32) & 0xFFFF) < snap.file_count()) {
    shard = static_cast<uint32_t>((cursor >> 32) & 0xFFFF);
    position = static_cast<uint32_t>(cursor);
  }
  uint64_t looked = 0;
  RecordCursor c = snap.file(shard).records_from(position);
  for (;;) {
    if (!c.next()) {
      if (!c.status().ok()) return c.status().prefixed(snap.file_path(shard));
      if (++shard >= snap.file_count()) return uint64_t{0};
      c = snap.file(shard).records_from(Database::FIRST_RECORD);
      continue;
    }
    // The record just reached is not looked at yet, so the cursor names it and the next step
    // begins with it: with a count of 10, it is the eleventh.
    if (looked == options.count) return make_cursor(tag, shard, c.position());
    ++looked;
    // A key with several records is named at its first.
    KeyCursor first = snap.find(c.key());
    if (!first.next()) {
      if (!first.status().ok()) return first.status().prefixed(snap.file_path(shard));
      continue;
    }
    if (first.position() != c.position()) continue;
    if (options.typed) {
      // A second record under the same key makes it a list.
      const bool more = first.next();
      if (!first.status().ok()) return first.status().prefixed(snap.file_path(shard));
      if (options.type != (more ? "list" : "string")) continue;
    }
    if (options.match && !glob_match(options.pattern, c.key())) continue;
    keys->push_back(c.key());
  }
}

}  // namespace pindrel::serve
