// The read tools on sets: every tool answers for a set's directory (or one
// version's) as for one database of the same records, and every way a set
// on disk can be wrong gives each tool one clear line and its status.

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "format/format.h"
#include "pindrel/set.h"
#include "pindrel/verify.h"
#include "reader/layout.h"
#include "set/shard.h"
#include "support/database_test.h"
#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"
#include "support/set_build.h"

namespace pindrel::test {
namespace {

// `items` as lines of the escaped text form, which carry any bytes.
std::string escaped_lines(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& item : items) s += escaped(item) + '\n';
  return s;
}

class SetToolsTest : public DatabaseTest {
 protected:
  // A committed version of `pairs` in `set_dir`; returns its directory.
  std::string publish(const std::string& set_dir, uint32_t shards, const Pairs& pairs,
                      const Placement& placement = nullptr) {
    std::string version_dir;
    Status s = build_set(set_dir, shards, pairs, 2, &version_dir, placement);
    EXPECT_TRUE(s.ok()) << s.message();
    return version_dir;
  }
  // The tool, with `input` as its standard input.
  RunResult tool(const std::string& name, const std::vector<std::string>& args,
                 const std::string& input = "") {
    write_file(dir.file("stdin"), input);
    RunOptions options;
    options.stdin_path = dir.file("stdin");
    options.alarm_seconds = 60;  // a tool that hangs fails its case
    std::vector<std::string> argv = {std::string(TOOL_DIR) + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
  }
  TempDir sets{set_scratch_base()};
};

// The records of `pairs` in the order a set of `shards` holds them: shard
// after shard, each shard's in input order.
Pairs in_shard_order(const Pairs& pairs, uint32_t shards) {
  Pairs ordered;
  for (uint32_t s = 0; s < shards; ++s) {
    for (const auto& p : pairs) {
      if (shard_of(key_hash(p.first), shards) == s) ordered.push_back(p);
    }
  }
  return ordered;
}

TEST_F(SetToolsTest, EveryToolAnswersForASetAsForOneDatabaseOfItsRecords) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Pairs pairs = random_pairs(seed, 600);
    pairs.insert(pairs.begin(), {{"red", "#ff0000"}, {"", "the empty key"}, {"red", "rose"}});
    const std::string db = build_with_tool(pairs, "one.db");
    std::vector<std::string> keys;
    for (const auto& [key, data] : pairs) keys.push_back(key);
    for (int i = 0; i < 40; ++i) keys.push_back("absent" + std::to_string(i));
    const std::string key_list = escaped_lines(keys);
    // Each lookup's answers from the one database; a key list goes before
    // the operand, a key after it.
    const std::vector<std::vector<std::string>> lookups = {
        {"red"},      {"--all", "red"}, {"-r", ""},   {"-a0", "red"}, {"absent"},
        {"-ek", "-"}, {"-eak", "-"},    {"-rk", "-"}, {"-reak", "-"},
    };
    auto with = [](std::vector<std::string> args, const std::string& operand) {
      args.insert(args.back() == "-" ? args.end() : args.end() - 1, operand);
      return args;
    };
    std::vector<RunResult> answers;
    for (const auto& args : lookups)
      answers.push_back(tool("pindrel-get", with(args, db), key_list));

    for (uint32_t shards : {1u, 3u, 8u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(shards) + " shards");
      const std::string set = sets.file(std::to_string(seed) + "-" + std::to_string(shards));
      const std::string version = publish(set, shards, pairs);
      // Lookups through the set's directory and through its version's: the
      // answers of the one database, in every form.
      for (const std::string& path : {set, version}) {
        for (size_t i = 0; i < lookups.size(); ++i) {
          SCOPED_TRACE(::testing::PrintToString(lookups[i]));
          RunResult r = tool("pindrel-get", with(lookups[i], path), key_list);
          EXPECT_EQ(r.status, answers[i].status);
          EXPECT_TRUE(r.out == answers[i].out);
          EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(tool("pindrel-verify", {path}).out, "ok: " + std::to_string(pairs.size()) +
                                                          " records in " + std::to_string(shards) +
                                                          " shards\n");
      }

      // A dump: the records shard after shard, which build the one
      // database's records again.
      const Pairs ordered = in_shard_order(pairs, shards);
      RunResult dump = tool("pindrel-dump", {set});
      ASSERT_EQ(dump.status, 0) << dump.err;
      EXPECT_TRUE(dump.out == record_stream(ordered));
      // Keys: each once, in order of first appearance in that order.
      std::vector<std::string> first, every;
      for (const auto& [key, data] : ordered) {
        every.push_back(key);
        if (std::find(first.begin(), first.end(), key) == first.end()) first.push_back(key);
      }
      EXPECT_TRUE(tool("pindrel-dump", {"-ke", set}).out == escaped_lines(first));
      EXPECT_TRUE(tool("pindrel-dump", {"-kae", set}).out == escaped_lines(every));
    }
  }
}

TEST_F(SetToolsTest, StatsGiveEachShardAndTheirSum) {
  // "one" lies in shard 0 of 2, "a" and "red" in shard 1 (pindrel(5) has the
  // first two); the two records of "a" make the largest table, in bucket 196.
  const std::string set = sets.file("set");
  publish(set, 2, {{"a", "xy"}, {"one", ""}, {"a", "z"}, {"red", "#ff0000"}});
  RunResult r = tool("pindrel-stats", {set});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "shards           2\n"
            "records          4\n"
            "key bytes        8\n"
            "data bytes       10\n"
            "file size        4210\n"
            "buckets used     3 of 512\n"
            "largest table    4 slots, shard 1, bucket 196\n"
            "probe distance   records\n"
            "  0              3\n"
            "  1              1\n"
            "  2              0\n"
            "  3              0\n"
            "  4              0\n"
            "  5              0\n"
            "  6              0\n"
            "  7              0\n"
            "  8              0\n"
            "  9              0\n"
            "  10+            0\n"
            "shard  records  key bytes  data bytes  file size  buckets used  largest table\n"
            "0      1        3          0           2075       1             2\n"
            "1      3        5          10          2135       2             4\n");

  // As JSON: the sum's figures, the largest table's shard, each shard's
  // figures as a database's.
  r = tool("pindrel-stats", {"--json", set});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"records\": 4, \"key_bytes\": 8, \"data_bytes\": 10, \"file_size\": 4210, "
            "\"buckets_used\": 3, \"buckets\": 512, \"largest_table\": 4, \"largest_bucket\": 196, "
            "\"probe_distances\": [3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0], \"largest_table_shard\": 1, "
            "\"shards\": [{\"records\": 1, \"key_bytes\": 3, \"data_bytes\": 0, \"file_size\": "
            "2075, \"buckets_used\": 1, \"buckets\": 256, \"largest_table\": 2, "
            "\"largest_bucket\": 129, \"probe_distances\": [1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]}, "
            "{\"records\": 3, \"key_bytes\": 5, \"data_bytes\": 10, \"file_size\": 2135, "
            "\"buckets_used\": 2, \"buckets\": 256, \"largest_table\": 4, \"largest_bucket\": "
            "196, \"probe_distances\": [2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0]}]}\n");

  // A set without records has no largest table anywhere.
  const std::string empty = sets.file("empty");
  publish(empty, 3, {});
  r = tool("pindrel-stats", {"--json", empty});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"largest_bucket\": null, \"probe_distances\": [0, 0, 0, 0, 0, 0, 0, "
                       "0, 0, 0, 0], \"largest_table_shard\": null, \"shards\": [{"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(tool("pindrel-verify", {empty}).out, "ok: 0 records in 3 shards\n");
  EXPECT_EQ(tool("pindrel-dump", {empty}).out, "\n");
}

// --- sets that are wrong on disk -------------------------------------------

// What one tool run must give. "$S" stands for the set's directory, "$V" for
// its version's, "$F" for the damaged shard's file.
struct Expected {
  std::vector<std::string> args;  // "SET" stands for the operand
  int status;
  std::string out;
  std::string err;
};

class DamagedSetToolsTest : public SetToolsTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 30; ++i) pairs.emplace_back("key" + std::to_string(i), "data");
    publish(sets.file("good"), 3, pairs);
    for (const auto& [key, data] : pairs) {
      if (shard_of(key_hash(key), 3) == 1 && key1.empty()) key1 = key;
    }
    ASSERT_GT(shard_records(1), 0u);
    ASSERT_FALSE(key1.empty());
    shard1_size = read_file(sets.file("good") + "/v00000001/shard-00001.db").size();
  }
  // The records of `pairs` in shard `shard` of 3.
  uint64_t shard_records(uint32_t shard) const {
    uint64_t n = 0;
    for (const auto& [key, data] : pairs) n += shard_of(key_hash(key), 3) == shard;
    return n;
  }
  // A fresh copy of the good set, named `name`.
  std::string copy_of_good(const std::string& name) {
    return copy_set(sets.file("good"), sets.file(name));
  }
  // Runs every case of `runs` on `operand` of the set `set`.
  void expect_runs(const std::string& set, const std::string& operand,
                   const std::vector<std::pair<std::string, Expected>>& runs) {
    auto fill = [&](std::string s) {
      const std::string v = set + "/v00000001";
      for (auto [from, to] : {std::pair{"$F", v + "/shard-00001.db"}, {"$V", v}, {"$S", set}}) {
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, 2, to);
      }
      return s;
    };
    for (const auto& [name, want] : runs) {
      std::vector<std::string> args;
      for (const std::string& a : want.args) args.push_back(a == "SET" ? operand : a);
      SCOPED_TRACE(name + " " + ::testing::PrintToString(args));
      RunResult r = tool(name, args, key1 + "\n");
      EXPECT_EQ(r.status, want.status);
      EXPECT_EQ(r.out, fill(want.out));
      EXPECT_EQ(r.err, fill(want.err));
    }
  }

  Pairs pairs;
  std::string key1;  // a key of shard 1
  uint64_t shard1_size = 0;
};

// Sets that do not open: every tool says why in one line, the message the
// library gives, with 111; pindrel-verify says a fault of the set's (one
// the library calls corrupt) on standard output with 100.
TEST_F(DamagedSetToolsTest, ASetThatDoesNotOpenGivesEveryToolTheLibrarysMessage) {
  const std::string shard1 = "/v00000001/shard-00001.db";
  auto manifest_edit = [](const std::string& from, const std::string& to) {
    return [from, to](const std::string& s) {
      const std::string m = s + "/v00000001/MANIFEST";
      write_file(m, replaced(read_file(m), from, to));
    };
  };
  // Field `field` (from 0) of shard `shard`'s line in the manifest set to `to`.
  auto manifest_field = [](uint32_t shard, size_t field, const std::string& to) {
    return [=](const std::string& s) {
      const std::string m = s + "/v00000001/MANIFEST";
      std::string text = read_file(m);
      size_t at = text.find("shard " + std::to_string(shard) + " ");
      for (size_t i = 0; i < field; ++i) at = text.find(' ', at) + 1;
      text.replace(at, text.find_first_of(" \n", at) - at, to);
      write_file(m, text);
    };
  };
  const struct {
    const char* name;
    std::function<void(const std::string& set)> damage;
    bool corrupt;
    std::string message;
    bool open_version = false;  // the operand is $V, not $S
  } cases[] = {
      {"a shard file missing", [&](auto& s) { ASSERT_EQ(unlink((s + shard1).c_str()), 0); }, true,
       "$S/CURRENT names v00000001: unable to open $F: No such file or directory (no complete "
       "version before it to go back to: build the set again)"},
      {"a shard cut short", [&](auto& s) { ASSERT_EQ(truncate((s + shard1).c_str(), 100), 0); },
       true,
       "$F: corrupt database at offset 0: file of 100 bytes is shorter than the 2048-byte "
       "header"},
      {"a shard longer than its size in the manifest",
       [&](auto& s) {
         const std::string f = s + shard1;
         write_file(f, read_file(f) + "tail");
       },
       true,
       "$F: " + std::to_string(shard1_size + 4) + " bytes, where $V/MANIFEST line 5 says " +
           std::to_string(shard1_size)},
      {"a record count in the manifest that differs", manifest_field(1, 4, "31"), true,
       "$F: " + std::to_string(shard_records(1)) +
           " records by its tables, where $V/MANIFEST line 5 says 31"},
      {"a manifest cut short",
       [&](auto& s) {
         const std::string m = s + "/v00000001/MANIFEST";
         const std::string text = read_file(m);
         write_file(m, text.substr(0, text.size() - 4));
       },
       true, "$V/MANIFEST: manifest line 6: no \"end\": the manifest is incomplete"},
      {"an unknown shard function", manifest_edit("fmix32-mulshift", "crc32-mod"), true,
       "$V/MANIFEST: manifest line 2: unknown shard function \"crc32-mod\""},
      {"a shard count other than the shards listed", manifest_edit("shards 3", "shards 2"), true,
       "$V/MANIFEST: manifest line 6: more shards than the 2 declared"},
      {"a shard that is a directory",
       [&](auto& s) {
         ASSERT_EQ(unlink((s + shard1).c_str()), 0);
         ASSERT_EQ(mkdir((s + shard1).c_str(), 0777), 0);
       },
       false, "unable to read $F: Is a directory"},
      {"CURRENT to nowhere",
       [&](auto& s) {
         ASSERT_EQ(unlink((s + "/CURRENT").c_str()), 0);
         ASSERT_EQ(symlink("v00000099", (s + "/CURRENT").c_str()), 0);
       },
       false,
       "$S/CURRENT names v00000099: unable to open $S/v00000099/MANIFEST: No such file or "
       "directory"},
      {"CURRENT a plain file",
       [&](auto& s) {
         ASSERT_EQ(unlink((s + "/CURRENT").c_str()), 0);
         write_file(s + "/CURRENT", "v00000001\n");
       },
       true, "$S/CURRENT is not a symbolic link"},
      {"the live version without its manifest",
       [&](auto& s) { ASSERT_EQ(unlink((s + "/v00000001/MANIFEST").c_str()), 0); }, false,
       "$S/CURRENT names v00000001: unable to open $V/MANIFEST: No such file or directory"},
      // A set reads only its own files: a link, even to the very same bytes,
      // is refused.
      {"a shard that is a link to a copy of it elsewhere",
       [&](auto& s) {
         ASSERT_EQ(rename((s + shard1).c_str(), (s + "-elsewhere.db").c_str()), 0);
         ASSERT_EQ(symlink((s + "-elsewhere.db").c_str(), (s + shard1).c_str()), 0);
       },
       true, "$F: a symbolic link, not a file of the set"},
      {"a manifest that is a link",
       [&](auto& s) {
         const std::string m = s + "/v00000001/MANIFEST";
         ASSERT_EQ(rename(m.c_str(), (s + "-MANIFEST").c_str()), 0);
         ASSERT_EQ(symlink((s + "-MANIFEST").c_str(), m.c_str()), 0);
       },
       true, "$V/MANIFEST: a symbolic link, not a file of the set"},
      {"a version directory that is a link to a copy of it elsewhere",
       [&](auto& s) {
         ASSERT_EQ(mkdir((s + "-elsewhere").c_str(), 0777), 0);
         const std::string v = s + "/v00000001", moved = s + "-elsewhere/v00000001";
         ASSERT_EQ(rename(v.c_str(), moved.c_str()), 0);
         ASSERT_EQ(symlink(moved.c_str(), v.c_str()), 0);
       },
       true, "$V: a symbolic link, not a version directory of the set"},
      {"a CR after the manifest's format number",
       manifest_edit("pindrel-set 1\n", "pindrel-set 1\r\n"), true,
       "$V/MANIFEST: manifest line 1: unknown manifest format 1\\r"},
      {"an upper-case checksum",
       [&](auto& s) {
         const std::string m = s + "/v00000001/MANIFEST";
         std::string text = read_file(m);
         const size_t at = text.find("xxh3-64:") + 8;
         for (size_t i = at; i < at + 16; ++i) text[i] = static_cast<char>(std::toupper(text[i]));
         if (text.substr(at, 16) == read_file(m).substr(at, 16)) text[at] = 'A';  // all digits
         write_file(m, text);
       },
       true, "$V/MANIFEST: manifest line 4: bad checksum"},
      {"a version directory without its manifest",
       [&](auto& s) { ASSERT_EQ(unlink((s + "/v00000001/MANIFEST").c_str()), 0); }, false,
       "unable to open set $V: neither CURRENT (a set's directory) nor MANIFEST (a complete "
       "version of one) is there",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string set = copy_of_good("case-" + std::to_string(n++));
    c.damage(set);
    if (HasFatalFailure()) return;
    const std::string& message = c.message;
    const std::string operand = set + (c.open_version ? "/v00000001" : "");
    const std::string fatal = "fatal: " + message + "\n";
    expect_runs(
        set, operand,
        {{"pindrel-get", {{"SET", "key1"}, 111, "", "pindrel-get: " + fatal}},
         {"pindrel-get", {{"-k", "-", "SET"}, 111, "", "pindrel-get: " + fatal}},
         {"pindrel-dump", {{"-k", "SET"}, 111, "", "pindrel-dump: " + fatal}},
         {"pindrel-stats", {{"--json", "SET"}, 111, "", "pindrel-stats: " + fatal}},
         {"pindrel-verify", c.corrupt ? Expected{{"SET"}, 100, message + "\n", ""}
                                      : Expected{{"SET"}, 111, "", "pindrel-verify: " + fatal}}});
  }
}

// Sets that open but are damaged further in: each tool meets the fault, or
// not, as on one database, and names the shard's file and the offset in it.
TEST_F(DamagedSetToolsTest, DamageInsideAShardIsNamedByItsFileAndOffset) {
  const std::string set = copy_of_good("inside");
  const std::string file = set + "/v00000001/shard-00001.db";
  std::string bytes = read_file(file);
  // key1's slot points into the header.
  Database shard = open(file);
  const Layout layout(shard);
  const KeyHash h = key_hash(key1);
  const uint32_t bucket = hash_bucket(h);
  uint64_t slot_at = 0;
  for (uint32_t i = hash_start_slot(h, layout.table_slots(bucket));; ++i) {
    const uint32_t slot = i % layout.table_slots(bucket);
    if (layout.slot(bucket, slot).hash == h) {
      slot_at = layout.slot_offset(bucket, slot);
      break;
    }
  }
  bytes.replace(slot_at + SLOT_POS_AT, 4, u32(16));
  write_file(file, bytes);
  const std::string at = std::to_string(slot_at);
  const std::string probe_fault = "$F: corrupt database at offset " + at +
                                  ": the slot points at 16: a record position inside "
                                  "the header\n";
  const Pairs ordered = in_shard_order(pairs, 3);
  const Pairs shard0(ordered.begin(), ordered.begin() + shard_records(0));
  std::string shard0_keys;
  for (const auto& [key, data] : shard0) shard0_keys += key + "\n";
  expect_runs(
      set, set,
      {{"pindrel-get", {{"SET", key1}, 111, "", "pindrel-get: fatal: " + probe_fault}},
       {"pindrel-get", {{"-k", "-", "SET"}, 111, "", "pindrel-get: fatal: " + probe_fault}},
       {"pindrel-get", {{"SET", "key0"}, 0, "data", ""}},
       {"pindrel-dump", {{"SET"}, 0, record_stream(ordered), ""}},
       // key1 is shard 1's first record: the keys before it go out.
       {"pindrel-dump", {{"-k", "SET"}, 111, shard0_keys, "pindrel-dump: fatal: " + probe_fault}},
       {"pindrel-verify",
        {{"SET"},
         100,
         "$F: corrupt database at offset " + at +
             ": slot position 16 is not at a record boundary\n",
         ""}}});

  // A record that runs past the records: walks stop at it, naming its file.
  const std::string cut = copy_of_good("record");
  std::string record = read_file(cut + "/v00000001/shard-00001.db");
  record.replace(HEADER_SIZE, 4, u32(0xFFFFFFFF));
  write_file(cut + "/v00000001/shard-00001.db", record);
  const std::string runs_past =
      "$F: corrupt database at offset 2048: the record runs past the end of the record region\n";
  std::string shard0_records = record_stream(shard0);
  shard0_records.pop_back();  // the line feed that ends a whole dump
  expect_runs(
      cut, cut,
      {{"pindrel-dump", {{"SET"}, 111, shard0_records, "pindrel-dump: fatal: " + runs_past}},
       {"pindrel-stats", {{"SET"}, 111, "", "pindrel-stats: fatal: " + runs_past}},
       {"pindrel-verify", {{"SET"}, 100, runs_past, ""}}});

  // A record outside its key's shard: a lookup of its key finds nothing
  // there, as the shard function sends it elsewhere; only verify and a dump
  // of first keys, which looks every key up, see why.
  const std::string misplaced = sets.file("misplaced");
  const uint32_t home = shard_of(key_hash("stray"), 3), wrong = (home + 1) % 3;
  publish(misplaced, 3, {{"stray", "x"}, {"home", "y"}}, [&](std::string_view key, uint32_t n) {
    return key == "stray" ? wrong : shard_of(key_hash(key), n);
  });
  const std::string wrong_file =
      misplaced + "/v00000001/shard-0000" + std::to_string(wrong) + ".db";
  expect_runs(
      misplaced, misplaced,
      {{"pindrel-get", {{"SET", "stray"}, 100, "", ""}},
       {"pindrel-dump",
        {{"-k", "SET"},
         111,
         // "home" goes out if its shard comes first; in its shard, "stray" does
         shard_of(key_hash("home"), 3) < wrong ? "home\n" : "",
         "pindrel-dump: fatal: " + wrong_file +
             ": corrupt database at offset 2048: no lookup of its key finds a record\n"}},
       {"pindrel-verify",
        {{"SET"},
         100,
         wrong_file + ": corrupt database at offset 2048: the record's key belongs in shard " +
             std::to_string(home) + ", not " + std::to_string(wrong) + "\n",
         ""}}});

  // A changed data byte: the files still hold together, so lookups answer
  // what the file says; verify finds the checksum that differs.
  const std::string changed = copy_of_good("checksum");
  const std::string changed_file = changed + "/v00000001/shard-00001.db";
  std::string data = read_file(changed_file);
  data[HEADER_SIZE + RECORD_HEADER_SIZE + key1.size()] ^= 1;  // the first record's data
  write_file(changed_file, data);
  RunResult r = tool("pindrel-verify", {changed});
  EXPECT_EQ(r.status, 100);
  EXPECT_EQ(r.out.rfind(changed_file + ": XXH3-64 ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(", where " + changed + "/v00000001/MANIFEST line 5 says "),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace pindrel::test
