/*
 * Pins down the byte-level rules a database file rests on: little-endian 32-bit integers, the key
 * hash, and how a hash splits into a bucket and a start slot. Fixed values anchor the simple
 * functions, and those then serve as the reference for the faster forms, so hash_bytes checks the
 * four- and eight-key versions and hash_start_slot checks StartSlot. Random input comes from
 * generators with fixed seeds, so a failure repeats on the next run.
 */
#include "format/format.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace pindrel {
namespace {

// Takes the length from size(), so a zero byte inside a key is hashed like any other.
KeyHash hash_of(const std::string& key) {
  return hash_bytes(HASH_START, reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

TEST(Encoding, StoresLeastSignificantByteFirstAndReadsItBack) {
  struct Case {
    uint32_t value;
    unsigned char bytes[4];
  };
  // 2048 is 0x0800, so its second byte is 08; 0x0B875B81 has four different bytes and exposes any
  // swapped pair.
  const Case cases[] = {{0, {0, 0, 0, 0}},
                        {2048, {0x00, 0x08, 0, 0}},
                        {0x0B875B81, {0x81, 0x5B, 0x87, 0x0B}},
                        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}};
  for (const Case& c : cases) {
    unsigned char buf[4];
    put_u32le(buf, c.value);
    EXPECT_EQ(0, std::memcmp(buf, c.bytes, 4)) << c.value;
    EXPECT_EQ(get_u32le(buf), c.value);
  }
}

TEST(KeyHash, MatchesKnownValues) {
  struct Case {
    std::string key;
    KeyHash hash;
  };
  // An empty key leaves the start value 5381. For "a", 5381 * 33 = 177573, and XOR with 0x61 gives
  // 177604.
  const Case cases[] = {{"", 5381},
                        {"a", 177604},
                        {"one", 193420161},
                        {std::string("\xff", 1), (5381u * 33) ^ 0xFFu},  // bytes are unsigned
                        {std::string(1, '\0'), 5381u * 33}};
  for (const Case& c : cases) EXPECT_EQ(hash_of(c.key), c.hash) << c.key;
}

TEST(KeyHash, FoldsPiecesLikeTheWhole) {
  const std::string key = "a key split across buffers";
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  // Both ends are included, so an empty piece before or after must leave the running hash
  // unchanged.
  for (size_t cut = 0; cut <= key.size(); ++cut) {
    EXPECT_EQ(hash_bytes(hash_bytes(HASH_START, p, cut), p + cut, key.size() - cut), hash_of(key));
  }
}

TEST(KeyHash, WrapsModulo2To32) {
  // 40 bytes of 0xFF overflow 32 bits many times over; the fold must agree
  // with the byte-by-byte rule computed in 64 bits and truncated.
  const std::string key(40, '\xff');
  uint64_t h = HASH_START;
  // Cutting to 32 bits at each step loses nothing, since the low 32 bits of a product depend only
  // on the low 32 bits of its factors.
  for (unsigned char c : key) h = ((h * 33) ^ c) & 0xFFFFFFFF;
  EXPECT_EQ(hash_of(key), static_cast<KeyHash>(h));
}

TEST(KeyHash, FourKeysSideBySideMatchOneAtATime) {
  const std::string keys[] = {"",
                              "a",
                              "one",
                              "a longer key of some bytes",
                              std::string(3, '\xff'),
                              "sixteen bytes!!!",
                              "sixteen bytes!!?"};
  const size_t n = sizeof keys / sizeof keys[0];
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = 0; b < n; ++b) {
      // Mixes lengths across the four places and repeats keys: a = b = 0 gives three empty keys
      // beside one of 16 bytes.
      const std::string* four[4] = {&keys[a], &keys[b], &keys[(a + b) % n], &keys[n - 1 - a]};
      const unsigned char* p[4];
      uint32_t len[4];
      for (int j = 0; j < 4; ++j) {
        p[j] = reinterpret_cast<const unsigned char*>(four[j]->data());
        len[j] = static_cast<uint32_t>(four[j]->size());
      }
      KeyHash h[4];
      hash_keys4(p, len, h);
      for (int j = 0; j < 4; ++j) EXPECT_EQ(h[j], hash_of(*four[j])) << *four[j];
    }
  }
}

// Eight keys at once go through whole 16-byte blocks of the length they
// share, a last partial block, and each key's own tail; every byte value,
// 0x80 and above included, must fold as in the one-at-a-time rule.
TEST(KeyHash, EightKeysSideBySideMatchOneAtATime) {
  std::string bytes(4096 + 15, '\0');  // the keys, with the 15 bytes they may be read past
  // The seed must not be zero, or the shifts and XORs would yield zeros forever.
  uint32_t x = 2463534242;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
  struct Case {
    const char* name;
    uint32_t lengths[HASH_LANES];
  };
  const Case cases[] = {
      {"all empty", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"one empty", {16, 16, 16, 0, 16, 16, 16, 16}},
      {"a block each", {16, 16, 16, 16, 16, 16, 16, 16}},
      {"a partial block", {7, 7, 7, 7, 7, 7, 7, 7}},
      {"blocks and a partial one", {45, 45, 45, 45, 45, 45, 45, 45}},
      {"tails of their own", {16, 17, 31, 32, 33, 64, 100, 255}},
      {"shortest last", {40, 40, 40, 40, 40, 40, 40, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned char* keys[HASH_LANES];
    // Starts lie at least 299 bytes apart, more than the longest key of 255, so keys never
    // overlap; j % 3 varies their alignment.
    for (size_t j = 0; j < HASH_LANES; ++j) keys[j] = base + 301 * j + j % 3;
    KeyHash hashes[HASH_LANES];
    hash_keys8(keys, c.lengths, hashes);
    for (size_t j = 0; j < HASH_LANES; ++j)
      EXPECT_EQ(hashes[j], hash_bytes(HASH_START, keys[j], c.lengths[j])) << "key " << j;
  }
}

TEST(Layout, StartSlotByReciprocalEqualsTheRemainder) {
  // The dividend is the hash without its low byte, at most 0xFFFFFF, so from 0x01000000 slots up
  // the remainder is the dividend itself.
  const uint32_t sizes[] = {1,          2,          3,          4,          6,
                            7,          1000,       65536,      78126,      0x00FFFFFF,
                            0x01000000, 0x7FFFFFFE, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  uint32_t x = 12345;
  for (uint32_t slots : sizes) {
    const StartSlot start_slot(slots);
    // For 1000 slots the last two give dividends 1000 and 999, hence remainders 0 and 999, where
    // an inexact reciprocal would slip.
    const KeyHash edges[] = {0,          0xFF,  0x100,      0xFFFFFF00,
                             0xFFFFFFFF, slots, slots << 8, (slots - 1) << 8};
    for (KeyHash h : edges)
      EXPECT_EQ(start_slot(h), hash_start_slot(h, slots)) << slots << " " << h;
    for (int i = 0; i < 20000; ++i) {
      // x carries over between sizes, so each size meets different hashes.
      x = x * 1664525 + 1013904223;
      EXPECT_EQ(start_slot(x), hash_start_slot(x, slots)) << slots << " " << x;
    }
  }
}

TEST(Layout, BucketAndStartSlotComeFromLowAndHighBits) {
  // The low byte 0xC4 is bucket 196; the remaining 0x2B5 is 693, which starts at slot 1 of 4.
  EXPECT_EQ(hash_bucket(0x0002B5C4), 0xC4u);
  EXPECT_EQ(hash_start_slot(0x0002B5C4, 4), 693u % 4);
  EXPECT_EQ(hash_bucket(5381), 5u);
  EXPECT_EQ(hash_start_slot(5381, 2), 21u % 2);
  EXPECT_EQ(HEADER_SIZE, 2048u);
}

}  // namespace
}  // namespace pindrel
