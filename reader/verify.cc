#include "pindrel/verify.h"

#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/format.h"
#include "index/index.h"
#include "reader/layout.h"

namespace pindrel {

namespace {

// One bit per byte offset of the record region.
class OffsetBits {
 public:
  OffsetBits(uint64_t bits) : words_((bits + 63) / 64, 0) {}
  bool test(uint64_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void set(uint64_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }

 private:
  std::vector<uint64_t> words_;
};

std::string bucket_name(uint32_t b) {
  return "bucket " + std::to_string(b);
}

Status check_descriptors(const Database& db, const Layout& layout) {
  uint64_t expected = layout.records_end();
  for (uint32_t b = 0; b < BUCKETS; ++b) {
    const uint64_t descriptor = uint64_t{DESCRIPTOR_SIZE} * b;
    if (layout.table_position(b) != expected)
      return Status::corrupt(descriptor + DESCRIPTOR_TABLE_AT,
                             "table of " + bucket_name(b) + " does not follow the one before");
    if (layout.table_slots(b) % SLOTS_PER_RECORD != 0)
      return Status::corrupt(descriptor + DESCRIPTOR_SLOTS_AT,
                             "odd slot count of " + bucket_name(b));
    expected += uint64_t{SLOT_SIZE} * layout.table_slots(b);
  }
  if (expected != db.file_size())
    return Status::corrupt(
        DESCRIPTOR_SIZE * (BUCKETS - 1),
        "the last table ends at " + std::to_string(expected) + ", not at the end of the file");
  return Status();
}

// Walks one table from an empty slot around to it again, checking each
// non-empty slot against the records and against the probe rule.
Status check_table(const Layout& layout, uint32_t b, const OffsetBits& starts, OffsetBits& reached,
                   uint32_t* reached_count) {
  const uint32_t slots = layout.table_slots(b);
  if (slots == 0) return Status();
  uint32_t empty = 0;
  while (empty < slots && layout.slot(b, empty).pos != 0) ++empty;
  if (empty == slots)
    return Status::corrupt(layout.table_position(b),
                           "table of " + bucket_name(b) + " has no empty slot");

  // Within a run of full slots, the last record met per key: a later record
  // with an equal key must come later in the file. Keyed by the key itself, so
  // that keys of one hash cost no comparisons with each other (2^16 of them
  // took 88 s); an entry from an earlier run is told apart by its run number
  // rather than erased, since clearing a large map at every empty slot costs
  // its whole bucket array.
  struct Met {
    uint32_t run;
    uint32_t position;
  };
  std::unordered_map<std::string_view, Met> met;
  uint32_t run = 0;
  uint32_t run_start = 0;  // slots walked since the last empty one
  for (uint32_t step = 1; step <= slots; ++step) {
    uint32_t i = (empty + step) % slots;
    const uint64_t at = layout.slot_offset(b, i);
    const HashPos s = layout.slot(b, i);
    if (s.pos == 0) {
      if (s.hash != 0) return Status::corrupt(at, "empty slot with a non-zero hash");
      ++run;
      run_start = step;
      continue;
    }
    const uint64_t rel = uint64_t{s.pos} - HEADER_SIZE;
    if (s.pos < HEADER_SIZE || s.pos >= layout.records_end() || !starts.test(rel))
      return Status::corrupt(
          at, "slot position " + std::to_string(s.pos) + " is not at a record boundary");
    std::string_view key, data;
    if (Status r = layout.record_at(s.pos, &key, &data); !r.ok()) return r;
    if (s.hash != key_hash(key))
      return Status::corrupt(at, "slot hash differs from the hash of the key it points at");
    if (hash_bucket(s.hash) != b) return Status::corrupt(at, "slot in the wrong bucket");
    if (reached.test(rel))
      return Status::corrupt(at,
                             "record at " + std::to_string(s.pos) + " is reached by a second slot");
    reached.set(rel);
    ++*reached_count;
    // The start slot must lie in the current run, at or before this slot.
    if (probe_distance(i, hash_start_slot(s.hash, slots), slots) >= step - run_start)
      return Status::corrupt(at, "record at " + std::to_string(s.pos) +
                                     " is not met from its start slot before an empty slot");
    auto [it, first] = met.try_emplace(key, Met{run, s.pos});
    if (!first) {
      if (it->second.run == run && it->second.position > s.pos)
        return Status::corrupt(at, "records of one key are not met in input order");
      it->second = Met{run, s.pos};
    }
  }
  return Status();
}

std::string slot_content(HashPos slot) {
  return slot.pos == 0 ? "nothing" : "the record at " + std::to_string(slot.pos);
}

// Every table must be the one that placing its bucket's records in file order
// gives: the index builder's own placement, rebuilt from the records.
Status check_placement(const Layout& layout, IndexBuilder& placed) {
  for (uint32_t b = 0; b < BUCKETS; ++b) {
    const uint32_t slots = index_fill_table(placed, layout.table_position(b), b);
    for (uint32_t i = 0; i < slots; ++i) {
      const HashPos want = placed.table[i], found = layout.slot(b, i);
      if (found != want)
        return Status::corrupt(layout.slot_offset(b, i),
                               "slot holds " + slot_content(found) + ", where placing the " +
                                   "records of " + bucket_name(b) + " in file order puts " +
                                   slot_content(want));
    }
  }
  return Status();
}

// Owns the blocks of an index builder.
struct PlacedIndex {
  PlacedIndex() { index_reset(builder); }
  ~PlacedIndex() { index_free(builder, std::free); }
  IndexBuilder builder;
};

Result<uint32_t> verify_or_throw(const Database& db) {
  const Layout layout(db);
  if (Status s = check_descriptors(db, layout); !s.ok()) return s;

  const uint64_t region = layout.records_end() - HEADER_SIZE;
  OffsetBits starts(region), reached(region);
  PlacedIndex placed;
  IndexBuilder& index = placed.builder;
  RecordCursor cursor = db.records();
  while (cursor.next()) {
    starts.set(cursor.position() - HEADER_SIZE);
    if (!index_append(index, key_hash(cursor.key()), cursor.position(), std::malloc))
      throw std::bad_alloc();
  }
  if (!cursor.status().ok()) return cursor.status();
  if (!index_partition(index, std::malloc)) throw std::bad_alloc();
  const uint32_t records = index.entries;

  for (uint32_t b = 0; b < BUCKETS; ++b) {
    if (layout.table_slots(b) != uint64_t{SLOTS_PER_RECORD} * index.count[b])
      return Status::corrupt(uint64_t{DESCRIPTOR_SIZE} * b + DESCRIPTOR_SLOTS_AT,
                             "slot count of " + bucket_name(b) + " is not twice its " +
                                 std::to_string(index.count[b]) + " records");
  }
  uint32_t reached_count = 0;
  for (uint32_t b = 0; b < BUCKETS; ++b) {
    if (Status s = check_table(layout, b, starts, reached, &reached_count); !s.ok()) return s;
  }
  if (reached_count != records) {
    RecordCursor unreached = db.records();
    while (unreached.next() && reached.test(unreached.position() - HEADER_SIZE)) {
    }
    return Status::corrupt(unreached.position(), "record reached by no slot");
  }
  if (Status s = check_placement(layout, index); !s.ok()) return s;
  return records;
}

}  // namespace

Result<uint32_t> verify(const Database& db) {
  try {
    return verify_or_throw(db);
  } catch (const std::bad_alloc&) {
    return Status::error(ErrorCode::kNoMemory, "out of memory");
  }
}

Result<Stats> stats(const Database& db) {
  const Layout layout(db);
  Stats st;
  st.file_size = db.file_size();
  RecordCursor cursor = db.records();
  while (cursor.next()) {
    ++st.records;
    st.key_bytes += cursor.key().size();
    st.data_bytes += cursor.data().size();
  }
  if (!cursor.status().ok()) return cursor.status();
  for (uint32_t b = 0; b < BUCKETS; ++b) {
    const uint32_t slots = layout.table_slots(b);
    if (slots == 0) continue;
    ++st.buckets_used;
    if (slots > st.largest_table) {
      st.largest_table = slots;
      st.largest_bucket = b;
    }
    for (uint32_t i = 0; i < slots; ++i) {
      const HashPos s = layout.slot(b, i);
      if (s.pos == 0) continue;
      const uint32_t distance = probe_distance(i, hash_start_slot(s.hash, slots), slots);
      ++st.distance[distance < PROBE_DISTANCES - 1 ? distance : PROBE_DISTANCES - 1];
    }
  }
  return st;
}

}  // namespace pindrel
