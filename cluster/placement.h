// Which nodes hold which shards: computed from the cluster file and the
// set's shard count alone, so that every node, and every tool, agrees
// without asking anyone.
//
// Rendezvous hashing with a cap. Each (node, shard) pair has a score,
//   score = mix64(fnv1a64(node name) + 0x9E3779B97F4A7C15 * (shard + 1))
// (FNV-1a 64 over the name's bytes; mix64, SplitMix64's finalizer:
// z ^= z >> 30; z *= 0xBF58476D1CE4E5B9; z ^= z >> 27; z *= 0x94D049BB133111EB;
// z ^= z >> 31; all modulo 2^64), and each shard walks the nodes by falling
// score (ties: the file's order). With S shards, N nodes and R = min(replicas,
// N) copies, a node holds at most cap = ceil(S * R / N) shards and is the
// first holder of at most ceil(S / N):
//   1. every shard, in order, takes as its first holder the first node that
//      is first for fewer than ceil(S / N) shards (there is always one);
//   2. then, once for each further copy, every shard in order takes the first
//      node not yet its holder that is under the cap and in a zone its
//      holders are not in; else under the cap in any zone; else, when every
//      node under the cap holds the shard already, the first of those (x)
//      takes over a further copy of another shard t (the first in order that
//      x lacks) from the first of t's further holders y that lacks the shard,
//      and y takes the shard instead, so that no node passes the cap; else
//      the first node not yet its holder.
// A shard's holders keep the order they were taken in: the first is the one
// clients are sent to while it serves. pindrel-serve(1) says the same.
#pragma once

#include <cstdint>
#include <vector>

#include "cluster/config.h"

namespace pindrel::cluster {

struct Placement {
  uint32_t shards = 0;
  uint32_t replicas = 0;                       // copies of each shard: min(replicas, nodes)
  std::vector<std::vector<uint32_t>> holders;  // [shard]: node indices, first holder first
  std::vector<std::vector<uint32_t>> held_by;  // [node]: its shards, rising
};

// 1 <= shards; config has at least one node.
Placement place(const ClusterConfig& config, uint32_t shards);

// The score of node `name` for `shard`, as above.
uint64_t placement_score(std::string_view name, uint32_t shard);

}  // namespace pindrel::cluster
