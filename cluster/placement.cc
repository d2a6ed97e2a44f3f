#include "cluster/placement.h"

#include <algorithm>
#include <numeric>

namespace pindrel::cluster {

namespace {

uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001B3ull;
  }
  return h;
}

uint64_t mix64(uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

bool holds(const std::vector<uint32_t>& holders, uint32_t node) {
  return std::find(holders.begin(), holders.end(), node) != holders.end();
}

}  // namespace

uint64_t placement_score(std::string_view name, uint32_t shard) {
  return mix64(fnv1a64(name) + 0x9E3779B97F4A7C15ull * (uint64_t{shard} + 1));
}

Placement place(const ClusterConfig& config, uint32_t shards) {
  const auto n = static_cast<uint32_t>(config.nodes.size());
  Placement p;
  p.shards = shards;
  p.replicas = std::min(config.replicas, n);
  p.holders.resize(shards);
  p.held_by.resize(n);
  const uint64_t cap = (uint64_t{shards} * p.replicas + n - 1) / n;
  const uint64_t first_cap = (uint64_t{shards} + n - 1) / n;
  std::vector<uint64_t> load(n, 0), firsts(n, 0);

  // Each shard's nodes by falling score, ties in the file's order.
  std::vector<std::vector<uint32_t>> order(shards, std::vector<uint32_t>(n));
  std::vector<uint64_t> score(n);
  for (uint32_t s = 0; s < shards; ++s) {
    for (uint32_t i = 0; i < n; ++i) score[i] = placement_score(config.nodes[i].name, s);
    std::iota(order[s].begin(), order[s].end(), 0u);
    std::stable_sort(order[s].begin(), order[s].end(),
                     [&](uint32_t a, uint32_t b) { return score[a] > score[b]; });
  }
  auto zone_free = [&](uint32_t s, uint32_t i) {
    const std::string& z = config.nodes[i].zone;
    return z.empty() || std::none_of(p.holders[s].begin(), p.holders[s].end(),
                                     [&](uint32_t c) { return config.nodes[c].zone == z; });
  };
  auto first_fit = [&](uint32_t s, auto&& fits) -> int {
    for (uint32_t i : order[s]) {
      if (!holds(p.holders[s], i) && fits(i)) return static_cast<int>(i);
    }
    return -1;
  };

  // Round 1: every shard's first holder, under both caps: there is always
  // room, since n * first_cap >= shards.
  for (uint32_t s = 0; s < shards; ++s) {
    int i = first_fit(s, [&](uint32_t c) { return firsts[c] < first_cap; });
    p.holders[s].push_back(static_cast<uint32_t>(i));
    ++firsts[i];
    ++load[i];
  }
  // Rounds 2 .. R: one more copy of every shard in each.
  for (uint32_t round = 1; round < p.replicas; ++round) {
    for (uint32_t s = 0; s < shards; ++s) {
      int i = first_fit(s, [&](uint32_t c) { return load[c] < cap && zone_free(s, c); });
      if (i < 0) i = first_fit(s, [&](uint32_t c) { return load[c] < cap; });
      if (i < 0) {
        // The nodes with room hold s already: one of them (x) takes a
        // further copy of another shard t from a node y that lacks s, and y
        // holds s instead, so that no node passes the cap.
        for (uint32_t x : order[s]) {
          if (load[x] >= cap || i >= 0) continue;
          for (uint32_t t = 0; t < shards && i < 0; ++t) {
            auto& ht = p.holders[t];
            if (t == s || holds(ht, x)) continue;
            for (size_t k = 1; k < ht.size(); ++k) {
              if (holds(p.holders[s], ht[k])) continue;
              i = static_cast<int>(ht[k]);
              ht[k] = x;
              ++load[x];
              --load[i];
              break;
            }
          }
        }
      }
      if (i < 0) i = first_fit(s, [](uint32_t) { return true; });
      p.holders[s].push_back(static_cast<uint32_t>(i));
      ++load[i];
    }
  }
  for (uint32_t s = 0; s < shards; ++s) {
    for (uint32_t i : p.holders[s]) p.held_by[i].push_back(s);
  }
  return p;
}

}  // namespace pindrel::cluster
