// The database file format: the integer encoding, the key hash and the layout
// constants. Every other part of pindrel (builder, tool, read side, tests) takes
// these facts from here and nowhere else.
//
// Layout of a database file, with no padding anywhere:
//   [0, 2048)          header: 256 bucket descriptors (table position, slot count)
//   [2048, tables)     records in input order: key length, data length, key, data
//   [tables, end)      the hash tables of buckets 0..255, slots of (hash, position)
// All integers are 32-bit unsigned, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pindrel {

// Offset of a byte in the database file. Records start at HEADER_SIZE or later,
// so 0 never names a record and marks an empty table slot.
using Position = uint32_t;
// Hash of a key: the low 8 bits select the bucket, the rest the starting slot.
using KeyHash = uint32_t;

inline constexpr uint32_t BUCKETS = 256;
inline constexpr uint32_t DESCRIPTOR_SIZE = 8;                      // table position, slot count
inline constexpr uint32_t HEADER_SIZE = BUCKETS * DESCRIPTOR_SIZE;  // 2048
inline constexpr uint32_t RECORD_HEADER_SIZE = 8;                   // key length, data length
inline constexpr uint32_t SLOT_SIZE = 8;                            // hash, position
inline constexpr KeyHash HASH_START = 5381;

// Stores `value` into buf[0..3], least significant byte first.
inline void put_u32le(unsigned char* buf, uint32_t value) {
  buf[0] = static_cast<unsigned char>(value);
  buf[1] = static_cast<unsigned char>(value >> 8);
  buf[2] = static_cast<unsigned char>(value >> 16);
  buf[3] = static_cast<unsigned char>(value >> 24);
}

// Reads the value that put_u32le stored at buf[0..3].
inline uint32_t get_u32le(const unsigned char* buf) {
  return static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
         static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
}

// Folds one key byte into a running hash: h * 33 XOR c, modulo 2^32.
inline KeyHash hash_step(KeyHash h, unsigned char c) {
  return ((h << 5) + h) ^ c;
}

// The hash of a whole key, or of the next piece of one when `h` carries the
// hash of the pieces before it.
inline KeyHash hash_bytes(KeyHash h, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = hash_step(h, p[i]);
  return h;
}

inline uint32_t hash_bucket(KeyHash h) {
  return h & (BUCKETS - 1);
}

// The slot at which a key with hash `h` starts its probe in a table of
// `slots` slots; `slots` must be non-zero.
inline uint32_t hash_start_slot(KeyHash h, uint32_t slots) {
  return (h >> 8) % slots;
}

}  // namespace pindrel
