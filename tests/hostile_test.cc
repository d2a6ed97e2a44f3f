// Hostile files against the library and every read-side tool: each gets one
// clear error and the documented exit status, and nothing hangs (a tool that
// did would be ended by SIGALRM, status 142, and fail its case).

#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "format/format.h"
#include "pindrel/database.h"
#include "pindrel/verify.h"
#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {
namespace {

// In EXAMPLE: records "a" -> "xy" at 2048, "one" -> "" at 2059 and "a" -> "z"
// at 2070; bucket 129's two slots at 2080 (the second holds "one"), bucket
// 196's four at 2096 (the middle two hold the "a" records, of this hash).
constexpr uint32_t HASH_A = 0x0002B5C4;

// A key absent from the example whose hash falls in bucket 196, as "a" does.
std::string absent_key_in_bucket_196() {
  for (int i = 0;; ++i) {
    std::string key = "absent" + std::to_string(i);
    if (hash_bucket(key_hash(key)) == 196) return key;
  }
}

struct ToolRun {
  std::vector<std::string> args;  // after the tool's name; "DB" stands for the file
  int status;
  std::string out;
  std::string err;  // "DB" stands for the file's path
};

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("input"), record_stream(EXAMPLE));
    RunOptions options;
    options.stdin_path = dir.file("input");
    RunResult r = run({PINDREL_BIN, dir.file("example.db"), dir.file("example.tmp")}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    example = read_file(dir.file("example.db"));
    ASSERT_EQ(example.size(), 2128u);
  }

  // `bytes` with `change` written at `at`.
  std::string changed(uint64_t at, const std::string& change) const {
    std::string s = example;
    s.replace(at, change.size(), change);
    return s;
  }

  static std::string substitute(std::string s, const std::string& path) {
    for (size_t at = 0; (at = s.find("DB", at)) != std::string::npos; at += path.size())
      s.replace(at, 2, path);
    return s;
  }

  void expect_tool(const std::string& tool, const ToolRun& want, const std::string& path) {
    std::vector<std::string> argv = {std::string(TOOL_DIR) + "/" + tool};
    for (const std::string& a : want.args) argv.push_back(a == "DB" ? path : a);
    RunOptions options;
    options.alarm_seconds = 60;
    RunResult r = run(argv, options);
    SCOPED_TRACE(tool);
    EXPECT_EQ(r.status, want.status);
    EXPECT_EQ(r.out, substitute(want.out, path));
    EXPECT_EQ(r.err, substitute(want.err, path));
  }

  TempDir dir;
  std::string example;
};

// Files that Database::open refuses. Every tool then ends at once: 111, or
// 100 from pindrel-verify for a file that is there but is no database.
TEST_F(HostileTest, FilesThatCannotBeOpenedAsADatabaseAreRefusedByEveryTool) {
  const std::string cycle = dir.file("loop");
  ASSERT_EQ(symlink(cycle.c_str(), cycle.c_str()), 0);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir.file("sparse.db");
  int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t{1} << 32), 0);  // one byte past the largest database
  close(fd);

  const struct {
    const char* name;
    std::string bytes;  // written to the file, unless `path` is given
    std::string path;
    ErrorCode code;
    uint64_t offset;
    std::string message;  // "DB" stands for the path
    // What the tools say, where it differs: they take a directory for a set.
    std::string tools_message = "";
  } cases[] = {
      {"empty file", "", "", ErrorCode::kCorrupt, 0,
       "corrupt database at offset 0: file of 0 bytes is shorter than the 2048-byte header"},
      {"cut inside the header", example.substr(0, 1000), "", ErrorCode::kCorrupt, 0,
       "corrupt database at offset 0: file of 1000 bytes is shorter than the 2048-byte header"},
      {"the header placeholder of a killed build", std::string(2048, ' '), "", ErrorCode::kCorrupt,
       0, "corrupt database at offset 0: table of bucket 0 runs past the end of the file"},
      {"a header of zeros", std::string(2048, '\0'), "", ErrorCode::kCorrupt, 0,
       "corrupt database at offset 0: table of bucket 0 starts inside the header"},
      {"descriptor past the end", changed(8 * 200, u32(9999)), "", ErrorCode::kCorrupt, 8 * 200,
       "corrupt database at offset 1600: table of bucket 200 runs past the end of the file"},
      {"slot count near 2^32", changed(8 * 196 + 4, u32(0xFFFFFFFF)), "", ErrorCode::kCorrupt,
       8 * 196,
       "corrupt database at offset 1568: table of bucket 196 runs past the end of the file"},
      {"slot count whose table size wraps 32 bits to nothing", changed(8 * 196 + 4, u32(1u << 29)),
       "", ErrorCode::kCorrupt, 8 * 196,
       "corrupt database at offset 1568: table of bucket 196 runs past the end of the file"},
      {"table inside the header", changed(8 * 5, u32(16)), "", ErrorCode::kCorrupt, 8 * 5,
       "corrupt database at offset 40: table of bucket 5 starts inside the header"},
      {"file longer than 2^32 - 1 bytes", "", sparse, ErrorCode::kCorrupt, 0,
       "corrupt database at offset 0: file of 4294967296 bytes is longer than 2^32 - 1"},
      {"directory", "", dir.path(), ErrorCode::kSystem, NO_OFFSET,
       "unable to read DB: Is a directory",
       "unable to open set DB: neither CURRENT (a set's directory) nor MANIFEST (a complete "
       "version of one) is there"},
      {"/dev/zero", "", "/dev/zero", ErrorCode::kSystem, NO_OFFSET,
       "unable to read DB: not a regular file"},
      {"named pipe with no writer", "", fifo, ErrorCode::kSystem, NO_OFFSET,
       "unable to read DB: not a regular file"},
      {"symbolic link to itself", "", cycle, ErrorCode::kSystem, NO_OFFSET,
       "unable to open DB: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path.empty() ? dir.file("hostile.db") : c.path;
    if (c.path.empty()) write_file(path, c.bytes);
    const std::string message = substitute(c.message, path);
    const bool damaged = c.code == ErrorCode::kCorrupt;
    // The tools first, each guarded by its alarm, then the library in this
    // process: a regression that hangs fails here rather than hanging the suite.
    const std::string fatal =
        "fatal: " + (damaged ? path + ": " : "") +
        (c.tools_message.empty() ? message : substitute(c.tools_message, path)) + "\n";
    expect_tool("pindrel-get", {{"DB", "a"}, 111, "", "pindrel-get: " + fatal}, path);
    expect_tool("pindrel-get", {{"--all", "DB", "a"}, 111, "", "pindrel-get: " + fatal}, path);
    expect_tool("pindrel-dump", {{"DB"}, 111, "", "pindrel-dump: " + fatal}, path);
    expect_tool("pindrel-stats", {{"DB"}, 111, "", "pindrel-stats: " + fatal}, path);
    if (damaged)
      expect_tool("pindrel-verify", {{"DB"}, 100, path + ": " + message + "\n", ""}, path);
    else
      expect_tool("pindrel-verify", {{"DB"}, 111, "", "pindrel-verify: " + fatal}, path);
    if (HasFailure()) return;

    for (bool load : {false, true}) {
      Result<Database> db = Database::open(path, {.load = load});
      ASSERT_FALSE(db.ok()) << "load " << load;
      EXPECT_EQ(db.status().code(), c.code);
      EXPECT_EQ(db.status().offset(), c.offset);
      EXPECT_EQ(db.status().message(), message);
    }
  }
}

// Files that open, being damaged only past the header: lookups, walks and
// checks each end, with the fault's offset where they meet it.
TEST_F(HostileTest, DamagePastTheHeaderGivesEachToolItsOwnAnswer) {
  const std::string absent = absent_key_in_bucket_196();
  const std::string runs_past =
      "corrupt database at offset 2048: the record runs past the end of the record region";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::pair<const char*, ToolRun>> runs;
  } cases[] = {
      {"a table with no empty slot: its probes still end",
       changed(2096, u32(HASH_A) + u32(2059)).replace(2120, 8, u32(HASH_A) + u32(2059)),
       {{"pindrel-get", {{"--all", "DB", "a"}, 0, "xy\nz\n", ""}},
        {"pindrel-get", {{"DB", absent}, 100, "", ""}},
        {"pindrel-get", {{"DB", "one"}, 0, "", ""}},
        {"pindrel-verify",
         {{"DB"},
          100,
          "DB: corrupt database at offset 2096: table of bucket 196 has no empty slot\n",
          ""}}}},
      {"key and data lengths of 2^32 - 1",
       changed(2048, u32(0xFFFFFFFF) + u32(0xFFFFFFFF)),
       {{"pindrel-get",
         {{"DB", "a"},
          111,
          "",
          "pindrel-get: fatal: DB: corrupt database at offset 2104: the slot points at 2048: the "
          "record runs past the end of the record region\n"}},
        {"pindrel-get", {{"DB", "one"}, 0, "", ""}},
        {"pindrel-dump", {{"DB"}, 111, "", "pindrel-dump: fatal: DB: " + runs_past + "\n"}},
        {"pindrel-stats", {{"DB"}, 111, "", "pindrel-stats: fatal: DB: " + runs_past + "\n"}},
        {"pindrel-verify", {{"DB"}, 100, "DB: " + runs_past + "\n", ""}}}},
      {"key and data lengths that sum to 2^32",
       changed(2048, u32(1u << 31) + u32(1u << 31)),
       {{"pindrel-dump", {{"DB"}, 111, "", "pindrel-dump: fatal: DB: " + runs_past + "\n"}},
        {"pindrel-verify", {{"DB"}, 100, "DB: " + runs_past + "\n", ""}}}},
      {"a slot past the records",
       changed(2092, u32(2090)),
       {{"pindrel-get",
         {{"DB", "one"},
          111,
          "",
          "pindrel-get: fatal: DB: corrupt database at offset 2088: the slot points at 2090: no "
          "record header fits here\n"}},
        {"pindrel-get", {{"--all", "DB", "a"}, 0, "xy\nz\n", ""}},
        {"pindrel-verify",
         {{"DB"},
          100,
          "DB: corrupt database at offset 2088: slot position 2090 is not at a record boundary\n",
          ""}}}},
      {"a slot at position 2^32 - 1",
       changed(2092, u32(0xFFFFFFFF)),
       {{"pindrel-get",
         {{"DB", "one"},
          111,
          "",
          "pindrel-get: fatal: DB: corrupt database at offset 2088: the slot points at 4294967295: "
          "no record header fits here\n"}},
        {"pindrel-stats", {{"DB"}, 0, "", ""}}}},
      {"every descriptor names bucket 129's table",
       [&] {
         std::string s = example;
         for (uint32_t b = 0; b < BUCKETS; ++b) s.replace(8 * b, 8, u32(2080) + u32(2));
         return s;
       }(),
       {{"pindrel-get", {{"DB", "one"}, 0, "", ""}},
        {"pindrel-get", {{"DB", "a"}, 100, "", ""}},
        {"pindrel-dump", {{"DB"}, 0, record_stream(EXAMPLE), ""}},
        {"pindrel-verify",
         {{"DB"},
          100,
          "DB: corrupt database at offset 8: table of bucket 1 does not follow the one before\n",
          ""}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("hostile.db");
    write_file(path, c.bytes);
    for (const auto& [tool, want] : c.runs) {
      ToolRun expected = want;
      // pindrel-stats prints a report; here only its status and silence on
      // standard error matter.
      if (std::string(tool) == "pindrel-stats" && want.status == 0) {
        std::vector<std::string> argv = {std::string(TOOL_DIR) + "/" + tool, path};
        RunOptions options;
        options.alarm_seconds = 60;
        RunResult r = run(argv, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("records          3\n", 0), 0u) << r.out;
        continue;
      }
      expect_tool(tool, expected, path);
    }
  }
}

// The library's view of the table with no empty slot: every probe visits
// each slot at most once, and only verify calls the table damaged.
TEST_F(HostileTest, ATableWithNoEmptySlotEndsEveryProbe) {
  const std::string path = dir.file("full.db");
  write_file(path,
             changed(2096, u32(HASH_A) + u32(2059)).replace(2120, 8, u32(HASH_A) + u32(2059)));
  Result<Database> db = Database::open(path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  std::vector<std::string> found;
  KeyCursor c = db->find("a");
  while (c.next()) found.emplace_back(c.data());
  EXPECT_TRUE(c.status().ok()) << c.status().message();
  EXPECT_EQ(found, (std::vector<std::string>{"xy", "z"}));
  const std::string absent = absent_key_in_bucket_196();
  EXPECT_TRUE(db->get(absent).status().not_found_error());
  const std::vector<std::string_view> keys = {absent, "a", absent};
  std::vector<Database::Hit> hits(keys.size());
  EXPECT_TRUE(db->get_many(keys, hits).ok());
  EXPECT_FALSE(hits[0].found);
  EXPECT_TRUE(hits[1].found && hits[1].data == "xy");
  EXPECT_FALSE(hits[2].found);
  Status s = verify(*db).status();
  EXPECT_EQ(s.code(), ErrorCode::kCorrupt);
  EXPECT_EQ(s.offset(), 2096u);
}

// A full table is probed slot by slot all the way round: a key in the last
// slot looked at, the one just before its start slot, is still found.
TEST_F(HostileTest, AKeyInTheLastSlotProbedOfAFullTableIsFound) {
  // Bucket 196's four slots at 2096, "a" starting at slot 1: slots 1 to 3
  // hold "a"'s hash but name "one", slot 0 names the record "a" -> "z".
  std::string full = changed(2096, u32(HASH_A) + u32(2070));
  for (uint64_t at : {2104, 2112, 2120}) full.replace(at, 8, u32(HASH_A) + u32(2059));
  const std::string path = dir.file("full.db");
  write_file(path, full);
  Result<Database> db = Database::open(path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto z = db->get("a");
  ASSERT_TRUE(z.ok()) << z.status().message();
  EXPECT_EQ(*z, "z");
  std::vector<uint32_t> found;
  KeyCursor c = db->find("a");
  while (c.next()) found.push_back(c.position());
  EXPECT_TRUE(c.status().ok()) << c.status().message();
  EXPECT_EQ(found, std::vector<uint32_t>{2070});
  const std::vector<std::string_view> keys = {"a"};
  std::vector<Database::Hit> hits(1);
  EXPECT_TRUE(db->get_many(keys, hits).ok());
  EXPECT_TRUE(hits[0].found && hits[0].data == "z");
  expect_tool("pindrel-get", {{"--all", "DB", "a"}, 0, "z\n", ""}, path);
}

// Keys that differ but share one full hash all land in one run of one table:
// every lookup of them compares keys along the run, and verify must still
// check the run's order per key without comparing every pair of them.
TEST_F(HostileTest, ManyDistinctKeysOfOneHashVerifyAndAreFound) {
  // Each block of two bytes is one of two that take the hash from the same
  // state to the same state, so that 16 blocks give 2^16 keys of one hash.
  constexpr int BLOCKS = 16;
  std::vector<std::pair<std::string, std::string>> choices;
  KeyHash h = HASH_START;
  for (int b = 0; b < BLOCKS; ++b) {
    choices.push_back(colliding_blocks(h));
    ASSERT_FALSE(choices.back().second.empty()) << "no colliding pair after block " << b;
    h = hash_bytes(h, reinterpret_cast<const unsigned char*>(choices.back().first.data()), 2);
  }
  Pairs pairs;
  for (uint32_t n = 0; n < (1u << BLOCKS); ++n) {
    std::string key;
    for (int b = 0; b < BLOCKS; ++b) key += (n >> b) & 1 ? choices[b].second : choices[b].first;
    pairs.emplace_back(key, std::to_string(n));
  }
  pairs.emplace_back(pairs[5].first, "again");  // one key twice, far apart in its run

  write_file(dir.file("input"), record_stream(pairs));
  RunOptions options;
  options.stdin_path = dir.file("input");
  RunResult r = run({PINDREL_BIN, dir.file("same.db"), dir.file("same.tmp")}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  Result<Database> db = Database::open(dir.file("same.db"));
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_EQ(key_hash(pairs[0].first), h);
  EXPECT_EQ(key_hash(pairs.back().first), h);
  Result<uint32_t> n = verify(*db);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, pairs.size());
  std::vector<std::string> found;
  for (KeyCursor c = db->find(pairs[5].first); c.next();) found.emplace_back(c.data());
  EXPECT_EQ(found, (std::vector<std::string>{"5", "again"}));
  EXPECT_EQ(*db->get(pairs[1000].first), "1000");
}

}  // namespace
}  // namespace pindrel::test
