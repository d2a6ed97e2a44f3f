// The layout of an open database as the project's own checks read it
// (verify, stats, the tests and the read fuzzer): the bucket descriptors, the
// table slots and the records. Not installed and not exported: a user of the
// library looks keys up and walks records through pindrel/database.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "format/format.h"
#include "pindrel/database.h"
#include "pindrel/status.h"

namespace pindrel {

// Per bucket, the descriptor that open() checked (the table lies inside the
// file, after the header) and the reciprocal of its slot count, so that a
// lookup finds its start slot without a division and without reading the
// header again.
struct Database::Tables {
  struct Table {
    Position position;
    uint32_t slots;
    uint64_t reciprocal;  // start_slot_reciprocal(slots); 0 for an empty table
  };
  Table table[BUCKETS];
};

// A view of `db`'s layout, valid while `db` lives. Every call reads inside the
// file: a bucket past the last, or a slot past its table's end, gives zeros.
class Layout {
 public:
  explicit Layout(const Database& db) : db_(db) {}

  // Where the records end and bucket 0's table begins.
  uint32_t records_end() const { return db_.records_end_; }
  // Bucket's table position and slot count as its descriptor gives them; 0
  // for a bucket >= BUCKETS.
  uint32_t table_position(uint32_t bucket) const {
    return bucket < BUCKETS ? db_.tables_->table[bucket].position : 0;
  }
  uint32_t table_slots(uint32_t bucket) const {
    return bucket < BUCKETS ? db_.tables_->table[bucket].slots : 0;
  }
  // The file offset of slot i of bucket's table.
  uint64_t slot_offset(uint32_t bucket, uint32_t i) const {
    return table_position(bucket) + uint64_t{SLOT_SIZE} * i;
  }
  // Slot i of bucket's table; (0, 0), an empty slot, when i >= table_slots(bucket).
  HashPos slot(uint32_t bucket, uint32_t i) const {
    if (i >= table_slots(bucket)) return HashPos{0, 0};
    return get_slot(db_.base_ + slot_offset(bucket, i));
  }
  // The key and data of the record at `position`; kCorrupt, naming
  // `position`, when no whole record lies there in the record region.
  Status record_at(uint32_t position, std::string_view* key, std::string_view* data) const {
    return db_.record_at(position, key, data);
  }

 private:
  const Database& db_;
};

}  // namespace pindrel
