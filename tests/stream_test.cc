// The write side's streams and record phase against read(2), write(2) and
// pwrite(2) that misbehave on cue: this test program is linked with
// --wrap=read,--wrap=write,--wrap=pwrite, so that calls on SCRIPTED_FD follow
// a script (short transfers, EINTR, 0, errors) and every other descriptor
// reaches the system as usual.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "io/stream.h"
#include "support/db_check.h"
#include "support/process.h"
#include "support/record_phase.h"
#include "writer/dbfile.h"

namespace {

// What one call on the scripted descriptor does: move up to `bytes` bytes
// (reads: these bytes), or fail with `err`, or return 0.
struct Step {
  enum Kind { kMove, kFail, kZero } kind;
  std::string bytes;  // kMove for reads: the bytes read
  size_t limit = 0;   // kMove for writes: at most this many bytes taken
  int err = 0;        // kFail
};

constexpr int SCRIPTED_FD = 1000;
std::deque<Step> script;
std::string written;                 // what writes on SCRIPTED_FD took, in order
std::vector<const void*> read_into;  // where reads on SCRIPTED_FD put their bytes
int calls = 0;

Step next_step() {
  if (script.empty()) return Step{Step::kZero, "", 0, 0};
  Step s = script.front();
  script.pop_front();
  return s;
}

ssize_t scripted_write(const void* p, size_t n) {
  ++calls;
  Step s = next_step();
  if (s.kind == Step::kFail) {
    errno = s.err;
    return -1;
  }
  if (s.kind == Step::kZero) return 0;
  size_t take = n < s.limit ? n : s.limit;
  written.append(static_cast<const char*>(p), take);
  return static_cast<ssize_t>(take);
}

}  // namespace

extern "C" {
ssize_t __real_read(int fd, void* buf, size_t n);
ssize_t __real_write(int fd, const void* buf, size_t n);
ssize_t __real_pwrite(int fd, const void* buf, size_t n, off_t at);

ssize_t __wrap_read(int fd, void* buf, size_t n) {
  if (fd != SCRIPTED_FD) return __real_read(fd, buf, n);
  ++calls;
  read_into.push_back(buf);
  Step s = next_step();
  if (s.kind == Step::kFail) {
    errno = s.err;
    return -1;
  }
  if (s.kind == Step::kZero) return 0;
  if (s.bytes.size() > n) {  // the rest comes with the next call
    script.push_front(Step{Step::kMove, s.bytes.substr(n), 0, 0});
    s.bytes.resize(n);
  }
  std::memcpy(buf, s.bytes.data(), s.bytes.size());
  return static_cast<ssize_t>(s.bytes.size());
}

ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  return fd == SCRIPTED_FD ? scripted_write(buf, n) : __real_write(fd, buf, n);
}

ssize_t __wrap_pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (fd != SCRIPTED_FD) return __real_pwrite(fd, buf, n, at);
  EXPECT_EQ(static_cast<size_t>(at), written.size()) << "pwrite at the wrong offset";
  return scripted_write(buf, n);
}
}

namespace pindrel::test {
namespace {

Step take(size_t limit) {
  return Step{Step::kMove, "", limit, 0};
}
Step give(std::string bytes) {
  return Step{Step::kMove, std::move(bytes), 0, 0};
}
Step fail(int err) {
  return Step{Step::kFail, "", 0, err};
}
Step zero() {
  return Step{Step::kZero, "", 0, 0};
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script.clear();
    written.clear();
    read_into.clear();
    calls = 0;
  }
  const std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyz";
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }
};

TEST_F(StreamTest, WritesAreRetriedThroughShortTransfersAndInterruptions) {
  script = {take(1), fail(EINTR), take(5), fail(EINTR), fail(EINTR), take(100)};
  EXPECT_TRUE(write_all(SCRIPTED_FD, data(), bytes.size()));
  EXPECT_EQ(written, bytes);
  EXPECT_EQ(calls, 6);

  written.clear();
  script = {take(3), fail(EINTR), take(100)};
  EXPECT_TRUE(write_all_at(SCRIPTED_FD, data(), bytes.size(), 0));
  EXPECT_EQ(written, bytes);
}

TEST_F(StreamTest, AWriteThatFailsOrMakesNoProgressIsAFailureWithItsReason) {
  const struct {
    const char* name;
    std::deque<Step> script;
    int err;
    std::string written;
  } cases[] = {
      {"error at once", {fail(EIO)}, EIO, ""},
      {"error after a short write", {take(4), fail(ENOSPC)}, ENOSPC, "0123"},
      {"no progress and no error", {take(2), zero()}, ENOSPC, "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    written.clear();
    script = c.script;
    errno = 0;
    EXPECT_FALSE(write_all(SCRIPTED_FD, data(), bytes.size()));
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(written, c.written);
  }
}

TEST_F(StreamTest, OutputKeepsEveryByteInOrderAcrossFlushes) {
  Output out;
  ASSERT_TRUE(output_open(out, SCRIPTED_FD, 8));
  script = {take(3), fail(EINTR), take(100), take(100), take(100), take(100)};
  std::string want;
  for (size_t n : {5, 0, 3, 9, 1, 20}) {  // below, at and above the buffer's size
    ASSERT_TRUE(output_put(out, data(), n));
    want.append(bytes, 0, n);
  }
  ASSERT_TRUE(output_put(out, nullptr, 0));  // an empty span copies nothing
  ASSERT_TRUE(output_flush(out));
  EXPECT_EQ(written, want);
  std::free(out.buf);
}

// Behind a writer thread the buffers are written in order, a run larger
// than the buffer after every byte before it, and output_drain returns once
// all of them are written; a write that fails is reported by the calls that
// come after it, with its errno, and nothing after it is written.
TEST_F(StreamTest, AWriterThreadKeepsTheBytesInOrderAndReportsItsFailureLater) {
  // Against a buffer of 8: filled to the brim, runs past it, and runs that
  // top it up and hand it over.
  const size_t sizes[] = {5, 0, 3, 9, 1, 6, 7, 20, 2, 16, 4, 7};
  {
    Output out;
    ASSERT_TRUE(output_open(out, SCRIPTED_FD, 8));
    ASSERT_TRUE(output_write_behind(out, 2));
    for (int i = 0; i < 64; ++i) script.push_back(take(i % 3 == 0 ? 3 : 100));
    std::string want;
    for (size_t n : sizes) {
      ASSERT_TRUE(output_put(out, data(), n));
      want.append(bytes, 0, n);
    }
    ASSERT_TRUE(output_drain(out));
    EXPECT_EQ(written, want);
    output_end_behind(out);
    EXPECT_EQ(out.behind, nullptr);
    std::free(out.buf);
  }
  {
    written.clear();
    script = {take(100), take(100), fail(ENOSPC)};
    Output out;
    ASSERT_TRUE(output_open(out, SCRIPTED_FD, 8));
    ASSERT_TRUE(output_write_behind(out, 2));
    bool ok = true;
    for (int round = 0; round < 8 && ok; ++round)
      for (size_t n : sizes) ok = ok && output_put(out, data(), n);
    ok = ok && output_drain(out);
    EXPECT_FALSE(ok);
    EXPECT_EQ(errno, ENOSPC);
    errno = 0;
    EXPECT_FALSE(output_drain(out));
    EXPECT_EQ(errno, ENOSPC);
    // The first buffer and the run of 9 after it; the buffer topped up by
    // the 7 failed.
    EXPECT_EQ(written,
              std::string(bytes, 0, 5) + std::string(bytes, 0, 3) + std::string(bytes, 0, 9));
    output_end_behind(out);
    std::free(out.buf);
  }
}

TEST_F(StreamTest, InputTellsDataEndAndErrorApartAndRetriesInterruptions) {
  Input in;
  ASSERT_TRUE(input_open(in, SCRIPTED_FD, 16));
  script = {fail(EINTR), give("abc"), zero(), fail(EIO)};
  ASSERT_EQ(input_fill(in), Fill::kData);
  EXPECT_EQ(std::string(in.cur, in.end), "abc");
  in.cur = in.end;
  EXPECT_EQ(input_fill(in), Fill::kEnd);
  errno = 0;
  EXPECT_EQ(input_fill(in), Fill::kError);
  EXPECT_EQ(errno, EIO);
  std::free(in.buf);
}

// The kernel copies into a misaligned address at a third to two thirds of the
// speed: both kinds of fill read at 64-byte boundaries, and the bytes kept
// for a line keep their offsets in the input.
TEST_F(StreamTest, ReadsLandOnAlignedAddresses) {
  Input in;
  ASSERT_TRUE(input_open(in, SCRIPTED_FD, 1000));
  const std::string first(300, 'a');
  script = {give(first + "0123456789"), give("rest")};
  ASSERT_EQ(input_fill(in), Fill::kData);
  in.cur += first.size();  // ten bytes are left unread
  ASSERT_EQ(input_fill_after(in), Fill::kData);
  EXPECT_EQ(std::string(in.cur, in.end), "0123456789rest");
  EXPECT_EQ(input_offset(in, in.cur), first.size());
  ASSERT_EQ(read_into.size(), 2u);
  for (const void* at : read_into) EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 64, 0u);
  std::free(in.buf);
}

TEST_F(StreamTest, ReadAheadIsGivenBackWhereTheInputCanSeek) {
  TempDir dir;
  write_file(dir.file("input"), "+1,1:a->b\n\nafter");
  int fd = open(dir.file("input").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Input in;
  ASSERT_TRUE(input_open(in, fd, 64));
  ASSERT_EQ(input_fill(in), Fill::kData);
  in.cur += 11;  // the records and their final line feed
  input_unread_ahead(in);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 11);
  close(fd);

  int fds[2];  // a pipe cannot seek: its bytes stay read, and nothing fails
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
  Input piped;
  ASSERT_TRUE(input_open(piped, fds[0], 64));
  ASSERT_EQ(input_fill(piped), Fill::kData);
  piped.cur += 2;
  input_unread_ahead(piped);
  EXPECT_EQ(std::string(piped.cur, piped.end), "cdef");
  close(fds[0]);
  close(fds[1]);
  std::free(in.buf);
  std::free(piped.buf);
}

// The record phase on a scripted input, into a real temporary file.
class RecordPhaseTest : public StreamTest {
 protected:
  void TearDown() override {
    dbfile_discard(db, std::free);
    std::free(in.buf);
  }
  PhaseResult records(std::deque<Step> reads, size_t input_buffer) {
    db = DbFile{};
    EXPECT_TRUE(
        dbfile_create(db, dir.file("db").c_str(), dir.file("db.tmp").c_str(), 1 << 16).ok());
    EXPECT_TRUE(input_open(in, SCRIPTED_FD, input_buffer));
    script = std::move(reads);
    return record_phase(db, in, std::malloc);
  }
  std::vector<std::pair<std::string, std::string>> built() {
    EXPECT_TRUE(
        dbfile_finish(db, dir.file("db").c_str(), dir.file("db.tmp").c_str(), std::malloc).ok());
    return database_pairs(read_file(dir.file("db")));
  }
  TempDir dir;
  DbFile db{};
  Input in{};
};

TEST_F(RecordPhaseTest, StaleBytesPastTheEndOfAShortReadAreNeverTaken) {
  // The second read is shorter than the first and ends one byte into the next
  // record; the bytes behind it, left from the first read, would complete
  // that record another way: "+" then "1,1:q->z\n".
  ASSERT_TRUE(
      records({give("+1,1:a->b\n+1,1:q->z\n"), give("+1,1:x->y\n+"), give("3,1:abc->d\n\n")}, 24)
          .ok());
  EXPECT_EQ(built(), (std::vector<std::pair<std::string, std::string>>{
                         {"a", "b"}, {"q", "z"}, {"x", "y"}, {"abc", "d"}}));
}

TEST_F(RecordPhaseTest, InterruptedAndFailedReadsInTheMiddleOfARecord) {
  ASSERT_TRUE(
      records({give("+3,2:ke"), fail(EINTR), give("y->"), fail(EINTR), give("ab\n\n")}, 64).ok());
  EXPECT_EQ(built(), (std::vector<std::pair<std::string, std::string>>{{"key", "ab"}}));

  dbfile_discard(db, std::free);
  std::free(in.buf);
  PhaseResult e = records({give("+3,2:ke"), fail(EIO)}, 64);
  EXPECT_EQ(e.failure, Phase::kRead);
  EXPECT_EQ(e.err, EIO);
}

TEST_F(RecordPhaseTest, BytesAfterTheEndLookingLikeRecordsAreLeftAlone) {
  ASSERT_TRUE(records({give("+1,1:a->b\n\n+1,1:c->d\n\n")}, 64).ok());
  EXPECT_EQ(std::string(in.cur, in.end), "+1,1:c->d\n\n");
  EXPECT_EQ(built(), (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
}

}  // namespace
}  // namespace pindrel::test
