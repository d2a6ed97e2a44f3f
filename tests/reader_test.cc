// The library's read side: lookups, cursors, and verification of good and
// damaged files.

#include "pindrel/database.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "format/format.h"
#include "pindrel/verify.h"
#include "reader/layout.h"
#include "support/database_test.h"
#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {
namespace {

class ReaderTest : public DatabaseTest {};

TEST_F(ReaderTest, GetGivesTheFirstRecordAndFindEveryRecordInInputOrder) {
  const Pairs pairs = {{"red", "#ff0000"}, {"", "empty key"}, {"green", ""},
                       {"red", "rose"},    {"red", "ruby"},   {std::string("\0\n", 2), "binary"}};
  Database db = open(build_with_tool(pairs));
  auto red = db.get("red");
  ASSERT_TRUE(red.ok());
  EXPECT_EQ(*red, "#ff0000");
  EXPECT_EQ(all_data(db, "red"), (std::vector<std::string>{"#ff0000", "rose", "ruby"}));
  EXPECT_EQ(*db.get(""), "empty key");
  EXPECT_EQ(*db.get("green"), "");
  EXPECT_EQ(*db.get(std::string("\0\n", 2)), "binary");
  for (const char* absent : {"blue", "re", "redd", "Red"}) {
    auto r = db.get(absent);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.status().not_found_error()) << r.status().message();
    EXPECT_TRUE(all_data(db, absent).empty());
  }
}

TEST_F(ReaderTest, EmptyDatabaseHasNoRecordsAndFindsNothing) {
  Database db = open(build_with_tool({}));
  EXPECT_EQ(db.file_size(), 2048u);
  EXPECT_FALSE(db.records().next());
  EXPECT_TRUE(db.get("").status().not_found_error());
  auto n = verify(db);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 0u);
}

TEST_F(ReaderTest, GetManyAgreesWithGetInTheCallersOrder) {
  const Pairs pairs = random_pairs(7, 2000);
  Database db = open(build_with_tool(pairs));
  std::vector<std::string> asked;
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    asked.push_back(rng() % 3 ? pairs[rng() % pairs.size()].first
                              : random_bytes(rng, rng() % 6, 256));
  }
  // Batches shorter than, equal to and longer than the keys in flight.
  for (size_t batch : {size_t{0}, size_t{1}, size_t{7}, size_t{17}, size_t{33}, asked.size()}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    std::vector<std::string_view> keys(asked.begin(), asked.begin() + batch);
    std::vector<Database::Hit> hits(batch, Database::Hit{"stale", true});
    ASSERT_TRUE(db.get_many(keys, hits).ok());
    for (size_t i = 0; i < batch; ++i) {
      auto one = db.get(keys[i]);
      ASSERT_EQ(hits[i].found, one.ok()) << i;
      if (one.ok()) {
        EXPECT_EQ(hits[i].data, *one);
      }
    }
  }
}

// A loaded copy answers as the mapping does: a small file, and one of several
// huge pages whose copy is slid to a huge page boundary.
TEST_F(ReaderTest, LoadedCopyAnswersLikeTheMapping) {
  Pairs big;
  for (int i = 0; i < 160; ++i) {
    big.emplace_back(std::to_string(i % 120), std::string(40000, static_cast<char>('a' + i % 26)));
  }
  for (const Pairs& pairs : {random_pairs(11, 2000), big}) {
    const std::string path = build_with_tool(pairs);
    Database mapped = open(path);
    auto loaded = Database::open(path, {.load = true});
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    Database db = open(build_with_tool({}, "other.db"));
    db = std::move(*loaded);  // a move gives the copy away whole
    ASSERT_EQ(db.file_size(), mapped.file_size());
    ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(db.bytes()), db.file_size()),
              std::string_view(reinterpret_cast<const char*>(mapped.bytes()), mapped.file_size()));
    auto n = verify(db);
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(*n, pairs.size());
    std::vector<std::string_view> keys;
    for (const auto& [key, data] : pairs) {
      keys.push_back(key);
      ASSERT_EQ(all_data(db, key), all_data(mapped, key));
    }
    keys.push_back("key absent from every stream, being long");
    std::vector<Database::Hit> hits(keys.size());
    ASSERT_TRUE(db.get_many(keys, hits).ok());
    for (size_t i = 0; i < keys.size(); ++i) {
      auto one = mapped.get(keys[i]);
      ASSERT_EQ(hits[i].found, one.ok()) << i;
      if (one.ok()) {
        EXPECT_EQ(hits[i].data, *one);
      }
    }
  }
}

TEST_F(ReaderTest, GetManyReportsAFaultAndStillAnswersTheOthers) {
  std::string bad = read_file(build_with_tool(EXAMPLE));
  bad.replace(2092, 4, u32(2060));  // the slot of "one" points into a record
  write_file(dir.file("bad.db"), bad);
  Database db = open(dir.file("bad.db"));
  const std::vector<std::string_view> keys = {"a", "one", "absent", "a"};
  std::vector<Database::Hit> hits(keys.size());
  Status s = db.get_many(keys, hits);
  EXPECT_EQ(s.code(), ErrorCode::kCorrupt);
  EXPECT_EQ(s.offset(), 2088u);
  EXPECT_EQ(s.message(), db.get("one").status().message());
  EXPECT_TRUE(hits[0].found && hits[0].data == "xy");
  EXPECT_FALSE(hits[1].found);
  EXPECT_FALSE(hits[2].found);
  EXPECT_TRUE(hits[3].found && hits[3].data == "xy");
}

TEST_F(ReaderTest, StatsCountRecordsBytesAndProbeDistances) {
  Database db = open(build_with_tool(EXAMPLE));
  auto st = stats(db);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->records, 3u);
  EXPECT_EQ(st->key_bytes, 5u);
  EXPECT_EQ(st->data_bytes, 3u);
  EXPECT_EQ(st->file_size, 2128u);
  EXPECT_EQ(st->buckets_used, 2u);
  EXPECT_EQ(st->largest_table, 4u);
  EXPECT_EQ(st->largest_bucket, 196u);
  EXPECT_EQ(st->distance[0], 2u);  // "one" and the first "a"
  EXPECT_EQ(st->distance[1], 1u);  // the second "a", one past its start slot
}

// The worked example's bytes with one change.
struct Damage {
  const char* name;
  uint64_t at;        // where the change goes
  std::string bytes;  // what is written there; empty: the file is cut at `at`
  bool fails_open;    // the damage is caught when the file is opened
  uint64_t fault;     // the offset verification names
};

TEST_F(ReaderTest, VerifyNamesTheOffsetOfEachDamage) {
  const std::string good = read_file(build_with_tool(EXAMPLE));
  const Damage damages[] = {
      {"descriptor position", 8 * 129, u32(2081), false, 8 * 129},
      {"descriptor past the end", 8 * 200, u32(9999), true, 8 * 200},
      {"odd slot count", 8 * 196 + 4, u32(3), false, 8 * 196 + 4},
      {"slot count without records", 8 * 7 + 4, u32(2), false, 8 * 8},
      {"slot hash", 2088, u32(0x0B875B82), false, 2088},
      {"slot into the middle of a record", 2092, u32(2060), false, 2088},
      {"slot at the header", 2092, u32(16), false, 2088},
      {"empty slot with a hash", 2080, u32(7), false, 2080},
      {"slots of one key out of input order", 2104,
       u32(0x0002B5C4) + u32(2070) + u32(0x0002B5C4) + u32(2048), false, 2112},
      {"a slot before its start slot", 2096,
       u32(0x0002B5C4) + u32(2048) + u32(0x0002B5C4) + u32(2070) + u32(0) + u32(0), false, 2096},
      {"a slot after an empty start slot", 2104,
       u32(0) + u32(0) + u32(0x0002B5C4) + u32(2048) + u32(0x0002B5C4) + u32(2070), false, 2112},
      {"a slot moved to the wrong bucket's table", 2088,
       u32(0) + u32(0) + u32(0) + u32(0) + u32(0x0002B5C4) + u32(2048) + u32(0x0002B5C4) +
           u32(2070) + u32(0x0B875B81) + u32(2059),
       false, 2120},
      {"a record's slot emptied", 2088, u32(0) + u32(0), false, 2059},
      {"data length past the records", 2070 + 4, u32(16), false, 2070},
      {"key length past the records", 2048, u32(0xFFFFFFF0), false, 2048},
      {"truncated by a slot", 2120, "", true, 8 * 196},
      {"truncated inside the header", 1000, "", true, 0},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::string bad = d.bytes.empty() ? good.substr(0, d.at) : good;
    if (!d.bytes.empty()) bad.replace(d.at, d.bytes.size(), d.bytes);
    write_file(dir.file("bad.db"), bad);
    auto db = Database::open(dir.file("bad.db"));
    Status s = db.ok() ? verify(*db).status() : db.status();
    EXPECT_EQ(!db.ok(), d.fails_open) << s.message();
    EXPECT_EQ(s.code(), ErrorCode::kCorrupt) << s.message();
    EXPECT_EQ(s.offset(), d.fault) << s.message();
    EXPECT_NE(s.message().find("offset " + std::to_string(d.fault)), std::string::npos);
  }
}

// Two keys of one hash, one a prefix of the other: each is found by comparing
// whole keys, never the other's record.
TEST_F(ReaderTest, KeysOfOneHashNeverAnswerForEachOther) {
  ASSERT_EQ(key_hash("a"), key_hash("aeAZEaZ"));
  for (const Pairs& pairs :
       {Pairs{{"a", "short"}, {"aeAZEaZ", "long"}}, Pairs{{"aeAZEaZ", "long"}, {"a", "short"}}}) {
    Database db = open(build_with_tool(pairs));
    EXPECT_EQ(all_data(db, "a"), std::vector<std::string>{"short"});
    EXPECT_EQ(all_data(db, "aeAZEaZ"), std::vector<std::string>{"long"});
    for (const char* absent : {"ae", "aeAZEa", "aeAZEaZ!"}) {
      EXPECT_TRUE(db.get(absent).status().not_found_error()) << absent;
    }
    const std::vector<std::string_view> keys = {"aeAZEaZ", "a", "aeAZEa"};
    std::vector<Database::Hit> hits(keys.size());
    ASSERT_TRUE(db.get_many(keys, hits).ok());
    EXPECT_TRUE(hits[0].found && hits[0].data == "long");
    EXPECT_TRUE(hits[1].found && hits[1].data == "short");
    EXPECT_FALSE(hits[2].found);
  }
}

// Keys of one length and one hash that differ in two neighbouring bytes, at
// every place in keys of the lengths where the comparison of keys changes
// its way: each is found, and never for the other.
TEST_F(ReaderTest, KeysOfOneHashAndLengthDifferingAnywhereNeverAnswerForEachOther) {
  Pairs stored;
  std::vector<std::string> twins;
  for (size_t n : {2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40}) {
    for (size_t at = 0; at + 2 <= n; ++at) {
      const std::string head(at, 'k'), tail(n - at - 2, 't');
      const auto [block, other] = colliding_blocks(
          hash_bytes(HASH_START, reinterpret_cast<const unsigned char*>(head.data()), at));
      ASSERT_FALSE(other.empty()) << n << " " << at;
      stored.emplace_back(head + block + tail, std::to_string(stored.size()));
      twins.push_back(head + other + tail);
      ASSERT_EQ(key_hash(stored.back().first), key_hash(twins.back()));
    }
  }
  Database db = open(build_with_tool(stored));
  std::vector<std::string_view> keys;
  for (size_t i = 0; i < stored.size(); ++i) {
    auto one = db.get(stored[i].first);
    ASSERT_TRUE(one.ok()) << stored[i].first.size() << ": " << one.status().message();
    EXPECT_EQ(*one, stored[i].second);
    EXPECT_TRUE(db.get(twins[i]).status().not_found_error()) << twins[i].size();
    EXPECT_TRUE(all_data(db, twins[i]).empty());
    keys.push_back(stored[i].first);
    keys.push_back(twins[i]);
  }
  std::vector<Database::Hit> hits(keys.size());
  ASSERT_TRUE(db.get_many(keys, hits).ok());
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_TRUE(hits[2 * i].found && hits[2 * i].data == stored[i].second) << i;
    EXPECT_FALSE(hits[2 * i + 1].found) << i;
  }
}

// The last record is a bare record header when its key and data are empty:
// it ends exactly where the tables begin.
TEST_F(ReaderTest, AnEmptyLastRecordIsFoundWalkedAndVerified) {
  Database db = open(build_with_tool({{"k", "v"}, {"", ""}}));
  EXPECT_EQ(Layout(db).records_end(), 2048u + 10 + 8);
  auto empty = db.get("");
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(all_data(db, ""), std::vector<std::string>{""});
  Pairs walked;
  RecordCursor c = db.records();
  while (c.next()) walked.emplace_back(c.key(), c.data());
  EXPECT_TRUE(c.status().ok()) << c.status().message();
  EXPECT_EQ(walked, (Pairs{{"k", "v"}, {"", ""}}));
  auto n = verify(db);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 2u);
}

// A walk resumed at any record's position gives the records from that one
// on; the count comes from the tables alone.
TEST_F(ReaderTest, RecordsFromAPositionResumeTheWalkAndTheCountIsTheTables) {
  Database db = open(build_with_tool({{"a", "1"}, {"bb", "22"}, {"a", "3"}, {"", ""}}));
  EXPECT_EQ(db.record_count(), 4u);
  std::vector<std::pair<uint32_t, std::string>> walked;
  for (RecordCursor c = db.records(); c.next();)
    walked.emplace_back(c.position(), std::string(c.key()) + "=" + std::string(c.data()));
  ASSERT_EQ(walked.size(), 4u);
  EXPECT_EQ(walked[0].first, Database::FIRST_RECORD);
  for (size_t from = 0; from < walked.size(); ++from) {
    std::vector<std::string> rest;
    RecordCursor c = db.records_from(walked[from].first);
    while (c.next()) rest.push_back(std::string(c.key()) + "=" + std::string(c.data()));
    EXPECT_TRUE(c.status().ok()) << c.status().message();
    ASSERT_EQ(rest.size(), walked.size() - from);
    for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], walked[from + i].second);
  }
  EXPECT_EQ(db.records_from(0).position(), 0u);
  RecordCursor first = db.records_from(0);  // before the first record: from the first
  ASSERT_TRUE(first.next());
  EXPECT_EQ(first.key(), "a");
  EXPECT_FALSE(db.records_from(Layout(db).records_end()).next());
  EXPECT_FALSE(db.records_from(UINT32_MAX).next());
  // Inside a record: lengths read from its bytes, checked, never past the records.
  RecordCursor inside = db.records_from(walked[1].first + 1);
  while (inside.next()) EXPECT_LE(inside.position(), Layout(db).records_end());
  Database empty = open(build_with_tool({}));
  EXPECT_EQ(empty.record_count(), 0u);
}

// "a" and "aeAZEaZ" share hash, bucket and start slot: in a table of four, in
// file order, slots 1 and 2. Swapped, every lookup still answers, but the
// records no longer rebuild the same file, and verify names the first slot
// that placement in file order fills otherwise.
TEST_F(ReaderTest, VerifyRefusesSlotsThatPlacementInFileOrderDoesNotGive) {
  std::string file = read_file(build_with_tool({{"a", "1"}, {"aeAZEaZ", "2"}}));
  ASSERT_EQ(file.size(), 2074u + 32);
  ASSERT_EQ(file.substr(2082, 16), u32(0x0002B5C4) + u32(2048) + u32(0x0002B5C4) + u32(2058));
  file.replace(2082, 16, u32(0x0002B5C4) + u32(2058) + u32(0x0002B5C4) + u32(2048));
  write_file(dir.file("swapped.db"), file);
  Database db = open(dir.file("swapped.db"));
  EXPECT_EQ(all_data(db, "a"), std::vector<std::string>{"1"});
  EXPECT_EQ(all_data(db, "aeAZEaZ"), std::vector<std::string>{"2"});
  Status s = verify(db).status();
  EXPECT_EQ(s.code(), ErrorCode::kCorrupt);
  EXPECT_EQ(s.offset(), 2082u);
  EXPECT_EQ(s.message(),
            "corrupt database at offset 2082: slot holds the record at 2058, where placing the "
            "records of bucket 196 in file order puts the record at 2048");
}

// The internal view reads inside the file whatever it is asked.
TEST_F(ReaderTest, LayoutGivesZerosPastTheLastBucketAndPastATablesEnd) {
  Database db = open(build_with_tool(EXAMPLE));
  const Layout layout(db);
  EXPECT_EQ(layout.table_position(196), 2096u);
  EXPECT_EQ(layout.table_slots(196), 4u);
  EXPECT_EQ(layout.slot(196, 1), (HashPos{0x0002B5C4, 2048}));
  for (uint32_t bucket : {256u, 100000u, UINT32_MAX}) {
    EXPECT_EQ(layout.table_position(bucket), 0u);
    EXPECT_EQ(layout.table_slots(bucket), 0u);
    EXPECT_EQ(layout.slot(bucket, 0), (HashPos{0, 0}));
  }
  EXPECT_EQ(layout.slot(196, 4), (HashPos{0, 0}));
  EXPECT_EQ(layout.slot(196, UINT32_MAX), (HashPos{0, 0}));
  EXPECT_EQ(layout.slot(0, 0), (HashPos{0, 0}));
}

// Everything a reader can do with a file, none of which may crash, read out of
// bounds (the sanitizers watch) or fail to end. Returns whether the file was
// accepted as a valid database.
bool use_every_way(const std::string& path, const Pairs& pairs) {
  auto db = Database::open(path);
  if (!db.ok()) return false;
  for (const auto& [key, data] : pairs) {
    (void)db->get(key);
    for (KeyCursor c = db->find(key); c.next();) (void)c.data();
  }
  (void)db->get("absent");
  uint64_t records = 0;
  for (RecordCursor c = db->records(); c.next();) ++records;
  EXPECT_LE(records, db->file_size() / 8);
  (void)stats(*db);
  return verify(*db).ok();
}

TEST_F(ReaderTest, AnySingleByteChangeOrTruncationIsHandled) {
  const Pairs pairs = {{"a", "xy"}, {"one", ""}, {"a", "z"}, {"", "e"}, {"ab", "cd"}, {"a", "w"}};
  const std::string good = read_file(build_with_tool(pairs));
  struct stat st;
  TempDir scratch(stat("/dev/shm", &st) == 0 ? "/dev/shm" : dir.path());
  const std::string path = scratch.file("changed.db");
  int accepted = 0;
  for (size_t at = 0; at < good.size(); ++at) {
    for (unsigned char change : {0x01, 0x80, 0xFF}) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ change);
      write_file(path, bad);
      accepted += use_every_way(path, pairs);
    }
  }
  // Only the changes to data bytes leave a valid database.
  int data_bytes = 0;
  for (const auto& [key, data] : pairs) data_bytes += static_cast<int>(data.size());
  EXPECT_EQ(accepted, 3 * data_bytes);
  for (size_t size = 0; size < good.size(); ++size) {
    write_file(path, good.substr(0, size));
    EXPECT_FALSE(use_every_way(path, pairs)) << "truncated to " << size;
  }
}

}  // namespace
}  // namespace pindrel::test
