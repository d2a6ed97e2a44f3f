// The 4 GiB limit: add_pos at its boundaries, and the record phase and
// the commit when the file's position starts just short of 2^32 - 1. The
// positions are set by hand, so no test here writes more than a few bytes.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "io/stream.h"
#include "support/process.h"
#include "support/record_phase.h"
#include "writer/dbfile.h"

namespace pindrel::test {
namespace {

TEST(PositionAdd, FailsExactlyWhenTheSumPasses2To32Minus1) {
  const struct {
    Position pos;
    uint32_t n;
    bool ok;
  } cases[] = {
      {0, 0, true},
      {UINT32_MAX, 0, true},
      {UINT32_MAX - 1, 1, true},
      {UINT32_MAX, 1, false},
      {UINT32_MAX - 5, 6, false},
      {0, UINT32_MAX, true},
      {1, UINT32_MAX, false},
      {UINT32_MAX, UINT32_MAX, false},
      {0x80000000, 0x7FFFFFFF, true},
      {0x80000000, 0x80000000, false},
      {HEADER_SIZE, UINT32_MAX - HEADER_SIZE, true},
      {HEADER_SIZE, UINT32_MAX - HEADER_SIZE + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + " + " + std::to_string(c.n));
    Position pos = c.pos;
    EXPECT_EQ(add_pos(pos, c.n), c.ok);
    EXPECT_EQ(pos, c.ok ? c.pos + c.n : c.pos);  // unchanged on failure
  }
}

void* no_memory(size_t) {
  return nullptr;
}

class NearTheLimitTest : public ::testing::Test {
 protected:
  void TearDown() override { release(); }
  // Frees what a case used, for the next to start afresh.
  void release() {
    dbfile_discard(db, std::free);
    std::free(in.buf);
    if (input >= 0) close(input);
    db = DbFile{};
    in = Input{};
    input = -1;
  }
  // A DbFile whose next byte goes at `pos`, and `records` as its input.
  void start(Position pos, const std::string& records, size_t input_buffer) {
    ASSERT_TRUE(
        dbfile_create(db, dir.file("db").c_str(), dir.file("db.tmp").c_str(), 1 << 16).ok());
    dbfile_start_records_at(db, pos);
    write_file(dir.file("input"), records);
    input = open(dir.file("input").c_str(), O_RDONLY);
    ASSERT_GE(input, 0);
    ASSERT_TRUE(input_open(in, input, input_buffer));
  }

  TempDir dir;
  DbFile db{};
  Input in{};
  int input = -1;
};

// "+3,4:key->data" takes 8 + 3 + 4 = 15 bytes of the file.
TEST_F(NearTheLimitTest, ARecordMayEndAt2To32Minus1AndNoFurther) {
  const struct {
    const char* name;
    Position start;
    std::string input;
    size_t input_buffer;  // 4 bytes: every record takes the careful path
    Phase want;
    Position end;
  } cases[] = {
      {"ends at the limit", UINT32_MAX - 15, "+3,4:key->data\n\n", 1 << 16, Phase::kDone,
       UINT32_MAX},
      {"ends at the limit, careful path", UINT32_MAX - 15, "+3,4:key->data\n\n", 4, Phase::kDone,
       UINT32_MAX},
      {"one byte past", UINT32_MAX - 14, "+3,4:key->data\n\n", 1 << 16, Phase::kTooLarge, 0},
      {"one byte past, careful path", UINT32_MAX - 14, "+3,4:key->data\n\n", 4, Phase::kTooLarge,
       0},
      {"a header alone past", UINT32_MAX - 7, "+0,0:->\n\n", 1 << 16, Phase::kTooLarge, 0},
      {"the fifth of five", UINT32_MAX - 4 * 8 - 7,
       "+0,0:->\n+0,0:->\n+0,0:->\n+0,0:->\n+0,0:->\n\n", 1 << 16, Phase::kTooLarge, 0},
      {"a bad record after the limit is a format error first", UINT32_MAX - 15,
       "+3,4:key->data\n+0,0:-\n\n", 1 << 16, Phase::kFormat, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.start, c.input, c.input_buffer);
    EXPECT_EQ(record_phase(db, in, std::malloc).failure, c.want);
    if (c.want == Phase::kDone) {
      EXPECT_EQ(dbfile_size(db), c.end);
    }
    release();
  }
}

// Two records need 32 bytes of tables.
TEST_F(NearTheLimitTest, TablesPastTheLimitAreTooLargeBeforeAnyMemoryIsAskedFor) {
  const std::string fn = dir.file("db");
  start(UINT32_MAX - 32 - 16, "+0,0:->\n+0,0:->\n\n", 1 << 16);
  ASSERT_TRUE(record_phase(db, in, std::malloc).ok());
  ASSERT_EQ(dbfile_size(db), UINT32_MAX - 32);
  EXPECT_EQ(dbfile_finish(db, fn.c_str(), dir.file("db.tmp").c_str(), no_memory).failure,
            WriteFailure::kNoMemory);  // the tables fit: the partition is tried

  release();
  start(UINT32_MAX - 31 - 16, "+0,0:->\n+0,0:->\n\n", 1 << 16);
  ASSERT_TRUE(record_phase(db, in, std::malloc).ok());
  EXPECT_EQ(dbfile_finish(db, fn.c_str(), dir.file("db.tmp").c_str(), no_memory).failure,
            WriteFailure::kTooLarge);
  EXPECT_FALSE(file_exists(fn));
}

TEST_F(NearTheLimitTest, TablesEndingAt2To32Minus1AreWritten) {
  const std::string fn = dir.file("db");
  start(UINT32_MAX - 32 - 16, "+0,0:->\n+0,0:->\n\n", 1 << 16);
  ASSERT_TRUE(record_phase(db, in, std::malloc).ok());
  EXPECT_TRUE(dbfile_finish(db, fn.c_str(), dir.file("db.tmp").c_str(), std::malloc).ok());
  EXPECT_EQ(dbfile_size(db), UINT32_MAX);
  // Both records have the empty key: bucket 5's table of 4 slots is the last
  // byte of what would be a 4 GiB file.
  const std::string header = read_file(fn).substr(0, HEADER_SIZE);
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  EXPECT_EQ(get_u32le(h + 8 * 5), UINT32_MAX - 32);
  EXPECT_EQ(get_u32le(h + 8 * 5 + 4), 4u);
}

}  // namespace
}  // namespace pindrel::test
