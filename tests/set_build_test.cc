// Building sets: the one-pass build on several cores and the steps (split,
// build, commit) give, shard for shard, the very file that `pindrel` builds
// from that shard's records; a shard past 4 GiB, a bad input, an interrupt
// and a kill at any point of the steps leave the live version as it was, and
// the next build cleans up what was left.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "io/files.h"
#include "pindrel/database.h"
#include "pindrel/set.h"
#include "pindrel/writer.h"
#include "set/manifest.h"
#include "set/shard.h"
#include "set_build/commit.h"
#include "set_build/one_pass.h"
#include "set_build/pieces.h"
#include "set_build/shard_file.h"
#include "set_build/split.h"
#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {
namespace {

const std::string TOOLS = TOOL_DIR;
const std::string PINDREL_SET = TOOLS + "/pindrel-set";

// The expected placement comes from the library's own hash_bytes and shard_of, so the tests below
// check that each record lands in the shard shard_of names for it, not which number that is.
KeyHash key_hash(const std::string& key) {
  return hash_bytes(HASH_START, reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

// The records of `pairs` whose keys lie in shard `shard` of `shards`.
Pairs shard_pairs(const Pairs& pairs, uint32_t shard, uint32_t shards) {
  Pairs out;
  for (const auto& p : pairs) {
    // Records are appended in input order and duplicates are kept. The files and pieces are
    // compared byte for byte, so the reference needs the records in the order the build met them.
    if (shard_of(key_hash(p.first), shards) == shard) out.push_back(p);
  }
  return out;
}

// The file that `pindrel` builds from `pairs`.
std::string pindrel_file(const TempDir& dir, const Pairs& pairs) {
  // The names ref.records, ref.db and ref.tmp are the same in every call, so a later call replaces
  // the earlier reference. Callers therefore hold on to the returned bytes and never to a path.
  write_file(dir.file("ref.records"), record_stream(pairs));
  RunOptions options;
  options.stdin_path = dir.file("ref.records");
  const RunResult r = run({PINDREL_BIN, dir.file("ref.db"), dir.file("ref.tmp")}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  return read_file(dir.file("ref.db"));
}

// Random records (binary and empty keys, many duplicates) and, with `long`,
// some with keys and data far longer than a small read buffer, and two with
// data longer than the engine's batches of bytes (1 MiB).
Pairs test_pairs(uint32_t seed, size_t max_records, bool long_records) {
  Pairs pairs = random_pairs(seed, max_records);
  if (long_records) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 8; ++i) {
      // An empty list takes position 0, as a remainder by its size would divide by zero.
      const size_t at = pairs.empty() ? 0 : rng() % pairs.size();
      // The first two records get 3 MiB plus 0 to 999 bytes of data, well past a batch of 1 MiB.
      // The other six get 0 to 8,999 bytes, which still passes the read buffers of 64 to 1,024
      // bytes used below.
      const size_t data = i < 2 ? (size_t{3} << 20) + rng() % 1000 : rng() % 9000;
      // Inside the braces the language evaluates the key before the data, so the generator's draws
      // come in a fixed order and a seed gives the same records on each run.
      pairs.insert(pairs.begin() + static_cast<long>(at),
                   {random_bytes(rng, rng() % 700, 256), random_bytes(rng, data, 256)});
    }
  }
  return pairs;
}

// Every entry under `dir`: a file's bytes, a link's target, "" for a directory.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // The name keeps its leading slash, as in "/CURRENT". Dropping the prefix lets two snapshots
    // of one directory be compared as plain maps.
    const std::string name = e.path().string().substr(dir.size());
    // The link test has to come first. is_directory follows links, so CURRENT, which points at a
    // version's directory, would otherwise be recorded as an empty string and a switch to another
    // version would go unseen in that entry.
    if (e.is_symlink()) {
      entries[name] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      entries[name] = "";
    } else {
      entries[name] = read_file(e.path().string());
    }
  }
  return entries;
}

// `text` with every `from` replaced by `to`.
std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that itself contains `from` is
  // not replaced again and the loop ends.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

std::string current_of(const std::string& set) {
  char target[256];
  const ssize_t n = readlink((set + "/CURRENT").c_str(), target, sizeof target);
  // readlink writes no terminating zero, so the string is built from the returned length. With no
  // CURRENT link the result is "", which equals no version's name.
  return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

// How a source gets its bytes: a file mapped whole, a file read a buffer at a
// time, or a pipe fed by another thread.
enum class Feed { kMapped, kFile, kPipe };

// A BuildInput over `bytes`, fed as `feed` says, with a read buffer of
// `buffer` bytes where it is read.
class TestSource {
 public:
  // On return the source is open and, for a pipe, a thread is already writing. The checks are
  // EXPECTs because ASSERT returns from the function, which a constructor does not allow.
  TestSource(const TempDir& dir, const std::string& bytes, Feed feed, size_t buffer) {
    if (feed == Feed::kPipe) {
      int fds[2];
      EXPECT_EQ(pipe(fds), 0);
      fd_ = fds[0];
      // A pipe holds only a limited number of bytes, so writing a long input here would block
      // before the build starts to read; hence the thread. It captures its own copy of `bytes`,
      // since the caller's string may be a temporary that is gone once the constructor returns.
      writer_ = std::thread([w = fds[1], bytes] {
        for (size_t done = 0; done < bytes.size();) {
          const ssize_t n = write(w, bytes.data() + done, bytes.size() - done);
          // A write to a pipe whose reader is gone returns an error only because SetUpTestSuite
          // ignores SIGPIPE; by default the signal would end the whole test program.
          if (n <= 0) break;  // the reader stopped early
          done += static_cast<size_t>(n);
        }
        // Closing the write end is what gives the reader its end of input; without it a build
        // would wait for more bytes for ever.
        close(w);
      });
    } else {
      // The counter is shared by every TestSource of the process, so two sources in one directory
      // never overwrite each other's file, even while one of them is still mapped.
      const std::string path = dir.file("input-" + std::to_string(++files_));
      write_file(path, bytes);
      fd_ = open(path.c_str(), O_RDONLY);
    }
    const Status s =
        build_input_open(source, fd_, {.map = feed == Feed::kMapped, .buffer = buffer});
    EXPECT_TRUE(s.ok()) << s.message();
    // An input of no bytes is expected not to be mapped even when mapping was asked for.
    EXPECT_EQ(source.mode == ScatterInput::kMapped, feed == Feed::kMapped && !bytes.empty());
  }
  // The read end is closed before the join. After a build that stopped early the thread may be
  // blocked on a full pipe; closing the last read end makes its write fail, so it leaves its loop.
  // Joining first would hang.
  ~TestSource() {
    build_input_close(source);
    close(fd_);
    if (writer_.joinable()) writer_.join();
  }
  BuildInput source;

 private:
  int fd_ = -1;
  std::thread writer_;
  static inline int files_ = 0;
};

// Fixture for the tests that call the library directly. googletest makes a new object for each
// test, so each has a directory of its own, and names such as "set" can be reused from test to
// test.
class SetBuildTest : public ::testing::Test {
 protected:
  // An ignored signal stays ignored for the rest of the process and across exec, which is why
  // Child sets SIGPIPE back to its default before it starts a tool.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  // Builds a version of `set_dir` from `pairs` in one pass; its directory.
  std::string build(const std::string& set_dir, const Pairs& pairs, uint32_t shards, uint32_t jobs,
                    Feed feed, size_t buffer) {
    TestSource in(dir, record_stream(pairs), feed, buffer);
    SetBuildOptions options;
    options.shards = shards;
    options.jobs = jobs;
    SetBuildResult result;
    const Status s = set_build(set_dir, in.source, options, &result);
    // ASSERT cannot be used in a function that returns a value, so a failed build is only recorded
    // here. Callers that go on to read the version check the returned directory for "" themselves.
    EXPECT_TRUE(s.ok()) << s.message();
    return result.version_dir;
  }

  TempDir dir;
};

// One input and one way of building it. The seed also names the case's sets (set-, steps- and
// handed- plus the seed), so two cases need different seeds to start from sets of their own.
struct EqualCase {
  const char* name;
  uint32_t seed;
  size_t max_records;
  bool long_records;
  uint32_t shards, jobs;
  Feed feed;
  size_t buffer;  // where it is read, not mapped
};

const EqualCase EQUAL_CASES[] = {
    {"one shard, one job, mapped", 1, 3000, false, 1, 1, Feed::kMapped, 1 << 16},
    {"eight shards, four jobs, mapped", 2, 3000, true, 8, 4, Feed::kMapped, 1 << 16},
    {"three shards, more jobs than shards, a file in small reads", 3, 2000, true, 3, 7, Feed::kFile,
     256},
    {"sixteen shards, two jobs, a pipe in small reads", 4, 3000, true, 16, 2, Feed::kPipe, 1024},
    {"more shards than records, a pipe", 5, 6, false, 64, 3, Feed::kPipe, 64},
    {"no records at all", 6, 0, false, 4, 2, Feed::kPipe, 64},
};

// The pieces of `part` in `vdir` are those of `slice`.
void expect_pieces(const std::string& vdir, uint32_t part, const Pairs& slice, uint32_t shards) {
  // Each shard has to have its piece in the part, one without records too: it is compared with the
  // record stream of no pairs. Pieces are full record streams holding the part's records in input
  // order.
  for (uint32_t i = 0; i < shards; ++i) {
    EXPECT_EQ(read_file(vdir + "/pieces/" + set_part_name(part) + "/" + set_piece_name(i)),
              record_stream(shard_pairs(slice, i, shards)));
  }
}

TEST_F(SetBuildTest, EveryShardIsThePindrelFileOfItsRecordsByEveryWay) {
  for (const EqualCase& c : EQUAL_CASES) {
    SCOPED_TRACE(c.name);
    const Pairs pairs =
        c.max_records == 0 ? Pairs{} : test_pairs(c.seed, c.max_records, c.long_records);
    std::vector<std::string> expected;
    // The references are made before the set and kept as bytes. They serve three comparisons: the
    // one-pass build, the split steps and the pairs handed over.
    for (uint32_t i = 0; i < c.shards; ++i)
      expected.push_back(pindrel_file(dir, shard_pairs(pairs, i, c.shards)));

    const std::string one_pass = build(dir.file(std::string("set-") + std::to_string(c.seed)),
                                       pairs, c.shards, c.jobs, c.feed, c.buffer);
    ASSERT_FALSE(one_pass.empty());
    for (uint32_t i = 0; i < c.shards; ++i)
      EXPECT_EQ(read_file(one_pass + "/" + set_shard_name(i)), expected[i]) << "shard " << i;

    // The steps, the input cut into three parts at record boundaries, each
    // split from its input, or handed over pair by pair through a buffer
    // of the case's size.
    const size_t cut[] = {0, pairs.size() / 3, pairs.size() * 2 / 3, pairs.size()};
    for (const bool handed : {false, true}) {
      SCOPED_TRACE(handed ? "pairs handed over" : "split from inputs");
      const std::string set = dir.file((handed ? "handed-" : "steps-") + std::to_string(c.seed));
      Result<uint64_t> v = set_begin(set, c.shards);
      ASSERT_TRUE(v.ok()) << v.status().message();
      const std::string vdir = set_version_dir(set, *v);
      for (uint32_t part = 0; part < 3; ++part) {
        // Parts are numbered in input order. A shard's file can equal the reference only if the
        // build reads its pieces part 0 first, then 1, then 2, since duplicates and file order
        // follow the order of the records.
        const Pairs slice(pairs.begin() + static_cast<long>(cut[part]),
                          pairs.begin() + static_cast<long>(cut[part + 1]));
        if (handed) {
          Result<std::unique_ptr<SetPieceWriter>> w =
              SetPieceWriter::start(vdir, part, c.jobs, c.buffer);
          ASSERT_TRUE(w.ok()) << w.status().message();
          for (const auto& [key, data] : slice) {
            const Status s = (*w)->add(key, data);
            ASSERT_TRUE(s.ok()) << s.message();
          }
          const Status s = (*w)->commit();
          ASSERT_TRUE(s.ok()) << s.message();
        } else {
          TestSource in(dir, record_stream(slice), c.feed, c.buffer);
          SetSplitOptions options;
          options.jobs = c.jobs;
          InputError input;
          const Status s = set_split(vdir, part, in.source, options, &input);
          ASSERT_TRUE(s.ok()) << s.message();
        }
        expect_pieces(vdir, part, slice, c.shards);
      }
      for (uint32_t i = 0; i < c.shards; ++i) {
        // The last argument is the number of parts split above. The build command takes the same
        // count as --parts and refuses when the parts found differ from it.
        const Status s = set_build_shard(vdir, i, 3);
        ASSERT_TRUE(s.ok()) << s.message();
      }
      Manifest manifest;
      const Status committed = set_commit(vdir, 2, &manifest);
      ASSERT_TRUE(committed.ok()) << committed.message();
      for (uint32_t i = 0; i < c.shards; ++i) {
        SCOPED_TRACE("shard " + std::to_string(i));
        EXPECT_EQ(read_file(vdir + "/" + set_shard_name(i)), expected[i]);
        EXPECT_EQ(manifest.shards[i].records, shard_pairs(pairs, i, c.shards).size());
      }
      // The pieces only feed the shard builds, and a commit removes them, so a committed version
      // holds no second copy of its records.
      EXPECT_FALSE(file_exists(vdir + "/pieces"));
    }
  }
}

// Thousands of shards share a bounded sum of output buffers (32 KiB each at
// 2,048), which fill and are written many times over: every shard holds
// exactly its records, in input order, whether the input is mapped or comes
// through a pipe; and the shards checked whole are `pindrel`'s files.
TEST_F(SetBuildTest, ManyShardsWithSmallBuffersLoseNoRecord) {
  constexpr uint32_t SHARDS = 2048;
  // 2,048 buffers of 32 KiB come to 64 MiB, the same bound the next line sets for MAX_SHARDS
  // buffers. With few shards the cap per buffer decides instead, as the line for 16 shards shows.
  static_assert(shard_buffer_bytes(SHARDS) == 32 << 10);
  static_assert(shard_buffer_bytes(MAX_SHARDS) * MAX_SHARDS <= (size_t{64} << 20));
  static_assert(shard_buffer_bytes(16) == SHARD_BUFFER_MOST);
  Pairs pairs;
  std::mt19937 rng(31);
  // The 40,000 records use 30,000 keys, so keys 0 to 9,999 come twice. Key 0 comes at i = 0 with
  // data made of 'a' and at i = 30,000 with 'w' (30,000 % 26 is 22), so records of one key that
  // changed places would show.
  for (uint32_t i = 0; i < 40000; ++i)
    pairs.emplace_back("key " + std::to_string(i % 30000),
                       std::string(rng() % 3000, static_cast<char>('a' + i % 26)));
  std::vector<Pairs> want(SHARDS);
  // One pass deals the records out to all shards; calling shard_pairs for each of them would hash
  // 40,000 keys 2,048 times.
  for (const auto& p : pairs) want[shard_of(key_hash(p.first), SHARDS)].push_back(p);
  for (const Feed feed : {Feed::kMapped, Feed::kPipe}) {
    SCOPED_TRACE(feed == Feed::kMapped ? "mapped" : "a pipe");
    const std::string set = dir.file(feed == Feed::kMapped ? "mapped" : "piped");
    ASSERT_FALSE(build(set, pairs, SHARDS, 4, feed, 1 << 16).empty());
    Result<Set> opened = Set::open(set);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    const std::shared_ptr<const SetVersion> v = opened->pin();
    std::vector<Pairs> got(SHARDS);
    // The cursor goes through the whole version and c.shard() tells which file a record came from.
    // Key and data are copied into strings, so the lists do not depend on the cursor once it has
    // moved on.
    for (SetRecordCursor c = v->records(); c.next();)
      got[c.shard()].emplace_back(std::string(c.key()), std::string(c.data()));
    for (uint32_t i = 0; i < SHARDS; ++i) ASSERT_EQ(got[i], want[i]) << "shard " << i;
    // Comparing a whole file costs a run of pindrel, so only the first two shards and the last are
    // checked that way. The others are covered by the record lists above.
    for (uint32_t i : {0u, 1u, SHARDS - 1})
      EXPECT_EQ(read_file(v->shard_path(i)), pindrel_file(dir, want[i])) << "shard " << i;
  }
}

// A part appears under its final name only through commit. The test goes through three states:
// flushed but not committed, committed for the first time, and committed again over an existing
// part.
TEST_F(SetBuildTest, APieceWriterShowsItsPartOnlyOnceCommittedAndThenReplacesIt) {
  const std::string set = dir.file("set");
  Result<uint64_t> v = set_begin(set, 4);
  ASSERT_TRUE(v.ok()) << v.status().message();
  const std::string vdir = set_version_dir(set, *v);
  const std::string part_dir = vdir + "/pieces/" + set_part_name(2);
  const Pairs first = test_pairs(11, 500, false), second = test_pairs(12, 500, false);
  {
    Result<std::unique_ptr<SetPieceWriter>> w = SetPieceWriter::start(vdir, 2, 2, 128);
    ASSERT_TRUE(w.ok()) << w.status().message();
    for (const auto& [key, data] : first) ASSERT_TRUE((*w)->add(key, data).ok());
    // With a buffer of 128 bytes and an explicit flush the writer has certainly had to pass
    // records on, and still the part's directory must not exist under its name.
    ASSERT_TRUE((*w)->flush().ok());
    EXPECT_FALSE(file_exists(part_dir));
  }  // destroyed uncommitted: nothing of it stays
  // snapshot walks the directory, so this also needs `pieces` itself to be there: an abandoned
  // writer removes what it made and leaves the directory for the next one.
  EXPECT_EQ(snapshot(vdir + "/pieces").size(), 0u);

  // The second round starts from a part that is already there and must replace it whole. Its
  // pieces are compared with the second list alone, so records left over from the first would
  // fail.
  for (const Pairs* pairs : {&first, &second}) {
    Result<std::unique_ptr<SetPieceWriter>> w = SetPieceWriter::start(vdir, 2);
    ASSERT_TRUE(w.ok()) << w.status().message();
    for (const auto& [key, data] : *pairs) ASSERT_TRUE((*w)->add(key, data).ok());
    ASSERT_TRUE((*w)->commit().ok());
    expect_pieces(vdir, 2, *pairs, 4);
    // Once committed, a writer takes no more records. The error is one of use, not of the system,
    // and the part on disk stays as it is.
    const Status again = (*w)->add("k", "v");
    EXPECT_EQ(again.code(), ErrorCode::kInvalidUse);
    EXPECT_EQ(again.message(), "the part is committed");
  }
  // One directory and four pieces, one for each of the 4 shards. A replaced part or a temporary
  // directory left behind would raise the count.
  EXPECT_EQ(snapshot(vdir + "/pieces").size(), 5u);  // the part's directory and its pieces

  // Part numbers run from 0 up to and including MAX_PARTS, so this is the first one refused.
  Result<std::unique_ptr<SetPieceWriter>> past = SetPieceWriter::start(vdir, MAX_PARTS + 1);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.status().message(), "a part number is at most " + std::to_string(MAX_PARTS));
  Result<std::unique_ptr<SetPieceWriter>> nowhere = SetPieceWriter::start(dir.file("none"), 0);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.status().code(), ErrorCode::kSystem);
}

// Each key's data, in order.
std::map<std::string, std::vector<std::string>> by_key(const Pairs& pairs) {
  // Gives a form in which two databases compare equal when each key has the same data in the same
  // order, whatever the order of the keys. A dump goes shard after shard and so moves keys about,
  // but all records of a key lie in one shard and keep their order.
  std::map<std::string, std::vector<std::string>> keys;
  for (const auto& [key, data] : pairs) keys[key].push_back(data);
  return keys;
}

TEST_F(SetBuildTest, ADumpOfTheSetRebuildsTheRecordsOfTheInput) {
  const Pairs pairs = test_pairs(7, 4000, true);
  const std::string version = build(dir.file("set"), pairs, 5, 3, Feed::kMapped, 1 << 16);
  ASSERT_FALSE(version.empty());
  // Shard after shard, each in its file's order: the dump of a set.
  Pairs dumped;
  for (uint32_t i = 0; i < 5; ++i) {
    Result<Database> db = Database::open(version + "/" + set_shard_name(i));
    ASSERT_TRUE(db.ok()) << db.status().message();
    for (auto c = db->records(); c.next();) dumped.emplace_back(c.key(), c.data());
  }
  auto w = Writer::create(dir.file("dumped.db"));
  ASSERT_TRUE(w.ok());
  for (const auto& [key, data] : dumped) ASSERT_TRUE(w->add(key, data).ok());
  ASSERT_TRUE(w->commit().ok());
  const std::string rebuilt = read_file(dir.file("dumped.db"));
  const std::string whole = pindrel_file(dir, pairs);
  // The two files hold the same records in another order, so their sizes agree while their bytes
  // need not. The content is compared by key on the next line.
  EXPECT_EQ(rebuilt.size(), whole.size());
  EXPECT_EQ(by_key(database_pairs(rebuilt)), by_key(database_pairs(whole)));

  // The same through the tools: the set's dump, built again by pindrel.
  RunOptions to_file;
  to_file.stdout_path = dir.file("dump.records");
  write_file(to_file.stdout_path, "");
  RunResult dumped_by_tool = run({TOOLS + "/pindrel-dump", dir.file("set")}, to_file);
  ASSERT_EQ(dumped_by_tool.status, 0) << dumped_by_tool.err;
  RunOptions from_file;
  from_file.stdin_path = dir.file("dump.records");
  RunResult built = run({PINDREL_BIN, dir.file("tool.db"), dir.file("tool.tmp")}, from_file);
  ASSERT_EQ(built.status, 0) << built.err;
  // The bytes can be compared here, unlike above: the tool's dump and the loop over the shards
  // give the records in the same order, so both builds must make the same file.
  EXPECT_EQ(read_file(dir.file("tool.db")), rebuilt);
  RunResult verified = run({TOOLS + "/pindrel-verify", dir.file("set")}, RunOptions{});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // The count is of records, not of distinct keys: each duplicate in `pairs` counts.
  EXPECT_EQ(verified.out, "ok: " + std::to_string(pairs.size()) + " records in 5 shards\n");
}

// An input whose shards outgrow 4 GiB, and the message it must give, as a regular expression
// matched against the whole text. Which of the 4 shards is named first may vary, hence [0-3].
struct LargeCase {
  const char* name;
  Feed feed;
  size_t buffer;
  size_t data;  // bytes of data per record
  const char* message;
};

// A mapped input has a known size, so its message can estimate the count that fits. From a pipe
// only a lower bound can be given, here 8, twice the 4 shards tried.
const LargeCase LARGE_CASES[] = {
    {"input of known size", Feed::kMapped, 0, 40,
     "shard [0-3] of 4 would pass 4 GiB: about [0-9]+ shards would fit"},
    {"input of unknown size", Feed::kPipe, 1 << 16, 40,
     "shard [0-3] of 4 would pass 4 GiB: at least 8 shards are needed"},
    {"records put together from pieces", Feed::kPipe, 128, 600,
     "shard [0-3] of 4 would pass 4 GiB: at least 8 shards are needed"},
    {"records too large to put together", Feed::kPipe, 1 << 16, (size_t{1} << 20) + 1,
     "shard [0-3] of 4 would pass 4 GiB: at least 8 shards are needed"},
};

TEST_F(SetBuildTest, AShardPast4GiBNamesItAndTheCountThatFitsAndPublishesNothing) {
  const std::string set = dir.file("set");
  build(set, test_pairs(8, 100, false), 4, 2, Feed::kMapped, 1 << 16);
  const auto live = snapshot(set);
  for (const LargeCase& c : LARGE_CASES) {
    SCOPED_TRACE(c.name);
    Pairs pairs;
    for (int i = 0; i < (c.data > 1000 ? 8 : 400); ++i)
      pairs.emplace_back("key" + std::to_string(i), std::string(c.data, 'd'));
    TestSource in(dir, record_stream(pairs), c.feed, c.buffer);
    SetBuildOptions options;
    options.shards = 4;
    options.jobs = 3;
    // Starting 5,000 bytes below the largest 32-bit position lets a small input cross the limit.
    // Of records with 600 bytes of data at most eight fit in a shard (8 x 600 is 4,800), and one
    // with 1 MiB + 1 bytes does not fit at all.
    const Position first_record = UINT32_MAX - 5000;  // a few records per shard fit
    SetBuildResult result;
    const Status s = set_build(set, in.source, options, &result, nullptr, first_record);
    EXPECT_EQ(s.code(), ErrorCode::kTooLarge);
    EXPECT_TRUE(std::regex_match(s.message(), std::regex(c.message))) << s.message();
    EXPECT_EQ(snapshot(set), live);  // nothing new, not even a leftover
  }
}

TEST_F(SetBuildTest, ABadInputSaysWhereAndPublishesNothing) {
  const std::string set = dir.file("set");
  build(set, test_pairs(9, 100, false), 3, 2, Feed::kMapped, 1 << 16);
  const auto live = snapshot(set);
  // The 3001st record or line is at fault, in a later buffer than the first.
  const std::string records = record_stream(Pairs(3000, {"key", "data"}));
  // The newline that ends the stream is taken off, the faulty record put in its place and the end
  // added again. Each good record, "+3,4:key->data" and a newline, is 15 bytes, so the faulty one
  // starts at byte 45,000, far past the first read of 1,024 bytes.
  const std::string bad_record = records.substr(0, records.size() - 1) + "+1,1:c-x1\n\n";
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "key" + std::to_string(i) + "\tvalue\n";
  const struct {
    const char* name;
    InputSyntax syntax;
    std::string input;
    Feed feed;
    InputFailure failure;
    // Counted from 0 over the whole input. In "+1,1:c-x1" the '-' is byte 6 of the record, where
    // "->" should begin, hence records.size() - 1 + 6. In "no tab" byte 6 is the newline, where
    // the line ends without a tab.
    uint64_t offset;  // of the byte at fault
  } cases[] = {
      {"records, mapped", InputSyntax::kRecords, bad_record, Feed::kMapped, InputFailure::kArrow,
       records.size() - 1 + 6},
      {"records, a pipe", InputSyntax::kRecords, bad_record, Feed::kPipe, InputFailure::kArrow,
       records.size() - 1 + 6},
      {"tab-separated, a pipe", InputSyntax::kTsv, lines + "no tab\n", Feed::kPipe,
       InputFailure::kNoTab, lines.size() + 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSource in(dir, c.input, c.feed, 1024);
    SetBuildOptions options;
    options.shards = 3;
    options.jobs = 2;
    options.format.syntax = c.syntax;
    SetBuildResult result;
    InputError input;
    const Status s = set_build(set, in.source, options, &result, &input);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(input.failure, c.failure);
    // Records and lines are counted from 1: after 3,000 good ones the faulty one is number 3,001,
    // for both syntaxes.
    EXPECT_EQ(result.input.number, 3001u);
    EXPECT_EQ(result.input.offset, c.offset);
    EXPECT_EQ(snapshot(set), live);
  }
}

// Another process cutting the input short while it is mapped: reading the
// pages past its new end would end the process with SIGBUS (cut to 0 bytes,
// the first read faults; cut to 10,000, the parse meets the zeros of the last
// page first). The one-pass build and the split step end with a read error
// instead, publishing nothing.
TEST_F(SetBuildTest, AnInputCutShortWhileMappedIsAReadErrorAndPublishesNothing) {
  const std::string set = dir.file("set");
  build(set, test_pairs(9, 100, false), 3, 2, Feed::kMapped, 1 << 16);
  const auto live = snapshot(set);
  const std::string path = dir.file("shrinking");
  for (const auto& [split, cut_to] :
       {std::pair{false, 0}, {false, 10000}, {true, 0}, {true, 10000}}) {
    SCOPED_TRACE(std::string(split ? "split" : "one pass") + ", cut to " + std::to_string(cut_to));
    // Each record is 113 bytes, so the file has about 2.26 million. Both cuts, to 0 and to 10,000
    // bytes, therefore take away pages that the mapping still covers.
    write_file(path, record_stream(Pairs(20000, {"key", std::string(100, 'd')})));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    BuildInput source;
    ASSERT_TRUE(build_input_open(source, fd).ok());
    // The test means something only for a mapped input, so it stops here if the default options
    // chose to read the file instead.
    ASSERT_EQ(source.mode, ScatterInput::kMapped);
    // The cut comes after the input was opened and before anything is built, so the build works
    // with a mapping longer than the file.
    ASSERT_EQ(truncate(path.c_str(), cut_to), 0);
    Status s;
    if (split) {
      Result<uint64_t> version = set_begin(set, 3);
      ASSERT_TRUE(version.ok()) << version.status().message();
      const std::string version_dir = set_version_dir(set, *version);
      InputError input;
      s = set_split(version_dir, 0, source, SetSplitOptions{}, &input);
      EXPECT_FALSE(
          std::filesystem::exists(version_dir + "/" + SET_PIECES + "/" + set_part_name(0)));
      // set_begin has added a version directory to the set. It is removed here so that the
      // comparison with `live` below holds for the split as it does for the one-pass build.
      fs_remove_tree(version_dir);
    } else {
      SetBuildOptions options;
      options.shards = 3;
      options.jobs = 2;
      SetBuildResult result;
      s = set_build(set, source, options, &result);
    }
    EXPECT_EQ(s.code(), ErrorCode::kSystem);
    EXPECT_EQ(s.message(), "unable to read the input: the file shrank while it was read");
    EXPECT_EQ(snapshot(set), live);
    build_input_close(source);
    close(fd);
  }
}

// --- the steps as commands, killed ----------------------------------------

// A tool started with standard input from a pipe the test feeds and its
// output discarded, to be killed at a moment of the test's choosing.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Exec keeps an ignored signal ignored, so without this the tool would run with the test
      // program's SIGPIPE setting and not with the default it would have from a shell.
      signal(SIGPIPE, SIG_DFL);
      const int null = open("/dev/null", O_WRONLY);
      // The child leaves by _exit, here and after a failed exec, so that it does not run the test
      // program's exit handlers or write out its buffered output a second time.
      if (null < 0 || dup2(fds[0], 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
      // The child must give up its copy of the write end. With it open the tool would hold its own
      // input pipe open and never see the end of input, even after end_input.
      close(fds[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    // The parent gives up the read end, so that once the child is gone feed gets an error and
    // returns false where it would otherwise block on a full pipe.
    close(fds[0]);
    in_ = fds[1];
  }
  // Reached with the child still running when an ASSERT leaves the test early: it is killed and
  // reaped. After wait the pid is -1, so a number the system may have given to another process is
  // never signalled.
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  // Writes `bytes` to its standard input; false once it has stopped reading.
  bool feed(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void end_input() {
    close(in_);
    in_ = -1;
  }
  void signal_it(int sig) { kill(pid_, sig); }
  // Its exit status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    // A signal caught by the test program can interrupt waitpid; the child has not been reaped
    // then, so the call is made again.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // This is the shell's convention: a child ended by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

// Fixture for the tests that run the tools as processes. Its constructor writes two parts of
// 60,000 records, enough for a kill to have work to interrupt. `all` is part 0 followed by part 1,
// the order in which a build takes the parts.
class SetStepsTest : public SetBuildTest {
 protected:
  static constexpr uint32_t SHARDS = 4;
  static constexpr uint32_t PARTS = 2;

  SetStepsTest() {
    std::mt19937 rng(11);
    for (uint32_t part = 0; part < PARTS; ++part) {
      Pairs pairs;
      for (int i = 0; i < 60000; ++i) {
        // Keys come from 20,000 numbers, so a key occurs about three times in each part and
        // usually in both. A shard built from its parts in the wrong order would then differ from
        // the reference.
        pairs.emplace_back("key" + std::to_string(rng() % 20000),
                           random_bytes(rng, rng() % 40, 256));
      }
      parts.push_back(pairs);
      write_file(part_file(part), record_stream(pairs));
      for (const auto& p : pairs) all.push_back(p);
    }
  }

  // The shell script in the last test puts these names together itself, as a prefix ending in
  // "part" followed by the number, so the two have to change together.
  std::string part_file(uint32_t part) { return dir.file("part" + std::to_string(part)); }

  RunResult step(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PINDREL_SET};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, RunOptions{});
  }

  // A whole version built and committed through the commands; its directory.
  std::string steps(const std::string& set) {
    RunResult begun = step({"begin", "--shards", std::to_string(SHARDS), set});
    EXPECT_EQ(begun.status, 0) << begun.err;
    // begin prints the version's directory and a newline; the last character is dropped to get the
    // path.
    const std::string v = begun.out.substr(0, begun.out.size() - 1);
    for (uint32_t part = 0; part < PARTS; ++part) {
      RunResult r = step({"split", v, std::to_string(part), part_file(part)});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    for (uint32_t i = 0; i < SHARDS; ++i) {
      RunResult r = step({"build", "--parts", std::to_string(PARTS), v, std::to_string(i)});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    RunResult r = step({"commit", v});
    EXPECT_EQ(r.status, 0) << r.err;
    return v;
  }

  std::vector<Pairs> parts;
  Pairs all;
};

TEST_F(SetStepsTest, KilledAnywhereTheLiveVersionStaysAndARetryGivesTheSameResult) {
  const std::string set = dir.file("set");
  steps(set);
  const std::string live_name = current_of(set);
  // Only the live version's directory is recorded, not the whole set, since the version being
  // built grows beside it in the same set.
  const auto live = snapshot(set + "/" + live_name);
  auto live_is_untouched = [&] {
    EXPECT_EQ(current_of(set), live_name);
    EXPECT_EQ(snapshot(set + "/" + live_name), live);
  };

  RunResult begun = step({"begin", "--shards", std::to_string(SHARDS), set});
  ASSERT_EQ(begun.status, 0) << begun.err;
  const std::string v = begun.out.substr(0, begun.out.size() - 1);
  const std::string input = read_file(part_file(0));

  // Split, killed once a fraction of its input has gone in.
  for (double fraction : {0.0, 0.2, 0.5, 0.8, 1.0}) {
    SCOPED_TRACE("split killed at " + std::to_string(fraction));
    Child split({PINDREL_SET, "split", "-j", "2", v, "0"});
    // feed returns once the last bytes are in the pipe, not once they are read, so the fraction
    // says how much was handed over. What the split has taken in by then differs from run to run.
    split.feed(input.substr(0, static_cast<size_t>(fraction * static_cast<double>(input.size()))));
    split.signal_it(SIGKILL);
    // Below 1.0 the input is incomplete and its pipe stays open, so the split cannot have finished
    // by itself: the status has to be 137.
    EXPECT_EQ(split.wait(), 128 + SIGKILL);
    live_is_untouched();
  }
  for (uint32_t part = 0; part < PARTS; ++part) {
    // The same two parts are split again in the version the killed runs worked in, and no cleanup
    // is asked for: a retry has to cope with whatever they left.
    RunResult r = step({"split", v, std::to_string(part), part_file(part)});
    ASSERT_EQ(r.status, 0) << r.err;
    for (uint32_t i = 0; i < SHARDS; ++i) {
      EXPECT_EQ(read_file(v + "/pieces/" + set_part_name(part) + "/" + set_piece_name(i)),
                record_stream(shard_pairs(parts[part], i, SHARDS)));
    }
  }

  // Build and commit, killed at moments spread over their run.
  std::mt19937 rng(12);
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE("build killed, attempt " + std::to_string(attempt));
    const std::string shard = std::to_string(rng() % SHARDS);
    Child build({PINDREL_SET, "build", v, shard});
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    build.signal_it(SIGKILL);
    // The status is not checked, as a build may well finish within the wait of up to 30 ms. What
    // counts is that the live version is unchanged either way.
    build.wait();
    live_is_untouched();
  }
  for (uint32_t i = 0; i < SHARDS; ++i) {
    RunResult r = step({"build", "--parts", std::to_string(PARTS), v, std::to_string(i)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(v + "/" + set_shard_name(i)),
              pindrel_file(dir, shard_pairs(all, i, SHARDS)));
  }
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE("commit killed, attempt " + std::to_string(attempt));
    Child commit({PINDREL_SET, "commit", v});
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    commit.signal_it(SIGKILL);
    commit.wait();
    // Either version is live, and whole.
    const std::string now = current_of(set);
    // The kill may fall before or after CURRENT is switched. Before, the old version must be as it
    // was; after, the link must name the new one and its manifest must parse.
    if (now == live_name) {
      live_is_untouched();
    } else {
      EXPECT_EQ(now, fs_base(v));
      Manifest m;
      std::string error;
      EXPECT_TRUE(manifest_parse(read_file(v + "/MANIFEST"), &m, &error)) << error;
    }
  }
  // One of the killed commits may already have made this version live, so a commit must also
  // succeed on a version that is committed. --keep 2 leaves the old version beside it, as the
  // listing below expects.
  RunResult r = step({"commit", "--keep", "2", v});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(current_of(set), fs_base(v));

  // Nothing is left of the killed runs: two whole versions and the link.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(set))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The sorted order is fixed: "CURRENT" comes before the names in small letters, and version
  // names are padded with zeros, so the older one comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"CURRENT", live_name, fs_base(v)}));
  names.clear();
  for (const auto& e : std::filesystem::directory_iterator(v)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"BUILD", "MANIFEST"};
  for (uint32_t i = 0; i < SHARDS; ++i) expected.push_back(set_shard_name(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// --- pindrel-build --shards ------------------------------------------------

const std::string PINDREL_BUILD = TOOLS + "/pindrel-build";

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SetStepsTest, ABuildKilledAnywhereLeavesTheLiveVersionAndTheNextCleansUp) {
  const std::string set = dir.file("set");
  const std::string input = read_file(part_file(0));
  RunResult first = run({PINDREL_BUILD, "--shards", "4", "-j", "3", set, part_file(0)}, {});
  ASSERT_EQ(first.status, 0) << first.err;
  std::mt19937 rng(13);
  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string live_name = current_of(set);
    const auto live = snapshot(set + "/" + live_name);
    // Attempts 0 to 4 give the build 0 to 4 fifths of the input and leave the pipe open, so they
    // are killed while it is incomplete. Attempt 5 gives all of it, ends the input and waits up to
    // 39 ms, so the kill can fall late in the run. The last six read a file instead.
    if (attempt < 6) {
      // Killed once a fraction of the input has gone in.
      Child build({PINDREL_BUILD, "--shards", "4", "-j", "3", "--keep", "1", set});
      build.feed(input.substr(0, input.size() * static_cast<size_t>(attempt) / 5));
      if (attempt == 5) build.end_input();
      std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 5 ? rng() % 40 : 0));
      build.signal_it(SIGKILL);
      build.wait();
    } else {
      // Killed at a moment of its run, from a file.
      Child build({PINDREL_BUILD, "--shards", "4", "-j", "3", "--keep", "1", set, part_file(0)});
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
      build.signal_it(SIGKILL);
      build.wait();
    }
    const std::string now = current_of(set);
    // The live version is read anew for each attempt, because an earlier one may have got as far
    // as the switch before it was killed.
    if (now == live_name) {
      EXPECT_EQ(snapshot(set + "/" + live_name), live);
    } else {  // it got as far as the switch: the new version is whole
      Manifest m;
      std::string error;
      ASSERT_TRUE(manifest_parse(read_file(set + "/" + now + "/MANIFEST"), &m, &error)) << error;
      for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(read_file(set + "/" + now + "/" + set_shard_name(i)),
                  pindrel_file(dir, shard_pairs(parts[0], i, 4)));
    }
  }
  // This last build gets no help in cleaning up. With --keep 1 the set must then hold the link and
  // one version, so leftovers of the twelve killed builds and the version that was live before it
  // must all be gone.
  RunResult last = run({PINDREL_BUILD, "--shards", "4", "--keep", "1", set, part_file(1)}, {});
  ASSERT_EQ(last.status, 0) << last.err;
  const std::string live_name = current_of(set);
  EXPECT_EQ(names_in(set), (std::vector<std::string>{"CURRENT", live_name}));
  EXPECT_EQ(names_in(set + "/" + live_name),
            (std::vector<std::string>{"BUILD", "MANIFEST", "shard-00000.db", "shard-00001.db",
                                      "shard-00002.db", "shard-00003.db"}));
}

TEST_F(SetStepsTest, AOnePassBuildKeepsTheTwoNewestVersionsByDefault) {
  const std::string set = dir.file("set");
  for (int i = 0; i < 3; ++i) {
    RunResult r = run({PINDREL_BUILD, "--shards", "2", set, part_file(0)}, {});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(names_in(set), (std::vector<std::string>{"CURRENT", "v00000002", "v00000003"}));
  EXPECT_EQ(current_of(set), "v00000003");
}

TEST_F(SetStepsTest, ABuildRefusesAGapInThePartsAndMorePartsThanAsked) {
  RunResult begun = step({"begin", "--shards", "2", dir.file("set")});
  ASSERT_EQ(begun.status, 0) << begun.err;
  const std::string v = begun.out.substr(0, begun.out.size() - 1);
  // Parts 0 and 2 without part 1 make the gap. All that matters here is which parts exist, so both
  // can be split from the same file.
  for (const char* part : {"0", "2"}) ASSERT_EQ(step({"split", v, part, part_file(0)}).status, 0);
  const struct {
    std::vector<std::string> parts;  // the option, if any
    const char* err;                 // "" for success
  } cases[] = {
      {{}, "pindrel-set: fatal: part 1 is missing from V/pieces\n"},
      {{"--parts", "3"}, "pindrel-set: fatal: part 1 is missing from V/pieces\n"},
  };
  auto check = [&](const std::vector<std::string>& parts, const std::string& err) {
    std::vector<std::string> args = {"build"};
    args.insert(args.end(), parts.begin(), parts.end());
    args.insert(args.end(), {v, "0"});
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = step(args);
    EXPECT_EQ(r.status, err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, replaced_all(err, "V", v));
    // A refused build must not leave a shard file behind, so the file may exist exactly when no
    // error is expected.
    EXPECT_EQ(file_exists(v + "/shard-00000.db"), err.empty());
  };
  for (const auto& c : cases) check(c.parts, c.err);
  ASSERT_EQ(step({"split", v, "1", part_file(1)}).status, 0);
  check({"--parts", "2"}, "pindrel-set: fatal: 3 parts in V/pieces, not 2\n");
  check({"--parts", "4"}, "pindrel-set: fatal: 3 parts in V/pieces, not 4\n");
  // The successful build has to come last. It leaves shard-00000.db in the version, and any
  // refusal checked after it would find that file and fail.
  check({"--parts", "3"}, "");
}

TEST_F(SetStepsTest, AnInterruptRemovesWhatWasBeingMadeAndEndsByTheSignal) {
  const std::string set = dir.file("set");
  RunResult first = run({PINDREL_BUILD, "--shards", "4", set, part_file(0)}, {});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto live = snapshot(set);
  const std::string input = read_file(part_file(1));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Child build({PINDREL_BUILD, "--shards", "4", set});
    build.feed(input.substr(0, input.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the half is taken in
    build.signal_it(sig);
    EXPECT_EQ(build.wait(), 128 + sig);
    // The whole set is compared, not just the live version. A build ended by SIGKILL may leave
    // files for the next one to remove, but after these signals nothing may be left at all.
    EXPECT_EQ(snapshot(set), live);
  }
  // The steps clean up after themselves the same way.
  RunResult begun = step({"begin", "--shards", "4", set});
  ASSERT_EQ(begun.status, 0) << begun.err;
  const std::string v = begun.out.substr(0, begun.out.size() - 1);
  Child split({PINDREL_SET, "split", v, "0"});
  split.feed(input.substr(0, input.size() / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  split.signal_it(SIGINT);
  EXPECT_EQ(split.wait(), 128 + SIGINT);
  // Here the version that begin made stays, with its `pieces` directory; only what the interrupted
  // split was making is removed.
  EXPECT_EQ(names_in(v + "/pieces"), std::vector<std::string>{});
}

struct MessageCase {
  const char* name;
  std::vector<std::string> args;  // after the tool; SET and INPUT stand for paths
  const char* input;              // the bytes of INPUT, or null for none
  int status;
  const char* err;  // standard error, SET and INPUT replaced by their paths
};

// In this table wrong usage and bad input end with 1, and a file that cannot be opened with 111.
// Positions count from 0: in "a bad record" two records of 10 bytes come first, so the '-' at byte
// 6 of the third is byte 26.
const MessageCase MESSAGE_CASES[] = {
    {"no shards",
     {"pindrel-build", "--shards", "0", "SET"},
     nullptr,
     1,
     "pindrel-build: usage: --shards needs a whole number from 1 to 65536, not '0'\n"},
    {"both counts",
     {"pindrel-build", "--shards", "2", "--shard-size", "1M", "SET"},
     nullptr,
     1,
     "pindrel-build: usage: --shards and --shard-size exclude each other\n"},
    {"jobs without a set",
     {"pindrel-build", "-j", "2", "SET"},
     nullptr,
     1,
     "pindrel-build: usage: -j needs --shards or --shard-size\n"},
    {"a shard size with no input size",
     {"pindrel-build", "--shard-size", "1K", "SET"},
     nullptr,
     1,
     "pindrel-build: usage: --shard-size needs an input of known size, a file: give --shards "
     "instead\n"},
    {"a bad record",
     {"pindrel-build", "--shards", "3", "SET", "INPUT"},
     "+1,1:a->1\n+1,1:b->2\n+1,1:c-x1\n\n",
     1,
     "pindrel-build: fatal: INPUT: record 3, byte 26: expected \"->\" after the key\n"},
    {"a bad TSV line",
     {"pindrel-build", "--shards", "3", "--tsv", "SET", "INPUT"},
     "a\t1\nb 2\n",
     1,
     "pindrel-build: fatal: INPUT: line 2, byte 7: no tab between key and value\n"},
    {"a set that is a file",
     {"pindrel-build", "--shards", "3", "INPUT", "INPUT"},
     "+1,1:a->1\n\n",
     1,
     "pindrel-build: fatal: INPUT: not a set's directory: Not a directory: name a new or existing "
     "set, or leave out --shards to build one database\n"},
    {"a step unknown",
     {"pindrel-set", "make", "SET"},
     nullptr,
     1,
     "pindrel-set: usage: unknown step 'make'\n"},
    {"begin without a count",
     {"pindrel-set", "begin", "SET"},
     nullptr,
     1,
     "pindrel-set: usage: --shards N is needed\n"},
    {"split of no version",
     {"pindrel-set", "split", "SET/v00000001", "0", "INPUT"},
     "\n",
     111,
     "pindrel-set: fatal: unable to open SET/v00000001/BUILD: No such file or directory\n"},
};

TEST_F(SetBuildTest, OptionsAndFailuresGiveOneLineAndTheirStatus) {
  for (const MessageCase& c : MESSAGE_CASES) {
    SCOPED_TRACE(c.name);
    // Each case has its own paths, named after it. The names contain spaces, which do no harm
    // because the arguments reach the tool as a list and not through a shell.
    const std::string set = dir.file(std::string("set-") + c.name);
    const std::string input = dir.file(std::string("input-") + c.name);
    if (c.input != nullptr) write_file(input, c.input);
    auto fill = [&](std::string text) {
      for (const auto& [from, to] : {std::pair{std::string("SET"), set}, {"INPUT", input}}) {
        for (size_t at; (at = text.find(from)) != std::string::npos;)
          text.replace(at, from.size(), to);
      }
      return text;
    };
    std::vector<std::string> argv = {TOOLS + "/" + c.args[0]};
    for (size_t i = 1; i < c.args.size(); ++i) argv.push_back(fill(c.args[i]));
    const RunResult r = run(argv, RunOptions{});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, fill(c.err));
    // A case may leave no set at all, or one that was created and is empty. A version directory
    // that was claimed and not removed would show up here.
    if (file_exists(set)) {
      EXPECT_EQ(names_in(set), std::vector<std::string>{});  // nothing claimed is left
    }
  }
}

TEST_F(SetStepsTest, TheStepsRunSideBySideGiveTheOnePassBuildsShards) {
  // As a scheduler would run them: every split at once, then every build.
  RunResult one_pass = run(
      {PINDREL_BUILD, "--shards", std::to_string(SHARDS), "--shard-size", "1G", dir.file("x")}, {});
  EXPECT_EQ(one_pass.status, 1);  // the two counts exclude each other
  // Part 0 and then part 1 in one file, so the one-pass build meets the records in the same order
  // as the steps. The shards could not be equal byte for byte otherwise.
  write_file(dir.file("whole"), record_stream(all));
  one_pass = run(
      {PINDREL_BUILD, "--shards", std::to_string(SHARDS), dir.file("one"), dir.file("whole")}, {});
  ASSERT_EQ(one_pass.status, 0) << one_pass.err;
  // $0 is pindrel-set, $1 the set and $2 the prefix of the part files. The pipelines have the
  // status of xargs, which is not 0 when a step it ran failed, so `set -e` stops before a commit
  // of missing shards. Splits may run together, but all of them must be done before the first
  // build.
  const std::string script =
      "set -e; v=$(\"$0\" begin --shards " + std::to_string(SHARDS) +
      " \"$1\")\n"
      "printf '%s\\n' 0 1 | xargs -P 2 -I{} \"$0\" split \"$v\" {} \"$2{}\"\n"
      "seq 0 " +
      std::to_string(SHARDS - 1) +
      " | xargs -P 4 -I{} \"$0\" build --parts 2 \"$v\" {}\n"
      "\"$0\" commit \"$v\"\n";
  RunResult steps =
      run({"/bin/sh", "-c", script, PINDREL_SET, dir.file("steps"), dir.file("part")}, {});
  ASSERT_EQ(steps.status, 0) << steps.err;
  for (uint32_t i = 0; i < SHARDS; ++i) {
    // Both files are reached through CURRENT, so this also checks that each set's link leads to
    // the version just built.
    EXPECT_EQ(read_file(dir.file("steps") + "/CURRENT/" + set_shard_name(i)),
              read_file(dir.file("one") + "/CURRENT/" + set_shard_name(i)));
  }
  // --shard-size picks the count from the input's size.
  RunResult sized = run(
      {PINDREL_BUILD, "--shard-size", std::to_string(read_file(dir.file("whole")).size() / 3 + 1),
       dir.file("sized"), dir.file("whole")},
      {});
  ASSERT_EQ(sized.status, 0) << sized.err;
  Manifest m;
  std::string error;
  ASSERT_TRUE(manifest_parse(read_file(dir.file("sized") + "/CURRENT/MANIFEST"), &m, &error));
  // The shard size asked for is a third of the input plus one byte. For 302 bytes that is 101, and
  // three such shards cover the input; without the extra byte it would be 100, and three would
  // fall 2 bytes short.
  EXPECT_EQ(m.shards.size(), 3u);
}

}  // namespace
}  // namespace pindrel::test
