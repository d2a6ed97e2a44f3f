// Bad luck during a build: the process killed at any point, readers opening
// the database while it is rebuilt, memory running out, and (opt-in, see
// FourGiBTest) a file growing past 2^32 - 1 bytes. Through all of it the
// existing database stays whole: byte for byte the old one, or the new one.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "format/format.h"
#include "pindrel/database.h"
#include "pindrel/verify.h"
#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"

#if defined(__SANITIZE_ADDRESS__)
#define PINDREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PINDREL_TEST_ASAN 1
#endif
#endif

namespace pindrel::test {
namespace {

Pairs numbered_pairs(uint32_t n, const std::string& tag) {
  Pairs pairs;
  for (uint32_t i = 0; i < n; ++i) {
    pairs.emplace_back(tag + std::to_string(i % (n / 3 + 1)),
                       std::string(i % 41, static_cast<char>('a' + i % 26)));
  }
  return pairs;
}

// The pindrel binary, started with `in` as standard input and its output
// and error discarded.
pid_t start_pindrel(const std::string& cwd, int in) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(in, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
        chdir(cwd.c_str()) != 0)
      _exit(126);
    execl(PINDREL_BIN, PINDREL_BIN, "db", "db.tmp", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

class FaultTest : public ::testing::Test {
 protected:
  // A tool that ends early must fail its case, not kill the test by SIGPIPE.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  // Builds `input` into dir/db with the tool and returns the file's bytes.
  std::string build(const std::string& input, RunOptions options = {}) {
    write_file(dir.file("input"), input);
    options.cwd = dir.path();
    options.stdin_path = dir.file("input");
    last = run({PINDREL_BIN, "db", "db.tmp"}, options);
    return file_exists(dir.file("db")) ? read_file(dir.file("db")) : "";
  }
  RunResult last;
  TempDir dir;
};

// The kill points: after the tool has taken in each of 60 prefixes of its
// input (it cannot have finished, the input being incomplete), and at 24
// moments spread over a whole run after the complete input (tables, header,
// fsync, rename and exit). After each, the old database is there byte for
// byte, or the finished new one; and the build run again over the
// temporary file left behind gives the new database.
TEST_F(FaultTest, ABuildKilledAnywhereLeavesTheOldDatabaseOrTheNewOneWhole) {
  const std::string old_db = build(record_stream(numbered_pairs(500, "old ")));
  ASSERT_EQ(last.status, 0) << last.err;
  const std::string input = record_stream(numbered_pairs(120000, "new key "));
  const std::string new_db = build(input);
  ASSERT_EQ(last.status, 0) << last.err;
  ASSERT_NE(old_db, new_db);
  const std::string fn = dir.file("db"), fntemp = dir.file("db.tmp");

  // One uninterrupted run through a pipe sets the span for the timed kills.
  auto run_through_pipe = [&](size_t bytes, bool complete, useconds_t delay, int* status) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = start_pindrel(dir.path(), fds[0]);
    bool ok = write_fully(fds[1], input.data(), bytes);
    if (complete) {
      close(fds[1]);
      fds[1] = -1;
      if (delay > 0) usleep(delay);
    } else {
      // Until the tool has read every byte written so far.
      int unread = 1;
      while (ok && ioctl(fds[0], FIONREAD, &unread) == 0 && unread > 0) usleep(200);
    }
    kill(pid, SIGKILL);
    *status = wait_for(pid);
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return ok;
  };
  write_file(fn, old_db);
  const auto t0 = std::chrono::steady_clock::now();
  int status = -1;
  {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = start_pindrel(dir.path(), fds[0]);
    close(fds[0]);
    ASSERT_TRUE(write_fully(fds[1], input.data(), input.size()));
    close(fds[1]);
    ASSERT_EQ(wait_for(pid), 0);
  }
  const auto span =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  ASSERT_EQ(read_file(fn), new_db);

  int points = 0, kept_old = 0, found_new = 0;
  for (int i = 0; i < 84; ++i) {
    const bool complete = i >= 60;
    const size_t bytes = complete ? input.size() : input.size() * i / 60 + i;  // odd offsets
    const useconds_t delay = complete ? static_cast<useconds_t>(span * (i - 60) / 20) : 0;
    SCOPED_TRACE("kill point " + std::to_string(i) + ": " + std::to_string(bytes) + " bytes, " +
                 std::to_string(delay) + " us");
    write_file(fn, old_db);
    unlink(fntemp.c_str());
    ASSERT_TRUE(run_through_pipe(bytes, complete, delay, &status));
    ++points;
    const std::string after = read_file(fn);
    if (!complete) {
      EXPECT_EQ(status, 128 + SIGKILL);
      EXPECT_EQ(after, old_db);
    } else {
      EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;
      EXPECT_TRUE(after == old_db || after == new_db);
      if (status == 0) {
        EXPECT_EQ(after, new_db);
      }
    }
    kept_old += after == old_db;
    found_new += after == new_db;
    // Once the tool has taken input, it has made fntemp, and leaves it.
    if (!complete && i > 0) {
      EXPECT_TRUE(file_exists(fntemp));
    }

    // The leftover temporary file is simply rewritten by the next build.
    EXPECT_EQ(build(input), new_db);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_FALSE(file_exists(fntemp));
  }
  std::printf("kill points: %d, old database kept %d, new database found %d\n", points, kept_old,
              found_new);
  EXPECT_GE(kept_old, 60);
}

// While the tool rebuilds fn over and over, alternating two databases,
// readers open and verify it in a loop. Each must see one of the two, whole.
// After every rebuild the writer waits until every reader has begun and
// finished a whole read, so that each reader sees every version.
TEST_F(FaultTest, ReadersDuringRebuildsSeeAWholeOldOrNewDatabase) {
  const std::string inputs[2] = {record_stream(numbered_pairs(3000, "first ")),
                                 record_stream(numbered_pairs(2000, "second "))};
  std::string images[2];
  for (int v = 1; v >= 0; --v) {
    images[v] = build(inputs[v]);
    ASSERT_EQ(last.status, 0) << last.err;
  }
  const uint32_t records[2] = {3000, 2000};
  const std::string fn = dir.file("db");

  constexpr int READERS = 4;
  constexpr int REBUILDS = 120;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> iterations[READERS] = {};
  std::atomic<uint64_t> seen[READERS][2] = {};
  std::atomic<uint64_t> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        Result<Database> db = Database::open(fn);
        int version = -1;
        if (db.ok()) {
          for (int v = 0; v < 2; ++v) {
            if (db->file_size() == images[v].size() &&
                std::memcmp(db->bytes(), images[v].data(), images[v].size()) == 0)
              version = v;
          }
        }
        Result<uint32_t> n = version >= 0 ? verify(*db) : Result<uint32_t>(Status());
        if (version < 0 || !n.ok() || *n != records[version]) {
          faults.fetch_add(1);
        } else {
          seen[r][version].fetch_add(1);
        }
        iterations[r].fetch_add(1);
      }
    });
  }
  for (int j = 1; j <= REBUILDS; ++j) {
    const int v = j % 2;
    build(inputs[v]);
    EXPECT_EQ(last.status, 0) << last.err;
    uint64_t from[READERS];
    for (int r = 0; r < READERS; ++r) from[r] = iterations[r].load();
    for (int r = 0; r < READERS; ++r) {
      while (iterations[r].load() < from[r] + 2) std::this_thread::yield();
    }
  }
  stop = true;
  for (std::thread& t : readers) t.join();

  uint64_t total = 0;
  for (int r = 0; r < READERS; ++r) {
    total += iterations[r];
    EXPECT_GE(seen[r][0].load(), uint64_t{REBUILDS / 2}) << "reader " << r;
    EXPECT_GE(seen[r][1].load(), uint64_t{REBUILDS / 2}) << "reader " << r;
  }
  EXPECT_EQ(faults.load(), 0u);
  std::printf("rebuilds: %d, reader iterations: %llu\n", REBUILDS,
              static_cast<unsigned long long>(total));
}

// Memory runs out, by an address-space limit on the tool: in its I/O buffers,
// in index_append's entry blocks, or in index_partition's one allocation.
// Each gives the one message and status 111 and leaves the old database.
// The fntemp left behind shows how far the build got: the output is written
// a whole 256 KiB buffer at a time, so the partition case has every buffer of
// records written, and the append case stops far short.
TEST_F(FaultTest, RunningOutOfMemoryIsOneMessageAndLosesNothing) {
#ifdef PINDREL_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
  const std::string old_db = build(record_stream({{"old", "database"}}));
  ASSERT_EQ(last.status, 0);
  const std::string fn = dir.file("db"), fntemp = dir.file("db.tmp");

  // The least address space in which the empty build succeeds: the program,
  // its two buffers and a small heap.
  auto empty_build_fits = [&](off_t limit) {
    RunOptions options;
    options.address_space_limit = limit;
    build("\n", options);
    write_file(fn, old_db);
    return last.status == 0;
  };
  off_t lo = 1 << 20, hi = off_t{1} << 30;  // fails, succeeds
  ASSERT_FALSE(empty_build_fits(lo));
  ASSERT_TRUE(empty_build_fits(hi));
  while (hi - lo > 4096) {
    off_t mid = lo + (hi - lo) / 2;
    (empty_build_fits(mid) ? hi : lo) = mid;
  }
  const off_t least = hi;

  constexpr uint32_t RECORDS = 2000000;  // 16 MB of blocks; a 48 MB partition
  std::string empty_keys;
  for (uint32_t i = 0; i < RECORDS; ++i) empty_keys += "+0,0:->\n";
  empty_keys += "\n";
  constexpr off_t MIB = 1 << 20, BUFFER = 256 * 1024;
  const off_t all_buffers = (HEADER_SIZE + off_t{8} * RECORDS) / BUFFER * BUFFER;
  const struct {
    const char* name;
    const std::string* input;
    off_t limit;
    off_t fntemp_min, fntemp_max;  // its size
  } cases[] = {
      {"the I/O buffers", &empty_keys, least - 300 * 1024, 0, 0},
      {"index_append's blocks", &empty_keys, least + 4 * MIB, BUFFER, all_buffers - 8 * BUFFER},
      {"index_partition's array", &empty_keys, least + 28 * MIB, all_buffers, all_buffers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(c.limit));
    write_file(fn, old_db);
    RunOptions options;
    options.address_space_limit = c.limit;
    EXPECT_EQ(build(*c.input, options), old_db);
    EXPECT_EQ(last.status, 111);
    EXPECT_EQ(last.err, "pindrel: fatal: out of memory\n");
    ASSERT_TRUE(file_exists(fntemp));
    const off_t size = static_cast<off_t>(read_file(fntemp).size());
    EXPECT_GE(size, c.fntemp_min);
    EXPECT_LE(size, c.fntemp_max);
    EXPECT_EQ(size % BUFFER, 0);
  }
}

// The read-side tools under every address-space limit from the least at
// which they load to the most they need, on a database of 20,000 records:
// each run succeeds with the right output or ends with status 111 and one
// "NAME: fatal: ..." line (such as "out of memory" or "unable to map"),
// never by a signal. A bad_alloc that found no memory to be thrown used to
// abort them just above the least limit.
TEST_F(FaultTest, ReadToolsOutOfMemoryEndWithOneLine) {
#ifdef PINDREL_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
  Pairs pairs;
  for (uint32_t i = 0; i < 20000; ++i) pairs.emplace_back(std::to_string(i), "xy");
  build(record_stream(pairs));
  ASSERT_EQ(last.status, 0) << last.err;
  const std::string db = dir.file("db");
  const struct {
    const char* tool;
    std::vector<std::string> args;
    std::string out;
  } tools[] = {
      {"pindrel-get", {db, "123"}, "xy"},
      {"pindrel-dump", {db}, record_stream(pairs)},
      {"pindrel-stats", {db}, ""},
      {"pindrel-verify", {db}, "ok: 20000 records\n"},
  };
  int runs = 0;
  for (const auto& t : tools) {
    SCOPED_TRACE(t.tool);
    std::vector<std::string> argv = {std::string(TOOL_DIR) + "/" + t.tool};
    argv.insert(argv.end(), t.args.begin(), t.args.end());
    auto run_with = [&](off_t limit) {
      RunOptions options;
      options.address_space_limit = limit;
      ++runs;
      return run(argv, options);
    };
    // The dynamic loader's own failures (status 127) lie below the tool's reach.
    auto loads = [](const RunResult& r) { return r.status != 127; };
    off_t lo = 1 << 20, hi = off_t{1} << 30;  // does not load, succeeds
    ASSERT_FALSE(loads(run_with(lo)));
    ASSERT_EQ(run_with(hi).status, 0);
    while (hi - lo > 4096) {
      off_t mid = lo + (hi - lo) / 2;
      (loads(run_with(mid)) ? hi : lo) = mid;
    }
    bool succeeded = false;
    for (off_t limit = hi; !succeeded; limit += limit - hi < (1 << 18) ? 4096 : 262144) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      RunResult r = run_with(limit);
      if (r.status == 0) {
        succeeded = true;
        if (t.out.empty()) {
          EXPECT_EQ(r.out.rfind("records          20000\n", 0), 0u);
        } else {
          EXPECT_EQ(r.out, t.out);
        }
        EXPECT_EQ(r.err, "");
        continue;
      }
      ASSERT_EQ(r.status, 111) << r.err;
      EXPECT_EQ(r.err.rfind(std::string(t.tool) + ": fatal: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
  }
  std::printf("read tools under memory limits: %d runs\n", runs);
}

// Opt-in, not run by CI: streams some 4 GiB through the tool. Set
// PINDREL_LONG_TESTS=1, and PINDREL_LONG_TEST_DIR to a directory with 5 GiB
// free (default: $TMPDIR, else /tmp).
TEST(FourGiBTest, ADatabasePast2To32Minus1BytesIsTooLarge) {
  signal(SIGPIPE, SIG_IGN);
  const char* enabled = std::getenv("PINDREL_LONG_TESTS");
  if (enabled == nullptr || std::string(enabled) != "1")
    GTEST_SKIP() << "set PINDREL_LONG_TESTS=1 to stream 4 GiB through the tool";
  const char* where = std::getenv("PINDREL_LONG_TEST_DIR");
  const char* tmp = std::getenv("TMPDIR");
  TempDir dir(where && *where ? where : tmp && *tmp ? tmp : "/tmp");
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
  ASSERT_GE(uint64_t{fs.f_bavail} * fs.f_frsize, uint64_t{5} << 30)
      << dir.path() << " needs 5 GiB free";

  const std::string old_db = "the old database";
  const uint64_t limit = UINT32_MAX;
  // Four records of empty keys: in the first case the fourth ends one byte
  // past the limit; in the second the records end 63 bytes short of it and
  // their 64 bytes of tables do not fit.
  const struct {
    const char* name;
    uint64_t data;  // bytes in each of the four records
  } cases[] = {
      {"a record ends one byte past", (limit + 1 - HEADER_SIZE) / 4 - 8},
      {"the tables do not fit", (limit - 63 - HEADER_SIZE) / 4 - 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("db"), old_db);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGPIPE, SIG_DFL);
      int err = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || dup2(fds[0], 0) < 0 || dup2(err, 2) < 0 || chdir(dir.path().c_str()) != 0)
        _exit(126);
      execl(PINDREL_BIN, PINDREL_BIN, "db", "db.tmp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    const std::string chunk(1 << 20, 'd');
    bool fed = true;
    for (int r = 0; r < 4 && fed; ++r) {
      const std::string head = "+0," + std::to_string(c.data) + ":->";
      fed = write_fully(fds[1], head.data(), head.size());
      for (uint64_t left = c.data; fed && left > 0;) {
        size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
        fed = write_fully(fds[1], chunk.data(), n);
        left -= n;
      }
      fed = fed && write_fully(fds[1], "\n", 1);
    }
    if (fed) write_fully(fds[1], "\n", 1);
    close(fds[1]);
    EXPECT_EQ(wait_for(pid), 111);
    EXPECT_EQ(read_file(dir.file("stderr")), "pindrel: fatal: database too large\n");
    EXPECT_EQ(read_file(dir.file("db")), old_db);
    unlink(dir.file("db.tmp").c_str());
  }
}

}  // namespace
}  // namespace pindrel::test

namespace pindrel::test {
namespace {

// The tool started on dir/db with fntemp dir/db.tmp and `input_path` as
// standard input, its standard error going to `err_path`.
pid_t start_build(const std::string& dir, const std::string& input_path,
                  const std::string& err_path) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(input_path.c_str(), O_RDONLY);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
      _exit(126);
    execl(PINDREL_BIN, PINDREL_BIN, "db", "db.tmp", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Two builds of different inputs started at once on one fntemp, again and
// again, the inputs' sizes varied so that they overlap at every phase: what is
// published is always one whole database of one input, and a build that loses
// the temporary file says so and fails.
TEST_F(FaultTest, TwoBuildsSharingATemporaryFileNeverPublishAMixture) {
  constexpr int ROUNDS = 40;
  const std::string locked =
      "pindrel: fatal: unable to lock temporary file: another build is using it\n";
  int both_ran = 0, one_refused = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string tag = std::to_string(round);
    SCOPED_TRACE(tag);
    const std::string inputs[2] = {
        record_stream(numbered_pairs(200 + 997 * (round % 7), tag + "a")),
        record_stream(numbered_pairs(200 + 1499 * (round % 5), tag + "b"))};
    std::string expected[2];
    for (int i = 0; i < 2; ++i) {
      expected[i] = build(inputs[i]);
      ASSERT_EQ(last.status, 0) << last.err;
      write_file(dir.file("input" + std::to_string(i)), inputs[i]);
    }
    unlink(dir.file("db").c_str());
    pid_t pids[2];
    for (int i = 0; i < 2; ++i)
      pids[i] = start_build(dir.path(), dir.file("input" + std::to_string(i)),
                            dir.file("err" + std::to_string(i)));
    int status[2];
    for (int i = 0; i < 2; ++i) status[i] = wait_for(pids[i]);
    for (int i = 0; i < 2; ++i) {
      const std::string err = read_file(dir.file("err" + std::to_string(i)));
      if (status[i] == 0) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_EQ(status[i], 111);
        EXPECT_EQ(err, locked);
      }
    }
    ASSERT_TRUE(status[0] == 0 || status[1] == 0);
    both_ran += status[0] == 0 && status[1] == 0;
    one_refused += status[0] != 0 || status[1] != 0;
    const std::string published = read_file(dir.file("db"));
    std::vector<StoredRecord> records;
    EXPECT_EQ(check_database(published, &records), "");
    // The database of a build that succeeded, and the last of them if both did.
    EXPECT_TRUE((status[0] == 0 && published == expected[0]) ||
                (status[1] == 0 && published == expected[1]));
  }
  std::printf("rounds: %d, both builds ran in turn %d, one refused %d\n", ROUNDS, both_ran,
              one_refused);
}

}  // namespace
}  // namespace pindrel::test
