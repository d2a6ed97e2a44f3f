// Redis Cluster's key slot, and the shard of a set built with the
// `redis-slot` shard function: slot = CRC16-XMODEM of the key (or of its hash
// tag: the bytes between the first '{' and the next '}', when there are
// any) mod 16384; shard = (slot * N) >> 14. A shard is then one range of
// slots, so a set of N shards is served by the Redis Cluster protocol with
// each shard's range in the slot map.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pindrel {

inline constexpr const char* REDIS_SLOT_FUNCTION = "redis-slot";
inline constexpr uint32_t SLOT_COUNT = 16384;
inline constexpr uint32_t SLOT_BITS = 14;

namespace detail {

// CRC16-XMODEM (polynomial 0x1021, initial value 0, no reflection), a byte
// at a time.
constexpr std::array<uint16_t, 256> crc16_table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint16_t c = static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[b] = c;
  }
  return t;
}
inline constexpr std::array<uint16_t, 256> CRC16_TABLE = crc16_table();

}  // namespace detail

inline uint16_t crc16_xmodem(std::string_view bytes) {
  uint16_t crc = 0;
  for (const char ch : bytes)
    crc = static_cast<uint16_t>(
        (crc << 8) ^ detail::CRC16_TABLE[((crc >> 8) ^ static_cast<uint8_t>(ch)) & 0xff]);
  return crc;
}

// What a key's slot is computed from: its hash tag when it has a non-empty
// one ("{user1}.name" -> "user1"), else the whole key ("{}x", "a{b").
inline std::string_view slot_hashed_part(std::string_view key) {
  const size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  const size_t close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

// The slot, 0 .. 16383, of `key`, as CLUSTER KEYSLOT answers it.
inline uint32_t key_slot(std::string_view key) {
  return crc16_xmodem(slot_hashed_part(key)) & (SLOT_COUNT - 1);
}

// The shard, 0 .. shards - 1, that holds `slot` in a set of `shards` shards;
// 1 <= shards <= SLOT_COUNT.
inline uint32_t slot_shard(uint32_t slot, uint32_t shards) {
  return static_cast<uint32_t>((uint64_t{slot} * shards) >> SLOT_BITS);
}

// The first slot of `shard`: shard s holds the slots from
// shard_first_slot(s, n) to shard_first_slot(s + 1, n) - 1, never none.
inline uint32_t shard_first_slot(uint32_t shard, uint32_t shards) {
  return static_cast<uint32_t>((uint64_t{shard} * SLOT_COUNT + shards - 1) / shards);
}

}  // namespace pindrel
