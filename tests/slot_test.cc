/*
 * Pins down how a key becomes a slot and a slot becomes a shard. The first three tests compare
 * key_slot, crc16_xmodem and slot_hashed_part with fixed answers. The last walks all slots for
 * several shard counts and checks slot_shard and shard_first_slot against each other.
 */
#include "format/slot.h"

#include <string>

#include <gtest/gtest.h>

namespace pindrel {
namespace {

// Each slot as redis-server 7.0.15's CLUSTER KEYSLOT answers it.
struct SlotCase {
  std::string key;
  uint32_t slot;
};
const SlotCase kRedisSlots[] = {
    {"", 0},
    {"a", 15495},
    {"foo", 12182},
    {"123456789", 12739},
    {"{user1000}.following", 3443},
    {"{user1000}.followers", 3443},
    {"foo{}{bar}", 8363},
    {"foo{{bar}}zap", 4015},
    {"foo{bar}{zap}", 5061},
    {"{}", 15257},
    {"{", 4092},
    {"}", 12090},
    {"a{b", 13340},
    {std::string("\x00\xff\x80", 3), 4727},
    {"key:000000000001", 8924},
    {"user:alice", 4489},
};

TEST(RedisSlot, MatchesClusterKeyslot) {
  for (const SlotCase& c : kRedisSlots) EXPECT_EQ(key_slot(c.key), c.slot) << c.key;
}

TEST(RedisSlot, Crc16IsXmodem) {
  EXPECT_EQ(crc16_xmodem("123456789"), 0x31C3);  // the CRC's published check value
  EXPECT_EQ(crc16_xmodem(""), 0);
}

TEST(RedisSlot, HashTagIsBetweenTheFirstBraceAndTheNextClosing) {
  // An empty tag or an unclosed brace leaves the whole key to be hashed.
  const std::pair<const char*, const char*> cases[] = {
      {"{user1}.name", "user1"}, {"x{a}{b}", "a"},   {"{}x", "{}x"}, {"a{b", "a{b"}, {"}{x}", "x"},
      {"{{a}}", "{a"},           {"plain", "plain"}, {"{a}", "a"},
  };
  for (const auto& [key, part] : cases) EXPECT_EQ(slot_hashed_part(key), part) << key;
}

TEST(RedisSlot, ShardsAreRangesOfSlotsThatCoverEveryOne) {
  for (uint32_t n : {1u, 2u, 3u, 7u, 8u, 1000u, 16383u, 16384u}) {
    uint32_t expected = 0;
    for (uint32_t slot = 0; slot < SLOT_COUNT; ++slot) {
      const uint32_t s = slot_shard(slot, n);
      // From one slot to the next the shard stays or rises by one, so no shard is skipped or
      // returned to.
      ASSERT_TRUE(s == expected || s == expected + 1) << n << " " << slot;
      if (s == expected + 1) {
        EXPECT_EQ(shard_first_slot(s, n), slot) << n;
        expected = s;
      }
    }
    EXPECT_EQ(expected, n - 1) << n;
    // One past the last shard gives the end, so shard s runs up to shard_first_slot(s + 1, n).
    EXPECT_EQ(shard_first_slot(n, n), SLOT_COUNT) << n;
    EXPECT_EQ(shard_first_slot(0, n), 0u);
  }
}

}  // namespace
}  // namespace pindrel
