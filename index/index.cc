#include "index/index.h"

#include <cstring>

namespace pindrel {

void index_reset(IndexBuilder& b) {
  b.head = nullptr;
  b.sorted = nullptr;
  b.table = nullptr;
  b.entries = 0;
}

void index_free(IndexBuilder& b, void (*release)(void*)) {
  for (PairBlock* block = b.head; block != nullptr;) {
    PairBlock* next = block->next;
    release(block);
    block = next;
  }
  release(b.sorted);
  index_reset(b);
}

// Visits every entry in exactly the reverse of input order: newest block
// first, each block from its last entry to its first.
template <typename Visit>
static void for_each_entry_reversed(const IndexBuilder& b, Visit visit) {
  for (const PairBlock* block = b.head; block != nullptr; block = block->next) {
    for (int32_t i = block->used - 1; i >= 0; --i) visit(block->pairs[i]);
  }
}

int index_partition(IndexBuilder& b, Allocator allocate) {
  std::memset(b.count, 0, sizeof b.count);
  for_each_entry_reversed(b, [&](const HashPos& e) { ++b.count[hash_bucket(e.hash)]; });

  uint32_t scratch = 1;
  for (uint32_t n : b.count) {
    if (SLOTS_PER_RECORD * n > scratch) scratch = SLOTS_PER_RECORD * n;
  }
  uint32_t total = scratch + b.entries;
  if (total > INDEX_MAX_TOTAL) return 0;
  b.sorted = static_cast<HashPos*>(allocate(size_t{total} * sizeof(HashPos)));
  if (b.sorted == nullptr) return 0;
  b.table = b.sorted + b.entries;

  uint32_t sum = 0;
  for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket) {
    sum += b.count[bucket];
    b.start[bucket] = sum;
  }
  // Filling each run from its end while walking backwards leaves it in input
  // order, and leaves start[bucket] at the run's first index.
  for_each_entry_reversed(b,
                          [&](const HashPos& e) { b.sorted[--b.start[hash_bucket(e.hash)]] = e; });
  return 1;
}

constexpr uint32_t PREFETCH_AHEAD = 16;

// Where the last entry with a given start slot landed, in a small
// direct-mapped cache. Slots from that start slot up to that landing slot were
// all occupied when it probed them, and slots never empty again, so the next
// entry with the same start slot may resume just past it. Without this, c
// copies of one key cost c * c / 2 probe steps: 1 million records over 1000
// keys took 15 times as long as copying the input.
constexpr uint32_t RESUME_ENTRIES = 1024;
struct Resume {
  uint32_t start;  // a start slot, or NO_START
  uint32_t last;   // the slot the last entry with that start slot took
};
constexpr uint32_t NO_START = UINT32_MAX;  // never a start slot: tables have < 2^32 slots

uint32_t index_fill_table(IndexBuilder& b, Position pos, uint32_t bucket) {
  uint32_t n = b.count[bucket];
  uint32_t slots = SLOTS_PER_RECORD * n;
  put_u32le(b.header + DESCRIPTOR_SIZE * bucket + DESCRIPTOR_TABLE_AT, pos);
  put_u32le(b.header + DESCRIPTOR_SIZE * bucket + DESCRIPTOR_SLOTS_AT, slots);
  if (slots == 0) return 0;

  HashPos* table = b.table;
  std::memset(table, 0, size_t{slots} * sizeof(HashPos));
  const HashPos* run = b.sorted + b.start[bucket];
  const StartSlot start_slot(slots);
  Resume resume[RESUME_ENTRIES];
  for (Resume& r : resume) r.start = NO_START;
  for (uint32_t i = 0; i < n; ++i) {
    // Large tables outgrow the cache, and each entry's first probe would
    // wait on memory: fetch the slot of an entry some way ahead.
    if (i + PREFETCH_AHEAD < n)
      __builtin_prefetch(&table[start_slot(run[i + PREFETCH_AHEAD].hash)]);
    const HashPos e = run[i];
    const uint32_t start = start_slot(e.hash);
    Resume& seen = resume[start % RESUME_ENTRIES];
    uint32_t w = seen.start == start ? next_slot(seen.last, slots) : start;
    while (table[w].pos != 0) w = next_slot(w, slots);
    table[w] = e;
    seen = {start, w};
  }
  return slots;
}

}  // namespace pindrel
