// Test support: records as the tests hold them, and the bytes tests build
// input and hand-made files from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "format/format.h"

namespace pindrel::test {

// (key, data) records in input order.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The records of the format's worked example: a 2128-byte file with the
// records at 2048, 2059 and 2070, bucket 129's two slots at 2080 and bucket
// 196's four at 2096.
inline const Pairs EXAMPLE = {{"a", "xy"}, {"one", ""}, {"a", "z"}};

// `n` bytes drawn from 0 .. alphabet - 1: 256 for any byte, a small alphabet
// for keys that repeat.
inline std::string random_bytes(std::mt19937& rng, size_t n, int alphabet) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % alphabet);
  return s;
}

// Two different blocks of two bytes that take the hash from `h` to the same
// state, so that keys alike but for one block share their hash; the first
// such pair, searched from 0x0000 (both bytes of the blocks differ, since 33
// is odd). Empty strings when none is found near the start.
inline std::pair<std::string, std::string> colliding_blocks(KeyHash h) {
  for (int x = 0; x < 65536; ++x) {
    const unsigned char block[2] = {static_cast<unsigned char>(x >> 8),
                                    static_cast<unsigned char>(x)};
    for (int y = x + 1; y < x + 256 && y < 65536; ++y) {
      const unsigned char other[2] = {static_cast<unsigned char>(y >> 8),
                                      static_cast<unsigned char>(y)};
      if (hash_bytes(h, block, 2) == hash_bytes(h, other, 2))
        return {std::string(reinterpret_cast<const char*>(block), 2),
                std::string(reinterpret_cast<const char*>(other), 2)};
    }
  }
  return {};
}

// Up to `max_records` records drawn from `seed`: binary keys, empty keys and
// many duplicates.
inline Pairs random_pairs(uint32_t seed, size_t max_records = 300) {
  std::mt19937 rng(seed);
  // Any byte, or one of three so that keys repeat.
  auto bytes = [&rng](size_t n) {
    const int alphabet = rng() % 2 ? 256 : 3;
    return random_bytes(rng, n, alphabet);
  };
  Pairs pool;
  for (int i = 0; i < 6; ++i) pool.emplace_back(bytes(rng() % 3), "");
  Pairs pairs(rng() % max_records);
  for (auto& [key, data] : pairs) {
    key = rng() % 3 == 0 ? pool[rng() % pool.size()].first : bytes(rng() % 20);
    data = bytes(rng() % 40);
  }
  return pairs;
}

// The 4 bytes that store `v` in a database file.
inline std::string u32(uint32_t v) {
  unsigned char b[4];
  put_u32le(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

}  // namespace pindrel::test
