// The library's Writer: the tool's bytes for the same records, and failures
// that leave the old database and say why.

#include "pindrel/writer.h"

#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pindrel/database.h"
#include "pindrel/verify.h"
#include "support/database_test.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {
namespace {

class WriterTest : public DatabaseTest {};

TEST_F(WriterTest, WriterWritesTheToolsBytesAndEveryRecordIsFound) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Pairs pairs = random_pairs(seed);
    const std::string tool = build_with_tool(pairs);
    const std::string writer = build_with_writer(pairs);
    ASSERT_EQ(read_file(writer), read_file(tool));

    Database db = open(writer);
    auto n = verify(db);
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(*n, pairs.size());

    Pairs in_file;
    uint32_t last = 0;
    for (RecordCursor c = db.records(); c.next();) {
      EXPECT_GT(c.position(), last);
      last = c.position();
      in_file.emplace_back(c.key(), c.data());
    }
    EXPECT_EQ(in_file, pairs);
    for (const auto& [key, data] : pairs) {
      std::vector<std::string> want;
      for (const auto& [k, d] : pairs) {
        if (k == key) want.push_back(d);
      }
      ASSERT_EQ(all_data(db, key), want);
    }
    EXPECT_TRUE(db.get("key absent from every stream, being long").status().not_found_error());
  }
}

TEST_F(WriterTest, WriterFailuresLeaveTheOldDatabaseAndReportWhy) {
  const std::string old = "the old database";
  write_file(dir.file("db"), old);

  auto missing = Writer::create(dir.file("db"), dir.file("missing/db.tmp"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), ErrorCode::kSystem);
  EXPECT_EQ(missing.status().message(), "unable to open temporary file " +
                                            dir.file("missing/db.tmp") +
                                            ": No such file or directory");

  {  // abandoned before commit: the temporary file goes, fn stays
    auto w = Writer::create(dir.file("db"), dir.file("db.tmp"));
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->add("k", "v").ok());
    EXPECT_TRUE(file_exists(dir.file("db.tmp")));
  }
  EXPECT_FALSE(file_exists(dir.file("db.tmp")));
  EXPECT_EQ(read_file(dir.file("db")), old);

  mkdir(dir.file("full").c_str(), 0700);  // a non-empty directory cannot be renamed over
  write_file(dir.file("full/x"), old);
  auto w = Writer::create(dir.file("full"), dir.file("db.tmp"));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->add("k", "v").ok());
  Status s = w->commit();
  EXPECT_EQ(s.code(), ErrorCode::kSystem);
  EXPECT_EQ(s.error_number(), EISDIR);
  EXPECT_EQ(w->add("k", "v").message(), s.message());  // refuses further calls
  EXPECT_EQ(read_file(dir.file("full/x")), old);

  auto done = Writer::create(dir.file("db"), dir.file("db.tmp"));
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->commit().ok());
  EXPECT_EQ(done->commit().code(), ErrorCode::kInvalidUse);
  EXPECT_EQ(done->add("k", "v").code(), ErrorCode::kInvalidUse);
  EXPECT_EQ(read_file(dir.file("db")).size(), 2048u);
}

}  // namespace
}  // namespace pindrel::test
