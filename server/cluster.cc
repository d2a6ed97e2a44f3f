/*
 * Turns a placement of shards on nodes, and the list of nodes that serve now, into a slot map, and
 * writes that map in the forms Redis Cluster clients read. The ClusterMap constructor works out
 * the holders of each shard and the merged slot ranges; the replies then just read them.
 * ClusterView keeps what changes, the live nodes and the epoch, under its mutex, and hands out one
 * cached map until the placement or either of those differs. Its generation counter tells readers,
 * without the lock, that something changed.
 */
#include "server/cluster.h"

#include <algorithm>

#include "format/slot.h"

namespace pindrel::serve {

ClusterMap::ClusterMap(std::shared_ptr<const cluster::ClusterConfig> config, uint32_t self,
                       std::shared_ptr<const cluster::Placement> placement, std::vector<bool> alive,
                       uint64_t epoch)
    : config_(std::move(config)),
      self_(self),
      placement_(std::move(placement)),
      alive_(std::move(alive)),
      epoch_(epoch) {
  // Nodes the list doesn't reach count as serving here, whereas ClusterView::set_alive counts them
  // as lapsed.
  alive_.resize(config_->nodes.size(), true);
  alive_[self_] = true;
  holders_.resize(placement_->shards);
  for (uint32_t s = 0; s < placement_->shards; ++s) {
    // Placement order is kept, so the first live holder becomes the one clients are sent to:
    // holders {2, 0, 1} with node 2 lapsed give {0, 1}.
    for (uint32_t i : placement_->holders[s]) {
      if (alive_[i]) holders_[s].push_back(i);
    }
    // The replies read holders[0] and divide by holders.size(), so an empty list must not reach
    // them.
    if (holders_[s].empty()) holders_[s] = placement_->holders[s];
  }
  for (uint32_t s = 0; s < placement_->shards; ++s) {
    const uint32_t first = shard_first_slot(s, placement_->shards);
    const uint32_t last = shard_first_slot(s + 1, placement_->shards) - 1;
    // Shards come in slot order, so comparing with the last range is enough. The order of holders
    // counts: {0, 1} and {1, 0} stay apart, as their first holders differ.
    if (!ranges_.empty() && ranges_.back().holders == holders_[s]) {
      ranges_.back().last = last;
    } else {
      ranges_.push_back(Range{first, last, holders_[s]});
    }
  }
}

uint32_t ClusterMap::shard_of_slot(uint32_t slot) const {
  return slot_shard(slot, placement_->shards);
}

// Asks the placement, not the filtered list; as this node counts as alive, both give the same
// answer for it.
bool ClusterMap::holds(uint32_t shard) const {
  const auto& h = placement_->holders[shard];
  return std::find(h.begin(), h.end(), self_) != h.end();
}

bool ClusterMap::answers(uint32_t slot, bool readonly, std::string* moved) const {
  const uint32_t shard = shard_of_slot(slot);
  const std::vector<uint32_t>& h = holders_[shard];
  // With holders {1, 2}, node 2 answers after READONLY and otherwise redirects to node 1.
  if (!h.empty() && (h[0] == self_ || (readonly && holds(shard)))) return true;
  *moved = "MOVED " + std::to_string(slot) + " " + config_->nodes[h[0]].address();
  return false;
}

void ClusterMap::slots_reply(Reply& reply) const {
  // Every range lists as many nodes as there are copies, a holder that
  // lapsed replaced by the live ones again: Redis gives all the ranges of
  // one master the same replicas, and clients rely on it (redis-py's
  // read_from_replicas keeps one round-robin index for all of them, and
  // indexes a shorter list past its end).
  const size_t copies = placement_->replicas;
  reply.array(ranges_.size());
  for (const Range& r : ranges_) {
    // With 3 copies and live holders {4, 7}, the nodes listed are 4, 7, 4.
    const size_t listed = std::max(copies, r.holders.size());
    reply.array(2 + listed);
    reply.integer(r.first);
    reply.integer(r.last);
    for (size_t k = 0; k < listed; ++k) {
      const cluster::NodeConfig& n = config_->nodes[r.holders[k % r.holders.size()]];
      reply.array(4);
      reply.bulk(n.host);
      reply.integer(n.port);
      reply.bulk(n.id);
      reply.map(0);  // no hostname: *0, or %0 in RESP3, as redis-server
    }
  }
}

void ClusterMap::shards_reply(Reply& reply) const {
  // Ranges with the same holders are one shard of Redis's, its slots a list
  // of (first, last) pairs.
  std::vector<std::vector<const Range*>> groups;
  for (const Range& r : ranges_) {
    // The first range of a group stands for it, since all its ranges have equal holders.
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const auto& group) { return group[0]->holders == r.holders; });
    if (g == groups.end()) {
      groups.push_back({&r});
    } else {
      g->push_back(&r);
    }
  }
  reply.array(groups.size());
  for (const auto& group : groups) {
    reply.map(2);
    reply.bulk("slots");
    reply.array(2 * group.size());
    for (const Range* r : group) {
      reply.integer(r->first);
      reply.integer(r->last);
    }
    reply.bulk("nodes");
    reply.array(group[0]->holders.size());
    bool first = true;
    for (uint32_t i : group[0]->holders) {
      const cluster::NodeConfig& n = config_->nodes[i];
      reply.map(7);
      reply.bulk("id");
      reply.bulk(n.id);
      reply.bulk("port");
      reply.integer(n.port);
      reply.bulk("ip");
      reply.bulk(n.host);
      reply.bulk("endpoint");
      reply.bulk(n.host);
      reply.bulk("role");
      reply.bulk(first ? "master" : "replica");
      reply.bulk("replication-offset");
      reply.integer(0);
      reply.bulk("health");
      // A lapsed node is in the list only when every holder of the shard lapsed, so "fail" shows
      // just then.
      reply.bulk(alive_[i] ? "online" : "fail");
      first = false;
    }
  }
}

std::string ClusterMap::nodes_text() const {
  // A node of Redis's is a master or the replica of one master; here a node
  // is the first holder of some ranges and a further holder of others, so
  // every node is listed as a master with the ranges it is first for.
  std::string out;
  for (uint32_t i = 0; i < config_->nodes.size(); ++i) {
    const cluster::NodeConfig& n = config_->nodes[i];
    // The bus port is the port plus 10000, or 0 where that is no valid port: 7001 gives 17001,
    // 60000 gives 0.
    const int bus = n.port + 10000 <= 65535 ? n.port + 10000 : 0;
    out += n.id + " " + n.address() + "@" + std::to_string(bus) + " ";
    out += i == self_ ? "myself,master" : alive_[i] ? "master" : "master,fail";
    out += " - 0 0 " + std::to_string(epoch_) + (alive_[i] ? " connected" : " disconnected");
    for (const Range& r : ranges_) {
      // A range is printed under its first holder alone, so no slot appears under two nodes.
      if (r.holders[0] != i) continue;
      out.append(" ").append(std::to_string(r.first));
      if (r.last != r.first) out.append("-").append(std::to_string(r.last));
    }
    out += "\n";
  }
  return out;
}

std::string ClusterMap::info_text() const {
  uint64_t ok = 0, size = 0;
  std::vector<bool> first_of(config_->nodes.size(), false);
  for (const Range& r : ranges_) {
    // Both ends are inclusive: 0 to 5460 is 5461 slots. One shard without a live holder is enough
    // to make the state "fail".
    if (alive_[r.holders[0]]) ok += r.last - r.first + 1;
    first_of[r.holders[0]] = true;
  }
  // Counts nodes that are first for some range, each once however many ranges it has.
  for (bool f : first_of) size += f;
  const uint64_t known = config_->nodes.size();
  auto line = [](const char* name, uint64_t v) {
    return std::string(name) + ":" + std::to_string(v) + "\r\n";
  };
  return std::string("cluster_state:") + (ok == SLOT_COUNT ? "ok" : "fail") + "\r\n" +
         line("cluster_slots_assigned", SLOT_COUNT) + line("cluster_slots_ok", ok) +
         line("cluster_slots_pfail", 0) + line("cluster_slots_fail", SLOT_COUNT - ok) +
         line("cluster_known_nodes", known) + line("cluster_size", size) +
         line("cluster_current_epoch", epoch_) + line("cluster_my_epoch", epoch_) +
         line("cluster_stats_messages_sent", 0) + line("cluster_stats_messages_received", 0) +
         line("total_cluster_links_buffer_limit_exceeded", 0);
}

ClusterView::ClusterView(std::shared_ptr<const cluster::ClusterConfig> config, uint32_t self)
    : config_(std::move(config)), self_(self), alive_(config_->nodes.size(), true) {}

void ClusterView::set_alive(std::vector<bool> alive) {
  std::lock_guard<std::mutex> hold(lock_);
  alive.resize(config_->nodes.size(), false);
  alive[self_] = true;
  // An unchanged list leaves the generation alone, so nobody rebuilds for nothing.
  if (alive == alive_) return;
  alive_ = std::move(alive);
  // Raised after the list is stored: whoever sees the new number and then takes the lock finds the
  // new list.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<bool> ClusterView::alive() const {
  std::lock_guard<std::mutex> hold(lock_);
  return alive_;
}

void ClusterView::set_epoch(uint64_t epoch) {
  std::lock_guard<std::mutex> hold(lock_);
  if (epoch == epoch_) return;
  epoch_ = epoch;
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<const ClusterMap> ClusterView::map_for(
    std::shared_ptr<const cluster::Placement> placement) {
  std::lock_guard<std::mutex> hold(lock_);
  // Placements are compared by address. The cached map keeps its placement alive, so a new one
  // cannot turn up at the same address.
  if (cached_ && &cached_->placement() == placement.get() && cached_alive_ == alive_ &&
      cached_epoch_ == epoch_)
    return cached_;
  cached_ =
      std::make_shared<const ClusterMap>(config_, self_, std::move(placement), alive_, epoch_);
  cached_alive_ = alive_;
  cached_epoch_ = epoch_;
  return cached_;
}

}  // namespace pindrel::serve
