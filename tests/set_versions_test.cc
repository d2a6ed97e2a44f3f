// The versions of a set under overlapping builds, steps and commits, and the
// commands that show and switch them: every version with a MANIFEST stays
// whole whatever runs beside it, a commit that cannot clean up still
// succeeds, pindrel-set list shows each version, and pindrel-set rollback
// goes back to an older one after checking it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "pindrel/set.h"
#include "pindrel/verify.h"
#include "set_build/commit.h"
#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"
#include "support/set_build.h"

namespace pindrel::test {
namespace {

const std::string TOOLS = TOOL_DIR;
const std::string PINDREL_BUILD = TOOLS + "/pindrel-build";
const std::string PINDREL_SET = TOOLS + "/pindrel-set";

std::string current_of(const std::string& set) {
  char target[256];
  const ssize_t n = readlink((set + "/CURRENT").c_str(), target, sizeof target);
  return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

// `text` without its last line feed.
std::string line_of(const std::string& text) {
  return text.empty() || text.back() != '\n' ? text : text.substr(0, text.size() - 1);
}

class SetVersionsTest : public ::testing::Test {
 protected:
  SetVersionsTest() {
    std::mt19937 rng(21);
    for (int part = 0; part < 2; ++part) {
      Pairs pairs;
      for (int i = 0; i < 20000; ++i)
        pairs.emplace_back("key" + std::to_string(rng() % 8000), random_bytes(rng, rng() % 30, 26));
      write_file(part_file(part), record_stream(pairs));
      records[part] = pairs.size();
      for (const auto& p : pairs) first_data.emplace(p.first, p.second);
    }
  }

  std::string part_file(int part) const { return dir.file("part" + std::to_string(part)); }

  static RunResult tool(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.alarm_seconds = 120;  // a tool that hangs fails its case
    options.env = env;
    return run(argv, options);
  }
  // `command` run by the shell, which feeds the tool through a pipe.
  static RunResult shell(const std::string& command) { return tool("/bin/sh", {"-c", command}); }

  // Empty when every version directory of `set` that holds a MANIFEST opens
  // and verifies with the records of one of the builds' inputs, and CURRENT
  // names one of them; else what is wrong.
  std::string whole_versions(const std::string& set) const {
    const std::set<uint64_t> counts = {records[0], records[1], records[0] + records[1]};
    std::string faults;
    for (const auto& e : std::filesystem::directory_iterator(set)) {
      const std::string name = e.path().filename().string();
      if (name[0] != 'v' || !e.is_directory() || !file_exists(e.path() / "MANIFEST")) continue;
      Result<Set> opened = Set::open(e.path().string());
      if (!opened.ok()) {
        faults += opened.status().message() + "\n";
        continue;
      }
      Result<uint64_t> n = verify(*opened->pin());
      if (!n.ok()) {
        faults += n.status().message() + "\n";
      } else if (counts.count(*n) == 0) {
        faults += name + ": " + std::to_string(*n) + " records\n";
      }
    }
    const std::string live = current_of(set);
    if (live.empty() || !file_exists(set + "/" + live + "/MANIFEST"))
      faults += "CURRENT names '" + live + "', not a complete version\n";
    return faults;
  }

  TempDir dir{set_scratch_base()};
  uint64_t records[2] = {0, 0};
  std::multimap<std::string, std::string> first_data;
};

// One build or sequence of steps of an overlapping round, and what it met.
struct Job {
  std::function<void(Job&)> body;
  std::vector<RunResult> runs;
  std::string version;  // the version directory a sequence of steps claimed
  bool one_pass = false;
};

// Runs the steps of a build of `shards` shards of `set` in order, stopping at
// the first that fails: part 0 split from its file, part 1 through a pipe,
// and the commit unless `commit` is false.
void run_steps(Job& job, const std::string& set, uint32_t shards, const std::string& part0,
               const std::string& part1, bool commit = true) {
  auto step = [&](const RunResult& r) {
    job.runs.push_back(r);
    return r.status == 0;
  };
  RunResult begun =
      run({PINDREL_SET, "begin", "--shards", std::to_string(shards), set}, RunOptions{});
  if (!step(begun)) return;
  job.version = line_of(begun.out);
  const std::string& v = job.version;
  if (!step(run({PINDREL_SET, "split", v, "0", part0}, RunOptions{}))) return;
  if (!step(
          run({"/bin/sh", "-c", "cat '" + part1 + "' | '" + PINDREL_SET + "' split '" + v + "' 1"},
              RunOptions{})))
    return;
  for (uint32_t i = 0; i < shards; ++i) {
    if (!step(run({PINDREL_SET, "build", "--parts", "2", v, std::to_string(i)}, RunOptions{})))
      return;
  }
  if (commit) step(run({PINDREL_SET, "commit", "--keep", "2", v}, RunOptions{}));
}

// Three builds of one set at once, round after round, of every kind: one-pass
// builds from files and from a pipe, sequences of steps beside one, and two
// commits at once beside a reader. After each round every version that has a
// MANIFEST is whole, CURRENT names a complete version, and every build and
// commit succeeded; only a sequence of steps may find its version gone
// between two steps, taken by the commit of a newer version (it could no
// longer go live), and then says so.
TEST_F(SetVersionsTest, OverlappingBuildsStepsAndCommitsLeaveEveryVersionWhole) {
  constexpr int ROUNDS = 14;
  const std::string set = dir.file("set");
  const std::string p0 = part_file(0), p1 = part_file(1);
  auto one_pass = [&](std::vector<std::string> args) {
    Job job;
    job.one_pass = true;
    job.body = [args](Job& j) { j.runs.push_back(run(args, RunOptions{})); };
    return job;
  };
  const std::vector<std::string> from_file0 = {PINDREL_BUILD, "--shards", "4", "--keep",
                                               "1",           set,        p0};
  const std::vector<std::string> from_file1 = {PINDREL_BUILD, "--shards", "4", set, p1};
  const std::vector<std::string> from_pipe = {
      "/bin/sh", "-c", "cat '" + p0 + "' | '" + PINDREL_BUILD + "' --shards 3 '" + set + "'"};
  auto steps = [&](uint32_t shards) {
    Job job;
    job.body = [&, shards](Job& j) { run_steps(j, set, shards, p0, p1); };
    return job;
  };
  // Two versions made ready by steps, then committed at once.
  auto ready = [&](uint32_t shards) {
    Job prepared;
    run_steps(prepared, set, shards, p0, p1, false);
    EXPECT_EQ(prepared.runs.back().status, 0) << prepared.runs.back().err;
    return prepared.version;
  };

  int gone = 0, not_live = 0;
  for (int round = 0; round < ROUNDS * 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Job> jobs;
    switch (round % 3) {
      case 0:
        jobs = {one_pass(from_file0), one_pass(from_file1), one_pass(from_pipe)};
        break;
      case 1:
        jobs = {steps(4), steps(3), one_pass(from_pipe)};
        break;
      default: {
        // The commits of two ready versions at once, both to succeed, and a
        // reader of the set meanwhile.
        const std::string a = ready(2), b = ready(3);
        jobs = {one_pass({PINDREL_SET, "commit", "--keep", "1", a}),
                one_pass({PINDREL_SET, "commit", "--keep", "1", b}),
                one_pass({TOOLS + "/pindrel-verify", set})};
      }
    }
    std::vector<std::thread> threads;
    for (Job& job : jobs) threads.emplace_back([&job] { job.body(job); });
    for (std::thread& t : threads) t.join();

    for (const Job& job : jobs) {
      ASSERT_FALSE(job.runs.empty());
      const RunResult& last = job.runs.back();
      if (job.one_pass) {
        EXPECT_EQ(last.status, 0) << last.err;
        if (last.out.rfind("ok: ", 0) == 0) continue;  // the reader
        if (!last.err.empty()) {
          ++not_live;
          EXPECT_TRUE(std::regex_match(
              last.err, std::regex("pindrel-(build|set): \\S+ is complete, but (\\S+, "
                                   "newer, stays the live version|\\S+ stays the "
                                   "live version, since \\S+ is newer)\n")))
              << last.err;
        }
      } else if (last.status != 0) {
        // Only a sequence's version, between two steps, may go; never the
        // live one.
        ++gone;
        EXPECT_EQ(last.status, 111) << last.err;
        EXPECT_TRUE(std::regex_match(
            last.err, std::regex("pindrel-set: fatal: unable to open \\S+/BUILD: No such file or "
                                 "directory \\(v[0-9]+, newer, is live: a commit removes the older "
                                 "versions that no build or step holds at the time\\)\n")))
            << last.err;
        EXPECT_NE(current_of(set), std::filesystem::path(job.version).filename().string());
      }
    }
    const std::string faults = whole_versions(set);
    ASSERT_EQ(faults, "");
  }
  std::printf(
      "%d rounds of 3 overlapping builds: %d versions complete but not live, %d step "
      "sequences whose version went before they were done\n",
      ROUNDS * 3, not_live, gone);
}

// The environment that makes removals of paths holding `text` fail, by the
// preloaded fault shim.
std::vector<std::string> removals_fail(const std::string& text) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" FAULT_SHIM, "PINDREL_SHIM_KEEP=" + text,
          "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
}

// A commit whose removal of an old version fails has still made its version
// live: a warning, status 0, and the old version whole as it was (its
// MANIFEST goes first, so it is either complete or no version at all).
TEST_F(SetVersionsTest, ACleanupThatFailsAfterTheSwitchIsAWarningNotAFailure) {
  const std::string set = dir.file("set");
  ASSERT_EQ(tool(PINDREL_BUILD, {"--shards", "2", set, part_file(0)}).status, 0);
  const struct {
    const char* kept;  // what may not be removed
    bool complete;     // whether the old version keeps its MANIFEST
  } cases[] = {{"/v00000001/MANIFEST", true}, {"/v00000001/shard-00001.db", false}};
  uint64_t next = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    const std::string old_version = set + "/v00000001";
    const std::string live = set + "/v" + std::string(7, '0') + std::to_string(next++);
    RunResult r = tool(PINDREL_BUILD, {"--shards", "2", "--keep", "1", set, part_file(1)},
                       removals_fail(c.kept));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "pindrel-build: warning: unable to remove old version " + old_version +
                         ": Permission denied; " + live +
                         " is live all the same, and the next commit tries again\n");
    EXPECT_EQ(set + "/" + current_of(set), live);
    EXPECT_EQ(file_exists(old_version + "/MANIFEST"), c.complete);
    EXPECT_EQ(whole_versions(set), "");
  }
  // The steps' commit says the same; the next commit, unhindered, cleans up.
  RunResult begun = tool(PINDREL_SET, {"begin", "--shards", "1", set});
  const std::string v = line_of(begun.out);
  ASSERT_EQ(tool(PINDREL_SET, {"split", v, "0", part_file(0)}).status, 0);
  ASSERT_EQ(tool(PINDREL_SET, {"build", v, "0"}).status, 0);
  RunResult r = tool(PINDREL_SET, {"commit", "--keep", "1", v}, removals_fail("/v00000003/"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "pindrel-set: warning: unable to remove old version " + set +
                       "/v00000003: Permission denied; " + v +
                       " is live all the same, and the next commit tries again\n");
  ASSERT_EQ(tool(PINDREL_BUILD, {"--shards", "2", "--keep", "1", set, part_file(0)}).status, 0);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(set))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CURRENT", "v00000005"}));
}

// A commit of a version older than the live one, a scheduler's late retry
// say, succeeds and says that the newer version stays live; one whose
// version a newer commit removed says why it is gone.
TEST_F(SetVersionsTest, ALateCommitSucceedsAndSaysTheNewerVersionStaysLive) {
  const std::string set = dir.file("set");
  std::vector<std::string> versions;
  for (int i = 0; i < 3; ++i) {
    RunResult begun = tool(PINDREL_SET, {"begin", "--shards", "2", set});
    ASSERT_EQ(begun.status, 0) << begun.err;
    versions.push_back(line_of(begun.out));
    ASSERT_EQ(tool(PINDREL_SET, {"split", versions.back(), "0", part_file(i % 2)}).status, 0);
    for (const char* shard : {"0", "1"}) {
      if (i > 0 || shard[0] == '0') {  // v1 left with a shard to build
        ASSERT_EQ(tool(PINDREL_SET, {"build", versions.back(), shard}).status, 0);
      }
    }
  }
  RunResult r = tool(PINDREL_SET, {"commit", versions[1]});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // v1, older than the commit, not built whole and held by no step, could
  // no longer go live: it is gone.
  EXPECT_FALSE(file_exists(versions[0]));
  r = tool(PINDREL_SET, {"commit", versions[0]});
  EXPECT_EQ(r.status, 111);
  EXPECT_EQ(r.err, "pindrel-set: fatal: unable to open " + versions[0] +
                       "/BUILD: No such file or directory (v00000002, newer, is live: a commit "
                       "removes the older versions that no build or step holds at the time)\n");
  r = tool(PINDREL_SET, {"commit", versions[2]});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tool(PINDREL_SET, {"commit", versions[1]});  // the late retry
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "pindrel-set: " + versions[1] + " is complete, but " + versions[2] +
                       ", newer, stays the live version\n");
  EXPECT_EQ(current_of(set), "v00000003");
  EXPECT_EQ(whole_versions(set), "");
}

// pindrel-set list: a line per version under a heading, or JSON.
TEST_F(SetVersionsTest, ListShowsEachVersionLiveOrNotCompleteOrNot) {
  const std::string set = dir.file("set");
  ASSERT_EQ(tool(PINDREL_BUILD, {"--shards", "2", "--keep", "3", set, part_file(0)}).status, 0);
  ASSERT_EQ(tool(PINDREL_BUILD, {"--shards", "3", "--keep", "3", set, part_file(1)}).status, 0);
  ASSERT_EQ(tool(PINDREL_SET, {"begin", "--shards", "5", set}).status, 0);
  ASSERT_EQ(tool(PINDREL_SET, {"begin", "--shards", "1", set}).status, 0);
  write_file(set + "/v00000004/MANIFEST", "pindrel-set 1\n");
  uint64_t bytes[2] = {0, 0};
  for (int v = 0; v < 2; ++v) {
    for (const auto& e :
         std::filesystem::directory_iterator(set + "/v0000000" + std::to_string(v + 1))) {
      if (e.path().extension() == ".db") bytes[v] += std::filesystem::file_size(e.path());
    }
  }
  RunResult r = tool(PINDREL_SET, {"list", set});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The ages, a few seconds each, are whatever they are.
  const std::string shown = std::regex_replace(r.out, std::regex("  \\d\\d:\\d\\d\n"), "  AGE\n");
  const std::string b0 = std::to_string(bytes[0]), b1 = std::to_string(bytes[1]);
  const std::string pad(b0.size() > 5 ? b0.size() - 5 : 0, ' ');
  auto row = [&](const char* v, const char* live, const char* complete, const char* shards,
                 const std::string& records, const std::string& bytes) {
    char line[256];
    std::snprintf(line, sizeof line, "%-9s  %-4s  %-8s  %-6s  %-7s  %-*s  AGE\n", v, live, complete,
                  shards, records.c_str(), static_cast<int>(b0.size()), bytes.c_str());
    return std::string(line);
  };
  EXPECT_EQ(shown, std::string("version    live  complete  shards  records  bytes") + pad +
                       "  age\n" +
                       row("v00000001", "no", "yes", "2", std::to_string(records[0]), b0) +
                       row("v00000002", "yes", "yes", "3", std::to_string(records[1]), b1) +
                       row("v00000003", "no", "no", "5", "-", "-") +
                       row("v00000004", "no", "damaged", "1", "-", "-"));

  r = tool(PINDREL_SET, {"list", "--json", set});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::regex_replace(r.out, std::regex("\"age_seconds\": \\d+"), "\"age_seconds\": A"),
            "[{\"version\": \"v00000001\", \"live\": false, \"complete\": true, \"damaged\": "
            "false, \"shards\": 2, \"records\": " +
                std::to_string(records[0]) + ", \"bytes\": " + b0 +
                ", \"age_seconds\": A}, {\"version\": \"v00000002\", \"live\": true, \"complete\": "
                "true, \"damaged\": false, \"shards\": 3, \"records\": " +
                std::to_string(records[1]) + ", \"bytes\": " + b1 +
                ", \"age_seconds\": A}, {\"version\": \"v00000003\", \"live\": false, "
                "\"complete\": false, \"damaged\": false, \"shards\": 5, \"records\": null, "
                "\"bytes\": null, \"age_seconds\": A}, {\"version\": \"v00000004\", \"live\": "
                "false, \"complete\": false, \"damaged\": true, \"shards\": 1, \"records\": null, "
                "\"bytes\": null, \"age_seconds\": A}]\n");

  r = tool(PINDREL_SET, {"list", dir.file("none")});
  EXPECT_EQ(r.status, 111);
  EXPECT_EQ(r.err, "pindrel-set: fatal: unable to read directory " + dir.file("none") +
                       ": No such file or directory\n");
}

// pindrel-set rollback checks the older version whole before it switches
// CURRENT to it; the version rolled back from stays, so that the next build
// numbers above it and a late commit of a version older than it stays out.
TEST_F(SetVersionsTest, RollbackChecksTheOlderVersionThenSwitchesAndNumberingStaysAbove) {
  const std::string set = dir.file("set");
  const std::string v1 = set + "/v00000001", v2 = set + "/v00000002", v3 = set + "/v00000003";
  auto get = [&](const std::string& key) { return tool(TOOLS + "/pindrel-get", {set, key}).out; };
  RunResult none = tool(PINDREL_SET, {"rollback", set});
  EXPECT_EQ(none.status, 111);
  EXPECT_EQ(none.err,
            "pindrel-set: fatal: unable to open set " + set + ": No such file or directory\n");
  ASSERT_EQ(tool(PINDREL_BUILD, {"--shards", "2", set, part_file(0)}).status, 0);
  none = tool(PINDREL_SET, {"rollback", set});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "pindrel-set: fatal: no complete version of " + set + " is older than v00000001\n");
  // v2 begun for steps and held, as a step running holds it; v3 built past
  // it and live.
  SetHold held;
  Result<uint64_t> begun = set_begin(set, 1, &held);
  ASSERT_TRUE(begun.ok()) << begun.status().message();
  ASSERT_EQ(*begun, 2u);
  ASSERT_EQ(tool(PINDREL_BUILD, {"--shards", "3", "--keep", "5", set, part_file(1)}).status, 0);
  ASSERT_TRUE(file_exists(v2 + "/BUILD"));
  ASSERT_EQ(current_of(set), "v00000003");
  const std::string key = first_data.begin()->first;
  const std::string in_v3 = get(key);

  RunResult r = tool(PINDREL_SET, {"rollback", set, "v00000002"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pindrel-set: fatal: " + v2 + " is not complete: it has no MANIFEST\n");
  // A damaged older version is refused, and CURRENT stays.
  const std::string shard = v1 + "/shard-00001.db";
  const std::string good = read_file(shard);
  std::string bad = good;
  bad[2048 + 8 + 3] ^= 1;
  write_file(shard, bad);
  r = tool(PINDREL_SET, {"rollback", set});
  EXPECT_EQ(r.status, 100);
  EXPECT_EQ(r.err.rfind("pindrel-set: fatal: not rolled back: " + shard + ": ", 0), 0u) << r.err;
  EXPECT_EQ(current_of(set), "v00000003");
  write_file(shard, good);

  r = tool(PINDREL_SET, {"rollback", set});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, v1 + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(current_of(set), "v00000001");
  EXPECT_EQ(get(key), first_data.find(key)->second);
  EXPECT_TRUE(file_exists(v3 + "/MANIFEST"));  // the version rolled back from stays
  r = tool(PINDREL_SET, {"rollback", set, "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, v1 + "\n");
  EXPECT_EQ(r.err, "pindrel-set: " + v1 + " is the live version already\n");

  // v2, finished and committed late, is newer than the live v1 but older
  // than v3: it stays out.
  ASSERT_EQ(tool(PINDREL_SET, {"split", v2, "0", part_file(0)}).status, 0);
  ASSERT_EQ(tool(PINDREL_SET, {"build", v2, "0"}).status, 0);
  r = tool(PINDREL_SET, {"commit", v2});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "pindrel-set: " + v2 + " is complete, but " + v1 +
                       " stays the live version, since " + v3 + " is newer\n");
  EXPECT_EQ(current_of(set), "v00000001");
  // Forward again, by name; then a new build numbers above every version.
  r = tool(PINDREL_SET, {"rollback", set, "v00000003"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get(key), in_v3);
  ASSERT_EQ(tool(PINDREL_SET, {"rollback", set}).status, 0);  // to v2
  EXPECT_EQ(current_of(set), "v00000002");
  RunResult built = tool(PINDREL_BUILD, {"--shards", "2", "-v", set, part_file(1)});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.err.rfind("pindrel-build: " + set + "/v00000004: ", 0), 0u) << built.err;
  EXPECT_EQ(current_of(set), "v00000004");
  EXPECT_EQ(whole_versions(set), "");

  r = tool(PINDREL_SET, {"rollback", set, "v00000009"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pindrel-set: fatal: " + set + "/v00000009 is not there\n");
  r = tool(PINDREL_SET, {"rollback", set, "latest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("pindrel-set: usage: VERSION ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace pindrel::test
