// pindrel-build, the real binary: the same bytes as pindrel from every input
// format, its command line, messages that say where, and a build that no
// refusal, failure or signal lets leave a file behind or touch the old
// database.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pindrel/database.h"
#include "pindrel/set.h"
#include "pindrel/verify.h"
#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {
namespace {

const std::string BUILD_BIN = std::string(TOOL_DIR) + "/pindrel-build";

// `pairs` as tab-separated lines, with \t \n \r \\ escaped when `escape`.
std::string tsv_lines(const Pairs& pairs, bool escape) {
  auto field = [escape](const std::string& s) {
    if (!escape) return s;
    std::string out;
    for (char c : s) {
      switch (c) {
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          out += c;
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [key, value] : pairs) out += field(key) + "\t" + field(value) + "\n";
  return out;
}

// `pairs` as CSV records with every field quoted, ended by CRLF.
std::string csv_records(const Pairs& pairs) {
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  std::string out;
  for (const auto& [key, value] : pairs) out += quoted(key) + "," + quoted(value) + "\r\n";
  return out;
}

Pairs numbered_pairs(uint32_t n, const std::string& tag) {
  Pairs pairs;
  for (uint32_t i = 0; i < n; ++i)
    pairs.emplace_back(tag + std::to_string(i % (n / 2 + 1)), std::string(i % 37, 'a' + i % 26));
  return pairs;
}

// The names in a directory, for checking that nothing was left there.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

// Whether `done` comes true within 20 seconds, asked every millisecond.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

// The temporary files in `names`: those of the form DB.tmp-XXXXXXXX.
std::set<std::string> temporary_files(const std::set<std::string>& names, const std::string& db) {
  const std::regex form(db + "\\.tmp-[A-Za-z0-9]{8}");
  std::set<std::string> found;
  for (const std::string& name : names) {
    if (std::regex_match(name, form)) found.insert(name);
  }
  return found;
}

// How BuildToolTest::start runs the tool.
struct How {
  std::string program = BUILD_BIN;
  bool nobody = false;           // as the user nobody
  std::vector<std::string> env;  // NAME=value settings added to its environment
};

class BuildToolTest : public ::testing::Test {
 protected:
  // A tool that ends early must fail its case, not kill the test by SIGPIPE.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  // Runs pindrel-build in the test directory, with `input` as standard input.
  RunResult build(const std::vector<std::string>& args, const std::string& input = "",
                  RunOptions options = {}) {
    write_file(dir.file("stdin"), input);
    options.cwd = dir.path();
    if (options.stdin_fd < 0) options.stdin_path = dir.file("stdin");
    if (options.alarm_seconds == 0) options.alarm_seconds = 20;
    std::vector<std::string> argv = {BUILD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, options);
    unlink(dir.file("stdin").c_str());
    return r;
  }
  // What pindrel itself writes for `pairs`.
  std::string pindrel_bytes(const Pairs& pairs) {
    write_file(dir.file("records"), record_stream(pairs));
    RunOptions options;
    options.stdin_path = dir.file("records");
    options.cwd = dir.path();
    RunResult r = run({PINDREL_BIN, "reference.db", "reference.tmp"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bytes = read_file(dir.file("reference.db"));
    unlink(dir.file("reference.db").c_str());
    unlink(dir.file("records").c_str());
    return bytes;
  }
  std::string db() { return file_exists(dir.file("db")) ? read_file(dir.file("db")) : ""; }
  // As build(), with `input` coming through a pipe.
  RunResult build_from_pipe(const std::vector<std::string>& args, const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
      write_fully(fds[1], input.data(), input.size());
      close(fds[1]);
    });
    RunOptions options;
    options.stdin_fd = fds[0];
    RunResult r = build(args, "", options);
    writer.join();
    close(fds[0]);
    return r;
  }

  // pindrel-build started in the test directory with `in` as standard input
  // and `err` as standard error (-1: discarded), its output discarded, run as
  // `how` says. An alarm ends it if it hangs.
  pid_t start(const std::vector<std::string>& args, int in, int err = -1, const How& how = {}) {
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGPIPE, SIG_DFL);
      int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(in, 0) < 0 || dup2(null, 1) < 0 || dup2(err >= 0 ? err : null, 2) < 0 ||
          chdir(dir.path().c_str()) != 0)
        _exit(126);
      if (how.nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
      for (const std::string& setting : how.env) putenv(const_cast<char*>(setting.c_str()));
      alarm(20);
      std::vector<char*> argv = {const_cast<char*>(how.program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  // Standard error of a started tool, in the test directory.
  int error_file() {
    return open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  std::string error_text() {
    const std::string text = read_file(dir.file("err"));
    unlink(dir.file("err").c_str());
    return text;
  }

  TempDir dir;
};

TEST_F(BuildToolTest, RecordsInputGivesPindrelsBytes) {
  std::vector<Pairs> sets = {{}, EXAMPLE};
  for (uint32_t seed = 1; seed <= 6; ++seed) sets.push_back(random_pairs(seed));
  for (const Pairs& pairs : sets) {
    SCOPED_TRACE(std::to_string(pairs.size()) + " records");
    const std::string want = pindrel_bytes(pairs);
    write_file(dir.file("pairs.records"), record_stream(pairs));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"db"}, {"db", "pairs.records"}, {"-i", "pairs.records", "db"}}) {
      RunResult r = build(args, record_stream(pairs));
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(db(), want);
    }
  }
}

// Binary keys and values, empty ones and duplicates, in each format.
TEST_F(BuildToolTest, TsvCsvAndRecordsOfTheSamePairsGiveTheSameBytes) {
  for (uint32_t seed = 11; seed <= 16; ++seed) {
    const Pairs pairs = random_pairs(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(pairs.size()) + " pairs");
    const std::string want = pindrel_bytes(pairs);
    // Without --escape, only the pairs that TSV can carry as they are.
    Pairs plain;
    for (const auto& [key, value] : pairs) {
      if (key.find_first_of("\t\n") == std::string::npos && value.find('\n') == std::string::npos &&
          (value.empty() || value.back() != '\r'))
        plain.emplace_back(key, value);
    }
    const struct {
      std::vector<std::string> args;
      std::string input;
      const Pairs* pairs;
    } cases[] = {
        {{"--tsv", "--escape", "db"}, tsv_lines(pairs, true), &pairs},
        {{"--csv", "db"}, csv_records(pairs), &pairs},
        {{"--tsv", "db"}, tsv_lines(plain, false), &plain},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[0]);
      RunResult r = build(c.args, c.input);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(db(), c.pairs == &pairs ? want : pindrel_bytes(plain));
    }
  }
}

// A file is parsed on one thread while others hash and write its records
// (a pipe on one): enough records to fill many of the hand-overs between
// them and many of the index's sealed groups, and records larger than the
// output buffer, give `pindrel`'s bytes in each format, from a file and
// from a pipe alike.
TEST_F(BuildToolTest, AFileBuiltOnThreadsHasPindrelsBytesInEachFormat) {
  Pairs many;  // 200,000 records: three hand-overs of 65,536 and more, groups of 64,000
  for (uint32_t i = 0; i < 200000; ++i)
    many.emplace_back("key " + std::to_string(i % 150001), std::to_string(i * 7919u));
  Pairs large = random_pairs(21, 2000);  // records past the 256 KiB output buffer among them
  for (uint32_t i = 0; i < 6; ++i)
    large.insert(large.begin() + 300 * i,
                 {"big " + std::to_string(i % 4), std::string((size_t{300} << 10) + i, 'a' + i)});
  const struct {
    const char* name;
    const Pairs* pairs;
    std::vector<std::string> options;
    std::string input;
  } cases[] = {
      {"records, many", &many, {}, record_stream(many)},
      {"TSV, many", &many, {"--tsv"}, tsv_lines(many, false)},
      {"CSV, many", &many, {"--csv"}, csv_records(many)},
      {"records, large", &large, {}, record_stream(large)},
      {"TSV, large", &large, {"--tsv", "--escape"}, tsv_lines(large, true)},
      {"CSV, large", &large, {"--csv"}, csv_records(large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = pindrel_bytes(*c.pairs);
    write_file(dir.file("input"), c.input);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"db", "input"});
    RunResult r = build(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(db() == want) << "from a file: " << db().size() << " bytes, want " << want.size();
    unlink(dir.file("db").c_str());
    args.pop_back();
    r = build_from_pipe(args, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(db() == want) << "from a pipe: " << db().size() << " bytes, want " << want.size();
    unlink(dir.file("db").c_str());
  }
}

// What pindrel-dump writes, pindrel-build reads back to the same bytes: the
// record syntax, and TSV with the escapes for any bytes at all.
TEST_F(BuildToolTest, ADumpBuildsTheSameDatabaseAgain) {
  for (uint32_t seed = 21; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Pairs pairs = random_pairs(seed);
    write_file(dir.file("orig.db"), pindrel_bytes(pairs));
    const struct {
      std::vector<std::string> dump, build;
    } forms[] = {
        {{}, {}},
        {{"--tsv", "--escape"}, {"--tsv", "--escape"}},
    };
    for (const auto& f : forms) {
      std::vector<std::string> dump = {std::string(TOOL_DIR) + "/pindrel-dump"};
      dump.insert(dump.end(), f.dump.begin(), f.dump.end());
      dump.push_back(dir.file("orig.db"));
      RunResult d = run(dump, RunOptions{});
      ASSERT_EQ(d.status, 0) << d.err;
      std::vector<std::string> args = f.build;
      args.push_back("db");
      RunResult r = build(args, d.out);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(db(), read_file(dir.file("orig.db")));
    }
  }
}

TEST_F(BuildToolTest, OptionsComeBeforeOrAfterOperandsAndDoubleDashEndsThem) {
  const std::string want = pindrel_bytes(EXAMPLE);
  write_file(dir.file("pairs.tsv"), tsv_lines(EXAMPLE, false));
  const std::vector<std::string> cases[] = {
      {"--tsv", "db", "pairs.tsv"},
      {"db", "--tsv", "pairs.tsv"},
      {"db", "pairs.tsv", "--tsv"},
      {"-i", "pairs.tsv", "db", "--tsv"},
      {"--input=pairs.tsv", "--tsv", "db"},
      {"--tsv", "-q", "--", "db", "pairs.tsv"},
      {"--tsv", "db", "-"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    unlink(dir.file("db").c_str());
    RunResult r = build(args, tsv_lines(EXAMPLE, false));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db(), want);
  }
  // After "--", a name that begins with '-' is an operand.
  RunResult r = build({"--tsv", "--", "-db"}, tsv_lines(EXAMPLE, false));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("-db")), want);
}

TEST_F(BuildToolTest, UsageErrorsAreOneLineAndCreateNothing) {
  const std::string usage = "pindrel-build: usage: ";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage + "pindrel-build [options] DB [INPUT]\n"},
      {{"db", "a", "b"}, usage + "pindrel-build [options] DB [INPUT]\n"},
      {{"--frobnicate", "db"}, usage + "unknown option '--frobnicate'\n"},
      {{"-x", "db"}, usage + "unknown option '-x'\n"},
      {{"--tsv=yes", "db"}, usage + "option '--tsv' takes no value\n"},
      {{"db", "-i"}, usage + "option '-i' needs a value\n"},
      {{"-i", "a", "db", "b"}, usage + "the input is named twice, by -i and by an operand\n"},
      {{"--tsv", "--csv", "db"}, usage + "--tsv and --csv exclude each other\n"},
      {{"--escape", "db"}, usage + "--escape needs --tsv\n"},
      {{"--csv", "--escape", "db"}, usage + "--escape needs --tsv\n"},
      {{"--header", "db"}, usage + "--header needs --tsv or --csv\n"},
      {{"--tsv", "--key-column=2", "db"}, usage + "--key-column needs --csv\n"},
      {{"--csv", "--value-column=0", "db"},
       usage + "--value-column needs a field number from 1 up, not '0'\n"},
      {{"--csv", "--key-column", "4294967296", "db"},
       usage + "--key-column needs a field number from 1 up, not '4294967296'\n"},
      {{"-q", "--verbose", "db"}, usage + "-q and --verbose exclude each other\n"},
      {{"-"}, usage + "the database must be a named file, not '-' (./- names a file called -)\n"},
      {{""}, usage + "the database's name is empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult r = build(c.args, "+1,1:a->b\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{});
  }
}

TEST_F(BuildToolTest, HelpAndVersionGoToStandardOutput) {
  RunResult help = build({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: pindrel-build [options] DB [INPUT]\n", 0), 0u);
  EXPECT_NE(help.out.find("--key-column=N"), std::string::npos);
  EXPECT_EQ(help.err, "");
  RunResult version = build({"db", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(
      std::regex_match(version.out, std::regex("pindrel-build [0-9]+\\.[0-9]+\\.[0-9]+\n")));
  EXPECT_FALSE(file_exists(dir.file("db")));

  RunOptions closed;
  closed.close_stdout = true;
  RunResult r = build({"--help"}, "", closed);
  EXPECT_EQ(r.status, 111);
  EXPECT_EQ(r.err, "pindrel-build: fatal: unable to write: Bad file descriptor\n");
}

// The input's name, the line or record, the byte offset and what was
// expected there; status 1, the old database as it was and no file left.
TEST_F(BuildToolTest, BadInputSaysWhereAndWhatWasExpected) {
  const std::string old = pindrel_bytes({{"old", "database"}});
  const struct {
    std::vector<std::string> args;
    const char* file;  // the input's file, or null for standard input
    std::string input;
    std::string err;
  } cases[] = {
      {{"--tsv", "db", "pairs.tsv"},
       "pairs.tsv",
       "a\tb\nno tab\n",
       "pindrel-build: fatal: pairs.tsv: line 2, byte 10: no tab between key and value\n"},
      {{"--tsv", "-i", "pairs.tsv", "db"},
       "pairs.tsv",
       "a\tb\r\nc\r\n",
       "pindrel-build: fatal: pairs.tsv: line 2, byte 6: no tab between key and value\n"},
      {{"--tsv", "--escape", "db"},
       nullptr,
       "a\\q\tb\n",
       "pindrel-build: fatal: standard input: line 1, byte 1: expected t, n, r or \\ after a "
       "backslash\n"},
      {{"--csv", "db", "pairs.csv"},
       "pairs.csv",
       "k,v\n\"a\"b,c\n",
       "pindrel-build: fatal: pairs.csv: line 2, byte 7: expected ',' or the end of the record "
       "after a "
       "closing quote\n"},
      {{"--csv", "db"},
       nullptr,
       "k,v\n\"open,\n",
       "pindrel-build: fatal: standard input: line 2, byte 4: expected a closing quote for the "
       "field "
       "that opens here, found the end of input\n"},
      {{"--csv", "--value-column=3", "db"},
       nullptr,
       "a,b,c\nd,e\n",
       "pindrel-build: fatal: standard input: line 2, byte 9: too few fields for the key and value "
       "columns\n"},
      {{"db", "pairs.records"},
       "pairs.records",
       "+1,1:a->b\n+1,1:c-d\n\n",
       "pindrel-build: fatal: pairs.records: record 2, byte 16: expected \"->\" after the key\n"},
      {{"db"},
       nullptr,
       "+1,1:a->b\n+A,1:c->d\n\n",
       "pindrel-build: fatal: standard input: record 2, byte 11: expected the key length in "
       "decimal "
       "digits, then ','\n"},
      {{"db"},
       nullptr,
       "+1,1:a->b\n",
       "pindrel-build: fatal: standard input: record 2, byte 10: expected a record or the line "
       "feed "
       "that ends the records, found the end of input\n"},
      {{"db"},
       nullptr,
       "+1,1:a->b\n+1,5:c->d",
       "pindrel-build: fatal: standard input: record 2, byte 19: expected the rest of the record, "
       "found the end of input\n"},
      {{"db"},
       nullptr,
       "+4294967296,1:a->b\n",
       "pindrel-build: fatal: standard input: record 1, byte 1: key length above 4294967295\n"},
      {{"db"},
       nullptr,
       "+1,x:a->b\n",
       "pindrel-build: fatal: standard input: record 1, byte 3: expected the data length in "
       "decimal digits, then ':'\n"},
      {{"db"},
       nullptr,
       "+1,4294967296:a->b\n",
       "pindrel-build: fatal: standard input: record 1, byte 3: data length above 4294967295\n"},
      {{"db"},
       nullptr,
       "+1,1:a->bX\n",
       "pindrel-build: fatal: standard input: record 1, byte 9: expected a line feed after the "
       "data\n"},
      {{"--csv", "db"},
       nullptr,
       "k,v\na\"b,c\n",
       "pindrel-build: fatal: standard input: line 2, byte 5: expected ',' or the end of the "
       "record, found '\"' inside an unquoted field\n"},
      {{"--csv", "db"},
       nullptr,
       "\"x\n\"\"\ny\n",
       "pindrel-build: fatal: standard input: line 1, byte 0: expected a closing quote for the "
       "field that opens here, found the end of input\n"},
      // Another format's text, recognised in the first record or line at fault.
      {{"db", "pairs.tsv"},
       "pairs.tsv",
       "key\tvalue\n",
       "pindrel-build: fatal: pairs.tsv: record 1, byte 1: expected the key length in decimal "
       "digits, then ',' (this looks like tab-separated text: --tsv reads it)\n"},
      {{"db"},
       nullptr,
       "123\tvalue\n",
       "pindrel-build: fatal: standard input: record 1, byte 3: expected the key length in "
       "decimal digits, then ',' (this looks like tab-separated text: --tsv reads it)\n"},
      {{"db"},
       nullptr,
       "name,colour\nred,#f00\n",
       "pindrel-build: fatal: standard input: record 1, byte 1: expected the key length in "
       "decimal digits, then ',' (this looks like comma-separated values: --csv reads them)\n"},
      {{"db"},
       nullptr,
       "12,34\n",
       "pindrel-build: fatal: standard input: record 1, byte 5: expected the data length in "
       "decimal digits, then ':' (this looks like comma-separated values: --csv reads them)\n"},
      {{"--tsv", "db"},
       nullptr,
       "k\tv\nname,colour\n",
       "pindrel-build: fatal: standard input: line 2, byte 15: no tab between key and value (this "
       "looks like comma-separated values: --csv reads them)\n"},
      {{"--csv", "db"},
       nullptr,
       "k,v\nred\t#f00\r\n",
       "pindrel-build: fatal: standard input: line 2, byte 12: too few fields for the key and "
       "value columns (this looks like tab-separated text: --tsv reads it)\n"},
      // Where neither fits, or the fault is not the first record's.
      {{"db"},
       nullptr,
       "+1,1:a->b\n+x\ty,1:c->d\n\n",
       "pindrel-build: fatal: standard input: record 2, byte 11: expected the key length in "
       "decimal digits, then ','\n"},
      {{"db"},
       nullptr,
       "+1,1:a-b\n\n",
       "pindrel-build: fatal: standard input: record 1, byte 6: expected \"->\" after the key\n"},
      {{"--tsv", "db"},
       nullptr,
       "a line of words\n",
       "pindrel-build: fatal: standard input: line 1, byte 15: no tab between key and value\n"},
      {{"-q", "db"},
       nullptr,
       "+1,1:a->b\n\n+",
       "pindrel-build: fatal: standard input: record 2, byte 11: expected the end of input after "
       "the "
       "line feed that ends the records\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    write_file(dir.file("db"), old);
    std::set<std::string> want = {"db"};
    if (c.file != nullptr) {
      write_file(dir.file(c.file), c.input);
      want.insert(c.file);
    }
    RunResult r = build(c.args, c.file == nullptr ? c.input : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(db(), old);
    EXPECT_EQ(listing(dir.path()), want);
    if (c.file != nullptr) unlink(dir.file(c.file).c_str());
  }
}

// DB is replaced only when it is missing, an empty file or a pindrel
// database, and never when it is INPUT itself; --force replaces any other
// file. A refusal says what to do, in one line with status 1, before a byte
// of input is read, and leaves every file as it was.
TEST_F(BuildToolTest, OnlyAMissingOrEmptyFileOrADatabaseIsReplaced) {
  const std::string live = pindrel_bytes({{"live", "database"}});
  const std::string pairs = "k\tv\n";
  const std::string built = pindrel_bytes({{"k", "v"}});
  const std::vector<std::pair<std::string, std::string>> files = {
      {"notes.txt", "my notes, not a database\n"},
      {"live.db", live},
      {"empty.db", ""},
      {"pairs.tsv", pairs},
      {"same.tsv", pairs}};
  const std::string fatal = "pindrel-build: fatal: ";
  const std::string refused = ", refusing to replace it: ";
  const std::string not_db = ": not a pindrel database" + refused;
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* stdin_file;  // null: a pipe of `pairs`
    const char* replaced;    // the file that the build makes, or null for a refusal
    std::string err;
  } cases[] = {
      {"a new file", {"--tsv", "new.db"}, nullptr, "new.db", ""},
      {"an empty file", {"--tsv", "empty.db"}, nullptr, "empty.db", ""},
      {"a database", {"--tsv", "live.db", "pairs.tsv"}, nullptr, "live.db", ""},
      {"not a database",
       {"--tsv", "notes.txt"},
       nullptr,
       nullptr,
       fatal + "notes.txt" + not_db + "name a new DB, or give --force\n"},
      {"not a database, forced", {"--tsv", "--force", "notes.txt"}, nullptr, "notes.txt", ""},
      {"-f", {"--tsv", "-f", "notes.txt", "pairs.tsv"}, nullptr, "notes.txt", ""},
      {"INPUT another file of text",
       {"--tsv", "notes.txt", "pairs.tsv"},
       nullptr,
       nullptr,
       fatal + "notes.txt" + not_db + "name a new DB, or give --force\n"},
      {"operands swapped, INPUT missing",
       {"--tsv", "pairs.tsv", "new.db"},
       nullptr,
       nullptr,
       fatal + "pairs.tsv" + not_db +
           "did you mean pindrel-build [options] new.db pairs.tsv (DB first, then INPUT)? "
           "--force replaces it\n"},
      {"operands swapped, INPUT a database",
       {"--tsv", "pairs.tsv", "live.db"},
       nullptr,
       nullptr,
       fatal + "pairs.tsv" + not_db +
           "did you mean pindrel-build [options] live.db pairs.tsv (DB first, then INPUT)? "
           "--force replaces it\n"},
      {"operands swapped, INPUT named as a database",
       {"--tsv", "notes.txt", "-i", "empty.db"},
       nullptr,
       nullptr,
       fatal + "notes.txt" + not_db +
           "did you mean pindrel-build [options] empty.db notes.txt (DB first, then INPUT)? "
           "--force replaces it\n"},
      {"INPUT itself",
       {"--tsv", "same.tsv", "same.tsv"},
       nullptr,
       nullptr,
       fatal + "same.tsv: DB is INPUT itself" + refused + "name a new DB\n"},
      {"INPUT itself, forced",
       {"--tsv", "--force", "same.tsv", "same.tsv"},
       nullptr,
       nullptr,
       fatal + "same.tsv: DB is INPUT itself" + refused + "name a new DB\n"},
      {"a hard link of INPUT",
       {"--tsv", "link.tsv", "same.tsv"},
       nullptr,
       nullptr,
       fatal + "link.tsv: DB is INPUT itself" + refused + "name a new DB\n"},
      {"the file on standard input",
       {"live.db", "-"},
       "live.db",
       nullptr,
       fatal + "live.db: DB is the file on standard input" + refused + "name a new DB\n"},
      {"not a regular file",
       {"--tsv", "fifo"},
       nullptr,
       nullptr,
       fatal + "fifo: not a regular file" + refused + "name a new DB, or give --force\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, bytes] : files) write_file(dir.file(name), bytes);
    ASSERT_EQ(link(dir.file("same.tsv").c_str(), dir.file("link.tsv").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    std::set<std::string> want = listing(dir.path());
    if (c.replaced != nullptr) want.insert(c.replaced);

    int fds[2] = {-1, -1};
    int in;
    if (c.stdin_file != nullptr) {
      in = open(dir.file(c.stdin_file).c_str(), O_RDONLY | O_CLOEXEC);
    } else {
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      ASSERT_TRUE(write_fully(fds[1], pairs.data(), pairs.size()));
      close(fds[1]);
      in = fds[0];
    }
    const int err = error_file();
    pid_t pid = start(c.args, in, err);
    close(err);
    const int status = wait_for(pid);
    EXPECT_EQ(error_text(), c.err);
    EXPECT_EQ(status, c.replaced != nullptr ? 0 : 1);
    if (c.replaced == nullptr && fds[0] >= 0) {
      int unread = 0;
      EXPECT_EQ(ioctl(fds[0], FIONREAD, &unread), 0);
      EXPECT_EQ(unread, static_cast<int>(pairs.size()));
    }
    close(in);
    EXPECT_EQ(listing(dir.path()), want);
    for (const auto& [name, bytes] : files) {
      if (c.replaced == nullptr || name != c.replaced) {
        EXPECT_EQ(read_file(dir.file(name)), bytes);
      }
    }
    if (c.replaced != nullptr) {
      EXPECT_EQ(read_file(dir.file(c.replaced)), built);
    }
    for (const std::string& name : listing(dir.path())) unlink(dir.file(name).c_str());
  }
}

// An input without records empties a database or a set that has records only
// with --allow-empty; the refusal comes once the input has ended, removes the
// new file or version, and leaves the old one as it was.
TEST_F(BuildToolTest, AnInputWithoutRecordsEmptiesADatabaseOnlyWhenAsked) {
  const std::string live = pindrel_bytes({{"live", "database"}, {"two", "records"}});
  const std::string empty = pindrel_bytes({});
  const std::string refusal =
      "pindrel-build: fatal: standard input holds no records, and db "
      "holds 2: give --allow-empty to make it an empty database\n";
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string old;  // DB's bytes before the build
    bool refused;
  } cases[] = {
      {{"db"}, "\n", live, true},
      {{"--tsv", "db"}, "", live, true},
      {{"--csv", "--header", "db"}, "key,value\n", live, true},
      {{"--allow-empty", "db"}, "\n", live, false},
      {{"--tsv", "db"}, "", empty, false},
      {{"--tsv", "db"}, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.old.size()) + " bytes in DB");
    write_file(dir.file("db"), c.old);
    RunResult r = build(c.args, c.input);
    EXPECT_EQ(r.status, c.refused ? 1 : 0);
    EXPECT_EQ(r.err, c.refused ? refusal : "");
    EXPECT_EQ(db(), c.refused ? c.old : empty);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"db"});
  }

  // A set: its live version stays, and the new one is removed.
  RunResult first = build({"--tsv", "--shards", "2", "set"}, "a\t1\nb\t2\nc\t3\n");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string version = std::filesystem::read_symlink(dir.file("set/CURRENT")).string();
  const std::set<std::string> before = listing(dir.file("set"));
  RunResult r = build_from_pipe({"--tsv", "--shards", "2", "set"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "pindrel-build: fatal: standard input holds no records, and the live version "
            "of set (" +
                version +
                ") holds 3: give --allow-empty to publish an empty "
                "version\n");
  EXPECT_EQ(listing(dir.file("set")), before);
  r = build_from_pipe({"--tsv", "--shards", "2", "--allow-empty", "set"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  Result<Set> set = Set::open(dir.file("set"));
  ASSERT_TRUE(set.ok()) << set.status().message();
  EXPECT_NE(set->pin()->name(), version);
  EXPECT_EQ(set->pin()->shard_records(0) + set->pin()->shard_records(1), 0u);
  // An empty set takes an empty input: it has nothing to lose.
  r = build_from_pipe({"--tsv", "--shards", "2", "set"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
}

// A set is built in a new directory, an empty one or a set's; in another
// directory only with --force.
TEST_F(BuildToolTest, ASetIsBuiltOnlyInASetsDirectoryUnlessForced) {
  ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("home").c_str(), 0755), 0);
  write_file(dir.file("home/notes"), "my notes");
  RunResult r = build({"--tsv", "--shards", "2", "empty"}, "a\t1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  r = build({"--tsv", "--shards", "2", "home"}, "a\t1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "pindrel-build: fatal: home: a directory that is not a set, refusing to build a "
            "set in it: name a new or empty directory, or give --force\n");
  EXPECT_EQ(listing(dir.file("home")), std::set<std::string>{"notes"});
  r = build({"--tsv", "--shards", "2", "--force", "home"}, "a\t1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(dir.file("home/CURRENT")));
  EXPECT_EQ(read_file(dir.file("home/notes")), "my notes");
  // Once it holds a version, it is a set.
  r = build({"--tsv", "--shards", "2", "home"}, "a\t1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // A new set that another build is making holds only that build's version
  // directory, under its temporary name, until the rename: a set all the same.
  ASSERT_EQ(mkdir(dir.file("making").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("making/begin.tmp-AbcdEfgh").c_str(), 0755), 0);
  r = build({"--tsv", "--shards", "2", "making"}, "a\t1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(dir.file("making/CURRENT")));
  // A name that only looks like one is not.
  ASSERT_EQ(mkdir(dir.file("other").c_str(), 0755), 0);
  write_file(dir.file("other/notes.tmp-1"), "");
  r = build({"--tsv", "--shards", "2", "other"}, "a\t1\n");
  EXPECT_EQ(r.status, 1) << r.err;
}

// Records through a pipe in chunks, each read by the tool before the next is
// written, so that each is one read. A record cut just before its final line
// feed, after a refill, is ended by what the next read brings: not by the
// line feed that a longer read before left in the buffer just past the end.
TEST_F(BuildToolTest, ARecordCutBeforeItsLineFeedIsEndedByTheNextRead) {
  const std::string longer = "+1,1:a->b\n+1,1:x->y\n";  // 20 bytes, then 19 over them
  const struct {
    std::vector<std::string> chunks;
    std::string err;  // empty: the build succeeds with the pairs below
    Pairs pairs;
  } cases[] = {
      {{longer, "+1,1:a->b\n+1,1:c->d", "\n\n"},
       "",
       {{"a", "b"}, {"x", "y"}, {"a", "b"}, {"c", "d"}}},
      {{longer, "+1,1:a->b\n+1,2:c->d", "e\n\n"},
       "",
       {{"a", "b"}, {"x", "y"}, {"a", "b"}, {"c", "de"}}},
      {{longer, "+1,1:a->b\n+1,1:c->d", "X\n\n"},
       "pindrel-build: fatal: standard input: record 4, byte 39: expected a line feed after the "
       "data\n",
       {}},
      {{"+1,1:a->b\n", "+1,1:c->d", "\n\n"}, "", {{"a", "b"}, {"c", "d"}}},
      {{"+1,1:a->b\n", "+1,1:c->d", "\n"},
       "pindrel-build: fatal: standard input: record 3, byte 20: expected a record or the line "
       "feed that ends the records, found the end of input\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    unlink(dir.file("db").c_str());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const int err = error_file();
    pid_t pid = start({"db"}, fds[0], err);
    close(err);
    for (const std::string& chunk : c.chunks) {
      ASSERT_TRUE(write_fully(fds[1], chunk.data(), chunk.size()));
      ASSERT_TRUE(eventually([&] {
        int unread = 1;
        return ioctl(fds[0], FIONREAD, &unread) == 0 && unread == 0;
      }));
    }
    close(fds[1]);
    close(fds[0]);
    const int status = wait_for(pid);
    EXPECT_EQ(error_text(), c.err);
    EXPECT_EQ(status, c.err.empty() ? 0 : 1);
    if (c.err.empty()) {
      EXPECT_EQ(db(), pindrel_bytes(c.pairs));
    }
  }
}

// A missing or unwritable directory, a directory in DB's place, or an input
// that cannot be opened is refused before a byte of input is read, and
// leaves nothing behind.
TEST_F(BuildToolTest, RefusalsComeBeforeAnyInputIsReadAndLeaveNoFile) {
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0555), 0);
  ASSERT_EQ(mkdir(dir.file("set").c_str(), 0755), 0);
  ASSERT_EQ(symlink("v00000001", dir.file("set/CURRENT").c_str()), 0);
  const std::set<std::string> before = listing(dir.path());
  // As root, permissions do not stop a write: the tool then runs as nobody,
  // from a copy in /tmp, since the build tree (a clone in a directory of mode
  // 0700) and $TMPDIR may lie where nobody cannot enter.
  const bool as_nobody = geteuid() == 0;
  const char* tmpdir = std::getenv("TMPDIR");
  TempDir copies(access("/tmp", W_OK) == 0 || tmpdir == nullptr ? "/tmp" : tmpdir);
  How nobody;
  nobody.nobody = true;
  nobody.program = copies.file("pindrel-build");
  std::string nobody_cannot;  // why the case as nobody is skipped, if it is
  if (as_nobody) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(copies.path().c_str(), 0755), 0);
    std::filesystem::copy_file(BUILD_BIN, nobody.program);
    ASSERT_EQ(chmod(nobody.program.c_str(), 0755), 0);
    // The copy must run as nobody, with all it loads.
    const int err = error_file();
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int status = wait_for(start({"--version"}, null, err, nobody));
    close(null);
    close(err);
    const std::string said = error_text();
    if (status != 0)
      nobody_cannot = "the user nobody cannot run " + nobody.program + " in " + dir.path() +
                      " (status " + std::to_string(status) + "): " + said;
  }
  const struct {
    std::vector<std::string> args;
    bool nobody;
    std::string err;
  } cases[] = {
      {{"missing/db"},
       false,
       "pindrel-build: fatal: unable to open temporary file missing/db.tmp-XXXXXXXX: No such file "
       "or "
       "directory\n"},
      {{"ro/db"},
       as_nobody,
       "pindrel-build: fatal: unable to open temporary file ro/db.tmp-XXXXXXXX: Permission "
       "denied\n"},
      {{"sub"}, false, "pindrel-build: fatal: unable to build sub: Is a directory\n"},
      {{"set"},
       false,
       "pindrel-build: fatal: unable to build set: Is a directory (a set: --shards N builds a new "
       "version of it)\n"},
      {{"db", "absent.tsv"},
       false,
       "pindrel-build: fatal: unable to open absent.tsv: No such file or directory\n"},
      {{"db", "sub"}, false, "pindrel-build: fatal: unable to read sub: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    if (c.nobody && !nobody_cannot.empty()) {
      std::printf("skipped as nobody: %s\n", nobody_cannot.c_str());
      continue;
    }
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], "+1,1:a->b\n\n", 11), 11);
    close(fds[1]);  // a tool that did read would see the end of input, not hang
    const int err = error_file();
    pid_t pid = start(c.args, fds[0], err, c.nobody ? nobody : How{});
    close(err);
    EXPECT_EQ(wait_for(pid), 111);
    EXPECT_EQ(error_text(), c.err);
    int unread = 0;
    EXPECT_EQ(ioctl(fds[0], FIONREAD, &unread), 0);
    EXPECT_EQ(unread, 11);
    close(fds[0]);
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_EQ(listing(dir.file("ro")), std::set<std::string>{});
  }
}

// From a pipe the records are written on one thread; from a file of a MiB
// or more a thread of its own writes them, and its failure comes back
// through the threads that hand it their buffers.
TEST_F(BuildToolTest, AFailedWriteRemovesTheTemporaryFileAndKeepsTheOldDatabase) {
  const std::string old = pindrel_bytes({{"old", "database"}});
  const std::string input = tsv_lines(numbered_pairs(100000, "key "), false);
  ASSERT_GE(input.size(), size_t{1} << 20);
  RunOptions limited;
  limited.file_size_limit = 100000;
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "from a file" : "from a pipe");
    write_file(dir.file("db"), old);
    RunResult r;
    if (from_file) {
      write_file(dir.file("input"), input);
      r = build({"--tsv", "db", "input"}, "", limited);
      unlink(dir.file("input").c_str());
    } else {
      r = build({"--tsv", "db"}, input, limited);
    }
    EXPECT_EQ(r.status, 111);
    EXPECT_TRUE(std::regex_match(
        r.err,
        std::regex(
            "pindrel-build: fatal: unable to write db\\.tmp-[A-Za-z0-9]{8}: File too large\n")))
        << r.err;
    EXPECT_EQ(db(), old);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"db"});
  }
}

// A line must be held whole: one longer than memory allows is one message,
// naming the input, and leaves no file; with memory enough it is read.
TEST_F(BuildToolTest, ALineLongerThanMemoryAllowsIsOneMessageAndLeavesNoFile) {
  RunOptions limited;
  limited.address_space_limit = off_t{48} << 20;
  if (build({"--tsv", "db"}, "k\tv\n", limited).status != 0)
    GTEST_SKIP() << "the tool does not start in 48 MiB of address space (a sanitizer's shadow)";
  unlink(dir.file("db").c_str());
  write_file(dir.file("long.tsv"), std::string(size_t{40} << 20, 'x'));
  RunResult r = build({"--tsv", "db", "long.tsv"}, "", limited);
  EXPECT_EQ(r.status, 111);
  EXPECT_EQ(r.err, "pindrel-build: fatal: long.tsv: out of memory\n");
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"long.tsv"});
  r = build({"--tsv", "db", "long.tsv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pindrel-build: fatal: long.tsv: line 1, byte " + std::to_string(40 << 20) +
                       ": no tab between key and value\n");
}

// SIGINT, SIGTERM or SIGHUP while the input streams in through a pipe, at
// several points of it, or while the tables are written: the process dies by
// that signal, the old database is as it was, and no temporary file is left.
// A signal that comes after the rename is too late to undo the build, which
// then reports success.
TEST_F(BuildToolTest, ASignalRemovesTheTemporaryFileAndTheOldDatabaseStays) {
  const std::string old = pindrel_bytes({{"old", "database"}});
  const Pairs pairs = numbered_pairs(200000, "a key of some length ");
  const std::string input = tsv_lines(pairs, false);
  const std::string built = pindrel_bytes(pairs);
  const struct {
    int sig;
    double fraction;  // of the input written before the signal; above 1: after its end, by ms
  } cases[] = {
      {SIGINT, 0},   {SIGINT, 0.25}, {SIGINT, 0.5}, {SIGINT, 0.99}, {SIGTERM, 0.5},
      {SIGHUP, 0.5}, {SIGINT, 1},    {SIGINT, 2},   {SIGINT, 5},    {SIGINT, 20},
  };
  int killed_after_input = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + " at " + std::to_string(c.fraction));
    write_file(dir.file("db"), old);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = start({"--tsv", "db"}, fds[0]);
    const size_t bytes =
        c.fraction >= 1 ? input.size() : static_cast<size_t>(input.size() * c.fraction);
    ASSERT_TRUE(write_fully(fds[1], input.data(), bytes));
    if (c.fraction >= 1) {
      close(fds[1]);
      fds[1] = -1;
      std::this_thread::sleep_for(
          std::chrono::microseconds(static_cast<int>((c.fraction - 1) * 1000)));
    } else {
      // Until the tool has read every byte written so far.
      int unread = 1;
      while (ioctl(fds[0], FIONREAD, &unread) == 0 && unread > 0) usleep(200);
    }
    kill(pid, c.sig);
    const int status = wait_for(pid);
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    if (status == 0) {
      EXPECT_GE(c.fraction, 1);
      EXPECT_EQ(db(), built);
    } else {
      EXPECT_EQ(status, 128 + c.sig);
      EXPECT_EQ(db(), old);
      killed_after_input += c.fraction >= 1;
    }
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"db"});
  }
  std::printf("signals after the end of input that came before the rename: %d of 4\n",
              killed_after_input);
}

// A set read from a pipe gets the shards of one read from a file (mapped),
// and both builds end with status 0: the sanitizer build fails a tool that
// leaks its input buffer.
// The same from a file, whose records are parsed, written and indexed on
// threads: a signal at any moment removes the temporary file and leaves the
// old database, or comes once the rename has begun and the build succeeds.
TEST_F(BuildToolTest, ASignalDuringAThreadedBuildRemovesTheTemporaryFile) {
  const std::string old = pindrel_bytes({{"old", "database"}});
  const Pairs pairs = numbered_pairs(1000000, "a key of some length ");
  write_file(dir.file("input"), tsv_lines(pairs, false));
  const std::string built = pindrel_bytes(pairs);
  const struct {
    int sig;
    int after_ms;
  } cases[] = {{SIGINT, 0},  {SIGINT, 5},   {SIGTERM, 20},  {SIGHUP, 40},
               {SIGINT, 80}, {SIGINT, 160}, {SIGTERM, 320}, {SIGINT, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + " after " + std::to_string(c.after_ms) + " ms");
    write_file(dir.file("db"), old);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = start({"--tsv", "db", "input"}, null);
    close(null);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
    kill(pid, c.sig);
    const int status = wait_for(pid);
    if (status == 0) {
      EXPECT_EQ(db(), built);
    } else {
      EXPECT_EQ(status, 128 + c.sig);
      EXPECT_EQ(db(), old);
    }
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"db", "input"}));
  }
}

TEST_F(BuildToolTest, ASetFromAPipeHasTheShardsOfASetFromAFile) {
  const Pairs pairs = numbered_pairs(20000, "key ");
  write_file(dir.file("pairs.tsv"), tsv_lines(pairs, false));
  RunResult from_file = build({"--tsv", "--shards", "3", "file.set", "pairs.tsv"});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  RunResult from_pipe =
      build_from_pipe({"--tsv", "--shards", "3", "pipe.set"}, tsv_lines(pairs, false));
  ASSERT_EQ(from_pipe.status, 0) << from_pipe.err;
  Pairs stored;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string shard = "/CURRENT/shard-0000" + std::to_string(i) + ".db";
    EXPECT_EQ(read_file(dir.file("pipe.set") + shard), read_file(dir.file("file.set") + shard));
    for (const auto& pair : database_pairs(read_file(dir.file("pipe.set") + shard)))
      stored.push_back(pair);
  }
  Pairs want = pairs;
  std::sort(want.begin(), want.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, want);
}

// SIGKILL leaves the temporary file; the next build of DB removes it and says
// so. A file that a running build holds stays, and so does every other name
// near the form, a link (to a file elsewhere, which is not touched) and what
// is not a regular file.
TEST_F(BuildToolTest, TheNextBuildRemovesWhatAKilledBuildLeft) {
  const std::string old = pindrel_bytes({{"old", "database"}});
  const Pairs pairs = numbered_pairs(20000, "key ");
  const std::string input = tsv_lines(pairs, false);
  write_file(dir.file("db"), old);
  // A build that runs all along, holding its temporary file.
  int running_in[2];
  ASSERT_EQ(pipe2(running_in, O_CLOEXEC), 0);
  pid_t running = start({"--tsv", "db"}, running_in[0]);
  ASSERT_TRUE(eventually([&] { return temporary_files(listing(dir.path()), "db").size() == 1; }));
  const std::set<std::string> held = temporary_files(listing(dir.path()), "db");

  int killed_in[2];
  ASSERT_EQ(pipe2(killed_in, O_CLOEXEC), 0);
  pid_t killed = start({"--tsv", "db"}, killed_in[0]);
  ASSERT_TRUE(write_fully(killed_in[1], input.data(), input.size() / 2));
  ASSERT_TRUE(eventually([&] {
    int unread = 1;
    return ioctl(killed_in[0], FIONREAD, &unread) == 0 && unread == 0;
  }));
  // Read is not yet written: the kill waits for the killed build's pairs to
  // reach its temporary file.
  ASSERT_TRUE(eventually([&] {
    for (const std::string& name : temporary_files(listing(dir.path()), "db")) {
      if (held.count(name) == 0 && read_file(dir.file(name)).size() > 2048) return true;
    }
    return false;
  }));
  kill(killed, SIGKILL);
  EXPECT_EQ(wait_for(killed), 128 + SIGKILL);
  close(killed_in[0]);
  close(killed_in[1]);
  std::set<std::string> left = temporary_files(listing(dir.path()), "db");
  for (const std::string& name : held) EXPECT_EQ(left.erase(name), 1u);
  ASSERT_EQ(left.size(), 1u);
  const std::string abandoned = *left.begin();
  EXPECT_GT(read_file(dir.file(abandoned)).size(), 2048u);

  write_file(dir.file("outside"), "a file elsewhere");
  ASSERT_EQ(symlink("outside", dir.file("db.tmp-LinkLink").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("db.tmp-DirDirDi").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.file("db.tmp-FifoFifo").c_str(), 0644), 0);
  for (const char* name : {"db.tmp-Short", "db.tmp-NineLetter", "db.tmp-Not_Alnu",
                           "xdb.tmp-AbcdEfgh", "db.tmp-AbcdEfgh.db", "other.tmp-AbcdEfgh"})
    write_file(dir.file(name), "not a build's");
  std::set<std::string> want = listing(dir.path());
  want.erase(abandoned);

  RunResult r = build({"--tsv", "db"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("pindrel-build: removed " + abandoned +
                        " \\([0-9]+ bytes\\), left by a build that did not finish\n")))
      << r.err;
  EXPECT_EQ(listing(dir.path()), want);
  EXPECT_EQ(read_file(dir.file("outside")), "a file elsewhere");
  EXPECT_EQ(db(), pindrel_bytes(pairs));

  // The build that held its file through all this ends as it would have.
  ASSERT_TRUE(write_fully(running_in[1], "late\tpair\n", 10));
  close(running_in[1]);
  EXPECT_EQ(wait_for(running), 0);
  close(running_in[0]);
  EXPECT_EQ(db(), pindrel_bytes({{"late", "pair"}}));
  for (const std::string& name : held) EXPECT_FALSE(file_exists(dir.file(name)));
}

// Builds of one DB that overlap each clean up beside it as they start, and
// none of them takes another's new temporary file for an abandoned one: each
// ends with status 0, and DB is whole.
TEST_F(BuildToolTest, OverlappingBuildsOfOneDatabaseAllSucceed) {
  const std::string input = tsv_lines(numbered_pairs(50, "k"), false);
  write_file(dir.file("pairs.tsv"), input);
  const std::string want = pindrel_bytes(numbered_pairs(50, "k"));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<pid_t> builds;
    for (int i = 0; i < 8; ++i) {
      const int in = open(dir.file("pairs.tsv").c_str(), O_RDONLY | O_CLOEXEC);
      const int err = error_file();
      builds.push_back(start({"--tsv", "-q", "db", "pairs.tsv"}, in, err));
      close(in);
      close(err);
    }
    for (pid_t pid : builds) EXPECT_EQ(wait_for(pid), 0) << error_text();
    EXPECT_EQ(db(), want);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"db", "err", "pairs.tsv"}));
  }
}

// While pindrel-build rebuilds the database again and again from two inputs,
// readers open and verify it in a loop: each sees one of the two, whole.
TEST_F(BuildToolTest, ConcurrentReadersSeeOnlyWholeDatabases) {
  const Pairs versions[2] = {numbered_pairs(3000, "first "), numbered_pairs(2000, "second ")};
  const std::string inputs[2] = {tsv_lines(versions[0], false), tsv_lines(versions[1], false)};
  const std::string images[2] = {pindrel_bytes(versions[0]), pindrel_bytes(versions[1])};
  ASSERT_EQ(build({"--tsv", "db"}, inputs[0]).status, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> seen[2] = {0, 0};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Result<Database> opened = Database::open(dir.file("db"));
        int version = -1;
        for (int v = 0; opened.ok() && v < 2; ++v) {
          if (opened->file_size() == images[v].size() &&
              std::memcmp(opened->bytes(), images[v].data(), images[v].size()) == 0)
            version = v;
        }
        if (version < 0 || !verify(*opened).ok()) {
          faults.fetch_add(1);
        } else {
          seen[version].fetch_add(1);
        }
      }
    });
  }
  for (int j = 1; j <= 30; ++j) {
    RunResult r = build({"--tsv", "db"}, inputs[j % 2]);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(seen[0].load() + seen[1].load(), 0);
}

TEST_F(BuildToolTest, SummaryWithVerboseNothingElseOffATerminal) {
  RunResult quiet = build({"db"}, record_stream(EXAMPLE));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  RunResult verbose = build({"-v", "db"}, record_stream(EXAMPLE));
  EXPECT_EQ(verbose.status, 0);
  EXPECT_TRUE(std::regex_match(
      verbose.err,
      std::regex("pindrel-build: db: 3 records, " + std::to_string(record_stream(EXAMPLE).size()) +
                 " input bytes, 2128 database bytes, [0-9]+\\.[0-9]{2} s\n")))
      << verbose.err;
}

// Records typed at a terminal: the build says that it reads them there and
// how to end them (not with -q), and reads them up to Ctrl-D.
TEST_F(BuildToolTest, AtATerminalTheBuildSaysItReadsRecordsFromIt) {
  const std::string notice =
      "pindrel-build: reading records from the terminal; type Ctrl-D at the start of a line to "
      "end them\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--tsv", "db"}, notice},
      {{"--tsv", "--shards", "2", "set"}, notice},
      {{"--tsv", "-q", "db"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const int err = error_file();
    pid_t pid = start(c.args, slave, err);
    close(err);
    close(slave);
    // A line, then the end of input: Ctrl-D at the start of a line.
    ASSERT_EQ(write(master, "k\tv\n\x04", 5), 5);
    EXPECT_EQ(wait_for(pid), 0);
    close(master);
    EXPECT_EQ(error_text(), c.err);
  }
  EXPECT_EQ(db(), pindrel_bytes({{"k", "v"}}));
  Result<Set> set = Set::open(dir.file("set"));
  ASSERT_TRUE(set.ok()) << set.status().message();
  EXPECT_EQ(set->pin()->shard_records(0) + set->pin()->shard_records(1), 1u);
}

// A set's build names the option that reads its input too, from a file as
// from a pipe.
TEST_F(BuildToolTest, ASetBuildSaysWhichOptionReadsItsInput) {
  const std::string looks =
      "record 1, byte 1: expected the key length in decimal digits, then "
      "',' (this looks like tab-separated text: --tsv reads it)\n";
  write_file(dir.file("pairs.tsv"), "key\tvalue\n");
  RunResult r = build({"--shards", "2", "set", "pairs.tsv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pindrel-build: fatal: pairs.tsv: " + looks);
  r = build_from_pipe({"--shards", "2", "set"}, "key\tvalue\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pindrel-build: fatal: standard input: " + looks);
  EXPECT_FALSE(file_exists(dir.file("set/CURRENT")));
}

// Writes the first half of `input`, waits, writes the rest and closes `fd`.
bool feed_with_a_pause(int fd, const std::string& input, std::chrono::milliseconds pause) {
  const size_t half = input.size() / 2;
  const bool fed = write_fully(fd, input.data(), half);
  std::this_thread::sleep_for(pause);
  const bool rest = fed && write_fully(fd, input.data() + half, input.size() - half);
  close(fd);
  return rest;
}

// With --progress and standard error not a terminal: a line a second, then
// a line as each step after the input begins.
TEST_F(BuildToolTest, ProgressOffATerminalIsALineASecond) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int err = error_file();
  pid_t pid = start({"--tsv", "--progress", "db"}, fds[0], err);
  close(err);
  close(fds[0]);
  ASSERT_TRUE(feed_with_a_pause(fds[1], tsv_lines(numbered_pairs(1000, "k"), false),
                                std::chrono::milliseconds(1100)));
  EXPECT_EQ(wait_for(pid), 0);
  const std::string shown = error_text();
  EXPECT_TRUE(std::regex_match(
      shown, std::regex("pindrel-build: [0-9]+ records, [0-9.]+ MB, [0-9.]+ MB/s\n"
                        "pindrel-build: 1000 records, [0-9.]+ MB, writing the tables\n"
                        "pindrel-build: 1000 records, [0-9.]+ MB, syncing\n")))
      << shown;
}

// A file built on threads shows the same lines: the rate while the input is
// read (none when it takes less than a second), then each step after it.
TEST_F(BuildToolTest, ProgressOfAThreadedBuildShowsEachStep) {
  write_file(dir.file("input"), tsv_lines(numbered_pairs(100000, "a key of some length "), false));
  RunResult r = build({"--tsv", "--progress", "db", "input"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("(pindrel-build: [0-9]+ records, [0-9.]+ MB, [0-9.]+ MB/s.*\n)*"
                        "pindrel-build: 100000 records, [0-9.]+ MB, writing the tables\n"
                        "pindrel-build: 100000 records, [0-9.]+ MB, syncing\n")))
      << r.err;
}

// On a terminal: the progress line, redrawn in place, showing each step
// after the input as it begins, then cleared for the summary.
TEST_F(BuildToolTest, OnATerminalProgressIsRedrawnAndEndsInASummary) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = start({"--tsv", "db"}, fds[0], slave);
  close(fds[0]);
  close(slave);
  ASSERT_TRUE(feed_with_a_pause(fds[1], tsv_lines(numbered_pairs(1000, "k"), false),
                                std::chrono::milliseconds(400)));
  EXPECT_EQ(wait_for(pid), 0);
  std::string shown;
  char buf[4096];
  for (ssize_t got; (got = read(master, buf, sizeof buf)) > 0;) shown.append(buf, got);
  close(master);
  EXPECT_TRUE(std::regex_match(
      shown, std::regex("(\rpindrel-build: [0-9]+ records, [0-9.]+ MB, [0-9.]+ MB/s *)+"
                        "\rpindrel-build: 1000 records, [0-9.]+ MB, writing the tables *"
                        "\rpindrel-build: 1000 records, [0-9.]+ MB, syncing *\r *\r"
                        "pindrel-build: db: 1000 records, [0-9]+ input bytes, [0-9]+ database "
                        "bytes, [0-9.]+ s\r?\n")))
      << shown;
}

// A set's build on a terminal: while its shards' tables are written, and
// while it commits, the line says so. The preloaded shim holds the shard's
// fsync, then the manifest's, until the test has seen the line.
TEST_F(BuildToolTest, ASetBuildShowsEachStepAfterTheInputAsItRuns) {
  write_file(dir.file("pairs.tsv"), tsv_lines(numbered_pairs(1000, "k"), false));
  ASSERT_EQ(mkdir(dir.file("released").c_str(), 0755), 0);
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int in = open(dir.file("pairs.tsv").c_str(), O_RDONLY | O_CLOEXEC);
  How how;
  const char* asan = std::getenv("ASAN_OPTIONS");
  how.env = {
      "LD_PRELOAD=" FAULT_SHIM, "PINDREL_SHIM_HOLD=shard-00000.db.tmp-|MANIFEST.tmp-",
      "PINDREL_SHIM_RELEASE=" + dir.file("released"),
      std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
  pid_t pid = start({"--tsv", "--shards", "1", "set", "pairs.tsv"}, in, slave, how);
  close(in);
  close(slave);
  std::string shown;
  // Reads the terminal until `text` shows; false if the tool ends first.
  auto shows = [&](const std::string& text) {
    char buf[4096];
    for (ssize_t got; shown.find(text) == std::string::npos;) {
      if ((got = read(master, buf, sizeof buf)) <= 0) return false;
      shown.append(buf, static_cast<size_t>(got));
    }
    return true;
  };
  EXPECT_TRUE(shows("\rpindrel-build: 1000 records, 0.0 MB, writing the tables"));
  write_file(dir.file("released/1"), "");
  EXPECT_TRUE(shows("\rpindrel-build: 1000 records, 0.0 MB, committing"));
  write_file(dir.file("released/2"), "");
  EXPECT_TRUE(shows("pindrel-build: set/v00000001: 1 shards, 1000 records"));
  EXPECT_EQ(wait_for(pid), 0);
  close(master);
}

}  // namespace
}  // namespace pindrel::test
