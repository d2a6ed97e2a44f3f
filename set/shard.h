// Which shard of a set holds a key, from the key's own hash, so that a lookup
// hashes the key once. The hash's low 8 bits choose the table inside a file
// and the rest the start slot, so the shard must not reuse raw bits: they are
// mixed first (a 32-bit finalizer) and the mix reduced to [0, shards) by a
// multiplication and a shift, which takes its high bits.
#pragma once

#include <cstdint>

#include "format/format.h"
#include "pindrel/set.h"

namespace pindrel {

// The name the manifest gives this function.
inline constexpr const char* SHARD_FUNCTION = "fmix32-mulshift";

// Every bit of `h` reaches every bit of the result (MurmurHash3's fmix32).
inline uint32_t shard_mix(KeyHash h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// The shard, 0 .. shards - 1, of a key that hashes to `h`; shards >= 1.
inline uint32_t shard_of(KeyHash h, uint32_t shards) {
  return static_cast<uint32_t>((uint64_t{shard_mix(h)} * shards) >> 32);
}

}  // namespace pindrel
