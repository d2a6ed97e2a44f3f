// Command-line tests: the real pindrel binary with real standard input, output
// and error, each in a fresh temporary directory.

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "format/format.h"
#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {
namespace {

// Not a database at all, so a test that finds these bytes again knows the file was not replaced.
const std::string OLD = "the previous database, which a failed build must leave alone";

// GoogleTest makes a new fixture object for each test, so each starts in an empty directory of its
// own, which is removed even after a failed assertion.
class ToolTest : public ::testing::Test {
 protected:
  // Runs `pindrel args...` in the test directory with `input` as standard input.
  RunResult pindrel(const std::vector<std::string>& args, const std::string& input,
                    RunOptions options = {}) {
    // Written even when a test brings its own standard input; the file is used as input if neither
    // a path nor a descriptor is set.
    write_file(dir.file("input"), input);
    if (options.stdin_path.empty() && options.stdin_fd < 0) options.stdin_path = dir.file("input");
    // run() changes directory before execv, so PINDREL_BIN has to be a path that still holds from
    // there.
    options.cwd = dir.path();
    std::vector<std::string> argv = {PINDREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
  }
  RunResult build(const std::string& input) { return pindrel({"db", "db.tmp"}, input); }
  std::string db() { return read_file(dir.file("db")); }

  TempDir dir;
};

// Puts the expected file together by hand. A record takes 8 bytes of lengths plus its key and
// data: 2048 + 11 = 2059, 2059 + 11 = 2070 and 2070 + 10 = 2080, where the first table starts.
TEST_F(ToolTest, WorkedExampleIsExactToTheByte) {
  RunResult r = build("*1,2:a->xy\n*3,0:one->\n*1,1:a->z\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");

  std::string want;
  for (uint32_t b = 0; b < 256; ++b) {
    // An empty bucket points to where the next table begins, so buckets 0 to 129 hold 2080, 130 to
    // 196 hold 2096 and the rest 2128, the end of the file. A table has two slots of 8 bytes for
    // each of its records.
    uint32_t table = b <= 129 ? 2080 : b <= 196 ? 2096 : 2128;
    uint32_t slots = b == 129 ? 2 : b == 196 ? 4 : 0;
    want += u32(table) + u32(slots);
  }
  want += u32(1) + u32(2) + "axy";
  want += u32(3) + u32(0) + "one";
  want += u32(1) + u32(1) + "az";
  // The low byte of a hash picks the bucket; the other bits, modulo the number of slots, pick the
  // slot to try first. 0x0B875B81 gives bucket 0x81 = 129 and slot 0x0B875B mod 2 = 1.
  want += u32(0) + u32(0) + u32(0x0B875B81) + u32(2059);
  // Both records of key "a" hash to 0x0002B5C4: bucket 0xC4 = 196, slot 0x2B5 mod 4 = 1. The first
  // takes slot 1 and the duplicate the next free slot, 2, which keeps them in input order.
  want +=
      u32(0) + u32(0) + u32(0x0002B5C4) + u32(2048) + u32(0x0002B5C4) + u32(2070) + u32(0) + u32(0);
  ASSERT_EQ(want.size(), 2128u);
  EXPECT_EQ(db(), want);
}

TEST_F(ToolTest, EmptyInputListGivesTheEmptyDatabase) {
  RunResult r = build("\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  // With neither records nor tables, each bucket points just past the header, at 2048, and has no
  // slots.
  for (int b = 0; b < 256; ++b) want += u32(2048) + u32(0);
  EXPECT_EQ(db(), want);
}

TEST_F(ToolTest, AcceptsTheWholeInputSyntax) {
  struct Case {
    const char* name;
    std::string input;
    Pairs want;
  };
  const std::string key17 = "seventeen bytes!!";
  // A length digit counts as its character code less that of '0', so 'A' is 65 - 48 = 17, the size
  // of key17. 4294967297 is 2^32 + 1 and wraps to 1. A line feed in the place of a lead byte ends
  // the list.
  const Case cases[] = {
      {"comma lead byte", ",1,1:k->v\n\n", {{"k", "v"}}},
      {"digit lead byte", "91,1:k->v\n\n", {{"k", "v"}}},
      {"NUL and 0xFF lead bytes",
       std::string("\0", 1) + "1,1:k->v\n\xff"
                              "1,1:l->w\n\n",
       {{"k", "v"}, {"l", "w"}}},
      {"leading zeros", "+007,0002:abcdefg->xy\n\n", {{"abcdefg", "xy"}}},
      {"non-digit enters the arithmetic", "+A,0:" + key17 + "->\n\n", {{key17, ""}}},
      {"length wraps modulo 2^32", "+4294967297,0:k->\n\n", {{"k", ""}}},
      {"empty length fields", "+,:->\n\n", {{"", ""}}},
      {"empty key and data", "+0,0:->\n\n", {{"", ""}}},
      {"separator bytes inside key and data", "+6,5:\n,:->x->->\n,:\n\n", {{"\n,:->x", "->\n,:"}}},
      {"binary key",
       record_stream({{std::string("\0\xff\n", 3), "d"}}),
       {{std::string("\0\xff\n", 3), "d"}}},
      {"duplicate keys all kept in order",
       record_stream({{"k", "1"}, {"j", "0"}, {"k", "2"}, {"k", "3"}}),
       {{"k", "1"}, {"j", "0"}, {"k", "2"}, {"k", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = build(c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(database_pairs(db()), c.want);
  }
}

TEST_F(ToolTest, EmptyKeyRecordIsItsHeaderAloneInBucketFive) {
  ASSERT_EQ(build("+0,0:->\n\n").status, 0);
  std::string file = db();
  ASSERT_EQ(file.size(), 2048u + 8 + 16);
  EXPECT_EQ(file.substr(2048, 8), u32(0) + u32(0));
  // An empty key leaves the hash at its start value, 5381 = 21 * 256 + 5, hence bucket 5. The
  // record is 8 bytes of zero lengths, so its table of two slots begins at 2048 + 8 = 2056.
  EXPECT_EQ(file.substr(5 * 8, 8), u32(2056) + u32(2));
  // Start slot 21 mod 2 = 1.
  EXPECT_EQ(file.substr(2056, 16), u32(0) + u32(0) + u32(5381) + u32(2048));
}

TEST_F(ToolTest, BytesAfterTheEndAreLeftUnread) {
  const struct {
    Pairs pairs;
    std::string rest;
  } cases[] = {
      {{{"key", "data"}, {"k2", ""}}, "+trailing bytes that are not a record"},
      // Bytes that read as one more record, lead byte '1' and all.
      {{{"x", "y"}}, "1,1:a->b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    const std::string records = record_stream(c.pairs);
    ASSERT_EQ(build(records).status, 0);
    const std::string plain = db();
    EXPECT_EQ(database_pairs(plain), c.pairs);

    write_file(dir.file("input"), records + c.rest);
    int fd = open(dir.file("input").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RunOptions options;
    // The child's standard input shares this descriptor's file offset, which is how lseek below
    // can see where the tool stopped. The fixture rewrites the input file in place with the same
    // bytes, so the offset is still 0 when the tool starts.
    options.stdin_fd = fd;
    RunResult r = pindrel({"db", "db.tmp"}, records + c.rest, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db(), plain);
    // A seekable input is left just after the end-of-records line feed, for
    // whatever reads it next.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(records.size()));
    close(fd);
  }
}

// A temporary file left longer than the new database, by a build that was
// killed, is truncated: fn gets exactly the new database.
TEST_F(ToolTest, ALongerTemporaryFileLeftBehindIsTruncated) {
  ASSERT_EQ(pindrel({"fresh.db", "fresh.tmp"}, record_stream(EXAMPLE)).status, 0);
  const std::string fresh = read_file(dir.file("fresh.db"));
  ASSERT_EQ(fresh.size(), 2128u);
  // At 5000 bytes against 2128, a build that merely wrote over the old contents would leave a tail
  // of 2872 bytes.
  write_file(dir.file("db.tmp"), std::string(5000, 'x'));
  RunResult r = build(record_stream(EXAMPLE));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(db(), fresh);
}

TEST_F(ToolTest, InputThroughAPipeInTinyPiecesGivesTheSameDatabase) {
  const std::string input =
      record_stream({{"alpha", "one"}, {"", ""}, {"beta", std::string(5000, 'b')}});
  ASSERT_EQ(build(input).status, 0);
  const std::string whole = db();

  int fds[2];
  // O_CLOEXEC keeps the tool from holding the write end itself. Its standard input is a dup2 copy,
  // which does not carry the flag.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    // One byte per write, so that every field and separator straddles reads.
    for (char c : input) {
      if (write(fds[1], &c, 1) != 1) break;
    }
    close(fds[1]);
  });
  RunOptions options;
  options.stdin_fd = fds[0];
  RunResult r = pindrel({"db", "db.tmp"}, "", options);
  // The read end stays open here until the writer is done, so a tool that quits early cannot make
  // a write in this process raise SIGPIPE.
  writer.join();
  close(fds[0]);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(db(), whole);
}

TEST_F(ToolTest, KeysAndDataLongerThanTheBuffersAreCopiedAndHashedWhole) {
  std::string big_key(700 * 1024, 'k'), big_data(3 * 1024 * 1024, 'd');
  // Neighbouring marks differ, so pieces copied in the wrong order show up, which in a run of one
  // repeated byte they would not.
  for (size_t i = 0; i < big_key.size(); i += 997) big_key[i] = static_cast<char>(i);
  for (size_t i = 0; i < big_data.size(); i += 991) big_data[i] = static_cast<char>(i >> 3);
  // The long key comes twice, so two records share one hash and can be told apart by their data
  // alone.
  const Pairs pairs = {{"small", "x"}, {big_key, big_data}, {big_key, "again"}, {"last", big_data}};
  RunResult r = build(record_stream(pairs));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(database_pairs(db()), pairs);
}

TEST_F(ToolTest, RecordsStraddlingBufferBoundariesAreTakenWhole) {
  // Several megabytes of records of every small length, so that records, length
  // fields and separators are cut at every kind of place by the ends of the
  // input and output buffers.
  Pairs pairs;
  // A fixed start and arithmetic modulo 2^32 give the same records on each run, so a failure can
  // be repeated.
  uint32_t x = 7;
  size_t bytes = 0;
  while (bytes < (size_t{5} << 20)) {
    x = x * 1103515245 + 12345;
    // Keys run from 0 to 36 bytes and data from 0 to 300. The first key byte is replaced below by
    // the top byte of x, so it can also be a separator or a NUL.
    std::string key(x % 37, static_cast<char>('a' + x % 26)),
        data((x >> 8) % 301, static_cast<char>(x >> 16));
    if (!key.empty()) key[0] = static_cast<char>(x >> 24);
    // Counted before the moves below empty the strings. The 12 added per record lets even one with
    // empty key and data bring the loop nearer its end.
    bytes += key.size() + data.size() + 12;
    pairs.emplace_back(std::move(key), std::move(data));
  }
  RunResult r = build(record_stream(pairs));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(database_pairs(db()), pairs);
}

// One run that should fail. `err` is compared with the whole of standard error, so it includes the
// final line feed.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string err;
};

// Wrong usage and bad input end with status 1; failures of the system end with 111.
const std::string USAGE = "pindrel: usage: pindrel fn fntemp\n";
const std::string FORMAT = "pindrel: fatal: bad input format\n";

TEST_F(ToolTest, UsageErrorsCreateNoFile) {
  const FailureCase cases[] = {
      {"no operand", {}, "\n", 1, USAGE},
      {"one operand", {"db"}, "\n", 1, USAGE},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = pindrel(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(file_exists(dir.file("db")));
  }
}

TEST_F(ToolTest, BadInputIsAFormatErrorAndLeavesTheOldDatabase) {
  // Some of these fail later than they seem to. In "+1,3:a->b\n\n" the data takes "b" and both
  // line feeds, so the input ends before the record's own line feed. In "+A,0:abc->\n\n" the key
  // claims 17 bytes and 7 are left.
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty input", ""},
      {"end inside the key length", "+12"},
      {"end inside the data length", "+1,2"},
      {"end inside the key", "+3,0:ab"},
      {"end before the separator", "+1,0:a"},
      {"end inside the data", "+1,5:a->xy"},
      {"end before the line feed", "+1,1:a->b"},
      {"no end-of-records line feed", "+1,1:a->b\n"},
      {"missing separator", "+1,1:ab\n\n"},
      {"'-' without '>'", "+1,1:a-xb\n\n"},
      {"'>' without '-'", "+1,1:a>-b\n\n"},
      {"data longer than its length", "+1,1:a->bc\n\n"},
      {"data shorter than its length", "+1,3:a->b\n\n"},
      {"key length far beyond the input", "+A,0:abc->\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("db"), OLD);
    RunResult r = build(c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, FORMAT);
    EXPECT_EQ(db(), OLD);
    // The failed build leaves its temporary file behind, and the next case builds over it.
    EXPECT_TRUE(file_exists(dir.file("db.tmp")));
  }
}

TEST_F(ToolTest, SystemFailuresReportTheReasonAndLeaveTheOldDatabase) {
  // Enough output to need several writes, so that a size limit stops the
  // build in the record phase or in the table phase.
  std::string many_records, many_empty_keys;
  // Each record takes 8 + 6 + 80 = 94 bytes in the database, 1,128,000 in total, so the limit of
  // 300000 below is passed while records are still being written.
  for (int i = 0; i < 12000; ++i)
    many_records += "+6,80:" + std::to_string(100000 + i) + "->" + std::string(80, 'v') + "\n";
  many_records += "\n";
  // Empty records take 8 bytes each, so they end at 2048 + 800,000 = 802,048. Their table of
  // 200,000 slots adds 1,600,000 bytes, and the limit of 1200000 falls inside it.
  for (int i = 0; i < 100000; ++i) many_empty_keys += "+0,0:->\n";
  many_empty_keys += "\n";

  mkdir(dir.file("dir").c_str(), 0700);
  write_file(dir.file("dir/keep"), "x");  // a non-empty directory cannot be renamed over
  // `fn` is the file whose bytes must survive; for the rename over a directory it is the one
  // inside that directory. A size_limit of -1 sets no limit.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    bool stdin_is_directory;
    off_t size_limit;
    std::string err;
    const char* fn;
  } cases[] = {
      {"read error",
       {"db", "db.tmp"},
       "",
       true,
       -1,
       "pindrel: fatal: unable to read: Is a directory\n",
       "db"},
      {"full device",
       {"db", "/dev/full"},
       "+1,1:a->b\n\n",
       false,
       -1,
       "pindrel: fatal: unable to write: No space left on device\n",
       "db"},
      {"write fails in the record phase",
       {"db", "db.tmp"},
       many_records,
       false,
       300000,
       "pindrel: fatal: unable to write: File too large\n",
       "db"},
      {"write fails in the table phase",
       {"db", "db.tmp"},
       many_empty_keys,
       false,
       1200000,
       "pindrel: fatal: unable to write: File too large\n",
       "db"},
      {"temporary file in a missing directory",
       {"db", "missing/db.tmp"},
       "\n",
       false,
       -1,
       "pindrel: fatal: unable to open temporary file: No such file or directory\n",
       "db"},
      {"rename over a directory",
       {"dir", "db.tmp"},
       "\n",
       false,
       -1,
       "pindrel: fatal: unable to rename: Is a directory\n",
       "dir/keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file(c.fn), OLD);
    RunOptions options;
    // Opening a directory for reading succeeds and reading from it fails with EISDIR, so the fault
    // appears in the tool and not in run().
    if (c.stdin_is_directory) options.stdin_path = dir.path();
    options.file_size_limit = c.size_limit;
    RunResult r = pindrel(c.args, c.input, options);
    EXPECT_EQ(r.status, 111);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir.file(c.fn)), OLD);
  }
}

TEST_F(ToolTest, RenameAcrossFileSystemsFailsAndKeepsTheFinishedTemporaryFile) {
  struct stat here, shm;
  // rename works within one file system, so the test needs two different device numbers to provoke
  // the failure.
  if (stat(dir.path().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev)
    GTEST_SKIP() << "/dev/shm is missing or on the same file system as " << dir.path();
  // The process number keeps test runs going on at the same time apart. The file lies outside
  // `dir`, so TempDir does not remove it; it is read and unlinked by hand before the checks.
  std::string fn = "/dev/shm/pindrel-test-" + std::to_string(getpid()) + ".db";
  write_file(fn, OLD);
  RunResult r = pindrel({fn, "db.tmp"}, "+1,1:a->b\n\n");
  std::string kept = read_file(fn);
  unlink(fn.c_str());
  EXPECT_EQ(r.status, 111);
  EXPECT_EQ(r.err, "pindrel: fatal: unable to rename: Invalid cross-device link\n");
  EXPECT_EQ(kept, OLD);
  EXPECT_EQ(database_pairs(read_file(dir.file("db.tmp"))), (Pairs{{"a", "b"}}));
}

TEST_F(ToolTest, ExtraOperandsAreIgnoredAndDashIsAFileName) {
  RunResult r = pindrel({"-db", "-tmp", "extra", "operands"}, "+1,1:a->b\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(database_pairs(read_file(dir.file("-db"))), (Pairs{{"a", "b"}}));
  EXPECT_FALSE(file_exists(dir.file("-tmp")));
}

}  // namespace
}  // namespace pindrel::test

namespace pindrel::test {
namespace {

const std::string SAME_FILE =
    "pindrel: fatal: unable to use temporary file: it is the database file itself\n";

TEST_F(ToolTest, FnAndFntempNamingOneFileAreRefusedBeforeAnythingIsWritten) {
  write_file(dir.file("input"), "+1,1:a->b\n\n");
  ASSERT_EQ(pindrel({"db", "db.tmp"}, "+1,1:a->b\n\n").status, 0);
  const std::string built = db();
  // A hard link has a path of its own but the same inode, so comparing names could not tell that
  // it is the database. The symbolic link's target is relative to the link's own directory.
  ASSERT_EQ(link(dir.file("db").c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink("db", dir.file("soft").c_str()), 0);
  // This directory has to exist for "sub/../db" to resolve.
  mkdir(dir.file("sub").c_str(), 0700);
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"one path", {"db", "db"}},
      {"one file, two spellings", {"db", "./db"}},
      {"through a subdirectory", {"sub/../db", "db"}},
      {"a hard link", {"db", "hard"}},
      {"a symbolic link", {"db", "soft"}},
      {"the link as fn", {"soft", "db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bad input: a build that went ahead would fail after truncating the file.
    RunResult r = pindrel(c.args, "+1,1:a->");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, SAME_FILE);
    EXPECT_EQ(db(), built);
  }
  // Neither exists yet: one name is still one file, and nothing is created.
  RunResult r = pindrel({"new.db", "./new.db"}, "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, SAME_FILE);
  EXPECT_FALSE(file_exists(dir.file("new.db")));
}

TEST_F(ToolTest, ATemporaryFileAnotherBuildHoldsIsRefusedAndLeftAlone) {
  write_file(dir.file("db"), OLD);
  write_file(dir.file("db.tmp"), "another build's bytes");
  int held = open(dir.file("db.tmp").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // flock ties the lock to this open file description, so a lock asked for through another open of
  // the file conflicts even in a child process. Closing `held` after the tool has exited releases
  // it.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  RunResult r = build("+1,1:a->b\n\n");
  close(held);
  EXPECT_EQ(r.status, 111);
  EXPECT_EQ(r.err, "pindrel: fatal: unable to lock temporary file: another build is using it\n");
  EXPECT_EQ(read_file(dir.file("db.tmp")), "another build's bytes");
  EXPECT_EQ(db(), OLD);
  // Once the lock is gone, the file left behind is reused.
  EXPECT_EQ(build("+1,1:a->b\n\n").status, 0);
  EXPECT_EQ(database_pairs(db()), (Pairs{{"a", "b"}}));
}

// Builds with fsync and rename logged, and one of them made to fail, through
// the preloaded fault shim.
class DurabilityTest : public ToolTest {
 protected:
  // `fail` names the call to break as the log spells it, such as "fsync file"; empty breaks none.
  // The settings go into the child's environment, so the test process itself runs without the
  // shim.
  RunResult build_logged(const std::string& fail = "") {
    RunOptions options;
    // Under AddressSanitizer a preloaded library comes ahead of the sanitizer's runtime, which by
    // default refuses to start that way. The setting is added to the caller's own options so that
    // those still apply.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    options.env = {"LD_PRELOAD=" FAULT_SHIM, "PINDREL_SHIM_LOG=" + dir.file("calls"),
                   "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0"};
    if (!fail.empty()) options.env.push_back("PINDREL_SHIM_FAIL=" + fail);
    // Without this, calls logged by an earlier build in the same test would count as this one's.
    unlink(dir.file("calls").c_str());
    return pindrel({"db", "db.tmp"}, "+1,1:a->b\n\n", options);
  }
  std::string calls() { return file_exists(dir.file("calls")) ? read_file(dir.file("calls")) : ""; }
};

TEST_F(DurabilityTest, TheFileIsSyncedBeforeTheRenameAndItsDirectoryAfter) {
  write_file(dir.file("db"), OLD);
  RunResult r = build_logged();
  ASSERT_EQ(r.status, 0) << r.err;
  // The order matters in a crash: renaming first could leave the name on a file whose bytes never
  // reached the disk, and without the directory's fsync the rename itself could be lost.
  EXPECT_EQ(calls(), "fsync file\nrename\nfsync directory\n");
  EXPECT_EQ(database_pairs(db()), (Pairs{{"a", "b"}}));
}

TEST_F(DurabilityTest, AFailedFsyncLeavesTheOldDatabase) {
  write_file(dir.file("db"), OLD);
  RunResult r = build_logged("fsync file");
  EXPECT_EQ(r.status, 111);
  EXPECT_EQ(r.err, "pindrel: fatal: unable to fsync: Input/output error\n");
  // The log ends here: no rename follows the failed fsync, which is why the old database survives.
  EXPECT_EQ(calls(), "fsync file\n");
  EXPECT_EQ(db(), OLD);
}

TEST_F(DurabilityTest, AFailedDirectoryFsyncIsReportedWithTheNewDatabaseInPlace) {
  write_file(dir.file("db"), OLD);
  RunResult r = build_logged("fsync directory");
  EXPECT_EQ(r.status, 111);
  EXPECT_EQ(r.err, "pindrel: fatal: unable to fsync: Input/output error\n");
  // The rename has already happened when the directory's fsync fails, so status 111 here does not
  // mean that the old database is still in place.
  EXPECT_EQ(database_pairs(db()), (Pairs{{"a", "b"}}));
}

TEST_F(ToolTest, AFailedBuildLeavesAPlaceholderOfSpacesAndTheModeFollowsTheUmask) {
  const struct {
    // The modes are 0666 with the umask's bits cleared: 022 gives 0644, 077 gives 0600 and 0 gives
    // 0666.
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0666}};
  // More records than the output buffer holds, so that the file is written
  // before the input turns out bad.
  std::string input;
  // The records come to 5000 * (8 + 4 + 80) = 460,000 bytes in the database. The last line of the
  // input then ends where one byte of data is due.
  for (int i = 0; i < 5000; ++i)
    input += "+4,80:" + std::to_string(1000 + i) + "->" + std::string(80, 'v') + "\n";
  input += "+1,1:c->";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    // The mode is set when a file is created, so one left by the previous case would keep its old
    // mode.
    unlink(dir.file("db.tmp").c_str());
    // The child inherits the umask through fork. It is put back right after the run, so later
    // files of the test process keep their usual modes.
    mode_t saved = umask(c.umask);
    RunResult r = build(input);
    umask(saved);
    EXPECT_EQ(r.status, 1);
    const std::string left = read_file(dir.file("db.tmp"));
    ASSERT_GT(left.size(), HEADER_SIZE);
    // The header is still a placeholder because the build stopped before its tables were placed.
    // Read as a number, four spaces are 0x20202020, far beyond the end of this file.
    EXPECT_EQ(left.substr(0, HEADER_SIZE), std::string(HEADER_SIZE, ' '));
    EXPECT_EQ(left.substr(HEADER_SIZE, 8), u32(4) + u32(80));
    struct stat st;
    ASSERT_EQ(stat(dir.file("db.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

}  // namespace
}  // namespace pindrel::test
