/*
 * Checks how a cluster file's text becomes a ClusterConfig, how that config is turned into a
 * placement of shards on nodes, and how records survive being written as text and read back. The
 * placement tests build their input as text and send it through the parser, so a parser fault can
 * show up there too. Some tests check properties over a range of sizes, while others pin exact
 * messages, tables or numbers. The tests share no state and can run in any order.
 */
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cluster/config.h"
#include "cluster/placement.h"
#include "cluster/records.h"

namespace pindrel::cluster {
namespace {

// The check is an EXPECT because gtest's ASSERT macros need a function returning void. After a
// failed parse the caller therefore still gets a config and runs on with it.
ClusterConfig parsed(const std::string& text) {
  ClusterConfig c;
  std::string error;
  EXPECT_TRUE(config_parse(text, &c, &error)) << error;
  return c;
}

TEST(ClusterFile, ReadsEverySetting) {
  const ClusterConfig c = parsed(
      "# three nodes\ncluster prod\nreplicas 2\netcd http://127.0.0.1:2379 http://[::1]:2380\n"
      "lease 3\nnode n0 127.0.0.1:7000 zone a   # first\nnode n1 [::1]:7001\n\n"
      "node n2 10.0.0.3:7002 zone b\n");
  EXPECT_EQ(c.name, "prod");
  EXPECT_EQ(c.replicas, 2u);
  EXPECT_EQ(c.lease_seconds, 3u);
  EXPECT_EQ(c.etcd, (std::vector<std::string>{"http://127.0.0.1:2379", "http://[::1]:2380"}));
  // Fatal on a wrong count, since the lines below index the nodes.
  ASSERT_EQ(c.nodes.size(), 3u);
  EXPECT_EQ(c.nodes[0].address(), "127.0.0.1:7000");
  EXPECT_EQ(c.nodes[0].zone, "a");
  EXPECT_EQ(c.nodes[1].host, "::1");
  EXPECT_EQ(c.nodes[1].address(), "[::1]:7001");
  EXPECT_EQ(c.node_index("n2"), 2);
  EXPECT_EQ(c.node_index("n9"), -1);
  EXPECT_EQ(c.prefix(), "/pindrel/prod/");
}

TEST(ClusterFile, RefusesWhatItCannotServe) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Messages are compared whole, so rewording one breaks its case. An error tied to a line starts
  // with that line's number, and a clash between two nodes is reported at the second; a file
  // without nodes has no line to name.
  const Case cases[] = {
      {"", "no node: a cluster file names each node as node NAME HOST:PORT"},
      {"node n0 127.0.0.1:7000\nbogus 1\n", "line 2: unknown setting 'bogus'"},
      {"node n0 127.0.0.1:70000\n", "line 1: node n0: port '70000' is not 1 to 65535"},
      {"node n0 localhost:7000\n", "line 1: node n0: 'localhost' is not a numeric IPv4 address"},
      {"node n0 127.0.0.1\n", "line 1: node n0: not HOST:PORT"},
      {"node n0 127.0.0.1:7000\nnode n0 127.0.0.1:7001\n", "line 2: node n0 named twice"},
      {"node n0 127.0.0.1:7000\nnode n1 127.0.0.1:7000\n",
       "line 2: nodes n0 and n1 share 127.0.0.1:7000"},
      {"replicas 0\nnode n0 127.0.0.1:7000\n", "line 1: replicas takes a number from 1 to 16384"},
      {"etcd 127.0.0.1:2379\nnode n0 127.0.0.1:7000\n",
       "line 1: etcd endpoint '127.0.0.1:2379' is not http://HOST:PORT"},
      {"node n/0 127.0.0.1:7000\n",
       "line 1: node name 'n/0' is not 1 to 64 letters, digits, '.', '_' and '-'"},
  };
  for (const Case& c : cases) {
    ClusterConfig config;
    std::string error;
    EXPECT_FALSE(config_parse(c.text, &config, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(ClusterFile, NodeIdsAreFortyHexDigitsFromTheNames) {
  const std::string id = node_id("pindrel", "n0");
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, node_id("pindrel", "n0"));
  EXPECT_NE(id, node_id("pindrel", "n1"));
  EXPECT_NE(id, node_id("other", "n0"));
  // The text has no cluster line, so this also pins the name used by default in the id.
  EXPECT_EQ(parsed("node n0 127.0.0.1:7000\n").nodes[0].id, id);
}

// Node i listens on port 7000 + i and takes the letters of zones in turn: "ab" gives n0 a, n1 b,
// n2 a. A non-null zones needs at least one letter, as its length is the divisor.
std::string nodes_text(int n, const char* zones = nullptr) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "node n" + std::to_string(i) + " 127.0.0.1:" + std::to_string(7000 + i);
    if (zones) text += std::string(" zone ") + zones[i % std::strlen(zones)];
    text += "\n";
  }
  return text;
}

TEST(Placement, EveryShardHasItsCopiesOnDistinctNodesWithinTheCap) {
  for (int nodes : {1, 2, 3, 5, 16}) {
    for (uint32_t replicas : {1u, 2u, 3u}) {
      for (uint32_t shards : {1u, 3u, 8u, 64u, 1000u}) {
        const ClusterConfig c =
            parsed("replicas " + std::to_string(replicas) + "\n" + nodes_text(nodes));
        const Placement p = place(c, shards);
        // A shard can't have more copies than there are nodes: 3 replicas on 2 nodes become 2.
        const uint32_t r = std::min<uint32_t>(replicas, nodes);
        ASSERT_EQ(p.replicas, r);
        // An even share of all copies, rounded up: 8 shards with 2 copies on 3 nodes give (16 + 2)
        // / 3 = 6.
        const uint64_t cap = (uint64_t{shards} * r + nodes - 1) / nodes;
        std::vector<uint64_t> load(nodes), firsts(nodes);
        for (uint32_t s = 0; s < shards; ++s) {
          const auto& h = p.holders[s];
          ASSERT_EQ(h.size(), r);
          // The set drops repeats, so a node listed twice for a shard makes it smaller than r.
          EXPECT_EQ(std::set<uint32_t>(h.begin(), h.end()).size(), r);
          for (uint32_t i : h) ++load[i];
          ++firsts[h[0]];
        }
        for (int i = 0; i < nodes; ++i) {
          EXPECT_LE(load[i], cap) << nodes << " " << replicas << " " << shards;
          // First places are spread evenly as well, apart from total load: 8 shards on 3 nodes
          // allow at most 3 each.
          EXPECT_LE(firsts[i], (shards + nodes - 1) / nodes);
          // held_by must agree with holders, being the same assignment listed by node.
          EXPECT_EQ(p.held_by[i].size(), load[i]);
        }
      }
    }
  }
}

TEST(Placement, CopiesOfAShardGoToDistinctZones) {
  const ClusterConfig c = parsed("replicas 2\n" + nodes_text(6, "ab"));
  const Placement p = place(c, 60);
  for (const auto& h : p.holders) EXPECT_NE(c.nodes[h[0]].zone, c.nodes[h[1]].zone);
}

// Pinned, so that another implementation of the placement can check itself
// against this one (pindrel-serve(1) gives the same table).
TEST(Placement, GivesThePublishedExample) {
  const ClusterConfig c = parsed("replicas 2\n" + nodes_text(3));
  const Placement p = place(c, 6);
  std::string shown;
  for (const auto& h : p.holders) {
    for (uint32_t i : h) shown += c.nodes[i].name + " ";
    shown += "| ";
  }
  // Order within a shard counts, the first holder being listed first. Each node appears here four
  // times, exactly the cap of 6 * 2 / 3, and twice in first place.
  EXPECT_EQ(shown, "n2 n1 | n1 n0 | n2 n1 | n0 n2 | n0 n2 | n1 n0 | ");
  // Pinning a raw score as well helps tell a differing score from a differing assignment.
  EXPECT_EQ(placement_score("n0", 0), 7206257106614488028u);
}

TEST(ClusterRecords, RoundTrip) {
  NodeRecord n{"ab", "127.0.0.1:7000", 3, "v00000004", 1700000000000000};
  NodeRecord n2;
  ASSERT_TRUE(record_parse(record_text(n), &n2));
  EXPECT_EQ(record_text(n2), record_text(n));
  LiveRecord l{5, "v00000002", "0123456789abcdef", 8};
  LiveRecord l2;
  ASSERT_TRUE(record_parse(record_text(l), &l2));
  EXPECT_EQ(l2.epoch, 5u);
  EXPECT_EQ(l2.version, "v00000002");
  EXPECT_EQ(l2.shards, 8u);
  // Well-formed JSON is not enough: this object parses as JSON and is still refused.
  EXPECT_FALSE(record_parse("{\"epoch\": 0, \"version\": \"v1\"}", &l2));
  EXPECT_FALSE(record_parse("not json", &l2));
}

}  // namespace
}  // namespace pindrel::cluster
