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

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pindrel {

// Offset of a byte in the database file. Records start at HEADER_SIZE or later,
// so 0 never names a record and marks an empty table slot.
using Position = uint32_t;
// Hash of a key: the low 8 bits select the bucket, the rest the starting slot.
using KeyHash = uint32_t;

inline constexpr uint32_t BUCKETS = 256;
inline constexpr KeyHash HASH_START = 5381;

// A bucket descriptor of the header: its table's position, then its slot count.
inline constexpr uint32_t DESCRIPTOR_SIZE = 8;
inline constexpr uint32_t DESCRIPTOR_TABLE_AT = 0;
inline constexpr uint32_t DESCRIPTOR_SLOTS_AT = 4;
inline constexpr uint32_t HEADER_SIZE = BUCKETS * DESCRIPTOR_SIZE;  // 2048

// A record header: the key length, then the data length; key and data follow.
inline constexpr uint32_t RECORD_HEADER_SIZE = 8;
inline constexpr uint32_t RECORD_KEY_LENGTH_AT = 0;
inline constexpr uint32_t RECORD_DATA_LENGTH_AT = 4;

// A table slot: the key hash, then the record's position (0: an empty slot).
inline constexpr uint32_t SLOT_SIZE = 8;
inline constexpr uint32_t SLOT_HASH_AT = 0;
inline constexpr uint32_t SLOT_POS_AT = 4;

// Each table has this many slots per record of its bucket, so that it is at
// most half full and every probe ends at an empty slot.
inline constexpr uint32_t SLOTS_PER_RECORD = 2;

// One (hash, position) pair: a table slot on disk and an index entry in
// memory. pos 0 marks an empty slot.
struct HashPos {
  KeyHash hash;
  Position pos;
  bool operator==(const HashPos&) const = default;
};

// Stores `value` into buf[0..3], least significant byte first.
inline void put_u32le(unsigned char* buf, uint32_t value) {
  // One store where the host's order is the file's: byte by byte, g++ built
  // a record's two lengths in a register a byte at a time, about 35
  // instructions of the record loop's 170.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(buf, &value, sizeof value);
  } else {
    buf[0] = static_cast<unsigned char>(value);
    buf[1] = static_cast<unsigned char>(value >> 8);
    buf[2] = static_cast<unsigned char>(value >> 16);
    buf[3] = static_cast<unsigned char>(value >> 24);
  }
}

// Reads the value that put_u32le stored at buf[0..3].
inline uint32_t get_u32le(const unsigned char* buf) {
  return static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
         static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
}

// Stores the RECORD_HEADER_SIZE bytes that start a record of k key bytes and
// d data bytes.
inline void put_record_header(unsigned char* buf, uint32_t k, uint32_t d) {
  put_u32le(buf + RECORD_KEY_LENGTH_AT, k);
  put_u32le(buf + RECORD_DATA_LENGTH_AT, d);
}

// Stores one table slot in file encoding.
inline void put_slot(unsigned char* buf, HashPos slot) {
  put_u32le(buf + SLOT_HASH_AT, slot.hash);
  put_u32le(buf + SLOT_POS_AT, slot.pos);
}

inline HashPos get_slot(const unsigned char* buf) {
  return HashPos{get_u32le(buf + SLOT_HASH_AT), get_u32le(buf + SLOT_POS_AT)};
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

// The hashes of four whole keys, computed side by side: hashes[j] equals
// hash_bytes(HASH_START, keys[j], lengths[j]). One hash is a chain of
// dependent steps that leaves the core idle between them; four independent
// chains overlap (1.3 to 1.8 times the keys per second for 16-byte keys).
inline void hash_keys4(const unsigned char* const keys[4], const uint32_t lengths[4],
                       KeyHash hashes[4]) {
  uint32_t common = lengths[0];
  for (int j = 1; j < 4; ++j) common = lengths[j] < common ? lengths[j] : common;
  const unsigned char *k0 = keys[0], *k1 = keys[1], *k2 = keys[2], *k3 = keys[3];
  KeyHash h0 = HASH_START, h1 = HASH_START, h2 = HASH_START, h3 = HASH_START;
  for (uint32_t i = 0; i < common; ++i) {
    h0 = hash_step(h0, k0[i]);
    h1 = hash_step(h1, k1[i]);
    h2 = hash_step(h2, k2[i]);
    h3 = hash_step(h3, k3[i]);
  }
  hashes[0] = hash_bytes(h0, k0 + common, lengths[0] - common);
  hashes[1] = hash_bytes(h1, k1 + common, lengths[1] - common);
  hashes[2] = hash_bytes(h2, k2 + common, lengths[2] - common);
  hashes[3] = hash_bytes(h3, k3 + common, lengths[3] - common);
}

// The hashes of HASH_LANES whole keys, side by side: hashes[j] equals
// hash_bytes(HASH_START, keys[j], lengths[j]). Requires each key to be
// readable 15 bytes past its end. Where SSE2 is at hand, the first bytes the
// keys share in length go through vector lanes, four keys to a register: 16
// bytes of each of the eight keys are loaded and transposed, so that one
// vector step folds one byte into four hashes. 16-byte keys took 3.4 ns a
// key where hash_keys4 took 6.2.
inline constexpr size_t HASH_LANES = 8;

inline void hash_keys8(const unsigned char* const keys[HASH_LANES],
                       const uint32_t lengths[HASH_LANES], KeyHash hashes[HASH_LANES]) {
#if defined(__SSE2__)
  uint32_t common = lengths[0];
  for (size_t j = 1; j < HASH_LANES; ++j) common = lengths[j] < common ? lengths[j] : common;
  const __m128i zero = _mm_setzero_si128();
  __m128i lanes[2] = {_mm_set1_epi32(HASH_START), _mm_set1_epi32(HASH_START)};  // keys 0-3, 4-7
  // Folds the byte of step `s` of each key in a group into that group's lanes,
  // from a vector holding four steps of the four keys, a byte per step and key.
  auto fold = [&](__m128i& h, __m128i steps4, uint32_t s) {
    const __m128i words =
        s % 4 < 2 ? _mm_unpacklo_epi8(steps4, zero) : _mm_unpackhi_epi8(steps4, zero);
    const __m128i bytes =
        s % 2 == 0 ? _mm_unpacklo_epi16(words, zero) : _mm_unpackhi_epi16(words, zero);
    h = _mm_xor_si128(_mm_add_epi32(_mm_slli_epi32(h, 5), h), bytes);
  };
  for (uint32_t i = 0; i < common; i += 16) {
    __m128i k[HASH_LANES];
    for (size_t j = 0; j < HASH_LANES; ++j)
      k[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys[j] + i));
    __m128i pairs[HASH_LANES];  // two keys' bytes interleaved: steps 0-7, then 8-15
    for (size_t j = 0; j < HASH_LANES; j += 2) {
      pairs[j] = _mm_unpacklo_epi8(k[j], k[j + 1]);
      pairs[j + 1] = _mm_unpackhi_epi8(k[j], k[j + 1]);
    }
    __m128i quads[2][4];  // [group][q]: steps 4q to 4q + 3 of the group's four keys
    for (size_t g = 0; g < 2; ++g) {
      const __m128i* p = pairs + 4 * g;
      quads[g][0] = _mm_unpacklo_epi16(p[0], p[2]);
      quads[g][1] = _mm_unpackhi_epi16(p[0], p[2]);
      quads[g][2] = _mm_unpacklo_epi16(p[1], p[3]);
      quads[g][3] = _mm_unpackhi_epi16(p[1], p[3]);
    }
    const uint32_t steps = common - i < 16 ? common - i : 16;
    if (steps == 16) [[likely]] {
      // Unrolled, so that each step's shuffles are fixed and no vector is
      // indexed through memory.
#pragma GCC unroll 16
      for (uint32_t s = 0; s < 16; ++s) {
        fold(lanes[0], quads[0][s / 4], s);
        fold(lanes[1], quads[1][s / 4], s);
      }
    } else {
      for (uint32_t s = 0; s < steps; ++s) {
        fold(lanes[0], quads[0][s / 4], s);
        fold(lanes[1], quads[1][s / 4], s);
      }
    }
  }
  KeyHash h[HASH_LANES];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), lanes[0]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), lanes[1]);
  for (size_t j = 0; j < HASH_LANES; ++j)
    hashes[j] = hash_bytes(h[j], keys[j] + common, lengths[j] - common);
#else
  hash_keys4(keys, lengths, hashes);
  hash_keys4(keys + 4, lengths + 4, hashes + 4);
#endif
}

inline uint32_t hash_bucket(KeyHash h) {
  return h & (BUCKETS - 1);
}

// The slot at which a key with hash `h` starts its probe in a table of
// `slots` slots; `slots` must be non-zero.
inline uint32_t hash_start_slot(KeyHash h, uint32_t slots) {
  return (h >> 8) % slots;
}

// The slot a probe looks at after `slot`, wrapping from the last to the first.
inline uint32_t next_slot(uint32_t slot, uint32_t slots) {
  return slot + 1 == slots ? 0 : slot + 1;
}

// How many slots past its start slot a record in `slot` lies, counting the
// wrap: 0 when it sits in its start slot.
inline uint32_t probe_distance(uint32_t slot, uint32_t start, uint32_t slots) {
  return slot >= start ? slot - start : slot + (slots - start);
}

// hash_start_slot by a multiplication with a precomputed 64-bit reciprocal of
// the table size instead of a division: the same slot for every 32-bit hash
// and every non-zero table size. A division cost the builder more than the
// rest of placement, and sits on a lookup's path to its first cache miss.
inline uint64_t start_slot_reciprocal(uint32_t slots) { return UINT64_MAX / slots + 1; }

inline uint32_t start_slot_by_reciprocal(KeyHash h, uint64_t reciprocal, uint32_t slots) {
  uint64_t fraction = reciprocal * (h >> 8);
  return static_cast<uint32_t>((static_cast<unsigned __int128>(fraction) * slots) >> 64);
}

// start_slot_by_reciprocal for one table size.
class StartSlot {
 public:
  explicit StartSlot(uint32_t slots) : reciprocal_(start_slot_reciprocal(slots)), slots_(slots) {}
  uint32_t operator()(KeyHash h) const { return start_slot_by_reciprocal(h, reciprocal_, slots_); }

 private:
  uint64_t reciprocal_;
  uint32_t slots_;
};

}  // namespace pindrel
