#include "index/index.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <sys/mman.h>
#include <unistd.h>

namespace pindrel {

void index_reset(IndexBuilder& b) {
  b.head = nullptr;
  b.sorted = nullptr;
  b.table = nullptr;
  b.entries = 0;
  b.open_blocks = 0;
  b.spare = nullptr;
  b.sealed = b.sealed_last = nullptr;
  b.sealed_groups = 0;
  std::memset(b.open_count, 0, sizeof b.open_count);
  b.groups = nullptr;
}

void index_free(IndexBuilder& b, void (*release)(void*)) {
  for (PairBlock* list : {b.head, b.spare}) {
    for (PairBlock* block = list; block != nullptr;) {
      PairBlock* next = block->next;
      release(block);
      block = next;
    }
  }
  for (SealedGroup* group = b.sealed; group != nullptr;) {
    SealedGroup* next = group->next;
    release(group);
    group = next;
  }
  release(b.sorted);  // and `groups` with it
  index_reset(b);
}

// Sorts the GROUP_BLOCKS full open blocks by bucket into `group`, appends it
// to the sealed groups and makes the blocks spare.
static void seal_group(IndexBuilder& b, SealedGroup* group) {
  PairBlock* blocks[GROUP_BLOCKS];  // oldest first
  PairBlock* block = b.head;
  for (uint32_t k = GROUP_BLOCKS; k-- > 0; block = block->next) blocks[k] = block;

  const uint32_t* count = b.open_count;
  uint32_t at[BUCKETS];
  uint32_t sum = 0;
  for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket) {
    group->start[bucket] = static_cast<uint16_t>(sum);
    at[bucket] = sum;
    sum += count[bucket];
  }
  group->start[BUCKETS] = static_cast<uint16_t>(sum);
  std::memset(b.open_count, 0, sizeof b.open_count);
  for (const PairBlock* full : blocks) {
    for (const HashPos& e : full->pairs) group->pairs[at[hash_bucket(e.hash)]++] = e;
  }

  group->next = nullptr;
  (b.sealed_last != nullptr ? b.sealed_last->next : b.sealed) = group;
  b.sealed_last = group;
  ++b.sealed_groups;
  blocks[0]->next = b.spare;
  b.spare = b.head;
  b.head = nullptr;
  b.open_blocks = 0;
}

// Faults in the whole pages of a new group in one system call, where the sort
// would take a page fault per 4 KiB: at 50 million entries the builder took
// 23 ns an entry in place of 26, and pindrel 5% less time. A hint: without
// it the pages are faulted in as they are written.
static void populate(void* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

int index_add_block(IndexBuilder& b, Allocator allocate) {
  // open_blocks reaches GROUP_BLOCKS only through full blocks: a new one is
  // taken only when `head` is full. Sealing leaves GROUP_BLOCKS spare, so no
  // call allocates twice.
  if (b.open_blocks == GROUP_BLOCKS) {
    auto* group = static_cast<SealedGroup*>(allocate(sizeof(SealedGroup)));
    if (group == nullptr) return 0;
    populate(group, sizeof(SealedGroup));
    seal_group(b, group);
  }
  PairBlock* block = b.spare;
  if (block != nullptr) {
    b.spare = block->next;
  } else {
    block = static_cast<PairBlock*>(allocate(sizeof(PairBlock)));
    if (block == nullptr) return 0;
  }
  block->used = 0;
  block->next = b.head;
  b.head = block;
  ++b.open_blocks;
  return 1;
}

// Visits every open entry in exactly the reverse of input order: newest block
// first, each block from its last entry to its first.
template <typename Visit>
static void for_each_open_entry_reversed(const IndexBuilder& b, Visit visit) {
  for (const PairBlock* block = b.head; block != nullptr; block = block->next) {
    for (int32_t i = block->used - 1; i >= 0; --i) visit(block->pairs[i]);
  }
}

int index_partition(IndexBuilder& b, Allocator allocate) {
  const uint32_t* open_count = b.open_count;
  std::memcpy(b.count, open_count, sizeof b.count);
  for (const SealedGroup* group = b.sealed; group != nullptr; group = group->next) {
    for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket)
      b.count[bucket] += group->start[bucket + 1] - group->start[bucket];
  }

  uint32_t scratch = 1;
  for (uint32_t n : b.count) {
    if (SLOTS_PER_RECORD * n > scratch) scratch = SLOTS_PER_RECORD * n;
  }
  uint32_t total = scratch + b.entries;
  if (total > INDEX_MAX_TOTAL) return 0;
  // The open entries and the table, then the pointers to the groups.
  const uint32_t open = b.entries - b.sealed_groups * GROUP_ENTRIES;
  constexpr uint64_t ALIGN = alignof(SealedGroup*);
  const uint64_t groups_at =
      ((uint64_t{open} + scratch) * sizeof(HashPos) + ALIGN - 1) / ALIGN * ALIGN;
  const uint64_t bytes = groups_at + uint64_t{b.sealed_groups} * sizeof(SealedGroup*);
  if (bytes > SIZE_MAX) return 0;
  b.sorted = static_cast<HashPos*>(allocate(static_cast<size_t>(bytes)));
  if (b.sorted == nullptr) return 0;
  b.table = b.sorted + open;
  b.groups = reinterpret_cast<SealedGroup**>(reinterpret_cast<unsigned char*>(b.sorted) +
                                             static_cast<size_t>(groups_at));

  uint32_t sum = 0;
  for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket) {
    sum += open_count[bucket];
    b.start[bucket] = sum;
  }
  // Filling each run from its end while walking backwards leaves it in input
  // order, and leaves start[bucket] at the run's first index.
  for_each_open_entry_reversed(
      b, [&](const HashPos& e) { b.sorted[--b.start[hash_bucket(e.hash)]] = e; });

  uint32_t g = 0;
  for (SealedGroup* group = b.sealed; group != nullptr; group = group->next) b.groups[g++] = group;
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

// The table being filled, from runs of its entries in input order.
struct Placement {
  HashPos* table;
  uint32_t slots;
  StartSlot start_slot;
  Resume resume[RESUME_ENTRIES];
};

static void place_run(Placement& p, const HashPos* run, uint32_t n) {
  HashPos* const table = p.table;
  const uint32_t slots = p.slots;
  for (uint32_t i = 0; i < n; ++i) {
    // Large tables outgrow the cache, and each entry's first probe would wait
    // on memory: fetch the slot of an entry some way ahead.
    if (i + PREFETCH_AHEAD < n)
      __builtin_prefetch(&table[p.start_slot(run[i + PREFETCH_AHEAD].hash)]);
    const HashPos e = run[i];
    const uint32_t start = p.start_slot(e.hash);
    Resume& seen = p.resume[start % RESUME_ENTRIES];
    uint32_t w = seen.start == start ? next_slot(seen.last, slots) : start;
    while (table[w].pos != 0) w = next_slot(w, slots);
    table[w] = e;
    seen = {start, w};
  }
}

// A bucket's run in one group lies far from its run in the group before:
// fetch the run some groups ahead, and its start further ahead. At 50 million
// entries filling took 12.2 ns an entry in place of 13.3.
constexpr uint32_t GROUPS_AHEAD = 8;
constexpr uint32_t RUN_LINES_AHEAD = 16;
constexpr uint32_t LINE = 64;

uint32_t index_fill_table(IndexBuilder& b, Position pos, uint32_t bucket) {
  return index_fill_table_into(b, pos, bucket, b.table);
}

uint32_t index_fill_table_into(IndexBuilder& b, Position pos, uint32_t bucket, HashPos* table) {
  uint32_t n = b.count[bucket];
  uint32_t slots = SLOTS_PER_RECORD * n;
  put_u32le(b.header + DESCRIPTOR_SIZE * bucket + DESCRIPTOR_TABLE_AT, pos);
  put_u32le(b.header + DESCRIPTOR_SIZE * bucket + DESCRIPTOR_SLOTS_AT, slots);
  if (slots == 0) return 0;

  std::memset(table, 0, size_t{slots} * sizeof(HashPos));
  Placement p{table, slots, StartSlot(slots), {}};
  for (Resume& r : p.resume) r.start = NO_START;
  // The sealed groups hold the oldest entries, oldest first; the open ones
  // the newest.
  const uint32_t groups = b.sealed_groups;
  for (uint32_t g = 0; g < groups; ++g) {
    if (g + 2 * GROUPS_AHEAD < groups)
      __builtin_prefetch(&b.groups[g + 2 * GROUPS_AHEAD]->start[bucket]);
    if (g + GROUPS_AHEAD < groups) {
      const SealedGroup* ahead = b.groups[g + GROUPS_AHEAD];
      const auto* from = reinterpret_cast<const char*>(ahead->pairs + ahead->start[bucket]);
      const auto* to = reinterpret_cast<const char*>(ahead->pairs + ahead->start[bucket + 1]);
      for (uint32_t line = 0; line < RUN_LINES_AHEAD && from + LINE * line < to; ++line)
        __builtin_prefetch(from + LINE * line);
    }
    const SealedGroup* group = b.groups[g];
    place_run(p, group->pairs + group->start[bucket],
              group->start[bucket + 1] - group->start[bucket]);
  }
  place_run(p, b.sorted + b.start[bucket], b.open_count[bucket]);
  return slots;
}

}  // namespace pindrel
