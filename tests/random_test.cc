// Seeded random record streams through the real binary, each database checked
// against the layout's invariants by an independent reader.

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {
namespace {

// Keys drawn from a small pool, so that duplicates are common, and from fresh
// binary bytes; lengths are often zero.
Pairs random_pairs(std::mt19937& rng) {
  Pairs pool;
  for (int i = 0; i < 8; ++i) pool.emplace_back(random_bytes(rng, rng() % 4, 256), "");
  Pairs pairs(rng() % 400);
  for (auto& [key, data] : pairs) {
    key = rng() % 3 == 0 ? pool[rng() % pool.size()].first
                         : random_bytes(rng, rng() % 24, rng() % 2 ? 256 : 3);
    data = random_bytes(rng, rng() % 5 == 0 ? 0 : rng() % 64, 256);
  }
  return pairs;
}

TEST(RandomStreams, EveryDatabaseKeepsTheLayoutInvariants) {
  TempDir dir;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Pairs pairs = random_pairs(rng);
    write_file(dir.file("input"), record_stream(pairs));
    RunOptions options;
    options.cwd = dir.path();
    options.stdin_path = dir.file("input");
    RunResult r = run({PINDREL_BIN, "db", "db.tmp"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<StoredRecord> records;
    std::string file = read_file(dir.file("db"));
    ASSERT_EQ(check_database(file, &records), "");
    ASSERT_EQ(records.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(records[i].key, pairs[i].first);
      EXPECT_EQ(records[i].data, pairs[i].second);
    }
  }
}

}  // namespace
}  // namespace pindrel::test
