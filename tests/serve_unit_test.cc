// The pieces of pindrel-serve that need no socket: the length lines of the
// request parser and a pipeline parsed in pieces cut anywhere, the glob
// matcher against redis-server's own answers, the secret comparison, and
// replies written in RESP3 and turned into RESP2.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/commands.h"
#include "server/protocol.h"
#include "server/reply.h"

namespace pindrel::serve {
namespace {

// The length lines of a multibulk request, plain and not: each as
// redis-server 7.0 reads it ("" for a request of one argument, "more" while
// the bytes end inside it).
struct LengthCase {
  std::string request;
  std::string outcome;  // the argument's bytes, "more", "empty" or the error
};
const LengthCase LENGTHS[] = {
    {"*1\r\n$3\r\nGET\r\n", "GET"},
    {"*1\r\n$0\r\n\r\n", ""},
    {"*1\r\n$10\r\n0123456789\r\n", "0123456789"},
    {"*0\r\n", "empty"},
    {"*-1\r\n", "empty"},
    {"*01\r\n", "Protocol error: invalid multibulk length"},
    {"*+1\r\n", "Protocol error: invalid multibulk length"},
    {"* 1\r\n", "Protocol error: invalid multibulk length"},
    {"*1x\r\n", "Protocol error: invalid multibulk length"},
    {"*2147483648\r\n", "Protocol error: invalid multibulk length"},
    {"*99999999999999999999\r\n", "Protocol error: invalid multibulk length"},
    {"*1\r\n$01\r\n", "Protocol error: invalid bulk length"},
    {"*1\r\n$-1\r\n", "Protocol error: invalid bulk length"},
    {"*1\r\n$1 \r\n", "Protocol error: invalid bulk length"},
    {"*1\r\n$4097\r\n", "Protocol error: invalid bulk length"},                // past max_bulk
    {"*1\r\n$100000000000000000\r\n", "Protocol error: invalid bulk length"},  // 18 digits
    {"*1\r\n$9223372036854775808\r\n", "Protocol error: invalid bulk length"},
    {"*1\r\n:3\r\nGET\r\n", "Protocol error: expected '$', got ':'"},
    {"*1\r", "more"},  // the byte after the '\r' is not there yet
    {"*1\r\n$3\r", "more"},
    {"*1\r\n$3", "more"},
    {"*1\r\n", "more"},
    {"*1\r\n$3\r\nGE", "more"},
};

TEST(ServeParserTest, ReadsLengthLinesAsRedisServerDoes) {
  RequestLimits limits;
  limits.max_bulk = 4096;
  for (const LengthCase& t : LENGTHS) {
    RequestParser p;
    size_t used = 0;
    std::string got;
    switch (p.parse(t.request, limits, &used)) {
      case RequestParser::Outcome::kRequest:
        ASSERT_EQ(p.args().size(), 1u) << t.request;
        got = std::string(p.args()[0]);
        EXPECT_EQ(used, t.request.size()) << t.request;
        break;
      case RequestParser::Outcome::kEmpty:
        got = "empty";
        break;
      case RequestParser::Outcome::kMore:
        got = "more";
        break;
      case RequestParser::Outcome::kError:
        got = p.error();
        break;
    }
    EXPECT_EQ(got, t.outcome) << t.request;
  }
}

// Every request of `stream`, parsed as the event loop feeds the parser: the
// pieces in turn, each call given the bytes from the current request's start
// (copied afresh, as they move from a receive buffer to the connection's)
// with all that came after them. "<empty>" for a request of no arguments,
// "<error>" and the stop at a protocol error.
std::vector<std::vector<std::string>> parse_in_pieces(const std::string& stream,
                                                      const std::vector<size_t>& cuts) {
  std::vector<std::vector<std::string>> requests;
  RequestParser p;
  RequestLimits limits;
  std::string pending;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : stream.size();
    pending += stream.substr(from, to - from);
    from = to;
    for (;;) {
      const std::string buf = pending;  // another address each call
      size_t used = 0;
      const RequestParser::Outcome o = p.parse(buf, limits, &used);
      if (o == RequestParser::Outcome::kMore) break;
      if (o == RequestParser::Outcome::kError) {
        requests.push_back({"<error>"});
        return requests;
      }
      if (o == RequestParser::Outcome::kEmpty) {
        requests.push_back({"<empty>"});
      } else {
        requests.emplace_back(p.args().begin(), p.args().end());
      }
      pending.erase(0, used);
    }
  }
  if (!pending.empty()) requests.push_back({"<partial>"});
  return requests;
}

std::string multibulk(const std::vector<std::string>& args) {
  std::string r = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) r += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return r;
}

TEST(ServeParserTest, APipelineCutAnywhereGivesTheRequestsOfOneRead) {
  // A pipeline as the load generator and the clients send it: MGETs and
  // GETs of 16-byte keys, and lengths of one to four digits, empty and
  // binary arguments, a request of none and an inline one between them.
  std::vector<std::vector<std::string>> want;
  std::string stream;
  auto add = [&](std::vector<std::string> args) {
    stream += multibulk(args);
    want.push_back(std::move(args));
  };
  char key[32];
  for (int r = 0; r < 6; ++r) {
    std::vector<std::string> mget = {"MGET"};
    for (int k = 0; k < 10; ++k) {
      std::snprintf(key, sizeof key, "key:%012d", r * 10 + k);
      mget.push_back(key);
    }
    add(mget);
    std::snprintf(key, sizeof key, "key:%012d", 900 + r);
    add({"GET", key});
  }
  add({"GET", std::string(1234, 'x')});
  add({"MGET", "", std::string("a\r\n$3\r\nb\0c", 10), "*2"});
  stream += "*0\r\n";
  want.push_back({"<empty>"});
  stream += "PING  hello\r\n";
  want.push_back({"PING", "hello"});
  add({"GET", "key:000000000001"});

  ASSERT_EQ(parse_in_pieces(stream, {}), want);
  // Each single cut, then three cuts at once anywhere (a seeded walk).
  for (size_t cut = 0; cut <= stream.size(); ++cut)
    ASSERT_EQ(parse_in_pieces(stream, {cut}), want) << "cut at byte " << cut;
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (int round = 0; round < 20000; ++round) {
    std::vector<size_t> cuts;
    for (int c = 0; c < 3; ++c) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      cuts.push_back(seed % (stream.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(parse_in_pieces(stream, cuts), want)
        << "cuts at bytes " << cuts[0] << ", " << cuts[1] << ", " << cuts[2];
  }
  // One byte at a time.
  std::vector<size_t> every(stream.size());
  for (size_t i = 0; i < every.size(); ++i) every[i] = i;
  EXPECT_EQ(parse_in_pieces(stream, every), want);
}

struct GlobCase {
  const char* pattern;
  std::vector<std::string> matches;  // of KEYS below, as redis-server 7.0's KEYS gave them
};

const std::vector<std::string> KEYS = {"a", "ab", "abc", "b", "a*b", "[x", "a\\b", "A", "-"};
const GlobCase GLOBS[] = {
    {"a*", {"a", "ab", "abc", "a*b", "a\\b"}},
    {"*b", {"ab", "b", "a*b", "a\\b"}},
    {"a?", {"ab"}},
    {"[ab]", {"a", "b"}},
    {"[^a]", {"b", "A", "-"}},
    {"[a-b]*", {"a", "ab", "abc", "b", "a*b", "a\\b"}},
    {"a\\*b", {"a*b"}},
    {"[x", {}},
    {"\\[x", {"[x"}},
    {"[b-a]", {"a", "b"}},
    {"*", KEYS},
    {"A", {"A"}},
    {"[\\-]", {"-"}},
    {"a[b", {"ab"}},
    {"a*c*", {"abc"}},
    {"[]", {}},
};

TEST(ServeGlobTest, MatchesAsRedisServersKeysDoes) {
  for (const GlobCase& g : GLOBS) {
    std::vector<std::string> got;
    for (const std::string& k : KEYS) {
      if (glob_match(g.pattern, k)) got.push_back(k);
    }
    EXPECT_EQ(got, g.matches) << g.pattern;
  }
  EXPECT_TRUE(glob_match("SAVE", "save", true));
  EXPECT_FALSE(glob_match("SAVE", "save", false));
  // Many stars against a long string that does not match: answered at once.
  EXPECT_FALSE(glob_match(std::string(2000, '*') + "x" + std::string(2000, '*') + "y",
                          std::string(100000, 'a')));
}

TEST(ServeSecretTest, EqualOnlyForTheSameBytes) {
  EXPECT_TRUE(same_secret("pass", "pass"));
  EXPECT_FALSE(same_secret("pass", "pasS"));
  EXPECT_FALSE(same_secret("pass", "passpass"));  // the shorter taken round is no match
  EXPECT_FALSE(same_secret("", "x"));
  EXPECT_FALSE(same_secret("x", ""));
  EXPECT_TRUE(same_secret("", ""));
}

TEST(ServeReplyTest, RespThreeRepliesBecomeRespTwo) {
  const std::string resp3 =
      "%2\r\n$1\r\na\r\n~2\r\n+x\r\n#t\r\n$1\r\nb\r\n*3\r\n_\r\n,1.5\r\n=7\r\ntxt:abc\r\n";
  std::string two, three;
  EXPECT_EQ(Reply(two, 2).translated(resp3), resp3.size());
  EXPECT_EQ(
      two, "*4\r\n$1\r\na\r\n*2\r\n+x\r\n:1\r\n$1\r\nb\r\n*3\r\n$-1\r\n$3\r\n1.5\r\n$3\r\nabc\r\n");
  EXPECT_EQ(Reply(three, 3).translated(resp3 + "+after\r\n"), resp3.size());
  EXPECT_EQ(three, resp3);
  std::string s;
  Reply r(s, 2);
  r.error("ERR a\r\nb");
  r.null();
  r.null_array();
  r.map(1);
  r.verbatim("v");
  EXPECT_EQ(s, "-ERR a  b\r\n$-1\r\n*-1\r\n*2\r\n$1\r\nv\r\n");
}

// Each COMMAND INFO and COMMAND DOCS entry is one whole RESP3 reply, as
// clients parse it (redis-cli asserts on the shape of the docs): an entry
// whose lengths are off would shift every reply after it.
TEST(ServeCommandTableTest, EveryEntryIsOneWholeReplyOfTheShapeClientsRead) {
  size_t served = 0;
  for (const Command& c : command_all()) {
    const std::string_view info = c.spec->info, docs = c.spec->docs;
    std::string two;
    EXPECT_EQ(Reply(two, 2).translated(info), info.size()) << c.spec->name;
    EXPECT_EQ(Reply(two, 2).translated(docs), docs.size()) << c.spec->name;
    EXPECT_TRUE(info.starts_with("*10\r\n$")) << c.spec->name;
    EXPECT_TRUE(docs.starts_with("%")) << c.spec->name;
    std::string name = "$";
    name.append(std::to_string(std::strlen(c.spec->name))).append("\r\n").append(c.spec->name);
    EXPECT_EQ(info.substr(5, name.size()), name);
    served += c.op != Op::kRefuseWrite;
    EXPECT_EQ(c.spec->write, c.op == Op::kRefuseWrite) << c.spec->name;
  }
  EXPECT_GT(served, 30u);
}

}  // namespace
}  // namespace pindrel::serve
