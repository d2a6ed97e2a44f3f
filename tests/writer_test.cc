// The library's Writer: the tool's bytes for the same records, and failures
// that leave the old database and say why.

#include "pindrel/writer.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pindrel/database.h"
#include "pindrel/verify.h"
#include "support/database_test.h"
#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {
namespace {

// Drives Writer through create, add and commit on files in the fixture's directory, then judges it
// from outside: by the bytes on disk, by which files exist, and by status codes and exact
// messages. The first test compares whole files over many generated inputs; the others set up
// single situations by hand. The inner blocks matter: a Writer going out of scope removes its
// uncommitted temporary file, so checks after a closing brace rely on that having happened.
class WriterTest : public DatabaseTest {};

TEST_F(WriterTest, WriterWritesTheToolsBytesAndEveryRecordIsFound) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Pairs pairs = random_pairs(seed);
    const std::string tool = build_with_tool(pairs);
    const std::string writer = build_with_writer(pairs);
    // Stops at the first seed that differs. Once the bytes are equal, the checks below on the
    // writer's file hold for the tool's as well.
    ASSERT_EQ(read_file(writer), read_file(tool));

    Database db = open(writer);
    auto n = verify(db);
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(*n, pairs.size());

    Pairs in_file;
    // Starting at 0 also requires the first record to lie past position 0; the strict increase
    // means no record is visited twice.
    uint32_t last = 0;
    for (RecordCursor c = db.records(); c.next();) {
      EXPECT_GT(c.position(), last);
      last = c.position();
      in_file.emplace_back(c.key(), c.data());
    }
    // Compares order as well as content: records must come back in the order they were added,
    // repeated keys included.
    EXPECT_EQ(in_file, pairs);
    for (const auto& [key, data] : pairs) {
      // A key may occur more than once, and a lookup must give all its data in insertion order:
      // for (a,1), (b,2), (a,3), the key a wants {1, 3}.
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
  // Plain text, not a database: create accepts it below, so Writer does not require the file it
  // replaces to be one.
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
  // Gives the directory content, so that the check after the failed commit can show it was left
  // intact.
  write_file(dir.file("full/x"), old);
  {  // a failed writer keeps its temporary file, and its lock, until it goes
    auto w = Writer::create(dir.file("full"), dir.file("db.tmp"));
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->add("k", "v").ok());
    Status s = w->commit();
    EXPECT_EQ(s.code(), ErrorCode::kSystem);
    EXPECT_EQ(s.error_number(), EISDIR);
    EXPECT_EQ(s.message(), "unable to rename " + dir.file("db.tmp") + " to " + dir.file("full") +
                               ": Is a directory");
    EXPECT_EQ(w->add("k", "v").message(), s.message());  // refuses further calls
    EXPECT_EQ(read_file(dir.file("full/x")), old);
    // Names another database but the same temporary file, so the refusal comes from the lock on
    // that file. It must run while w is still in scope.
    auto second = Writer::create(dir.file("db"), dir.file("db.tmp"));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.status().message(), "unable to lock temporary file " + dir.file("db.tmp") +
                                             ": another build is using it");
  }

  // Can reuse db.tmp only because the block above has ended and released the file and its lock.
  auto done = Writer::create(dir.file("db"), dir.file("db.tmp"));
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->commit().ok());
  EXPECT_EQ(done->commit().code(), ErrorCode::kInvalidUse);
  EXPECT_EQ(done->add("k", "v").code(), ErrorCode::kInvalidUse);
  // Nothing was added, so this is the size of an empty database; the 16 bytes of old text are
  // gone.
  EXPECT_EQ(read_file(dir.file("db")).size(), 2048u);
}

TEST_F(WriterTest, FnAndFntempNamingOneFileAreRefusedAndFnIsKept) {
  write_file(dir.file("db"), "the old database");
  // The two names differ as strings but reach one file, so comparing the spellings would not catch
  // this.
  auto w = Writer::create(dir.file("db"), dir.file("./db"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().message(), "unable to use temporary file " + dir.file("./db") +
                                      ": it is the database file itself");
  EXPECT_EQ(read_file(dir.file("db")), "the old database");
}

TEST_F(WriterTest, AWriterOfItsOwnTemporaryFileCommitsOrRemovesIt) {
  // Declared outside the block so that the name outlives the Writer that chose it.
  std::string temp;
  {
    auto w = Writer::create(dir.file("db"));
    ASSERT_TRUE(w.ok()) << w.status().message();
    temp = w->temp_path();
    // Searching back from position 0 can match only there, so this tests for a prefix; the next
    // check requires exactly eight characters after it.
    EXPECT_EQ(temp.rfind(dir.file("db.tmp-"), 0), 0u) << temp;
    EXPECT_EQ(temp.size(), dir.file("db.tmp-").size() + 8);
    EXPECT_TRUE(file_exists(temp));
    auto other = Writer::create(dir.file("db"));  // never the same name twice
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->temp_path(), temp);
    ASSERT_TRUE(w->add("k", "v").ok());
    ASSERT_TRUE(w->commit().ok());
  }
  EXPECT_FALSE(file_exists(temp));
  EXPECT_EQ(database_pairs(read_file(dir.file("db"))), (Pairs{{"k", "v"}}));
  EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator(), [](const auto&) { return true; }),
            1);  // the abandoned writer took its file with it

  auto missing = Writer::create(dir.file("missing/db"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().error_number(), ENOENT);
}

TEST_F(WriterTest, EmptyKeysAndDataFromNullViewsAreStored) {
  auto w = Writer::create(dir.file("db"), dir.file("db.tmp"));
  ASSERT_TRUE(w.ok());
  const std::vector<char> nothing;  // data() may be null
  // A default string_view has a null data() and length 0, for key and data alike.
  ASSERT_TRUE(w->add(std::string_view(), std::string_view()).ok());
  ASSERT_TRUE(w->add(std::string_view(nothing.data(), 0), "x").ok());
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(database_pairs(read_file(dir.file("db"))), (Pairs{{"", ""}, {"", "x"}}));
}

}  // namespace
}  // namespace pindrel::test
