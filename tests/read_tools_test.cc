// The read-side tools, run as built, with real standard input and output.

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pindrel/database.h"
#include "support/db_check.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {
namespace {

// Both the usage errors and the first line of --help are compared with this text, so a new option
// of the tool has to be added here as well.
const std::string GET_USAGE = "pindrel-get [-0aer] [-k FILE] DB [KEY]";
const std::string DUMP_USAGE = "pindrel-dump [-t | -k [-a]] [-0e] DB";

// The reader of escaped text that a consumer would write: fails the test on
// anything but the four escapes.
std::string unescaped(std::string_view text) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      s += text[i];
      continue;
    }
    // Steps over the backslash to the letter after it. A backslash that ends the text yields '?',
    // which is none of the four letters and so fails the test.
    const char e = ++i < text.size() ? text[i] : '?';
    const char* from = "tnr\\";
    const char* to = "\t\n\r\\";
    // The two strings are parallel: the index of the letter in `from` picks its byte in `to`.
    // strchr also finds the terminating NUL, at index 4, so a NUL after a backslash needs the
    // separate test of `e` below.
    const char* at = std::strchr(from, e);
    EXPECT_TRUE(e != '\0' && at != nullptr) << "bad escape in " << text;
    // EXPECT_TRUE records a failure and carries on, so the condition is tested again before the
    // null or out-of-place pointer could be used.
    if (e != '\0' && at != nullptr) s += to[at - from];
  }
  return s;
}

// "LEAD KLEN,DLEN:KEY->DATA" and a line feed.
std::string record_line(char lead, const std::string& key, const std::string& data) {
  std::string s(1, lead);
  return s + std::to_string(key.size()) + "," + std::to_string(data.size()) + ":" + key + "->" +
         data + "\n";
}

// `items`, each followed by `end`.
std::string joined(const std::vector<std::string>& items, char end) {
  std::string s;
  // `end` is appended as a char, so a NUL works as a terminator just as a line feed does. An empty
  // list gives an empty string, with no terminator.
  for (const std::string& item : items) s += item + end;
  return s;
}

// `text`, `n` times over.
std::string repeated(const std::string& text, size_t n) {
  std::string s;
  s.reserve(text.size() * n);
  for (size_t i = 0; i < n; ++i) s += text;
  return s;
}

// Gives each test its own directory with a database "db" built from pairs_. The tools run with
// that directory as their working directory, so tests pass plain names such as "db" and the
// messages they compare hold no temporary path.
class ReadToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { build(pairs_, "db"); }
  // Builds a database with the real `pindrel` binary, overwriting the file "input" each time. The
  // ASSERT leaves only this function: the test that called it goes on, but is already marked as
  // failed.
  void build(const Pairs& pairs, const std::string& name) {
    write_file(dir.file("input"), record_stream(pairs));
    RunResult r = tool("pindrel", {name, name + ".tmp"}, dir.file("input"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Runs one tool by its full path inside the test's directory. `args` leaves out the program
  // name, which is put in front here.
  RunResult tool(const std::string& name, const std::vector<std::string>& args,
                 const std::string& stdin_path = "") {
    RunOptions options;
    options.cwd = dir.path();
    options.stdin_path = stdin_path;
    std::vector<std::string> argv = {std::string(TOOL_DIR) + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
  }
  // The tool with `input` as its standard input.
  RunResult tool_fed(const std::string& name, const std::vector<std::string>& args,
                     const std::string& input) {
    // The input goes through a file named "stdin", which each call overwrites, so a test must not
    // use that name for its own files.
    write_file(dir.file("stdin"), input);
    return tool(name, args, dir.file("stdin"));
  }
  // The records of "db": keys and data that each text form can or cannot carry.
  const Pairs pairs_ = {{"red", "#ff0000"},    {"green", "#00ff00"},
                        {"red", "rose"},       {"", "empty key"},
                        {"lines", "one\ntwo"}, {"tab\tkey", "back\\slash"},
                        {"cr", "x\r"},         {"nul", std::string("a\0b", 3)}};
  TempDir dir;
};

// Status 0 means found and 100 means absent, with nothing on either output. A single lookup writes
// the first record's data with no line end, so the output is the data byte for byte, while --all
// ends each one with a line feed.
TEST_F(ReadToolsTest, GetWritesDataExactlyAndTellsAbsenceByStatus) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"db", "red"}, 0, "#ff0000"},      {{"--all", "db", "red"}, 0, "#ff0000\nrose\n"},
      {{"db", ""}, 0, "empty key"},       {{"db", "blue"}, 100, ""},
      {{"--all", "db", "blue"}, 100, ""}, {{"--", "db", "green"}, 0, "#00ff00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = tool("pindrel-get", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ReadToolsTest, UsageAndSystemErrorsFollowTheDiagnosticStyle) {
  // Two kinds of failure are told apart by status: 1 for a wrong command line and 111 for what the
  // system or the file refuses. In both, standard output must stay empty and the message is a
  // single line that begins with the tool's name.
  const struct {
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"pindrel-get", {"db"}, 1, "pindrel-get: usage: " + GET_USAGE + "\n"},
      {"pindrel-get", {"--any", "db", "k"}, 1, "pindrel-get: usage: unknown option '--any'\n"},
      {"pindrel-dump", {}, 1, "pindrel-dump: usage: " + DUMP_USAGE + "\n"},
      {"pindrel-stats", {"db", "more"}, 1, "pindrel-stats: usage: pindrel-stats [--json] DB\n"},
      {"pindrel-verify", {}, 1, "pindrel-verify: usage: pindrel-verify DB\n"},
      {"pindrel-get",
       {"missing", "k"},
       111,
       "pindrel-get: fatal: unable to open missing: No such file or directory\n"},
      // A directory is a set to every tool.
      {"pindrel-dump",
       {"."},
       111,
       "pindrel-dump: fatal: unable to open set .: neither CURRENT (a set's directory) nor "
       "MANIFEST (a complete version of one) is there\n"},
      {"pindrel-stats",
       {"/dev/null"},
       111,
       "pindrel-stats: fatal: unable to read /dev/null: not a regular file\n"},
      {"pindrel-verify",
       {"missing"},
       111,
       "pindrel-verify: fatal: unable to open missing: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    RunResult r = tool(c.tool, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  for (const char* name : {"pindrel-get", "pindrel-dump", "pindrel-stats", "pindrel-verify"}) {
    RunResult help = tool(name, {"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with a position of 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + name + " ", 0), 0u) << help.out;
  }
}

// Every output, --help and --version included, fails loudly when standard
// output is full or closed.
TEST_F(ReadToolsTest, EveryOutputFailsWhenStandardOutputCannotBeWritten) {
  const struct {
    const char* tool;
    std::vector<std::string> args;
  } cases[] = {
      {"pindrel-get", {"--help"}},
      {"pindrel-get", {"--version"}},
      {"pindrel-dump", {"--help"}},
      {"pindrel-dump", {"--version"}},
      {"pindrel-stats", {"--help"}},
      {"pindrel-stats", {"--version"}},
      {"pindrel-verify", {"--help"}},
      {"pindrel-verify", {"--version"}},
      {"pindrel-get", {"db", "red"}},
      {"pindrel-dump", {"db"}},
      {"pindrel-stats", {"db"}},
      {"pindrel-verify", {"db"}},
      {"pindrel-get", {"-k", "keys", "db"}},
      {"pindrel-dump", {"--tsv", "-e", "db"}},
      {"pindrel-dump", {"--keys", "db"}},
      {"pindrel-stats", {"--json", "db"}},
  };
  // "blue" is absent, which would normally end the batch lookup with status 100. The failed write
  // has to win, so 111 is expected for that case too.
  write_file(dir.file("keys"), "red\nblue\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args[0]);
    std::vector<std::string> argv = {std::string(TOOL_DIR) + "/" + c.tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions full;
    full.cwd = dir.path();
    // Writes to /dev/full fail with "No space left on device". The tools may buffer their output,
    // so this also covers an error that shows up only at the last flush.
    full.stdout_path = "/dev/full";
    RunResult r = run(argv, full);
    EXPECT_EQ(r.status, 111);
    EXPECT_EQ(r.err, std::string(c.tool) + ": fatal: unable to write: No space left on device\n");
    RunOptions closed;
    closed.cwd = dir.path();
    // With descriptor 1 closed, the next file that a process opens can be given that number. The
    // tool must still report a closed output, and not take one of its own files for it.
    closed.close_stdout = true;
    r = run(argv, closed);
    EXPECT_EQ(r.status, 111);
    EXPECT_EQ(r.err, std::string(c.tool) + ": fatal: unable to write: Bad file descriptor\n");
  }
}

// Goes round twice: the dump must equal the stream that was built from, in order and with
// duplicates, and a build from the dump must give the same file, byte for byte.
TEST_F(ReadToolsTest, DumpRebuildsTheSameFile) {
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Pairs pairs;
    uint32_t x = seed;
    for (uint32_t i = 0; i < seed * 7; ++i) {
      // A small generator whose unsigned arithmetic wraps at 2^32, so each seed gives the same
      // pairs on every run. Keys take 0 to 4 bytes and data 0 to 8, each one byte value repeated;
      // seed 1 makes 7 pairs and seed 25 makes 175.
      x = x * 1103515245 + 12345;
      std::string key(x % 5, static_cast<char>(x >> 8)),
          data((x >> 4) % 9, static_cast<char>(x >> 16));
      if (x % 3 == 0 && !pairs.empty()) key = pairs[x % pairs.size()].first;  // duplicates
      pairs.emplace_back(key, data);
    }
    build(pairs, "a.db");
    RunResult dump = tool("pindrel-dump", {"a.db"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out, record_stream(pairs));
    write_file(dir.file("dumped"), dump.out);
    RunResult rebuild = tool("pindrel", {"b.db", "b.tmp"}, dir.file("dumped"));
    ASSERT_EQ(rebuild.status, 0) << rebuild.err;
    EXPECT_EQ(read_file(dir.file("b.db")), read_file(dir.file("a.db")));
  }
}

TEST_F(ReadToolsTest, StatsReportsTheFigures) {
  // The file size adds up as 2048 for the header, 3 * 8 + 5 + 3 = 32 for the records and 6 slots *
  // 8 = 48 for the tables, which is 2128. Tables have two slots per record, so bucket 196, with
  // both records of "a", has 4. Those two start at the same slot, so the second lands one further
  // on: the single record at distance 1.
  build({{"a", "xy"}, {"one", ""}, {"a", "z"}}, "example.db");
  RunResult r = tool("pindrel-stats", {"example.db"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "records          3\n"
            "key bytes        5\n"
            "data bytes       3\n"
            "file size        2128\n"
            "buckets used     2 of 256\n"
            "largest table    4 slots, bucket 196\n"
            "probe distance   records\n"
            "  0              2\n"
            "  1              1\n"
            "  2              0\n"
            "  3              0\n"
            "  4              0\n"
            "  5              0\n"
            "  6              0\n"
            "  7              0\n"
            "  8              0\n"
            "  9              0\n"
            "  10+            0\n");
}

TEST_F(ReadToolsTest, VerifyAcceptsABuildAndNamesTheFirstFault) {
  RunResult ok = tool("pindrel-verify", {"db"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "ok: 8 records\n");

  std::string bad = read_file(dir.file("db"));
  // The header's 2048 bytes are 256 descriptors of 8 bytes, each a table position and then a slot
  // count, low byte first. Bucket 10's descriptor starts at 80 and its count at 84, the offset the
  // message must name.
  bad[8 * 10 + 4] = 1;  // an odd slot count in bucket 10's descriptor
  write_file(dir.file("bad.db"), bad);
  RunResult r = tool("pindrel-verify", {"bad.db"});
  EXPECT_EQ(r.status, 100);
  EXPECT_EQ(r.out, "bad.db: corrupt database at offset 84: odd slot count of bucket 10\n");

  // "a" and "aeAZEaZ" share one start slot; with their slots swapped every
  // lookup still answers, but a dump no longer rebuilds the same bytes.
  build({{"a", "1"}, {"aeAZEaZ", "2"}}, "pair.db");
  std::string swapped = read_file(dir.file("pair.db"));
  // The records take 8 + 1 + 1 = 10 and 8 + 7 + 1 = 16 bytes, so they lie at 2048 and 2058 and the
  // table of 4 slots starts at 2074. Its second and third slots, at 2082 and 2090, are the used
  // ones. The first is copied here because the replacement below overwrites it.
  const std::string slot1 = swapped.substr(2082, 8);
  swapped.replace(2082, 8, swapped.substr(2090, 8)).replace(2090, 8, slot1);
  write_file(dir.file("swapped.db"), swapped);
  // The lookup starts at 2082, passes over the other key's slot and finds "a" in the next one.
  // Only verify, which checks the placing itself, can tell this file from a proper one.
  EXPECT_EQ(tool("pindrel-get", {"swapped.db", "a"}).out, "1");
  r = tool("pindrel-verify", {"swapped.db"});
  EXPECT_EQ(r.status, 100);
  EXPECT_EQ(r.out,
            "swapped.db: corrupt database at offset 2082: slot holds the record at 2058, where "
            "placing the records of bucket 196 in file order puts the record at 2048\n");

  write_file(dir.file("short.db"), "too short");
  r = tool("pindrel-verify", {"short.db"});
  EXPECT_EQ(r.status, 100);
  EXPECT_EQ(r.out,
            "short.db: corrupt database at offset 0: file of 9 bytes is shorter than the "
            "2048-byte header\n");
}

// The answers that `pindrel-get --keys` must give for `queries`, in the form
// the flags choose, from one lookup at a time through the library.
struct AnswerForm {
  // Answers in record syntax: '+' for a record found and '-' with no data for an absent key.
  // Otherwise an answer is the key, a tab and the data.
  bool records;
  // Applies to the keys of the list and to the tab-separated answers. Record-form answers stay raw
  // even with it, since their lengths already mark where each part ends.
  bool escape;
  // Ends each key of the list and each tab-separated answer. Answers in record form end with a
  // line feed whatever this is.
  char end;
};

// Works out the answers from the library and not from the tool, so the two are compared. Queries
// are answered in their own order, and a key asked twice is answered twice.
std::string expected_answers(const Database& db, const std::vector<std::string>& queries, bool all,
                             const AnswerForm& form) {
  auto text = [&](const std::string& s) { return form.escape ? escaped(s) : s; };
  std::string s;
  for (const std::string& key : queries) {
    std::vector<std::string> found;
    // The cursor yields a key's records in file order. Without `all`, the loop ends once one has
    // been stored.
    for (KeyCursor c = db.find(key); c.next() && (all || found.empty());)
      found.emplace_back(c.data());
    // An absent key is written without a tab, which sets it apart from a key whose data is empty:
    // "purple\n" against "blue\t\n".
    if (found.empty()) s += form.records ? record_line('-', key, "") : text(key) + form.end;
    for (const std::string& data : found)
      s += form.records ? record_line('+', key, data) : text(key) + "\t" + text(data) + form.end;
  }
  return s;
}

// Where record `i` of `pairs` lies in the file they build.
uint32_t offset_of(const Pairs& pairs, size_t i) {
  // Records follow the 2048-byte header without gaps, each with 8 bytes of lengths before its key
  // and data. For record 4 of pairs_ the ones before it take 18 + 20 + 15 + 17 = 70 bytes, so it
  // lies at 2118.
  uint32_t at = 2048;
  for (size_t j = 0; j < i; ++j) at += 8 + pairs[j].first.size() + pairs[j].second.size();
  return at;
}

TEST_F(ReadToolsTest, BatchLookupsAnswerAsSingleLookupsInEveryForm) {
  const Pairs text_pairs = {{"red", "#ff0000"}, {"green", "#00ff00"}, {"red", "rose"},
                            {"", "empty key"},  {"blue", ""},         {"red", "crimson"}};
  // Holds keys asked twice, the empty key, one with empty data, and absent ones that are a prefix
  // ("gre") or an extension ("reds") of a stored key, which a comparison of too few bytes would
  // take for a match.
  const std::vector<std::string> text_queries = {"red", "green", "",     "blue", "purple",
                                                 "red", "gre",   "reds", "blue"};
  const Pairs binary_pairs = random_pairs(11);
  std::vector<std::string> binary_queries;
  // Asking in reverse shows that answers follow the order of the queries and not that of the file.
  for (auto it = binary_pairs.rbegin(); it != binary_pairs.rend(); ++it)
    binary_queries.push_back(it->first);
  std::mt19937 rng(5);
  for (int i = 0; i < 30; ++i) binary_queries.push_back(random_bytes(rng, rng() % 6, 256));
  // A list whose keys end in NUL can't hold a key with a NUL in it: the tool would see two keys.
  // The -0r case therefore uses this shorter list.
  std::vector<std::string> nul_free_queries;
  for (const std::string& q : binary_queries) {
    if (q.find('\0') == std::string::npos) nul_free_queries.push_back(q);
  }
  build(text_pairs, "text.db");
  build(binary_pairs, "binary.db");
  auto text_db = Database::open(dir.file("text.db"));
  auto binary_db = Database::open(dir.file("binary.db"));
  ASSERT_TRUE(text_db.ok() && binary_db.ok());

  const struct {
    std::vector<std::string> flags;
    AnswerForm form;
    const char* db;
    // A reference, so the query lists must outlive this array. They are locals declared before it.
    const std::vector<std::string>& queries;
  } cases[] = {
      {{}, {false, false, '\n'}, "text.db", text_queries},
      {{"-0"}, {false, false, '\0'}, "text.db", text_queries},
      {{"--escape"}, {false, true, '\n'}, "text.db", text_queries},
      {{"-0e"}, {false, true, '\0'}, "text.db", text_queries},
      {{"--records"}, {true, false, '\n'}, "text.db", text_queries},
      {{"-r", "--null"}, {true, false, '\0'}, "text.db", text_queries},
      // Keys and data of any bytes: escaped lines, or NUL-terminated keys
      // without NULs.
      {{"-e"}, {false, true, '\n'}, "binary.db", binary_queries},
      {{"-er"}, {true, true, '\n'}, "binary.db", binary_queries},
      {{"-0r"}, {true, false, '\0'}, "binary.db", nul_free_queries},
  };
  for (const auto& c : cases) {
    // One side is made a std::string so that the names are compared by content and not by address.
    const Database& db = c.db == std::string("text.db") ? *text_db : *binary_db;
    std::string input;
    // Writes the key list in the form the flags announce, with the same escaping and terminator
    // that expected_answers uses.
    for (const std::string& q : c.queries) input += (c.form.escape ? escaped(q) : q) + c.form.end;
    for (bool all : {false, true}) {
      std::vector<std::string> args = c.flags;
      if (all) args.push_back("--all");
      SCOPED_TRACE(::testing::PrintToString(args));
      args.insert(args.end(), {"--keys", "-", c.db});
      RunResult r = tool_fed("pindrel-get", args, input);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 100);  // some keys are absent
      EXPECT_EQ(r.out, expected_answers(db, c.queries, all, c.form));
    }
  }

  // The same answers as the tool gives one key at a time.
  for (std::string all : {"", "--all"}) {
    std::string one_at_a_time;
    for (const std::string& key : text_queries) {
      // The "--" lets a key be anything, even one that begins with a dash or is empty.
      std::vector<std::string> args = {"--records", "text.db", "--", key};
      // Put at the front, because after "--" it would be read as the key and not as an option.
      if (!all.empty()) args.insert(args.begin(), all);
      RunResult r = tool("pindrel-get", args);
      EXPECT_EQ(r.status, key == "purple" || key == "gre" || key == "reds" ? 100 : 0) << key;
      one_at_a_time += r.out;
    }
    write_file(dir.file("keys"), joined(text_queries, '\n'));
    // In "-rk" the k comes last, so its value is the next argument, "keys".
    std::vector<std::string> args = {"-rk", "keys", "text.db"};
    if (!all.empty()) args.push_back(all);
    EXPECT_EQ(tool("pindrel-get", args).out, one_at_a_time) << all;
  }
}

TEST_F(ReadToolsTest, GetOfOneKeyWritesItsDataInEachForm) {
  // Any of -a, -0 and -e makes the tool end each data with a terminator, and only the plain form
  // writes it bare. -r answers an absent key with a '-' record, but the status is 100 in every
  // form. Expected outputs that hold a NUL give their length, which would otherwise be cut at the
  // first one.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"db", "red"}, 0, "#ff0000"},
      {{"-a", "db", "red"}, 0, "#ff0000\nrose\n"},
      {{"-a0", "db", "red"}, 0, std::string("#ff0000\0rose\0", 13)},
      {{"-0", "db", "red"}, 0, std::string("#ff0000\0", 8)},
      {{"-0", "db", "lines"}, 0, std::string("one\ntwo\0", 8)},
      {{"-e", "db", "tab\tkey"}, 0, "back\\\\slash\n"},
      {{"-ea", "db", "lines"}, 0, "one\\ntwo\n"},
      {{"-r", "db", "red"}, 0, "+3,7:red->#ff0000\n"},
      {{"-ra", "db", "red"}, 0, "+3,7:red->#ff0000\n+3,4:red->rose\n"},
      {{"-r", "db", "blue"}, 100, "-4,0:blue->\n"},
      {{"-0a", "db", "blue"}, 100, ""},
      {{"-e", "db", "blue"}, 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = tool("pindrel-get", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// Which keys a key list holds, seen through the record form's answers.
TEST_F(ReadToolsTest, KeyListsAreReadAsDocumented) {
  const std::string red = "+3,7:red->#ff0000\n", green = "+5,7:green->#00ff00\n",
                    empty = "+0,9:->empty key\n";
  // With line feeds as terminators, one carriage return before each is dropped; with -0 it is part
  // of the key. Each terminator ends a key, so "\n" asks for the empty key once, while an empty
  // input asks for nothing and succeeds. With -e the escape is decoded after the raw carriage
  // return has gone, so `red\r` followed by CRLF asks for "red" with a carriage return.
  const struct {
    std::vector<std::string> flags;
    std::string input;
    int status;
    std::string out;
  } cases[] = {
      {{}, "red\ngreen\n", 0, red + green},
      {{}, "red\ngreen", 0, red + green},       // the last key needs no line feed
      {{}, "red\nx", 100, red + "-1,0:x->\n"},  // nor one of a byte, absent
      {{"-0"}, std::string("red\0x", 5), 100, red + "-1,0:x->\n"},
      {{}, "red\r\ngreen\r\n", 0, red + green},
      {{}, "red\r\r\n", 100, "-4,0:red\r->\n"},  // only the one carriage return goes
      {{}, "\rred\n", 100, "-4,0:\rred->\n"},
      {{}, "\n", 0, empty},
      {{}, "red\n\n\ngreen\n", 0, red + empty + empty + green},
      {{}, "", 0, ""},
      {{"-0"}, std::string("red\0green", 9), 0, red + green},
      {{"-0"}, std::string("red\r\0", 5), 100, "-4,0:red\r->\n"},
      {{"-0"}, std::string("red\ngreen\0", 10), 100, "-9,0:red\ngreen->\n"},
      {{"-0"}, std::string("\0\0", 2), 0, empty + empty},
      {{"-e"},
       "tab\\tkey\nred\\r\nback\\\\\n",
       100,
       "+7,10:tab\tkey->back\\slash\n-4,0:red\r->\n-5,0:back\\->\n"},
      {{"-e"}, "red\\r\r\n", 100, "-4,0:red\r->\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-r", "--keys", "-", "db"});
    RunResult r = tool_fed("pindrel-get", args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // A named file reads as standard input does.
    write_file(dir.file("keys"), c.input);
    // The arguments end in "--keys", "-", "db". This takes out the "-", and the next line puts
    // "keys" in its place, before "db".
    args.erase(args.end() - 2);
    args.insert(args.end() - 1, "keys");
    EXPECT_EQ(tool("pindrel-get", args).out, c.out);
  }
}

// Past the read buffer: keys that straddle its end, and one longer than it.
TEST_F(ReadToolsTest, KeyListsLongerThanTheReadBufferAnswerEveryKey) {
  Pairs pairs;
  // The stored keys are the multiples of 7 from 0 to 20993, so a list of consecutive numbers mixes
  // hits with misses.
  for (int i = 0; i < 3000; ++i)
    pairs.emplace_back("key" + std::to_string(i * 7), std::to_string(i));
  // 3 << 20 is 3145728 bytes, all in one key.
  const std::string huge(3 << 20, 'h');
  pairs.emplace_back(huge, "huge");
  build(pairs, "many.db");
  auto db = Database::open(dir.file("many.db"));
  ASSERT_TRUE(db.ok()) << db.status().message();
  std::vector<std::string> queries;
  // The numbers 0 to 24999 four times over. 3000 of each round are stored, so most answers are '-'
  // records and the status is 100.
  for (int i = 0; i < 100000; ++i) queries.push_back("key" + std::to_string(i % 25000));
  // Placed among the short keys, so that reading must go back to them properly after the long one.
  queries.insert(queries.begin() + 60000, huge);
  RunResult r = tool_fed("pindrel-get", {"-rk", "-", "many.db"}, joined(queries, '\n'));
  EXPECT_EQ(r.status, 100);
  EXPECT_EQ(r.err, "");
  // Compared with == inside EXPECT_TRUE, so that a failure doesn't print both texts, which run to
  // megabytes.
  EXPECT_TRUE(r.out == expected_answers(*db, queries, false, {true, false, '\n'}));
}

TEST_F(ReadToolsTest, FailuresOfGetSayWhereAndKeepWhatWasWritten) {
  const std::string db_path = dir.file("db");
  // Answers to the keys before the fault must already be in the output. A refused key is named by
  // its line, or by its number with -0, and a bad escape also by the offset of its backslash from
  // the start of the list, counted from 0. In "red\nre\\d\n" that is byte 6, and after 300000
  // lines of 4 bytes it is 1200002. A NUL has no escape, so -0 refuses it even together with -e.
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-k", "-", "db"},
       "red\ntab\tkey\n",
       1,
       "red\t#ff0000\n",
       "standard input: line 2: the key holds a tab: use --escape or --records"},
      {{"-k", "-", "db"},
       "absent\ttoo\n",
       1,
       "",
       "standard input: line 1: the key holds a tab: use --escape or --records"},
      {{"-k", "-", "db"},
       "green\nlines\n",
       1,
       "green\t#00ff00\n",
       "standard input: line 2: the data holds a line feed: use --escape or --records"},
      {{"-k", "-", "db"},
       "cr",
       1,
       "",
       "standard input: line 1: the data holds a carriage return: use --escape or --records"},
      {{"-0k", "-", "db"},
       std::string("red\0nul\0", 8),
       1,
       std::string("red\t#ff0000\0", 12),
       "standard input: key 2: the data holds a NUL: use --records, or --escape without -0"},
      {{"-0ek", "-", "db"},
       std::string("nul", 3),
       1,
       "",
       "standard input: key 1: the data holds a NUL: use --records, or --escape without -0"},
      {{"-ek", "-", "db"},
       "red\nre\\d\n",
       1,
       "red\t#ff0000\n",
       "standard input: line 2, byte 6: expected t, n, r or \\ after a backslash"},
      {{"-ek", "-", "db"},
       "red\\",
       1,
       "",
       "standard input: line 1, byte 3: expected t, n, r or \\ after a backslash"},
      {{"-0ek", "-", "db"},
       std::string("red\0a\\x\0", 7),
       1,
       std::string("red\t#ff0000\0", 12),
       "standard input: key 2, byte 5: expected t, n, r or \\ after a backslash"},
      // Past the first read of the key list: the offset counts from the input's start.
      {{"-ek", "-", "db"},
       repeated("red\n", 300000) + "re\\d\n",
       1,
       repeated("red\t#ff0000\n", 300000),
       "standard input: line 300001, byte 1200002: expected t, n, r or \\ after a backslash"},
      {{"-a", "db", "lines"},
       "",
       1,
       "",
       "db: record at offset " + std::to_string(offset_of(pairs_, 4)) +
           ": the data holds a line feed: use --escape or --records"},
      {{"-k", "missing", "db"}, "", 111, "", "unable to open missing: No such file or directory"},
      {{"-k", ".", "db"}, "", 111, "", "unable to read .: Is a directory"},
      {{"-k", "-", "missing"},
       "red\n",
       111,
       "",
       "unable to open missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.input));
    RunResult r = tool_fed("pindrel-get", c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "pindrel-get: fatal: " + c.err + "\n");
  }
  // Two command lines that can't be read: a key list together with a KEY, and neither of them.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-k", "keys", "db", "red"}, {"-a", "db"}}) {
    RunResult r = tool("pindrel-get", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pindrel-get: usage: " + GET_USAGE + "\n");
  }
}

// A slot that points past the records, met by the lookup of "one": the keys
// before it are answered, then the fault is named as a single lookup names it.
TEST_F(ReadToolsTest, BatchLookupsStopAtAFaultOfTheFile) {
  build(EXAMPLE, "example.db");
  std::string bad = read_file(dir.file("example.db"));
  // The records end at 2048 + 11 + 11 + 10 = 2080, where the table of bucket 129 begins. Its
  // second slot, at 2088, belongs to "one", and the record's position is the second half of it, at
  // 2092. The new value 2090 lies among the tables, where no record can be.
  bad.replace(2092, 4, u32(2090));
  write_file(dir.file("bad.db"), bad);
  const std::string fault =
      "fatal: bad.db: corrupt database at offset 2088: the slot points at 2090: no record header "
      "fits here\n";
  // The fault's text for a single lookup; the batch runs below must end with exactly the same one.
  EXPECT_EQ(tool("pindrel-get", {"bad.db", "one"}).err, "pindrel-get: " + fault);
  const struct {
    const char* tool;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"pindrel-get", {"-k", "-", "bad.db"}, "a\txy\nb\n"},
      {"pindrel-get", {"-ak", "-", "bad.db"}, "a\txy\na\tz\nb\n"},
      {"pindrel-dump", {"-k", "bad.db"}, "a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    RunResult r = tool_fed(c.tool, c.args, "a\nb\none\na\n");
    EXPECT_EQ(r.status, 111);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, std::string(c.tool) + ": " + fault);
  }
}

// --tsv --escape, parsed back as a consumer would: the records, every byte.
TEST_F(ReadToolsTest, DumpTsvWithEscapesGivesBackEveryRecord) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Pairs pairs = random_pairs(seed);
    // Set cases that random bytes might miss: an empty record, a key and data that end in a
    // carriage return, and a key made of a backslash and a `t`, which must come back as those two
    // characters and not as a tab.
    pairs.insert(pairs.begin(), {{"", ""}, {"k\r", "ends in CR\r"}, {"\\t", "\\\\n\t\n\r"}});
    build(pairs, "a.db");
    RunResult r = tool("pindrel-dump", {"--tsv", "--escape", "a.db"});
    ASSERT_EQ(r.status, 0) << r.err;
    Pairs parsed;
    // A line feed or tab inside a field is written as an escape, so each raw line feed ends a
    // record and each line has exactly one raw tab.
    for (size_t at = 0; at < r.out.size();) {
      const size_t end = r.out.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a last line without its line feed";
      const std::string_view line = std::string_view(r.out).substr(at, end - at);
      const size_t tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      ASSERT_EQ(line.find('\t', tab + 1), std::string::npos) << line;
      parsed.emplace_back(unescaped(line.substr(0, tab)), unescaped(line.substr(tab + 1)));
      at = end + 1;
    }
    // The whole list is compared, so order and duplicates count as well.
    EXPECT_EQ(parsed, pairs);
  }
  // Without --escape the dump stops at the fifth record, whose data holds a line feed, after
  // writing the four before it. It ends with status 1, as the file itself is sound and only the
  // chosen form can't carry it.
  RunResult plain = tool("pindrel-dump", {"db", "--tsv"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "red\t#ff0000\ngreen\t#00ff00\nred\trose\n\tempty key\n");
  EXPECT_EQ(plain.err, "pindrel-dump: fatal: db: record at offset " +
                           std::to_string(offset_of(pairs_, 4)) +
                           ": the data holds a line feed: use --escape\n");
}

TEST_F(ReadToolsTest, DumpKeysListsEachKeyOnceOrEveryRecordsKey) {
  // First appearances on both sides of the 1024 records looked up together.
  Pairs pairs;
  std::mt19937 rng(3);
  for (int i = 0; i < 2500; ++i) {
    std::string key = "k";  // (key "k" + to_string() trips a false -Wrestrict in g++ 12)
    // The first 1500 records draw from 700 keys and the later ones from 1400, so keys numbered 700
    // and up can first appear only after record 1500, well past the first 1024.
    pairs.emplace_back(key += std::to_string(rng() % (i < 1500 ? 700 : 1400)), std::to_string(i));
  }
  std::vector<std::string> every, once;
  for (const auto& [key, data] : pairs) {
    every.push_back(key);
    // `once` keeps the order of first appearance, which is the order the tool must list them in.
    if (std::find(once.begin(), once.end(), key) == once.end()) once.push_back(key);
  }
  // Checks the test's own data. The first 1500 records hold at most 700 distinct keys, so an index
  // above 700 proves that this key first appears after them.
  ASSERT_GT(std::find(once.begin(), once.end(), pairs[2000].first) - once.begin(), 700);
  build(pairs, "keys.db");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--keys"}, joined(once, '\n')}, {{"-k", "--all"}, joined(every, '\n')},
      {{"-k0"}, joined(once, '\0')},    {{"-ka0"}, joined(every, '\0')},
      {{"-ke"}, joined(once, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.push_back("keys.db");
    RunResult r = tool("pindrel-dump", args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A plain comparison in EXPECT_TRUE, so that a failure doesn't print thousands of keys.
    EXPECT_TRUE(r.out == c.out);
  }

  Pairs binary = random_pairs(21);
  // The same lists with keys of any bytes, where -e and unescaped() bring back those that hold
  // line feeds.
  build(binary, "binary.db");
  for (bool all : {false, true}) {
    std::vector<std::string> want;
    for (const auto& [key, data] : binary) {
      if (all || std::find(want.begin(), want.end(), key) == want.end()) want.push_back(key);
    }
    RunResult r = tool("pindrel-dump", {all ? "-kae" : "-ke", "binary.db"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got;
    // Takes the text up to each line feed and stops when there is none left. A NUL in a key does
    // no harm, as the output is a std::string with its own length.
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
      got.push_back(unescaped(std::string_view(r.out).substr(at, end - at)));
    EXPECT_EQ(got, want) << "all " << all;
  }
}

TEST_F(ReadToolsTest, DumpRefusesWhatItsTextFormCannotCarry) {
  // What is refused depends on the form. A tab matters with -t but not with -k, which has no
  // separator; line feeds and carriage returns matter only while lines end in a line feed; a NUL
  // matters only with -0, and there even with -e. The second record is at 2058 in these files, as
  // the first takes 8 + 1 + 1 bytes.
  const struct {
    Pairs pairs;
    std::vector<std::string> flags;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{{"a", "1"}, {"b\tc", "2"}},
       {"-t"},
       1,
       "a\t1\n",
       "record at offset 2058: the key holds a tab"},
      {{{"a", "1\t2"}}, {"-t"}, 1, "", "record at offset 2048: the data holds a tab"},
      {{{"a", "1\r"}}, {"-t"}, 1, "", "record at offset 2048: the data holds a carriage return"},
      {{{"a\n", "1"}}, {"-k"}, 1, "", "record at offset 2048: the key holds a line feed"},
      {{{"a", "1"}, {"a\r", "1"}},
       {"-ka"},
       1,
       "a\n",
       "record at offset 2058: the key holds a carriage return"},
      {{{"a", std::string("1\0", 2)}},
       {"-t0"},
       1,
       "",
       "record at offset 2048: the data holds a NUL: use --escape without -0"},
      {{{"a", std::string("1\0", 2)}},
       {"-t0e"},
       1,
       "",
       "record at offset 2048: the data holds a NUL: use --escape without -0"},
      // What a form can carry passes.
      {{{"a\tb", "1\n\r"}}, {"-k0"}, 0, std::string("a\tb\0", 4), ""},
      {{{"a", "1\n\r"}}, {"-t0"}, 0, std::string("a\t1\n\r\0", 6), ""},
      {{{"a\tb", "1"}}, {"-k"}, 0, "a\tb\n", ""},
      {{{"a", std::string("1\0", 2)}}, {"-t"}, 0, std::string("a\t1\0\n", 5), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags) + " " + ::testing::PrintToString(c.pairs));
    build(c.pairs, "r.db");
    std::vector<std::string> args = c.flags;
    args.push_back("r.db");
    RunResult r = tool("pindrel-dump", args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    std::string err = c.err;
    // Most messages close with the same advice, so the cases leave it out. It is added only where
    // the expected text has none of its own.
    if (!err.empty() && err.find(": use") == std::string::npos) err += ": use --escape";
    EXPECT_EQ(r.err, err.empty() ? "" : "pindrel-dump: fatal: r.db: " + err + "\n");
  }
}

// "one" (bucket 129) and "a" (bucket 196) have tables of 2 slots each: the
// lowest bucket of those that tie is the one named, whatever the input order.
TEST_F(ReadToolsTest, StatsNamesTheLowestBucketOfTablesThatTie) {
  // Both input orders are built, so a tool that kept the last of equal tables, or the first one it
  // met in record order, would fail for one of them.
  for (const Pairs& pairs : {Pairs{{"one", ""}, {"a", "xy"}}, Pairs{{"a", "xy"}, {"one", ""}}}) {
    build(pairs, "tie.db");
    RunResult r = tool("pindrel-stats", {"tie.db"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The line feeds on both sides make this match a whole line, so "2 slots" can't match inside a
    // longer number.
    EXPECT_NE(r.out.find("\nlargest table    2 slots, bucket 129\n"), std::string::npos) << r.out;
    r = tool("pindrel-stats", {"--json", "tie.db"});
    EXPECT_NE(r.out.find("\"largest_table\": 2, \"largest_bucket\": 129,"), std::string::npos)
        << r.out;
  }
}

TEST_F(ReadToolsTest, StatsJsonHoldsTheFiguresAsNumbers) {
  build(EXAMPLE, "example.db");
  build({}, "empty.db");
  // An empty database has only its header of 2048 bytes. With no table there is no bucket to name,
  // so largest_bucket is null and not 0, which would be a real bucket.
  const struct {
    const char* db;
    std::string json;
  } cases[] = {
      {"example.db",
       "{\"records\": 3, \"key_bytes\": 5, \"data_bytes\": 3, \"file_size\": 2128, "
       "\"buckets_used\": 2, \"buckets\": 256, \"largest_table\": 4, \"largest_bucket\": 196, "
       "\"probe_distances\": [2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0]}\n"},
      {"empty.db",
       "{\"records\": 0, \"key_bytes\": 0, \"data_bytes\": 0, \"file_size\": 2048, "
       "\"buckets_used\": 0, \"buckets\": 256, \"largest_table\": 0, \"largest_bucket\": null, "
       "\"probe_distances\": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    RunResult r = tool("pindrel-stats", {c.db, "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.json);
    // And a JSON parser reads it so, where one is installed.
    const std::string python = "/usr/bin/python3";
    // Without the interpreter only this second check is left out; the exact text has already been
    // compared.
    if (!file_exists(python)) continue;
    write_file(dir.file("stats.json"), r.out);
    RunOptions options;
    options.stdin_path = dir.file("stats.json");
    // `type(v) is int` also refuses true and false, which isinstance would let through. The 11
    // counts are the distances 0 to 9 and one for all from 10 on, so their sum must be the number
    // of records.
    RunResult parsed = run({python, "-c",
                            "import json, sys\n"
                            "d = json.load(sys.stdin)\n"
                            "assert all(type(v) is int for k, v in d.items()\n"
                            "           if k not in ('largest_bucket', 'probe_distances'))\n"
                            "assert len(d['probe_distances']) == 11\n"
                            "assert sum(d['probe_distances']) == d['records']\n"},
                           options);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
  }
}

TEST_F(ReadToolsTest, OptionsComeAnywhereAndDoubleDashEndsThem) {
  // The key list is named "k", so that "-kk" can be read only as -k with the value "k" joined to
  // it.
  write_file(dir.file("k"), "red\n");
  // Options may stand before, between or after the operands until "--", after which "-a" and "-x"
  // are ordinary keys. Repeating a flag is harmless, but an option with a value may be given only
  // once, and its long and short names count as one. Messages about options that need or exclude
  // each other use the spelling from the command line, such as "-e" or "--null".
  const struct {
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // after "NAME: usage: "
  } cases[] = {
      {"pindrel-get", {"db", "red", "--all"}, 0, "#ff0000\nrose\n", ""},
      {"pindrel-get", {"db", "--all", "red"}, 0, "#ff0000\nrose\n", ""},
      {"pindrel-get", {"--al", "db", "red"}, 0, "#ff0000\nrose\n", ""},  // a unique abbreviation
      {"pindrel-get", {"-a", "-a", "db", "red"}, 0, "#ff0000\nrose\n", ""},
      {"pindrel-get", {"db", "-r", "red", "-a"}, 0, "+3,7:red->#ff0000\n+3,4:red->rose\n", ""},
      {"pindrel-get", {"db", "--", "-a"}, 100, "", ""},
      {"pindrel-get", {"--", "db", "-x"}, 100, "", ""},
      {"pindrel-get", {"--keys=k", "db"}, 0, "red\t#ff0000\n", ""},
      {"pindrel-get", {"-kk", "db"}, 0, "red\t#ff0000\n", ""},
      {"pindrel-get", {"db", "-k", "k"}, 0, "red\t#ff0000\n", ""},
      {"pindrel-get", {"db", "-ak", "k"}, 0, "red\t#ff0000\nred\trose\n", ""},
      {"pindrel-stats", {"db", "--json"}, 0, "", ""},
      {"pindrel-dump", {"db", "-ka"}, 0, "red\ngreen\nred\n\nlines\ntab\tkey\ncr\nnul\n", ""},
      {"pindrel-verify", {"--", "db"}, 0, "ok: 8 records\n", ""},
      {"pindrel-get", {"db", "-x"}, 1, "", "unknown option '-x'"},
      {"pindrel-get", {"db", "red", "--every"}, 1, "", "unknown option '--every'"},
      {"pindrel-get", {"--all=yes", "db", "red"}, 1, "", "option '--all' takes no value"},
      {"pindrel-get", {"db", "red", "-k"}, 1, "", "option '-k' needs a value"},
      {"pindrel-get", {"db", "--keys"}, 1, "", "option '--keys' needs a value"},
      {"pindrel-get", {"-k", "k", "--keys", "k", "db"}, 1, "", "option '-k' given twice"},
      {"pindrel-dump", {"-a", "db"}, 1, "", "-a needs --keys"},
      {"pindrel-dump", {"db", "--null"}, 1, "", "--null needs --tsv or --keys"},
      {"pindrel-dump", {"-e", "db"}, 1, "", "-e needs --tsv or --keys"},
      {"pindrel-dump", {"-t", "--keys", "db"}, 1, "", "-t and --keys exclude each other"},
      {"pindrel-stats", {"--json=1", "db"}, 1, "", "option '--json' takes no value"},
      {"pindrel-verify", {"-q", "db"}, 1, "", "unknown option '-q'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + ::testing::PrintToString(c.args));
    RunResult r = tool(c.tool, c.args);
    EXPECT_EQ(r.status, c.status);
    // The figures of pindrel-stats have tests of their own, so only its status and messages are
    // compared here and its expected output is left empty.
    if (c.tool != std::string("pindrel-stats")) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err.empty() ? "" : std::string(c.tool) + ": usage: " + c.err + "\n");
  }
  // --help and --version end the parse wherever they stand.
  RunResult help = tool("pindrel-get", {"db", "red", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: " + GET_USAGE + "\n", 0), 0u) << help.out;
  // The list of options must show the short and long names together, at the start of a line.
  EXPECT_NE(help.out.find("\n  -k, --keys=FILE  "), std::string::npos) << help.out;
  RunResult version = tool("pindrel-dump", {"db", "--version"});
  EXPECT_EQ(version.status, 0);
  // Only the name in front is compared, so the test doesn't change with the version number.
  EXPECT_EQ(version.out.rfind("pindrel-dump ", 0), 0u) << version.out;
}
}  // namespace
}  // namespace pindrel::test
