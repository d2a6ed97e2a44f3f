// Cluster mode: the slot map a node gives clients, and what it answers to
// CLUSTER SLOTS, SHARDS, NODES and INFO. A set built with the redis-slot
// shard function has shards that are ranges of slots; the placement
// (cluster/placement.h) says which nodes hold each; the map leaves out the
// nodes whose registration lapsed, and sends clients to the first holder of
// a shard that still serves. Every node builds the same map from the same
// placement and the same live nodes, so every node answers alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/config.h"
#include "cluster/placement.h"
#include "server/reply.h"

namespace pindrel::serve {

// One slot map: immutable, shared by the loops.
class ClusterMap {
 public:
  // `alive[i]` says whether node i serves; this node counts as alive in its
  // own map. A shard whose holders all lapsed keeps them all in the map, so
  // that every slot stays covered.
  ClusterMap(std::shared_ptr<const cluster::ClusterConfig> config, uint32_t self,
             std::shared_ptr<const cluster::Placement> placement, std::vector<bool> alive,
             uint64_t epoch);

  const cluster::Placement& placement() const { return *placement_; }
  uint32_t self() const { return self_; }
  uint32_t shard_of_slot(uint32_t slot) const;
  // The holders of `shard` that the map names, first the one clients are sent to.
  const std::vector<uint32_t>& holders(uint32_t shard) const { return holders_[shard]; }
  bool holds(uint32_t shard) const;  // this node holds the shard
  // Whether this node answers a key of `slot` on a connection that said
  // READONLY (`readonly`) or not: as a Redis replica, a holder that is not
  // the first answers only after READONLY. Else *moved gets the error that
  // sends the client on ("MOVED 3999 127.0.0.1:7001").
  bool answers(uint32_t slot, bool readonly, std::string* moved) const;

  void slots_reply(Reply& reply) const;
  void shards_reply(Reply& reply) const;
  std::string nodes_text() const;
  std::string info_text() const;

 private:
  struct Range {
    uint32_t first, last;           // slots
    std::vector<uint32_t> holders;  // as holders_ of its shards
  };
  std::shared_ptr<const cluster::ClusterConfig> config_;
  uint32_t self_;
  std::shared_ptr<const cluster::Placement> placement_;
  std::vector<bool> alive_;
  uint64_t epoch_;
  std::vector<std::vector<uint32_t>> holders_;  // [shard]
  std::vector<Range> ranges_;                   // adjacent shards of the same holders merged
};

// The cluster as this node sees it: the file, its own index, and which
// nodes serve now. Shared by the loops and the coordinator.
class ClusterView {
 public:
  ClusterView(std::shared_ptr<const cluster::ClusterConfig> config, uint32_t self);

  const cluster::ClusterConfig& config() const { return *config_; }
  std::shared_ptr<const cluster::ClusterConfig> config_ptr() const { return config_; }
  uint32_t self() const { return self_; }
  const cluster::NodeConfig& node() const { return config_->nodes[self_]; }

  // Sets which nodes serve; bumps generation() when that changes.
  void set_alive(std::vector<bool> alive);
  std::vector<bool> alive() const;
  // The served epoch, shown in CLUSTER INFO.
  void set_epoch(uint64_t epoch);
  // Bumped by every change a loop must take up.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // The map for `placement` and the nodes that serve now; the same object
  // while neither changes.
  std::shared_ptr<const ClusterMap> map_for(std::shared_ptr<const cluster::Placement> placement);

 private:
  std::shared_ptr<const cluster::ClusterConfig> config_;
  uint32_t self_;
  mutable std::mutex lock_;
  std::vector<bool> alive_;
  uint64_t epoch_ = 0;
  std::shared_ptr<const ClusterMap> cached_;
  std::vector<bool> cached_alive_;
  uint64_t cached_epoch_ = 0;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace pindrel::serve
