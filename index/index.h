// The index builder: collects one (hash, position) entry per record while the
// records stream to the file, then turns them into the 256 hash tables and the
// header image, one bucket at a time.
//
// It does no input or output and prints nothing; every block comes from the
// Allocator passed to the call that needs it, and goes back only through
// index_free, and a builder serves one build at a time. Calling order:
// index_reset once; index_append once per record, in input order;
// index_partition once; index_fill_table for buckets 0..255 in ascending
// order, the caller consuming `table` between calls.
//
// Entries arrive in blocks of PAIR_BLOCK_ENTRIES. Each time GROUP_BLOCKS of
// them are full, they are sorted by bucket into one SealedGroup and the blocks
// are used again; index_partition has only the open blocks left to sort. So
// every entry is held once, 8 bytes, beside at most GROUP_BLOCKS blocks, the
// largest table and a pointer per group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/format.h"

namespace pindrel {

inline constexpr int PAIR_BLOCK_ENTRIES = 1000;

// The unit in which entries arrive. Blocks are linked newest first.
struct PairBlock {
  HashPos pairs[PAIR_BLOCK_ENTRIES];
  PairBlock* next;  // the block filled before this one, or null
  int32_t used;     // filled entries of `pairs`, 0..1000
};

// Full blocks sorted by bucket at a time, 512 KiB. At 50 million entries a
// sort of them all at the end, into a second copy, took 13 to 16 ns an entry;
// sorting groups as they fill, about 2. Filling a table from groups of 16, 32,
// 64 and 128 blocks took 16.6, 15.0, 12.7 and 10.8 ns an entry, and sealing
// grew past 64.
inline constexpr uint32_t GROUP_BLOCKS = 64;
inline constexpr uint32_t GROUP_ENTRIES = GROUP_BLOCKS * PAIR_BLOCK_ENTRIES;
static_assert(GROUP_ENTRIES <= UINT16_MAX, "SealedGroup::start holds indexes in 16 bits");

// GROUP_ENTRIES entries in input order, sorted by bucket: bucket b's run, in
// input order, is pairs[start[b]] .. pairs[start[b + 1] - 1].
struct SealedGroup {
  SealedGroup* next;  // the group sealed after this one, or null
  uint16_t start[BUCKETS + 1];
  HashPos pairs[GROUP_ENTRIES];
};

// Returns a block of at least `size` bytes, or null when memory is exhausted.
using Allocator = void* (*)(size_t size);

// The most entries and table slots together that index_partition accepts:
// their size in bytes must fit in 32 bits.
inline constexpr uint32_t INDEX_MAX_TOTAL = 0x1FFFFFFF;

// The entries are those of the sealed groups, oldest first, then those of the
// open blocks (at most GROUP_BLOCKS), newest first from `head`.
struct IndexBuilder {
  unsigned char header[HEADER_SIZE];  // descriptors in file encoding; see index_fill_table
  uint32_t count[BUCKETS];            // entries per bucket, after index_partition
  uint32_t start[BUCKETS];            // index in `sorted` of each bucket's first open entry
  PairBlock* head;                    // newest open block, or null when there is none
  HashPos* sorted;                    // open entries grouped by bucket; null before partition
  HashPos* table;                     // scratch for the table last filled: sorted + open entries
  uint32_t entries;                   // entries appended
  uint32_t open_blocks;               // blocks from `head`
  PairBlock* spare;                   // emptied blocks, to be used again, linked by `next`
  SealedGroup* sealed;                // oldest sealed group, or null
  SealedGroup* sealed_last;           // newest sealed group, or null
  uint32_t sealed_groups;             // groups sealed
  // Counted as the entries arrive, so that sealing reads a group once: 2 ns an
  // entry less at 10 million.
  uint32_t open_count[BUCKETS];  // entries per bucket in the open blocks
  SealedGroup** groups;          // the sealed groups in order, after `table`; from partition
};

// Makes `b` empty: no blocks, no groups, no sorted array, no entries. header,
// count and start are left alone; each is written in full before it is read.
void index_reset(IndexBuilder& b);

// Appends one (hash, pos) entry; pos must be non-zero. Calls `allocate` at
// most once: for a new block when there is none or the newest is full, and
// none is spare; for a SealedGroup when the open blocks are GROUP_BLOCKS full
// ones. Returns 0, leaving the builder unchanged, when `allocate` returns
// null; 1 otherwise.
inline int index_append(IndexBuilder& b, KeyHash hash, Position pos, Allocator allocate);

// Appends entries[0..n) in order, as n calls of index_append would. Returns
// the number appended: n, or fewer when `allocate` returned null for the
// block or group of the next one.
inline uint32_t index_append_run(IndexBuilder& b, const HashPos* entries, uint32_t n,
                                 Allocator allocate);

// Counts the entries per bucket and groups the open ones by bucket into
// `sorted`, each bucket's run in input order, with room behind them for the
// largest table and then a pointer to each sealed group. Allocates exactly
// once. Returns 0 when all entries and that room would exceed INDEX_MAX_TOTAL
// entries, or the allocation SIZE_MAX bytes, or `allocate` returns null (the
// builder is then not to be used again); 1 otherwise.
int index_partition(IndexBuilder& b, Allocator allocate);

// Writes bucket's descriptor (pos, slot count) into `header`, builds its table
// in `table` and returns its slot count L, twice the bucket's entries;
// table[0..L) then holds the slots in file order. Each entry goes to the first
// free slot at or after hash_start_slot, in input order, wrapping at L. For an
// empty bucket the descriptor is (pos, 0), 0 is returned and `table` is
// untouched. Requires a successful index_partition.
uint32_t index_fill_table(IndexBuilder& b, Position pos, uint32_t bucket);

// index_fill_table, with the slots built in `table` (room for twice the
// bucket's entries) in place of the builder's scratch. It reads the builder
// and writes only bucket's descriptor in `header`: calls for distinct
// buckets may run at once on several threads, each with a table of its own.
uint32_t index_fill_table_into(IndexBuilder& b, Position pos, uint32_t bucket, HashPos* table);

// The most entries of any bucket, after index_partition.
inline uint32_t index_largest_bucket(const IndexBuilder& b) {
  uint32_t most = 0;
  for (uint32_t n : b.count) most = n > most ? n : most;
  return most;
}

// Returns every block, group and the sorted array to `release` and leaves `b`
// empty, for users that outlive one build. The build tool never calls it.
void index_free(IndexBuilder& b, void (*release)(void*));

// index_append's way to a new, empty `head`, as index_append describes.
int index_add_block(IndexBuilder& b, Allocator allocate);

// Defined here so that the record loop, which calls it once per record, keeps
// the builder's fields in registers across the call.
inline int index_append(IndexBuilder& b, KeyHash hash, Position pos, Allocator allocate) {
  if (b.head == nullptr || b.head->used > PAIR_BLOCK_ENTRIES - 1) [[unlikely]] {
    if (!index_add_block(b, allocate)) return 0;
  }
  b.head->pairs[b.head->used] = HashPos{hash, pos};
  ++b.head->used;
  ++b.entries;
  ++b.open_count[hash_bucket(hash)];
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
    for (uint32_t i = 0; i < n; ++i) ++b.open_count[hash_bucket(entries[i].hash)];
    return n;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!index_append(b, entries[i].hash, entries[i].pos, allocate)) return i;
  }
  return n;
}

}  // namespace pindrel
