// A cluster file: which nodes serve a set, how many copies of each shard
// they keep, and where the coordination service is. Text, one setting a
// line, '#' to the end of a line a comment:
//
//   cluster prod                  the cluster's name (default "pindrel")
//   replicas 2                    copies of each shard (default 1)
//   etcd http://10.0.0.9:2379     the coordination service's endpoints, any number
//   lease 2                       seconds a node's registration outlives it (default 2)
//   node n0 10.0.0.1:7000 zone a  a node: its name, the address clients are told,
//   node n1 10.0.0.2:7000 zone b  and optionally its zone
//
// Every node reads the same file, and computes the same placement from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pindrel::cluster {

struct NodeConfig {
  std::string name;  // letters, digits, '.', '_', '-'
  std::string host;  // a numeric IPv4 or IPv6 address, as clients are told it
  int port = 0;
  std::string zone;             // empty: a zone of its own
  std::string id;               // 40 hex digits, from the cluster's and the node's names
  std::string address() const;  // "10.0.0.1:7000", "[::1]:7000"
};

struct ClusterConfig {
  std::string name = "pindrel";
  uint32_t replicas = 1;
  std::vector<std::string> etcd;  // "http://HOST:PORT"; empty: a fixed map
  uint32_t lease_seconds = 2;
  std::vector<NodeConfig> nodes;  // in the file's order

  // The index of the node named `name`, or -1.
  int node_index(std::string_view name) const;
  // The prefix of every key the cluster keeps in the coordination service.
  std::string prefix() const { return "/pindrel/" + name + "/"; }
};

// Parses a cluster file's text. False, with *error naming the line ("line 3:
// node n1: port 70000 out of range"), for an unknown setting, a bad or
// repeated name, a node address that is not HOST:PORT with a numeric host,
// two nodes with one address, no node at all, a replica count of 0 or an
// endpoint that is not http://HOST:PORT.
bool config_parse(std::string_view text, ClusterConfig* config, std::string* error);

// The id of node `node` in cluster `cluster`: 40 lower-case hex digits, the
// XXH3-128 of "pindrel-node CLUSTER NODE" followed by the high 32 bits of its
// XXH3-64 (seed 0), so that it stays the same across restarts and machines.
std::string node_id(std::string_view cluster, std::string_view node);

}  // namespace pindrel::cluster
