// The slot map a node gives: which node answers a slot, what CLUSTER SLOTS,
// NODES and INFO say, as nodes lapse.
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cluster/config.h"
#include "cluster/placement.h"
#include "server/cluster.h"

namespace pindrel::serve {
namespace {

std::shared_ptr<const cluster::ClusterConfig> three_nodes() {
  auto c = std::make_shared<cluster::ClusterConfig>();
  std::string error;
  EXPECT_TRUE(cluster::config_parse(
      "replicas 2\nnode n0 127.0.0.1:7000\nnode n1 127.0.0.1:7001\nnode n2 127.0.0.1:7002\n",
      c.get(), &error));
  return c;
}

ClusterMap map_of(uint32_t self, std::vector<bool> alive) {
  auto config = three_nodes();
  // Shards 0..5: n2 n1 | n1 n0 | n2 n1 | n0 n2 | n0 n2 | n1 n0 (cluster_test.cc).
  auto placement = std::make_shared<const cluster::Placement>(cluster::place(*config, 6));
  return ClusterMap(config, self, placement, std::move(alive), 4);
}

TEST(ClusterMap, FirstHoldersAnswerFurtherOnesAfterReadonlyOthersSendOn) {
  const ClusterMap m = map_of(1, {true, true, true});
  std::string moved;
  EXPECT_TRUE(m.answers(2731, false, &moved));  // shard 1: n1 first
  EXPECT_FALSE(m.answers(0, false, &moved));    // shard 0: n2 first, n1 further
  EXPECT_EQ(moved, "MOVED 0 127.0.0.1:7002");
  EXPECT_TRUE(m.answers(0, true, &moved));
  EXPECT_FALSE(m.answers(8192, true, &moved));  // shard 3: n0 n2, not n1's
  EXPECT_EQ(moved, "MOVED 8192 127.0.0.1:7000");
}

TEST(ClusterMap, ALapsedHolderLeavesTheMapAndTheNextOneAnswers) {
  const ClusterMap m = map_of(1, {true, true, false});  // n2 lapsed
  std::string moved;
  EXPECT_TRUE(m.answers(0, false, &moved));  // shard 0: n2 gone, n1 first now
  EXPECT_EQ(m.holders(0), std::vector<uint32_t>{1});
  // Shards 0 | 1 | 2 | 3-4 | 5 (n1 | n1 n0 | n1 | n0 | n1 n0): every range
  // still lists two entries, the live holder again in the lapsed one's
  // place, and never the lapsed node.
  std::string slots;
  Reply r(slots, 2);
  m.slots_reply(r);
  EXPECT_EQ(slots.substr(0, 4), "*5\r\n");
  size_t ranges = 0;
  for (size_t at = slots.find("*4\r\n:"); at != std::string::npos;
       at = slots.find("*4\r\n:", at + 1))
    ++ranges;
  EXPECT_EQ(ranges, 5u);
  EXPECT_EQ(slots.find(":7002\r\n"), std::string::npos);
  const std::string nodes = m.nodes_text();
  EXPECT_NE(nodes.find(" 127.0.0.1:7002@17002 master,fail - 0 0 4 disconnected\n"),
            std::string::npos)
      << nodes;
  EXPECT_NE(m.info_text().find("cluster_state:ok\r\n"), std::string::npos);
}

TEST(ClusterMap, AShardWhoseHoldersAllLapsedKeepsThemAndTheStateFails) {
  const ClusterMap m = map_of(0, {true, false, false});    // n1 and n2 lapsed
  EXPECT_EQ(m.holders(0), (std::vector<uint32_t>{2, 1}));  // shard 0: n2 n1, both gone
  std::string moved;
  EXPECT_FALSE(m.answers(0, true, &moved));
  EXPECT_EQ(moved, "MOVED 0 127.0.0.1:7002");
  const std::string info = m.info_text();
  EXPECT_NE(info.find("cluster_state:fail\r\n"), std::string::npos) << info;
  EXPECT_NE(info.find("cluster_slots_fail:5461\r\n"), std::string::npos) << info;  // shards 0, 2
}

}  // namespace
}  // namespace pindrel::serve
