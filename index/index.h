// The index builder: collects one (hash, position) entry per record while the
// records stream to the file, then turns them into the 256 hash tables and the
// header image, one bucket at a time.
//
// It does no input or output and prints nothing; every block comes from the
// Allocator passed to the call that needs it, and goes back only through
// index_free, and a builder serves one build at a time. Calling order: index_reset once; index_append once per record, in input
// order; index_partition once; index_fill_table for buckets 0..255 in ascending
// order, the caller consuming `table` between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/format.h"

namespace pindrel {

inline constexpr int PAIR_BLOCK_ENTRIES = 1000;

// The unit in which entries are allocated. Blocks are linked newest first.
struct PairBlock {
  HashPos pairs[PAIR_BLOCK_ENTRIES];
  PairBlock* next;  // the block filled before this one, or null
  int32_t used;     // filled entries of `pairs`, 0..1000
};

// Returns a block of at least `size` bytes, or null when memory is exhausted.
using Allocator = void* (*)(size_t size);

// The largest number of HashPos that index_partition allocates: their size in
// bytes must fit in 32 bits.
inline constexpr uint32_t INDEX_MAX_TOTAL = 0x1FFFFFFF;

struct IndexBuilder {
  unsigned char header[HEADER_SIZE];  // descriptors in file encoding; see index_fill_table
  uint32_t count[BUCKETS];            // entries per bucket, after index_partition
  uint32_t start[BUCKETS];            // index in `sorted` of each bucket's first entry
  PairBlock* head;                    // newest block, or null when nothing was appended
  HashPos* sorted;                    // entries grouped by bucket; null before partition
  HashPos* table;                     // scratch for the table last filled: sorted + entries
  uint32_t entries;                   // entries appended
};

// Makes `b` empty: no blocks, no sorted array, no entries. header, count and
// start are left alone; each is written in full before it is read.
void index_reset(IndexBuilder& b);

// Appends one (hash, pos) entry; pos must be non-zero. Takes a new block from
// `allocate` only when there is none or the newest is full. Returns 0, leaving
// the builder unchanged, when `allocate` returns null; 1 otherwise.
inline int index_append(IndexBuilder& b, KeyHash hash, Position pos, Allocator allocate);

// Appends entries[0..n) in order, as n calls of index_append would. Returns
// the number appended: n, or fewer when `allocate` returned null for the
// block of the next one.
inline uint32_t index_append_run(IndexBuilder& b, const HashPos* entries, uint32_t n,
                                 Allocator allocate);

// Counts the entries per bucket and groups them by bucket into `sorted`, each
// bucket's run in input order, with room behind them for the largest table.
// Allocates exactly once. Returns 0 when that room would exceed INDEX_MAX_TOTAL
// entries or `allocate` returns null (the builder is then not to be used
// again); 1 otherwise.
int index_partition(IndexBuilder& b, Allocator allocate);

// Writes bucket's descriptor (pos, slot count) into `header`, builds its table
// in `table` and returns its slot count L, twice the bucket's entries;
// table[0..L) then holds the slots in file order. Each entry goes to the first
// free slot at or after hash_start_slot, in input order, wrapping at L. For an
// empty bucket the descriptor is (pos, 0), 0 is returned and `table` is
// untouched. Requires a successful index_partition.
uint32_t index_fill_table(IndexBuilder& b, Position pos, uint32_t bucket);

// Returns every block and the sorted array to `release` and leaves `b` empty,
// for users that outlive one build. The build tool never calls it.
void index_free(IndexBuilder& b, void (*release)(void*));

// Defined here so that the record loop, which calls it once per record, keeps
// the builder's fields in registers across the call.
inline int index_append(IndexBuilder& b, KeyHash hash, Position pos, Allocator allocate) {
  if (b.head == nullptr || b.head->used > PAIR_BLOCK_ENTRIES - 1) [[unlikely]] {
    auto* block = static_cast<PairBlock*>(allocate(sizeof(PairBlock)));
    if (block == nullptr) return 0;
    block->used = 0;
    block->next = b.head;
    b.head = block;
  }
  b.head->pairs[b.head->used] = HashPos{hash, pos};
  ++b.head->used;
  ++b.entries;
  return 1;
}

// One check and one copy where the newest block has room for the run: the
// sink hands its entries over eight at a time, and one at a time each cost
// some 15 instructions.
inline uint32_t index_append_run(IndexBuilder& b, const HashPos* entries, uint32_t n,
                                 Allocator allocate) {
  PairBlock* head = b.head;
  if (head != nullptr && n <= static_cast<uint32_t>(PAIR_BLOCK_ENTRIES - head->used)) [[likely]] {
    std::memcpy(head->pairs + head->used, entries, n * sizeof(HashPos));
    head->used += static_cast<int32_t>(n);
    b.entries += n;
    return n;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!index_append(b, entries[i].hash, entries[i].pos, allocate)) return i;
  }
  return n;
}

}  // namespace pindrel
