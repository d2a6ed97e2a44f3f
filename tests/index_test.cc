#include "index/index.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace pindrel {
namespace {

// Allocators that record what they were asked for and can be told to fail.
struct AllocLog {
  std::vector<size_t> sizes;
  int fail_after = -1;  // calls that succeed before every later one fails; -1: never fail
};
AllocLog alloc_log;

void* logging_alloc(size_t size) {
  if (alloc_log.fail_after >= 0 &&
      static_cast<int>(alloc_log.sizes.size()) >= alloc_log.fail_after) {
    alloc_log.sizes.push_back(size);
    return nullptr;
  }
  alloc_log.sizes.push_back(size);
  return std::malloc(size);
}

void* failing_alloc(size_t) {
  return nullptr;
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alloc_log = AllocLog{};
    index_reset(b);
  }
  void TearDown() override { index_free(b, std::free); }
  void append(KeyHash hash, Position pos) {
    ASSERT_EQ(index_append(b, hash, pos, logging_alloc), 1);
  }
  void fill(uint32_t bucket, Position pos, std::vector<HashPos>* slots) {
    uint32_t n = index_fill_table(b, pos, bucket);
    slots->assign(b.table, b.table + n);
  }
  uint32_t descriptor(uint32_t bucket, int field) const {
    return get_u32le(b.header + DESCRIPTOR_SIZE * bucket + 4 * field);
  }
  IndexBuilder b;
};

TEST_F(IndexTest, FailingAllocatorOnFirstAppendLeavesBuilderEmpty) {
  EXPECT_EQ(index_append(b, 1, 2048, failing_alloc), 0);
  EXPECT_EQ(b.head, nullptr);
  EXPECT_EQ(b.entries, 0u);
}

TEST_F(IndexTest, EntryThousandAndOneStartsASecondBlock) {
  for (uint32_t i = 0; i < 1000; ++i) append(i, 2048 + i);
  ASSERT_EQ(alloc_log.sizes.size(), 1u);
  EXPECT_EQ(alloc_log.sizes[0], sizeof(PairBlock));
  PairBlock* first = b.head;
  EXPECT_EQ(first->used, 1000);

  append(1000, 4000);
  ASSERT_EQ(alloc_log.sizes.size(), 2u);
  EXPECT_NE(b.head, first);
  EXPECT_EQ(b.head->next, first);
  EXPECT_EQ(b.head->used, 1);
  EXPECT_EQ(b.entries, 1001u);
}

// A run of entries lands as the same entries one at a time would: within a
// block, across a block's end, into a first block, and up to an allocation
// that fails.
TEST_F(IndexTest, RunsOfEntriesAppendAsOneAtATime) {
  struct Case {
    const char* name;
    uint32_t before;  // entries appended one at a time first
    int fail_after;   // as AllocLog's
    uint32_t appended;
  };
  const Case cases[] = {{"into no block", 0, -1, 8},
                        {"within a block", 10, -1, 8},
                        {"filling a block", 992, -1, 8},
                        {"across a block's end", 995, -1, 8},
                        {"up to a failure", 995, 1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    index_free(b, std::free);
    alloc_log = AllocLog{};
    for (uint32_t i = 0; i < c.before; ++i) append(i, 2048 + i);
    alloc_log.fail_after = c.fail_after;
    HashPos run[8];
    for (uint32_t j = 0; j < 8; ++j) run[j] = HashPos{100000 + j, 9000 + j};
    EXPECT_EQ(index_append_run(b, run, 8, logging_alloc), c.appended);
    ASSERT_EQ(b.entries, c.before + c.appended);
    std::vector<HashPos> all;  // oldest first
    for (const PairBlock* block = b.head; block != nullptr; block = block->next)
      all.insert(all.begin(), block->pairs, block->pairs + block->used);
    ASSERT_EQ(all.size(), b.entries);
    for (uint32_t j = 0; j < c.appended; ++j) EXPECT_EQ(all[c.before + j], run[j]) << j;
  }
}

TEST_F(IndexTest, FailingAllocatorOnAFullBlockLeavesBuilderUnchanged) {
  for (uint32_t i = 0; i < 1000; ++i) append(i, 2048 + i);
  alloc_log.fail_after = 1;
  PairBlock* head = b.head;
  EXPECT_EQ(index_append(b, 7, 9000, logging_alloc), 0);
  EXPECT_EQ(b.head, head);
  EXPECT_EQ(b.head->used, 1000);
  EXPECT_EQ(b.entries, 1000u);
}

TEST_F(IndexTest, NoEntriesPartitionsIntoOneSlotAndEmptyDescriptors) {
  ASSERT_EQ(index_partition(b, logging_alloc), 1);
  ASSERT_EQ(alloc_log.sizes.size(), 1u);
  EXPECT_EQ(alloc_log.sizes[0], sizeof(HashPos));
  for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket) {
    EXPECT_EQ(index_fill_table(b, 2048, bucket), 0u);
    EXPECT_EQ(descriptor(bucket, 0), 2048u);
    EXPECT_EQ(descriptor(bucket, 1), 0u);
  }
}

TEST_F(IndexTest, AllEntriesInOneBucketNeedThreeSlotsEach) {
  const uint32_t n = 2500;  // spans three blocks
  for (uint32_t i = 0; i < n; ++i) append((i << 8) | 0x42, 2048 + 8 * i);
  ASSERT_EQ(index_partition(b, logging_alloc), 1);
  EXPECT_EQ(alloc_log.sizes.back(), size_t{3} * n * sizeof(HashPos));
  EXPECT_EQ(b.count[0x42], n);
  EXPECT_EQ(b.table, b.sorted + n);
  // The run is in input order although blocks are linked newest first.
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(b.sorted[b.start[0x42] + i].pos, 2048 + 8 * i);
}

TEST_F(IndexTest, ScratchIsTwiceTheFullestBucket) {
  for (uint32_t i = 0; i < 30; ++i) append(i % 3, 2048 + i);  // buckets 0, 1, 2: 10 each
  append(1, 5000);                                            // bucket 1: 11
  ASSERT_EQ(index_partition(b, logging_alloc), 1);
  EXPECT_EQ(alloc_log.sizes.back(), size_t{31 + 22} * sizeof(HashPos));
  EXPECT_EQ(b.start[0], 0u);
  EXPECT_EQ(b.start[1], 10u);
  EXPECT_EQ(b.start[2], 21u);
}

TEST_F(IndexTest, PartitionRefusesMoreThanTheLimitWithoutAllocating) {
  append(0, 2048);
  b.entries = INDEX_MAX_TOTAL - 1;  // with a scratch of 2, one over the limit
  EXPECT_EQ(index_partition(b, logging_alloc), 0);
  EXPECT_EQ(alloc_log.sizes.size(), 1u);  // only the block

  b.entries = INDEX_MAX_TOTAL - 2;  // exactly at the limit: asks for it
  alloc_log.fail_after = 1;
  EXPECT_EQ(index_partition(b, logging_alloc), 0);
  ASSERT_EQ(alloc_log.sizes.size(), 2u);
  EXPECT_EQ(alloc_log.sizes[1], size_t{INDEX_MAX_TOTAL} * sizeof(HashPos));
}

TEST_F(IndexTest, PartitionReportsAFailingAllocator) {
  append(0, 2048);
  EXPECT_EQ(index_partition(b, failing_alloc), 0);
}

TEST_F(IndexTest, EqualHashesFromTheLastSlotWrapToSlotZeroInInputOrder) {
  const KeyHash h = (3u << 8) | 7;  // bucket 7, start slot 3 of 4
  append(h, 2048);
  append(h, 3000);
  ASSERT_EQ(index_partition(b, logging_alloc), 1);
  std::vector<HashPos> slots;
  fill(7, 4096, &slots);
  const std::vector<HashPos> want = {{h, 3000}, {0, 0}, {0, 0}, {h, 2048}};
  EXPECT_EQ(slots, want);
  EXPECT_EQ(descriptor(7, 0), 4096u);
  EXPECT_EQ(descriptor(7, 1), 4u);
}

TEST_F(IndexTest, CollidingStartSlotsTakeTheNextFreeSlotsInInputOrder) {
  // Six entries of bucket 0 in a 12-slot table; start slots 5, 5, 6, 11, 11, 0.
  const uint32_t starts[] = {5, 5, 6, 11, 11, 0};
  for (uint32_t i = 0; i < 6; ++i) append(starts[i] << 8, 2048 + i);
  ASSERT_EQ(index_partition(b, logging_alloc), 1);
  std::vector<HashPos> slots;
  fill(0, 2054, &slots);
  ASSERT_EQ(slots.size(), 12u);
  const uint32_t want_pos[12] = {2052, 2053, 0, 0, 0, 2048, 2049, 2050, 0, 0, 0, 2051};
  for (uint32_t s = 0; s < 12; ++s) EXPECT_EQ(slots[s].pos, want_pos[s]) << "slot " << s;
}

TEST_F(IndexTest, FillClearsTheScratchLeftByTheTableBefore) {
  append(1u << 8, 2048);  // bucket 0: slots 1 and 2 of 4
  append(1u << 8, 2049);
  const KeyHash h = (1u << 8) | 1;  // bucket 1: start slot 1 of 2
  append(h, 3000);
  ASSERT_EQ(index_partition(b, logging_alloc), 1);
  std::vector<HashPos> slots;
  fill(0, 4000, &slots);
  fill(1, 4032, &slots);
  const std::vector<HashPos> want = {{0, 0}, {h, 3000}};
  EXPECT_EQ(slots, want);
}

// The placement rule, step by step: each entry, in input order, takes the first
// free slot at or after its start slot, wrapping at the end.
std::vector<HashPos> place_one_by_one(const std::vector<HashPos>& entries) {
  const uint32_t slots = 2 * static_cast<uint32_t>(entries.size());
  std::vector<HashPos> table(slots, HashPos{0, 0});
  for (const HashPos& e : entries) {
    uint32_t w = hash_start_slot(e.hash, slots);
    while (table[w].pos != 0) w = (w + 1) % slots;
    table[w] = e;
  }
  return table;
}

TEST_F(IndexTest, ManyCopiesOfFewKeysArePlacedAsOneByOne) {
  // Few distinct hashes, many copies each, interleaved; start slots that
  // collide, clusters that merge and wrap past the last slot, and more start
  // slots than the builder remembers.
  struct Case {
    const char* name;
    uint32_t entries;
    uint32_t distinct;
  };
  const Case cases[] = {{"one key", 3000, 1},
                        {"three keys", 3000, 3},
                        {"forty keys", 5000, 40},
                        {"thousands of keys", 6000, 2500},
                        {"all distinct", 4000, 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    index_free(b, std::free);
    std::vector<HashPos> entries;
    uint32_t x = 99;
    for (uint32_t i = 0; i < c.entries; ++i) {
      x = x * 1664525 + 1013904223;
      uint32_t key = x % c.distinct;
      // Hash of bucket 3; keys near the top of the table, so clusters wrap.
      KeyHash h = ((2 * c.entries - 1 - key * 7 % (2 * c.entries)) << 8) | 3;
      entries.push_back({h, 2048 + i});
      append(h, 2048 + i);
    }
    ASSERT_EQ(index_partition(b, logging_alloc), 1);
    std::vector<HashPos> slots;
    fill(3, 4096, &slots);
    EXPECT_EQ(slots, place_one_by_one(entries));
  }
}

// Random entries in input order: `distinct` different hashes (0: all
// different), in the buckets of `bucket_mask` (hash AND mask), positions
// rising from 2048.
std::vector<HashPos> random_entries(uint32_t n, uint32_t distinct, uint32_t bucket_mask) {
  std::vector<HashPos> entries;
  uint32_t x = 12345;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1664525 + 1013904223;
    uint32_t h = distinct == 0 ? x : (x >> 8) % distinct * 2654435761u;
    entries.push_back({(h & ~0xFFu) | (h & bucket_mask), 2048 + 8 * i});
  }
  return entries;
}

// Each bucket's table, by the placement rule one entry at a time.
std::vector<std::vector<HashPos>> tables_one_by_one(const std::vector<HashPos>& entries) {
  std::vector<std::vector<HashPos>> by_bucket(BUCKETS);
  for (const HashPos& e : entries) by_bucket[hash_bucket(e.hash)].push_back(e);
  std::vector<std::vector<HashPos>> tables;
  for (const auto& run : by_bucket) tables.push_back(place_one_by_one(run));
  return tables;
}

// Past GROUP_ENTRIES the entries are sorted by bucket in groups as they come;
// the tables must still be those of placing them one by one in input order,
// at a group's edges as well, and whether they came singly or in runs.
TEST_F(IndexTest, TablesAcrossSealedGroupsAreThoseOfOneByOnePlacement) {
  struct Case {
    const char* name;
    uint32_t entries;
    uint32_t distinct;     // as random_entries'
    uint32_t bucket_mask;  // as random_entries'
    bool in_runs;          // through index_append_run, 8 at a time
  };
  const Case cases[] = {
      {"three groups and some", 3 * GROUP_ENTRIES + 1234, 0, 0xFF, true},
      {"one past a group", GROUP_ENTRIES + 1, 0, 0xFF, false},
      {"two groups' worth, none open", 2 * GROUP_ENTRIES, 0, 0xFF, true},
      {"few keys in one bucket", 2 * GROUP_ENTRIES + 500, 50, 0x00, false},
      {"few keys in four buckets", 2 * GROUP_ENTRIES + 7, 3000, 0x03, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    index_free(b, std::free);
    const std::vector<HashPos> entries = random_entries(c.entries, c.distinct, c.bucket_mask);
    if (c.in_runs) {
      for (uint32_t i = 0; i < c.entries; i += 8) {
        const uint32_t n = std::min<uint32_t>(8, c.entries - i);
        ASSERT_EQ(index_append_run(b, entries.data() + i, n, logging_alloc), n);
      }
    } else {
      for (const HashPos& e : entries) append(e.hash, e.pos);
    }
    ASSERT_EQ(index_partition(b, logging_alloc), 1);
    const auto want = tables_one_by_one(entries);
    std::vector<HashPos> slots;
    for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket) {
      fill(bucket, 4096, &slots);
      EXPECT_EQ(b.count[bucket], want[bucket].size() / 2) << "bucket " << bucket;
      ASSERT_EQ(slots, want[bucket]) << "bucket " << bucket;
    }
  }
}

// What makes the memory 8 bytes an entry: after the first GROUP_BLOCKS
// blocks, only a SealedGroup per GROUP_ENTRIES entries, and at the end the
// open entries and the largest table, never a second copy of them all.
TEST_F(IndexTest, EachEntryIsHeldOnce) {
  const uint32_t n = 3 * GROUP_ENTRIES + 10;
  for (const HashPos& e : random_entries(n, 0, 0xFF)) append(e.hash, e.pos);
  ASSERT_EQ(alloc_log.sizes.size(), GROUP_BLOCKS + 3);
  for (uint32_t i = 0; i < GROUP_BLOCKS; ++i) EXPECT_EQ(alloc_log.sizes[i], sizeof(PairBlock));
  for (uint32_t i = GROUP_BLOCKS; i < GROUP_BLOCKS + 3; ++i)
    EXPECT_EQ(alloc_log.sizes[i], sizeof(SealedGroup));

  ASSERT_EQ(index_partition(b, logging_alloc), 1);
  uint32_t fullest = 0;
  for (uint32_t count : b.count) fullest = std::max(fullest, count);
  size_t all = 0;
  for (size_t size : alloc_log.sizes) all += size;
  EXPECT_LE(all, n * sizeof(HashPos) * 101 / 100 + GROUP_BLOCKS * sizeof(PairBlock) +
                     SLOTS_PER_RECORD * fullest * sizeof(HashPos) + 4096);
}

TEST_F(IndexTest, FailingAllocatorForAGroupLeavesBuilderUnchanged) {
  const std::vector<HashPos> entries = random_entries(GROUP_ENTRIES + 20, 0, 0xFF);
  for (uint32_t i = 0; i < GROUP_ENTRIES; ++i) append(entries[i].hash, entries[i].pos);
  PairBlock* head = b.head;
  alloc_log.fail_after = static_cast<int>(alloc_log.sizes.size());
  EXPECT_EQ(index_append(b, entries[GROUP_ENTRIES].hash, entries[GROUP_ENTRIES].pos, logging_alloc),
            0);
  EXPECT_EQ(index_append_run(b, entries.data() + GROUP_ENTRIES, 8, logging_alloc), 0u);
  EXPECT_EQ(alloc_log.sizes.back(), sizeof(SealedGroup));
  EXPECT_EQ(b.head, head);
  EXPECT_EQ(b.head->used, PAIR_BLOCK_ENTRIES);
  EXPECT_EQ(b.entries, GROUP_ENTRIES);
  EXPECT_EQ(b.sealed_groups, 0u);

  // Memory again: nothing was lost or taken twice.
  alloc_log.fail_after = -1;
  for (uint32_t i = GROUP_ENTRIES; i < entries.size(); ++i) append(entries[i].hash, entries[i].pos);
  EXPECT_EQ(b.sealed_groups, 1u);
  ASSERT_EQ(index_partition(b, logging_alloc), 1);
  const auto want = tables_one_by_one(entries);
  std::vector<HashPos> slots;
  for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket) {
    fill(bucket, 4096, &slots);
    ASSERT_EQ(slots, want[bucket]) << "bucket " << bucket;
  }
}

}  // namespace
}  // namespace pindrel
