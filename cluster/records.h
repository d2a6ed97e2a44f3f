// What a cluster keeps in the coordination service, under the cluster's
// prefix (/pindrel/NAME/):
//
//   nodes/NODE  a node's registration, attached to its lease, put once it
//               serves: {"id", "address", "epoch", "version", "switched_us"}
//   live        the version every node serves, put by a publish once every
//               node has prepared it: {"epoch", "version", "manifest", "shards"}
//
// A publish's epoch is one more than the live record's, so epochs never move
// back even where the version does (a rollback is a publish of an older
// version under a new epoch). Values are JSON objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cluster/config.h"

namespace pindrel::cluster {

struct NodeRecord {
  std::string id;
  std::string address;
  uint64_t epoch = 0;       // of the version served; 0 before any publish
  std::string version;      // "v00000007"
  int64_t switched_us = 0;  // when it began to serve it, microseconds of the Unix epoch
};

struct LiveRecord {
  uint64_t epoch = 0;
  std::string version;
  std::string manifest;  // XXH3-64 of the version's MANIFEST, 16 hex digits
  uint32_t shards = 0;
};

inline std::string nodes_prefix(const ClusterConfig& c) {
  return c.prefix() + "nodes/";
}
inline std::string node_key(const ClusterConfig& c, std::string_view node) {
  return nodes_prefix(c) + std::string(node);
}
inline std::string live_key(const ClusterConfig& c) {
  return c.prefix() + "live";
}

std::string record_text(const NodeRecord& r);
std::string record_text(const LiveRecord& r);
// False when `text` is not such a record.
bool record_parse(std::string_view text, NodeRecord* r);
bool record_parse(std::string_view text, LiveRecord* r);

}  // namespace pindrel::cluster
