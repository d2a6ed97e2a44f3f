// The read-side tools, run as built, with real standard input and output.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {
namespace {

class ReadToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    build({{"red", "#ff0000"}, {"green", "#00ff00"}, {"red", "rose"}, {"", "empty key"}}, "db");
  }
  void build(const Pairs& pairs, const std::string& name) {
    write_file(dir.file("input"), record_stream(pairs));
    RunResult r = tool("pindrel", {name, name + ".tmp"}, dir.file("input"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult tool(const std::string& name, const std::vector<std::string>& args,
                 const std::string& stdin_path = "") {
    RunOptions options;
    options.cwd = dir.path();
    options.stdin_path = stdin_path;
    std::vector<std::string> argv = {std::string(TOOL_DIR) + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
  }
  TempDir dir;
};

TEST_F(ReadToolsTest, GetWritesDataExactlyAndTellsAbsenceByStatus) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"db", "red"}, 0, "#ff0000"},      {{"--all", "db", "red"}, 0, "#ff0000\nrose\n"},
      {{"db", ""}, 0, "empty key"},       {{"db", "blue"}, 100, ""},
      {{"--all", "db", "blue"}, 100, ""}, {{"--", "db", "green"}, 0, "#00ff00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = tool("pindrel-get", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ReadToolsTest, UsageAndSystemErrorsFollowTheDiagnosticStyle) {
  const struct {
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"pindrel-get", {"db"}, 1, "pindrel-get: usage: pindrel-get [--all] DB KEY\n"},
      {"pindrel-get", {"--any", "db", "k"}, 1, "pindrel-get: usage: pindrel-get [--all] DB KEY\n"},
      {"pindrel-dump", {}, 1, "pindrel-dump: usage: pindrel-dump DB\n"},
      {"pindrel-stats", {"db", "more"}, 1, "pindrel-stats: usage: pindrel-stats DB\n"},
      {"pindrel-verify", {}, 1, "pindrel-verify: usage: pindrel-verify DB\n"},
      {"pindrel-get",
       {"missing", "k"},
       111,
       "pindrel-get: fatal: unable to open missing: No such file or directory\n"},
      {"pindrel-dump", {"."}, 111, "pindrel-dump: fatal: unable to read .: Is a directory\n"},
      {"pindrel-stats",
       {"/dev/null"},
       111,
       "pindrel-stats: fatal: unable to read /dev/null: not a regular file\n"},
      {"pindrel-verify",
       {"missing"},
       111,
       "pindrel-verify: fatal: unable to open missing: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    RunResult r = tool(c.tool, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  for (const char* name : {"pindrel-get", "pindrel-dump", "pindrel-stats", "pindrel-verify"}) {
    RunResult help = tool(name, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + name + " ", 0), 0u) << help.out;
  }
}

// Every output, --help and --version included, fails loudly when standard
// output is full or closed.
TEST_F(ReadToolsTest, EveryOutputFailsWhenStandardOutputCannotBeWritten) {
  const struct {
    const char* tool;
    std::vector<std::string> args;
  } cases[] = {
      {"pindrel-get", {"--help"}},    {"pindrel-get", {"--version"}},
      {"pindrel-dump", {"--help"}},   {"pindrel-dump", {"--version"}},
      {"pindrel-stats", {"--help"}},  {"pindrel-stats", {"--version"}},
      {"pindrel-verify", {"--help"}}, {"pindrel-verify", {"--version"}},
      {"pindrel-get", {"db", "red"}}, {"pindrel-dump", {"db"}},
      {"pindrel-stats", {"db"}},      {"pindrel-verify", {"db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args[0]);
    std::vector<std::string> argv = {std::string(TOOL_DIR) + "/" + c.tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions full;
    full.cwd = dir.path();
    full.stdout_path = "/dev/full";
    RunResult r = run(argv, full);
    EXPECT_EQ(r.status, 111);
    EXPECT_EQ(r.err, std::string(c.tool) + ": fatal: unable to write: No space left on device\n");
    RunOptions closed;
    closed.cwd = dir.path();
    closed.close_stdout = true;
    r = run(argv, closed);
    EXPECT_EQ(r.status, 111);
    EXPECT_EQ(r.err, std::string(c.tool) + ": fatal: unable to write: Bad file descriptor\n");
  }
}

TEST_F(ReadToolsTest, DumpRebuildsTheSameFile) {
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Pairs pairs;
    uint32_t x = seed;
    for (uint32_t i = 0; i < seed * 7; ++i) {
      x = x * 1103515245 + 12345;
      std::string key(x % 5, static_cast<char>(x >> 8)),
          data((x >> 4) % 9, static_cast<char>(x >> 16));
      if (x % 3 == 0 && !pairs.empty()) key = pairs[x % pairs.size()].first;  // duplicates
      pairs.emplace_back(key, data);
    }
    build(pairs, "a.db");
    RunResult dump = tool("pindrel-dump", {"a.db"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out, record_stream(pairs));
    write_file(dir.file("dumped"), dump.out);
    RunResult rebuild = tool("pindrel", {"b.db", "b.tmp"}, dir.file("dumped"));
    ASSERT_EQ(rebuild.status, 0) << rebuild.err;
    EXPECT_EQ(read_file(dir.file("b.db")), read_file(dir.file("a.db")));
  }
}

TEST_F(ReadToolsTest, StatsReportsTheFigures) {
  build({{"a", "xy"}, {"one", ""}, {"a", "z"}}, "example.db");
  RunResult r = tool("pindrel-stats", {"example.db"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "records          3\n"
            "key bytes        5\n"
            "data bytes       3\n"
            "file size        2128\n"
            "buckets used     2 of 256\n"
            "largest table    4 slots, bucket 196\n"
            "probe distance   records\n"
            "  0              2\n"
            "  1              1\n"
            "  2              0\n"
            "  3              0\n"
            "  4              0\n"
            "  5              0\n"
            "  6              0\n"
            "  7              0\n"
            "  8              0\n"
            "  9              0\n"
            "  10+            0\n");
}

TEST_F(ReadToolsTest, VerifyAcceptsABuildAndNamesTheFirstFault) {
  RunResult ok = tool("pindrel-verify", {"db"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "ok: 4 records\n");

  std::string bad = read_file(dir.file("db"));
  bad[8 * 10 + 4] = 1;  // an odd slot count in bucket 10's descriptor
  write_file(dir.file("bad.db"), bad);
  RunResult r = tool("pindrel-verify", {"bad.db"});
  EXPECT_EQ(r.status, 100);
  EXPECT_EQ(r.out, "bad.db: corrupt database at offset 84: odd slot count of bucket 10\n");

  // "a" and "aeAZEaZ" share one start slot; with their slots swapped every
  // lookup still answers, but a dump no longer rebuilds the same bytes.
  build({{"a", "1"}, {"aeAZEaZ", "2"}}, "pair.db");
  std::string swapped = read_file(dir.file("pair.db"));
  const std::string slot1 = swapped.substr(2082, 8);
  swapped.replace(2082, 8, swapped.substr(2090, 8)).replace(2090, 8, slot1);
  write_file(dir.file("swapped.db"), swapped);
  EXPECT_EQ(tool("pindrel-get", {"swapped.db", "a"}).out, "1");
  r = tool("pindrel-verify", {"swapped.db"});
  EXPECT_EQ(r.status, 100);
  EXPECT_EQ(r.out,
            "swapped.db: corrupt database at offset 2082: slot holds the record at 2058, where "
            "placing the records of bucket 196 in file order puts the record at 2048\n");

  write_file(dir.file("short.db"), "too short");
  r = tool("pindrel-verify", {"short.db"});
  EXPECT_EQ(r.status, 100);
  EXPECT_EQ(r.out,
            "short.db: corrupt database at offset 0: file of 9 bytes is shorter than the "
            "2048-byte header\n");
}

}  // namespace
}  // namespace pindrel::test
