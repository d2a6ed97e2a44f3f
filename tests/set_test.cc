// Reading sets: the answers of one database through N shards, versions
// republished under readers, and every way a set on disk can be wrong.

#include "pindrel/set.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "format/format.h"
#include "pindrel/verify.h"
#include "reader/layout.h"
#include "set/manifest.h"
#include "set/shard.h"
#include "set_build/commit.h"
#include "support/database_test.h"
#include "support/pairs.h"
#include "support/process.h"
#include "support/set_build.h"

namespace pindrel::test {
namespace {

// Reads sets through Set and SetVersion and checks their answers against a single database,
// against republishing under running readers, and against sets damaged on disk. publish builds and
// commits a version, open_set gives a handle on the set, and pin gives the version the handle is
// on, which stays readable after reload has moved on and after its files are removed. Set::open
// checks the manifest, file sizes and record counts, while checksums and the placement of records
// are left to verify. The damage tests work on copies of one good set, and most compare whole
// error messages.
class SetTest : public DatabaseTest {
 protected:
  // A committed version of `pairs` in `set_dir`; returns its directory.
  std::string publish(const std::string& set_dir, uint32_t shards, const Pairs& pairs,
                      uint32_t keep = 2, const Placement& placement = nullptr) {
    std::string version_dir;
    Status s = build_set(set_dir, shards, pairs, keep, &version_dir, placement);
    EXPECT_TRUE(s.ok()) << s.message();
    return version_dir;
  }
  static Set open_set(const std::string& path) {
    Result<Set> set = Set::open(path);
    EXPECT_TRUE(set.ok()) << set.status().message();
    return std::move(*set);
  }
  TempDir sets{set_scratch_base()};
};

// What a lookup answered, comparable across sources.
std::string answer(const Result<std::string_view>& r) {
  // The prefix keeps a record with empty data ("found:") apart from no record ("absent"), and a
  // fault carries its message, so comparing two strings compares the kind of answer too.
  if (r.ok()) return "found:" + std::string(*r);
  return r.status().not_found_error() ? "absent" : "fault:" + r.status().message();
}

TEST_F(SetTest, EveryKeyGivesTheRecordsOfOneDatabaseOfTheSameInput) {
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    const Pairs pairs = random_pairs(seed);
    // The reference: one database of the same pairs in the same order. The set must match it for
    // every key, whether present, absent or repeated.
    Database db = open(build_with_writer(pairs, "one-" + std::to_string(seed) + ".db"));
    std::vector<std::string> keys;
    for (const auto& [key, data] : pairs) keys.push_back(key);
    for (const auto& [key, data] : Pairs(pairs.begin(), pairs.begin() + pairs.size() / 4)) {
      keys.push_back(key + '\x01');  // absent, as is the key below
      // The length is given because the key starts with a NUL: 1 + 6 + 1 = 8 bytes. It is added
      // once per round, so the batch below holds the same absent key many times.
      keys.push_back(std::string("\0absent\xff", 8));
    }
    // The empty key is asked for whether or not this seed's pairs hold it, since the database
    // gives the expected answer either way.
    keys.push_back("");
    for (uint32_t shards : {1u, 3u, 8u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(shards) + " shards");
      const std::string dir = sets.file(std::to_string(seed) + "-" + std::to_string(shards));
      publish(dir, shards, pairs);
      Set set = open_set(dir);
      ASSERT_EQ(set.shard_count(), shards);

      for (const std::string& key : keys) {
        // Every record of a key is compared here, in order, and only the one that get picks on the
        // next line. A set that kept the first record but lost or reordered the rest would pass
        // the second check alone.
        EXPECT_EQ(all_data(set, key), all_data(db, key));
        EXPECT_EQ(answer(set.get(key)), answer(db.get(key)));
      }
      // The whole batch at once: duplicates, absent, binary and empty keys.
      const std::vector<std::string_view> batch(keys.begin(), keys.end());
      // Filled with false hits beforehand, so an entry that get_many forgot to write would show as
      // "found:stale", above all for the absent keys.
      std::vector<Database::Hit> hits(batch.size(), Database::Hit{"stale", true});
      ASSERT_TRUE(set.get_many(batch, hits).ok());
      for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(hits[i].found ? "found:" + std::string(hits[i].data) : "absent",
                  answer(set.get(batch[i])));
      }

      // records(): shard after shard, each shard's records in input order.
      Pairs expected;
      // The pairs are scanned once per shard, which gives the order a walk must have: all of shard
      // 0, then shard 1, with input order kept inside each. Repeated keys stay in order, as they
      // share a shard.
      for (uint32_t s = 0; s < shards; ++s) {
        for (const auto& p : pairs) {
          if (shard_of(key_hash(p.first), shards) == s) expected.push_back(p);
        }
      }
      Pairs walked;
      uint32_t last_shard = 0;
      SetRecordCursor c = set.records();
      while (c.next()) {
        walked.emplace_back(c.key(), c.data());
        EXPECT_GE(c.shard(), last_shard);
        // A record's key must map to the very shard it was read from, so this checks the placement
        // of every record as well as the cursor's own count.
        EXPECT_EQ(c.shard(), set.pin()->shard_of(c.key()));
        last_shard = c.shard();
      }
      // next returns false both at the end and on a fault; only the status tells them apart. The
      // call after it checks that a finished cursor stays finished.
      EXPECT_TRUE(c.status().ok()) << c.status().message();
      EXPECT_FALSE(c.next());
      EXPECT_EQ(walked, expected);
    }
  }
}

TEST_F(SetTest, GetManyAnswersInTheCallersOrderPastOneGroupOfKeys) {
  // "k" and a number; "k" + std::to_string(n) draws a false -Wrestrict from g++ 12.
  auto key = [](uint32_t n) { return std::string("k").append(std::to_string(n)); };
  Pairs pairs;
  for (uint32_t i = 0; i < 500; ++i) pairs.emplace_back(key(i), std::to_string(i));
  const std::string dir = sets.file("set");
  publish(dir, 5, pairs);
  Set set = open_set(dir);
  // More keys than get_many sorts by shard at once (65536), drawn in a
  // scrambled order with absent ones among them.
  std::vector<std::string> keys;
  // 7919 shares no factor with 600, so each run of 600 indices visits every number from 0 to 599
  // once: 0, 119, 238, 357 and so on. The numbers from 500 up are absent, which makes one key in
  // six a miss. 70000 keys fill one group of 65536 and leave 4464 for a second.
  for (uint32_t i = 0; i < 70000; ++i) keys.push_back(key(i * 7919 % 600));
  const std::vector<std::string_view> batch(keys.begin(), keys.end());
  std::vector<Database::Hit> hits(batch.size());
  ASSERT_TRUE(set.get_many(batch, hits).ok());
  for (size_t i = 0; i < batch.size(); ++i) {
    // The same formula as above gives the number that belongs at position i, so an answer put back
    // in the wrong place after the sort by shard is caught.
    const uint32_t n = i * 7919 % 600;
    ASSERT_EQ(hits[i].found, n < 500) << batch[i];
    if (hits[i].found) {
      // A key's data is its own number, so "k119" must answer "119".
      ASSERT_EQ(hits[i].data, batch[i].substr(1)) << batch[i];
    }
  }
}

TEST_F(SetTest, VerifyAndStatsCoverEveryShard) {
  const Pairs pairs = random_pairs(3, 2000);
  // The same input as one database gives the totals that the shards' figures have to add up to.
  Database db = open(build_with_writer(pairs));
  const std::string dir = sets.file("set");
  publish(dir, 4, pairs);
  auto v = open_set(dir).pin();
  Result<uint64_t> records = verify(*v);
  ASSERT_TRUE(records.ok()) << records.status().message();
  EXPECT_EQ(*records, pairs.size());

  Result<SetStats> st = stats(*v);
  Result<Stats> one = stats(db);
  ASSERT_TRUE(st.ok() && one.ok());
  ASSERT_EQ(st->shards.size(), 4u);
  EXPECT_EQ(st->total.records, one->records);
  EXPECT_EQ(st->total.key_bytes, one->key_bytes);
  EXPECT_EQ(st->total.data_bytes, one->data_bytes);
  // Each shard has a header of its own.
  EXPECT_EQ(st->total.file_size, one->file_size + 3 * uint64_t{HEADER_SIZE});
  uint64_t largest = 0, met = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    Result<Stats> s = stats(v->shard(i));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(st->shards[i].records, s->records);
    EXPECT_EQ(st->shards[i].records, v->shard_records(i));
    // A largest table is a maximum over the shards, not a sum like the record and byte counts.
    largest = std::max<uint64_t>(largest, s->largest_table);
  }
  // Every record is counted at exactly one distance, so the counts add up to the number of
  // records.
  for (uint64_t d : st->total.distance) met += d;
  EXPECT_EQ(met, pairs.size());
  EXPECT_EQ(st->total.largest_table, largest);
  // The stats also say which shard has the largest table. With a tie more than one shard would be
  // right, so the table's size is compared and not the index.
  EXPECT_EQ(st->shards[st->largest_table_shard].largest_table, largest);
}

// --- republishing under readers -------------------------------------------

// Version n of the set: every key twice, its data the version's name and
// that name with "/2", so that a reader can tell which version answered.
Pairs version_pairs(uint64_t n) {
  Pairs pairs;
  const std::string tag = set_version_name(n);
  // All first records come before all second ones, so the two records of a key are 40 pairs apart
  // in the input. Readers must still get the plain tag first.
  for (int k = 0; k < 40; ++k) pairs.emplace_back("key" + std::to_string(k), tag);
  for (int k = 0; k < 40; ++k) pairs.emplace_back("key" + std::to_string(k), tag + "/2");
  return pairs;
}

// Empty when every key of `v` answers from the one version `v` is; else
// what differs.
std::string whole_version(const SetVersion& v) {
  const std::string tag = v.name();
  std::vector<std::string> keys;
  for (int k = 0; k < 40; ++k) keys.push_back("key" + std::to_string(k));
  for (const std::string& key : keys) {
    std::vector<std::string> found;
    // The data is copied into strings at each step and compared as a list, so a missing, extra or
    // swapped record counts as a fault just as another version's tag does.
    for (KeyCursor c = v.find(key); c.next();) found.emplace_back(c.data());
    if (found != std::vector<std::string>{tag, tag + "/2"})
      return tag + ": " + key + " has " + std::to_string(found.size()) + " records, first '" +
             (found.empty() ? "" : found[0]) + "'";
  }
  const std::vector<std::string_view> batch(keys.begin(), keys.end());
  std::vector<Database::Hit> hits(batch.size());
  if (Status s = v.get_many(batch, hits); !s.ok()) return s.message();
  // get_many gives a key's first record, so the data must be the tag without "/2".
  for (const Database::Hit& h : hits) {
    if (!h.found || h.data != tag) return tag + ": get_many gave '" + std::string(h.data) + "'";
  }
  return "";
}

TEST_F(SetTest, ReadersSeeOneWholeVersionWhileTheSetIsRepublished) {
  constexpr uint64_t VERSIONS = 60;
  const std::string dir = sets.file("set");
  // Keep is 1 throughout, so each commit removes the version before it while readers may be
  // opening or reading it. That is the hardest case for them.
  publish(dir, 4, version_pairs(1), 1);
  Set live = open_set(dir);

  std::atomic<bool> done{false};
  std::mutex lock;
  std::vector<std::string> faults;
  // Called from the reader threads, so the list is locked. It stops at ten entries, since a fault
  // that repeats in a tight loop would otherwise fill memory and the report.
  auto fault = [&](const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    if (faults.size() < 10) faults.push_back(what);
  };
  std::atomic<uint64_t> fresh_opens{0}, reloads{0}, moves{0}, in_flight{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {  // handles opened afresh
    readers.emplace_back([&] {
      while (!done) {
        Result<Set> set = Set::open(dir);
        if (!set.ok()) {
          fault("open: " + set.status().message());
          continue;
        }
        // The pin is a temporary that lives until the whole expression has been evaluated, and
        // whole_version returns its own string, so nothing here outlasts the version it was read
        // from.
        if (std::string why = whole_version(*set->pin()); !why.empty()) fault(why);
        ++fresh_opens;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {  // one handle, pinned, never going back
    readers.emplace_back([&] {
      std::string last;
      while (!done) {
        std::shared_ptr<const SetVersion> v = live.pin();
        if (std::string why = whole_version(*v); !why.empty()) fault(why);
        // Names have a fixed width at these numbers, so comparing them as strings compares the
        // versions: v00000009 sorts before v00000010.
        if (v->name() < last) fault("went back from " + last + " to " + v->name());
        last = v->name();
      }
    });
  }
  std::vector<std::string> keys;
  for (int k = 0; k < 40; ++k) keys.push_back("key" + std::to_string(k));
  const std::vector<std::string_view> batch(keys.begin(), keys.end());
  for (int t = 0; t < 2; ++t) {  // lookups through the handle itself, in flight across reloads
    readers.emplace_back([&] {
      std::vector<Database::Hit> hits(batch.size());
      while (!done) {
        for (std::string_view key : batch) {
          // Only success is checked. The handle may move between two calls, so which version
          // answered is not known here; but every version has all forty keys, so no lookup may
          // miss.
          if (!live.get(key).ok()) fault("get through the handle failed");
        }
        if (!live.get_many(batch, hits).ok()) fault("get_many through the handle failed");
        // Each round makes 40 single lookups and one batch of 40, so it adds 80.
        in_flight += batch.size() * 2;
      }
    });
  }
  // One thread alone reloads the shared handle, while four others pin it or look keys up through
  // it without a lock of their own.
  readers.emplace_back([&] {
    while (!done) {
      Result<bool> moved = live.reload();
      if (!moved.ok()) fault("reload: " + moved.status().message());
      ++reloads;
      if (moved.ok() && *moved) ++moves;
    }
  });

  for (uint64_t n = 2; n <= VERSIONS; ++n) {
    // An EXPECT, because an ASSERT would return while the threads are still joinable, and
    // destroying a joinable std::thread ends the process. The path also shows that the numbers run
    // on without gaps.
    EXPECT_EQ(publish(dir, 4, version_pairs(n), 1), set_version_dir(dir, n));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  // The threads have been joined, so the list is read without the lock.
  for (const std::string& f : faults) ADD_FAILURE() << f;
  // The reloading thread may have stopped before it saw version 60, so one more reload here makes
  // the final state certain.
  ASSERT_TRUE(live.reload().ok());
  EXPECT_EQ(live.version(), set_version_name(VERSIONS));
  EXPECT_EQ(whole_version(*live.pin()), "");
  // How often readers met a republication depends on scheduling, so the counts are printed for
  // whoever reads the log and not checked.
  std::printf("%" PRIu64 " fresh opens, %" PRIu64 " reloads (%" PRIu64 " moved), %" PRIu64
              " lookups through the handle\n",
              fresh_opens.load(), reloads.load(), moves.load(), in_flight.load());
}

TEST_F(SetTest, ReloadMovesToTheLiveVersionAndAPinKeepsItsOwn) {
  const std::string dir = sets.file("set");
  publish(dir, 3, version_pairs(1), 1);
  Set set = open_set(dir);
  // The result tells whether the handle moved, not whether the call worked: staying on the live
  // version is ok with false.
  Result<bool> moved = set.reload();
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(*moved);  // still the live version

  std::shared_ptr<const SetVersion> first = set.pin();
  // Read before the second version is published. The view points into version 1 and is used again
  // once its files are gone.
  Result<std::string_view> old_value = first->get("key7");
  ASSERT_TRUE(old_value.ok());
  const std::string v2 = publish(dir, 3, version_pairs(2), 1);  // keeps 1: v1 is removed
  EXPECT_FALSE(file_exists(set_version_dir(dir, 1)));
  moved = set.reload();
  ASSERT_TRUE(moved.ok()) << moved.status().message();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(set.version(), "v00000002");
  EXPECT_EQ(set.pin()->number(), 2u);
  EXPECT_EQ(first->number(), 1u);
  EXPECT_EQ(answer(set.get("key7")), "found:v00000002");
  // The pinned version and its views outlive the reload and the removal.
  EXPECT_EQ(*old_value, "v00000001");
  EXPECT_EQ(whole_version(*first), "");

  // A version that cannot be opened leaves the handle where it was.
  const std::string v3 = publish(dir, 3, version_pairs(3), 2);
  ASSERT_EQ(unlink((v3 + "/" + set_shard_name(2)).c_str()), 0);
  moved = set.reload();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.status().message(),
            dir + "/CURRENT names v00000003: unable to open " + v3 +
                "/shard-00002.db: No such file or directory (to go back to v00000002, the newest "
                "complete version before it: pindrel-set rollback " +
                dir + ")");
  // The failed reload changed nothing: the handle still names version 2 and still answers from it,
  // although CURRENT points at version 3.
  EXPECT_EQ(set.version(), "v00000002");
  EXPECT_EQ(answer(set.get("key7")), "found:v00000002");

  // A handle on one version's directory stays on it.
  Set fixed = open_set(v2);
  EXPECT_EQ(fixed.version(), "v00000002");
  // Publishing version 4 moves CURRENT, but this handle was opened on a version's directory and
  // not on the set, so reload has nowhere to move it and returns false.
  publish(dir, 3, version_pairs(4), 2);
  moved = fixed.reload();
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(*moved);
  EXPECT_EQ(answer(fixed.get("key7")), "found:v00000002");
}

// --- sets that are wrong on disk -------------------------------------------

std::string hex64(uint64_t v) {
  // Sixteen digits and the NUL fit in 24 bytes. The digits are lower-case and padded with zeros,
  // as the manifest writes them, so the text can be searched for there.
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIx64, v);
  return text;
}

class DamagedSetTest : public SetTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 30; ++i) pairs.emplace_back("key" + std::to_string(i), "data");
    // The good set is built once for each test and never damaged itself: the tests spoil copies of
    // it, so one kind of damage cannot hide or cause another.
    good_version = publish(sets.file("good"), 3, pairs);
    Manifest m;
    std::string error;
    ASSERT_TRUE(manifest_parse(read_file(good_version + "/MANIFEST"), &m, &error)) << error;
    said = m.shards[1];
    // The tests need a record in shard 1 to damage. If the shard function ever left it empty, this
    // stops the test here with a plain cause.
    ASSERT_GT(said.records, 0u);
  }
  // A fresh copy of the good set, named `name`.
  std::string copy_of_good(const std::string& name) {
    return copy_set(sets.file("good"), sets.file(name));
  }

  Pairs pairs;
  std::string good_version;
  ManifestShard said;  // shard 1 as the manifest has it
};

TEST_F(DamagedSetTest, EachFaultIsAClearErrorAtOpen) {
  const std::string size = std::to_string(said.size), records = std::to_string(said.records);
  // Shard 1's line of the manifest, line 5, with its fields as given.
  auto line = [&](const std::string& size, const std::string& records) {
    return "shard 1 shard-00001.db " + size + " " + records + " xxh3-64:" + hex64(said.checksum);
  };
  // Each case spoils a fresh copy through `damage` and names the exact code and message that
  // Set::open must then give. The markers in the message are filled in later, as the copy's path
  // is not known until the case runs.
  struct Case {
    const char* name;
    std::function<void(const std::string& set, const std::string& v)> damage;
    ErrorCode code;
    std::string message;        // $S: the set's directory, $V: its version's
    bool open_version = false;  // open $V rather than $S
  };
  auto manifest_edit = [](const std::string& from, const std::string& to) {
    // `from` and `to` are captured by value: they are references to temporaries that are gone by
    // the time the case runs.
    return [from, to](const std::string&, const std::string& v) {
      write_file(v + "/MANIFEST", replaced(read_file(v + "/MANIFEST"), from, to));
    };
  };
  const std::string shard1 = "/shard-00001.db";
  // A version opened by its directory gives the plain error, while one reached through CURRENT
  // adds what CURRENT names and, for a missing shard, whether an older version is left. The
  // over-long manifest has 17 << 20 = 17825792 bytes, more than the 16777216 allowed. The literal
  // with a NUL gives its length, 15, so as not to stop at it.
  const std::vector<Case> cases = {
      {"a shard file missing", [&](auto&, auto& v) { ASSERT_EQ(unlink((v + shard1).c_str()), 0); },
       ErrorCode::kCorrupt,
       "$S/CURRENT names v00000001: unable to open $V/shard-00001.db: No such file or directory "
       "(no complete version before it to go back to: build the set again)"},
      {"a shard file missing from a version opened by its directory",
       [&](auto&, auto& v) { ASSERT_EQ(unlink((v + shard1).c_str()), 0); }, ErrorCode::kCorrupt,
       "unable to open $V/shard-00001.db: No such file or directory", true},
      {"a shard cut short",
       [&](auto&, auto& v) { ASSERT_EQ(truncate((v + shard1).c_str(), 100), 0); },
       ErrorCode::kCorrupt,
       "$V/shard-00001.db: corrupt database at offset 0: file of 100 bytes is shorter than the "
       "2048-byte header"},
      {"a shard that is a directory",
       [&](auto&, auto& v) {
         // A directory can be opened for reading and fails only when it is read, so this reaches a
         // different error from a missing file.
         ASSERT_EQ(unlink((v + shard1).c_str()), 0);
         ASSERT_EQ(mkdir((v + shard1).c_str(), 0777), 0);
       },
       ErrorCode::kSystem, "unable to read $V/shard-00001.db: Is a directory"},
      {"a shard longer than the manifest says",
       [&](auto&, auto& v) { ASSERT_EQ(truncate((v + shard1).c_str(), said.size + 8), 0); },
       ErrorCode::kCorrupt,
       "$V/shard-00001.db: " + std::to_string(said.size + 8) +
           " bytes, where $V/MANIFEST line 5 says " + size},
      {"a size in the manifest that differs",
       manifest_edit(line(size, records), line(std::to_string(said.size - 1), records)),
       ErrorCode::kCorrupt,
       "$V/shard-00001.db: " + size + " bytes, where $V/MANIFEST line 5 says " +
           std::to_string(said.size - 1)},
      {"a record count in the manifest that differs",
       manifest_edit(line(size, records), line(size, std::to_string(said.records + 1))),
       ErrorCode::kCorrupt,
       "$V/shard-00001.db: " + records + " records by its tables, where $V/MANIFEST line 5 says " +
           std::to_string(said.records + 1)},
      {"fewer shards in the manifest than files",
       [&](auto&, auto& v) {
         std::string text = replaced(read_file(v + "/MANIFEST"), "shards 3", "shards 2");
         // The whole line is erased, from its start up to and including its line feed. The count
         // above it was changed to match, so the manifest is sound by itself, and only the extra
         // file on disk gives the fault away.
         const size_t line = text.find("shard 2 ");
         text.erase(line, text.find('\n', line) + 1 - line);
         write_file(v + "/MANIFEST", text);
       },
       ErrorCode::kCorrupt, "$V/shard-00002.db: a shard file beyond the 2 shards of $V/MANIFEST"},
      {"more shards declared than listed", manifest_edit("shards 3", "shards 4"),
       ErrorCode::kCorrupt, "$V/MANIFEST: manifest line 7: 3 shards listed, 4 declared"},
      {"an unknown shard function", manifest_edit("fmix32-mulshift", "crc32-mod"),
       ErrorCode::kCorrupt, "$V/MANIFEST: manifest line 2: unknown shard function \"crc32-mod\""},
      {"a damaged checksum field", manifest_edit(" xxh3-64:", " xxh3:"), ErrorCode::kCorrupt,
       "$V/MANIFEST: manifest line 4: bad checksum"},
      {"two shards' files swapped",
       [&](auto&, auto& v) {
         // The swap takes three steps by way of a name that occurs nowhere else. Replacing one
         // name directly by the other would leave two equal names and no way to tell them apart.
         std::string text = read_file(v + "/MANIFEST");
         text = replaced(text, " shard-00001.db ", " shard-0000X.db ");
         text = replaced(text, " shard-00002.db ", " shard-00001.db ");
         write_file(v + "/MANIFEST", replaced(text, " shard-0000X.db ", " shard-00002.db "));
       },
       ErrorCode::kCorrupt,
       "$V/MANIFEST: manifest line 5: shard 1 is in shard-00002.db, not shard-00001.db"},
      {"a manifest cut short",
       [&](auto&, auto& v) {
         // The last 4 bytes are "end\n", so six whole lines remain and the error names the sixth,
         // the last one there is.
         const std::string text = read_file(v + "/MANIFEST");
         write_file(v + "/MANIFEST", text.substr(0, text.size() - 4));
       },
       ErrorCode::kCorrupt, "$V/MANIFEST: manifest line 6: no \"end\": the manifest is incomplete"},
      {"an empty manifest", [&](auto&, auto& v) { write_file(v + "/MANIFEST", ""); },
       ErrorCode::kCorrupt, "$V/MANIFEST: empty, so not a manifest"},
      {"a manifest too long to be one",
       [&](auto&, auto& v) { write_file(v + "/MANIFEST", std::string(17 << 20, 'x')); },
       ErrorCode::kCorrupt, "$V/MANIFEST: longer than 16777216 bytes, so not a manifest"},
      {"the live version without its manifest",
       [&](auto&, auto& v) { ASSERT_EQ(unlink((v + "/MANIFEST").c_str()), 0); }, ErrorCode::kSystem,
       "$S/CURRENT names v00000001: unable to open $V/MANIFEST: No such file or directory"},
      {"CURRENT to nowhere",
       [&](auto& s, auto&) {
         // symlink fails if the name exists, so the old link has to go first. The new one has the
         // right form but leads to a version that is not there.
         ASSERT_EQ(unlink((s + "/CURRENT").c_str()), 0);
         ASSERT_EQ(symlink("v00000099", (s + "/CURRENT").c_str()), 0);
       },
       ErrorCode::kSystem,
       "$S/CURRENT names v00000099: unable to open $S/v00000099/MANIFEST: No such file or "
       "directory"},
      {"CURRENT outside the set",
       [&](auto& s, auto&) {
         ASSERT_EQ(unlink((s + "/CURRENT").c_str()), 0);
         // The target exists and is a sound version, so it would open if the link were simply
         // followed. It is refused because it is not a bare version name within this set.
         ASSERT_EQ(symlink("../good/v00000001", (s + "/CURRENT").c_str()), 0);
       },
       ErrorCode::kCorrupt, "$S/CURRENT names \"../good/v00000001\", not a version of the set"},
      {"CURRENT a plain file",
       [&](auto& s, auto&) {
         ASSERT_EQ(unlink((s + "/CURRENT").c_str()), 0);
         write_file(s + "/CURRENT", "v00000001\n");
       },
       ErrorCode::kCorrupt, "$S/CURRENT is not a symbolic link"},
      {"a shard that is a link to a copy of it elsewhere",
       [&](auto& s, auto& v) {
         // The shard's bytes are unchanged and still reachable by its name, so size and record
         // count would pass. It is refused for being a link at all.
         ASSERT_EQ(rename((v + shard1).c_str(), (s + "-elsewhere.db").c_str()), 0);
         ASSERT_EQ(symlink((s + "-elsewhere.db").c_str(), (v + shard1).c_str()), 0);
       },
       ErrorCode::kCorrupt, "$V/shard-00001.db: a symbolic link, not a file of the set"},
      {"a manifest that is a link",
       [&](auto& s, auto& v) {
         ASSERT_EQ(rename((v + "/MANIFEST").c_str(), (s + "-MANIFEST").c_str()), 0);
         ASSERT_EQ(symlink((s + "-MANIFEST").c_str(), (v + "/MANIFEST").c_str()), 0);
       },
       ErrorCode::kCorrupt, "$V/MANIFEST: a symbolic link, not a file of the set"},
      {"a version directory that is a link to a copy of it elsewhere",
       [&](auto& s, auto& v) {
         // The version keeps its own name at its new place, and the link leads to a complete copy,
         // so again only the link itself is wrong.
         ASSERT_EQ(mkdir((s + "-elsewhere").c_str(), 0777), 0);
         ASSERT_EQ(rename(v.c_str(), (s + "-elsewhere/v00000001").c_str()), 0);
         ASSERT_EQ(symlink((s + "-elsewhere/v00000001").c_str(), v.c_str()), 0);
       },
       ErrorCode::kCorrupt, "$V: a symbolic link, not a version directory of the set"},
      {"a manifest that is no regular file",
       [&](auto&, auto& v) {
         ASSERT_EQ(unlink((v + "/MANIFEST").c_str()), 0);
         // Opening a FIFO for reading normally waits for a writer, and there is none. A loader
         // that opened it plainly would hang here and never reach its error.
         ASSERT_EQ(mkfifo((v + "/MANIFEST").c_str(), 0666), 0);
       },
       ErrorCode::kSystem, "unable to read $V/MANIFEST: not a regular file"},
      // Bytes of the manifest or of CURRENT that a message quotes are escaped.
      {"a NUL after the manifest's format number",
       manifest_edit("pindrel-set 1\n", std::string("pindrel-set 1\0\n", 15)), ErrorCode::kCorrupt,
       "$V/MANIFEST: manifest line 1: unknown manifest format 1\\x00"},
      {"a CR after the shard function", manifest_edit("fmix32-mulshift\n", "fmix32-mulshift\r\n"),
       ErrorCode::kCorrupt,
       "$V/MANIFEST: manifest line 2: unknown shard function \"fmix32-mulshift\\r\""},
      {"a tab in a shard's file name", manifest_edit(" shard-00001.db ", " shard-0000\t1.db "),
       ErrorCode::kCorrupt,
       "$V/MANIFEST: manifest line 5: shard 1 is in shard-0000\\t1.db, not shard-00001.db"},
      {"CURRENT naming a control byte",
       [&](auto& s, auto&) {
         ASSERT_EQ(unlink((s + "/CURRENT").c_str()), 0);
         // As long as a real version name, nine bytes, with a control byte where the last digit
         // belongs, so a check of the length alone would let it through.
         ASSERT_EQ(symlink("v0000000\x01", (s + "/CURRENT").c_str()), 0);
       },
       ErrorCode::kCorrupt, "$S/CURRENT names \"v0000000\\x01\", not a version of the set"},
      {"a version directory without manifest",
       [&](auto&, auto& v) { ASSERT_EQ(unlink((v + "/MANIFEST").c_str()), 0); }, ErrorCode::kSystem,
       "unable to open set $V: neither CURRENT (a set's directory) nor MANIFEST (a complete "
       "version of one) is there",
       true},
      {"no directory at all", [&](auto& s, auto&) { std::filesystem::remove_all(s); },
       ErrorCode::kSystem, "unable to open set $S: No such file or directory"},
      {"a file for a directory",
       [&](auto& s, auto&) {
         std::filesystem::remove_all(s);
         write_file(s, "");
       },
       ErrorCode::kSystem, "unable to open set $S: Not a directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case number gives every case a directory of its own, so what an earlier case moved or
    // left behind cannot reach a later one.
    const std::string set = copy_of_good("case-" + std::to_string(n++));
    const std::string v = set + "/v00000001";
    c.damage(set, v);
    std::string message = c.message;
    // Each loop replaces its marker until find gives npos, as a message may name the same path
    // twice.
    for (size_t at; (at = message.find("$V")) != std::string::npos;) message.replace(at, 2, v);
    for (size_t at; (at = message.find("$S")) != std::string::npos;) message.replace(at, 2, set);
    Result<Set> opened = Set::open(c.open_version ? v : set);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.status().code(), c.code);
    EXPECT_EQ(opened.status().message(), message);
  }
}

TEST_F(DamagedSetTest, WhatOnlyReadingEveryByteFindsIsNamedByVerify) {
  // A changed data byte: the tables still hold, the checksum does not.
  {
    const std::string set = copy_of_good("data");
    const std::string file = set + "/v00000001/shard-00001.db";
    std::string bytes = read_file(file);
    // The keys are 4 or 5 bytes long ("key7", "key12") and followed by 4 bytes of data, so offset
    // 5 past the record's header falls on the second or the first data byte, whichever key comes
    // first. No length or key changes.
    bytes[HEADER_SIZE + RECORD_HEADER_SIZE + 5] ^= 1;  // inside the first record's data
    write_file(file, bytes);
    // open_set succeeds: the file's size and record count are as the manifest says, and opening
    // does not compute the checksum.
    auto v = open_set(set).pin();
    Result<uint64_t> r = verify(*v);
    ASSERT_FALSE(r.ok());
    // Taken from the damaged file, because the message quotes the sum found beside the one the
    // manifest gives.
    Result<uint64_t> sum = set_file_checksum(file);
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(r.status().code(), ErrorCode::kCorrupt);
    EXPECT_EQ(r.status().message(), file + ": XXH3-64 " + hex64(*sum) + ", where " + set +
                                        "/v00000001/MANIFEST line 5 says " + hex64(said.checksum));
  }
  // A slot that points into the header: lookups through it and verify name
  // the slot's offset in the shard's file.
  {
    const std::string set = copy_of_good("slot");
    const std::string file = set + "/v00000001/shard-00001.db";
    Database shard = open(file);
    const Layout layout(shard);
    uint32_t bucket = 0, slot = 0;
    std::string key;
    // Finds the first slot in use. A filled `key` ends both loops, and a position of 0 marks an
    // empty slot. The key is copied out of the file, since it is needed after the file has been
    // rewritten.
    for (uint32_t b = 0; b < BUCKETS && key.empty(); ++b) {
      for (uint32_t i = 0; i < layout.table_slots(b) && key.empty(); ++i) {
        if (layout.slot(b, i).pos == 0) continue;
        std::string_view k, d;
        ASSERT_TRUE(layout.record_at(layout.slot(b, i).pos, &k, &d).ok());
        key = k, bucket = b, slot = i;
      }
    }
    const uint64_t at = layout.slot_offset(bucket, slot);
    std::string bytes = read_file(file);
    // Only the slot's 4-byte position changes; its other bytes stay, so a lookup of this key still
    // comes to the slot and follows it. 16 lies within the 2048-byte header, where no record can
    // start.
    bytes.replace(at + SLOT_POS_AT, 4, u32(16));
    write_file(file, bytes);

    Set damaged = open_set(set);
    Result<std::string_view> got = damaged.get(key);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), ErrorCode::kCorrupt);
    EXPECT_EQ(got.status().offset(), at);
    EXPECT_EQ(got.status().message(), file + ": corrupt database at offset " + std::to_string(at) +
                                          ": the slot points at 16: a record position inside the "
                                          "header");
    const std::vector<std::string_view> batch = {key};
    // Starts as a false hit: when get_many fails, the caller must not be left with an old answer
    // that still says found.
    std::vector<Database::Hit> hits(1, Database::Hit{"stale", true});
    EXPECT_EQ(damaged.get_many(batch, hits).message(), got.status().message());
    EXPECT_FALSE(hits[0].found);

    Result<uint64_t> r = verify(*damaged.pin());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), ErrorCode::kCorrupt);
    EXPECT_EQ(r.status().offset(), at);
    // verify puts it differently from a lookup: it compares the position with where records start,
    // while a lookup sees only that it lies in the header. Both name the same offset.
    EXPECT_EQ(r.status().message(), file + ": corrupt database at offset " + std::to_string(at) +
                                        ": slot position 16 is not at a record boundary");
  }
  // A record in the wrong shard: its key is looked up where the function
  // says, and not found; only verify sees why.
  {
    const std::string set = sets.file("misplaced");
    const Pairs misplaced = {{"stray", "x"}, {"home", "y"}};
    // One further on, wrapping round at 3, so it always differs from `home`: shard 2 becomes shard
    // 0.
    const uint32_t home = shard_of(key_hash("stray"), 3), wrong = (home + 1) % 3;
    // The placement overrides the shard function for "stray" alone. "home" goes where it belongs,
    // so a sound record stands beside the misplaced one.
    publish(set, 3, misplaced, 2, [&](std::string_view key, uint32_t shards) {
      return key == "stray" ? wrong : shard_of(key_hash(key), shards);
    });
    Set s = open_set(set);
    // Absent and not a fault: the lookup goes to the right shard, which really has no such key,
    // and has no reason to look elsewhere.
    EXPECT_EQ(answer(s.get("stray")), "absent");
    Result<uint64_t> r = verify(*s.pin());
    ASSERT_FALSE(r.ok());
    // "stray" comes first in the input, so it is the first record of its shard, directly after the
    // header, even if "home" lands in the same shard.
    EXPECT_EQ(r.status().offset(), HEADER_SIZE);
    EXPECT_EQ(r.status().message(), set + "/v00000001/" + set_shard_name(wrong) +
                                        ": corrupt database at offset 2048: the record's key "
                                        "belongs in shard " +
                                        std::to_string(home) + ", not " + std::to_string(wrong));
  }
}

TEST_F(DamagedSetTest, AnOlderVersionOpensByItsDirectory) {
  const std::string set = copy_of_good("two");
  Pairs next = pairs;
  next.emplace_back("new", "only in v2");
  // Uses the default keep of 2, so version 1 stays on disk beside the new one and can still be
  // opened.
  publish(set, 3, next);
  // The path ends in a slash on purpose: the version's name must still come out as v00000001 and
  // not as an empty last part.
  Set v1 = open_set(set + "/v00000001/");
  EXPECT_EQ(v1.version(), "v00000001");
  EXPECT_EQ(answer(v1.get("new")), "absent");
  // The handle is a temporary, and the view it returns is good only while it lives. answer copies
  // the data into a string before the expression ends.
  EXPECT_EQ(answer(open_set(set).get("new")), "found:only in v2");
}

}  // namespace
}  // namespace pindrel::test
