// pindrel-serve as a Redis client sees it: answers byte for byte as
// redis-server 7.0 gives them, protocol errors, limits, AUTH, versions
// switched under load, the HTTP port and a clean stop. Every server here is
// the real binary on 127.0.0.1 with a port it chose.

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pindrel/writer.h"
#include "support/pairs.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/set_build.h"

namespace pindrel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string SERVE = std::string(TOOL_DIR) + "/pindrel-serve";

// The records every exchange below is answered from: a key of one record,
// a key of three (a list), a string for the ranges, a key of bytes that
// RESP carries and inline requests cannot.
const Pairs RECORDS = {{"a", "1"},     {"list", "x"},
                       {"list", "y"},  {"list", "z"},
                       {"s", "hello"}, {std::string("b\0\r\nk", 5), std::string("v\0\r\n", 4)}};

// Returns void because ASSERT_* can only leave a void function. A failure here ends this helper,
// not the caller, so a test that calls it runs on with the failure recorded. From SetUp it is
// different: GoogleTest skips the test body after a fatal failure there.
void write_db(const std::string& path, const Pairs& pairs) {
  auto w = Writer::create(path, path + ".tmp");
  ASSERT_TRUE(w.ok()) << w.status().message();
  for (const auto& [k, v] : pairs) ASSERT_TRUE(w->add(k, v).ok());
  ASSERT_TRUE(w->commit().ok());
}

// Replaces `path` by rename, as every pindrel build does.
void replace_db(const std::string& path, const Pairs& pairs) {
  // The new file is built beside the old one, so the rename stays within one file system and is
  // atomic: whoever opens `path` gets the whole old file or the whole new one, and a process that
  // has the old one open keeps it.
  write_db(path + ".next", pairs);
  ASSERT_EQ(rename((path + ".next").c_str(), path.c_str()), 0);
}

// Splits at each single space, so two spaces in a row give an empty word and an empty line gives
// one empty word, never an empty vector. The request "CLIENT SETNAME bad\x20name" becomes three
// words, the last being "bad name" with a real space.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      out.emplace_back();
    } else if (line.compare(i, 4, "\\x20") == 0) {
      out.back().push_back(' ');
      i += 3;
    } else {
      out.back().push_back(line[i]);
    }
  }
  return out;
}

// Gives each test its own directory with a fresh database of RECORDS in it. `dir` must stay
// declared before `db`, whose initialiser calls it. Servers and clients are locals of the test
// bodies, so they are gone before the directory is.
class ServeTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string db = dir.file("t.db");
  void SetUp() override { write_db(db, RECORDS); }
  std::string log(const char* name) { return dir.file(name); }
};

// One request and its exact answer in RESP2 or RESP3. The answer is a C string and is compared as
// one, so an answer that holds a zero byte cannot stand in this table; such a case needs a
// std::string with its length given.
struct Exchange {
  int proto;
  const char* request;  // words, a space inside one written \x20
  const char* answer;
};

// Each answer is redis-server 7.0.15's to the same request on the same
// data (SET a 1, RPUSH list x y z, SET s hello), on a fresh connection,
// but for what a read-only server of one database says otherwise, as a
// read-only replica of redis-server does: writes get READONLY, SELECT 1 is
// out of range, TTL a is -1 (present, no expiry), and MGET answers the
// list key with its first record (every key here is a string too).
const Exchange EXCHANGES[] = {
    {2, "PING", "+PONG\r\n"},
    {2, "PING hi", "$2\r\nhi\r\n"},
    {2, "PING a b", "-ERR wrong number of arguments for 'ping' command\r\n"},
    {2, "ECHO", "-ERR wrong number of arguments for 'echo' command\r\n"},
    {2, "ECHO hello", "$5\r\nhello\r\n"},
    {2, "GET a", "$1\r\n1\r\n"},
    {2, "GET nokey", "$-1\r\n"},
    {2, "MGET a nokey list", "*3\r\n$1\r\n1\r\n$-1\r\n$1\r\nx\r\n"},
    {2, "EXISTS a a nokey", ":2\r\n"},
    {2, "STRLEN s", ":5\r\n"},
    {2, "STRLEN nokey", ":0\r\n"},
    {2, "GETRANGE s 1 -2", "$3\r\nell\r\n"},
    {2, "GETRANGE s 5 1", "$0\r\n\r\n"},
    {2, "GETRANGE s -100 100", "$5\r\nhello\r\n"},
    {2, "GETRANGE nokey 0 1", "$0\r\n\r\n"},
    {2, "GETRANGE s x 1", "-ERR value is not an integer or out of range\r\n"},
    {2, "SUBSTR s 0 0", "$1\r\nh\r\n"},
    {2, "TYPE s", "+string\r\n"},
    {2, "TYPE nokey", "+none\r\n"},
    {2, "LRANGE list 0 -1", "*3\r\n$1\r\nx\r\n$1\r\ny\r\n$1\r\nz\r\n"},
    {2, "LRANGE list 1 1", "*1\r\n$1\r\ny\r\n"},
    {2, "LRANGE list -2 100", "*2\r\n$1\r\ny\r\n$1\r\nz\r\n"},
    {2, "LRANGE list 5 10", "*0\r\n"},
    {2, "LRANGE list x 1", "-ERR value is not an integer or out of range\r\n"},
    {2, "LRANGE nokey 0 -1", "*0\r\n"},
    {2, "LLEN list", ":3\r\n"},
    {2, "LLEN nokey", ":0\r\n"},
    {2, "LINDEX list -1", "$1\r\nz\r\n"},
    {2, "LINDEX list 0", "$1\r\nx\r\n"},
    {2, "LINDEX list 5", "$-1\r\n"},
    {2, "LINDEX nokey x", "$-1\r\n"},
    {2, "LINDEX list x", "-ERR value is not an integer or out of range\r\n"},
    {2, "SET a b", "-READONLY You can't write against a read only replica.\r\n"},
    {2, "DEL a", "-READONLY You can't write against a read only replica.\r\n"},
    {2, "SET a", "-ERR wrong number of arguments for 'set' command\r\n"},
    {2, "FLUSHALL", "-READONLY You can't write against a read only replica.\r\n"},
    {2, "FOO a b", "-ERR unknown command 'FOO', with args beginning with: 'a' 'b' \r\n"},
    {2, "CLIENT FOO", "-ERR unknown subcommand 'FOO'. Try CLIENT HELP.\r\n"},
    {2, "CLIENT", "-ERR wrong number of arguments for 'client' command\r\n"},
    {2, "CLIENT SETNAME bad\\x20name",
     "-ERR Client names cannot contain spaces, newlines or special characters.\r\n"},
    {2, "CLIENT SETNAME good", "+OK\r\n"},
    {2, "CLIENT GETNAME", "$-1\r\n"},
    {2, "SELECT 1", "-ERR DB index is out of range\r\n"},
    {2, "SELECT x", "-ERR value is not an integer or out of range\r\n"},
    {2, "SELECT 0", "+OK\r\n"},
    {2, "AUTH x",
     "-ERR AUTH <password> called without any password configured for the default user. Are you "
     "sure your configuration is correct?\r\n"},
    {2, "AUTH default x", "+OK\r\n"},
    {2, "AUTH other x", "-WRONGPASS invalid username-password pair or user is disabled.\r\n"},
    {2, "HELLO 4", "-NOPROTO unsupported protocol version\r\n"},
    {2, "HELLO x", "-ERR Protocol version is not an integer or out of range\r\n"},
    {2, "HELLO 2 FOO", "-ERR Syntax error in HELLO option 'FOO'\r\n"},
    {2, "SCAN x", "-ERR invalid cursor\r\n"},
    {2, "SCAN 0 COUNT 0", "-ERR syntax error\r\n"},
    {2, "SCAN 0 COUNT x", "-ERR value is not an integer or out of range\r\n"},
    {2, "SCAN 0 FOO", "-ERR syntax error\r\n"},
    {2, "CONFIG GET save", "*2\r\n$4\r\nsave\r\n$0\r\n\r\n"},
    {2, "CONFIG GET appendonly", "*2\r\n$10\r\nappendonly\r\n$2\r\nno\r\n"},
    {2, "CONFIG FOO", "-ERR unknown subcommand 'FOO'. Try CONFIG HELP.\r\n"},
    {2, "CONFIG", "-ERR wrong number of arguments for 'config' command\r\n"},
    {2, "TTL a", ":-1\r\n"},
    {2, "TTL nokey", ":-2\r\n"},
    {2, "PTTL nokey", ":-2\r\n"},
    {2, "READONLY", "-ERR This instance has cluster support disabled\r\n"},
    {2, "READWRITE", "-ERR This instance has cluster support disabled\r\n"},
    {2, "COMMAND INFO nosuch", "*1\r\n$-1\r\n"},
    {2, "COMMAND INFO get",
     "*1\r\n*10\r\n$3\r\nget\r\n:2\r\n*2\r\n+readonly\r\n+fast\r\n:1\r\n:1\r\n:1\r\n*3\r\n+@"
     "read\r\n+@string\r\n+@fast\r\n*0\r\n*1\r\n*6\r\n$5\r\nflags\r\n*2\r\n+RO\r\n+access\r\n$"
     "12\r\nbegin_search\r\n*4\r\n$4\r\ntype\r\n$5\r\nindex\r\n$4\r\nspec\r\n*2\r\n$5\r\nindex\r\n:"
     "1\r\n$9\r\nfind_keys\r\n*4\r\n$4\r\ntype\r\n$5\r\nrange\r\n$4\r\nspec\r\n*6\r\n$"
     "7\r\nlastkey\r\n:0\r\n$7\r\nkeystep\r\n:1\r\n$5\r\nlimit\r\n:0\r\n*0\r\n"},
    {2, "COMMAND DOCS nosuch", "*0\r\n"},
    {2, "RESET", "+RESET\r\n"},
    {2, "QUIT", "+OK\r\n"},
    {3, "PING", "+PONG\r\n"},
    {3, "PING hi", "$2\r\nhi\r\n"},
    {3, "PING a b", "-ERR wrong number of arguments for 'ping' command\r\n"},
    {3, "ECHO", "-ERR wrong number of arguments for 'echo' command\r\n"},
    {3, "ECHO hello", "$5\r\nhello\r\n"},
    {3, "GET a", "$1\r\n1\r\n"},
    {3, "GET nokey", "_\r\n"},
    {3, "MGET a nokey list", "*3\r\n$1\r\n1\r\n_\r\n$1\r\nx\r\n"},
    {3, "EXISTS a a nokey", ":2\r\n"},
    {3, "STRLEN s", ":5\r\n"},
    {3, "STRLEN nokey", ":0\r\n"},
    {3, "GETRANGE s 1 -2", "$3\r\nell\r\n"},
    {3, "GETRANGE s 5 1", "$0\r\n\r\n"},
    {3, "GETRANGE s -100 100", "$5\r\nhello\r\n"},
    {3, "GETRANGE nokey 0 1", "$0\r\n\r\n"},
    {3, "GETRANGE s x 1", "-ERR value is not an integer or out of range\r\n"},
    {3, "SUBSTR s 0 0", "$1\r\nh\r\n"},
    {3, "TYPE s", "+string\r\n"},
    {3, "TYPE nokey", "+none\r\n"},
    {3, "LRANGE list 0 -1", "*3\r\n$1\r\nx\r\n$1\r\ny\r\n$1\r\nz\r\n"},
    {3, "LRANGE list 1 1", "*1\r\n$1\r\ny\r\n"},
    {3, "LRANGE list -2 100", "*2\r\n$1\r\ny\r\n$1\r\nz\r\n"},
    {3, "LRANGE list 5 10", "*0\r\n"},
    {3, "LRANGE list x 1", "-ERR value is not an integer or out of range\r\n"},
    {3, "LRANGE nokey 0 -1", "*0\r\n"},
    {3, "LLEN list", ":3\r\n"},
    {3, "LLEN nokey", ":0\r\n"},
    {3, "LINDEX list -1", "$1\r\nz\r\n"},
    {3, "LINDEX list 0", "$1\r\nx\r\n"},
    {3, "LINDEX list 5", "_\r\n"},
    {3, "LINDEX nokey x", "_\r\n"},
    {3, "LINDEX list x", "-ERR value is not an integer or out of range\r\n"},
    {3, "SET a b", "-READONLY You can't write against a read only replica.\r\n"},
    {3, "DEL a", "-READONLY You can't write against a read only replica.\r\n"},
    {3, "SET a", "-ERR wrong number of arguments for 'set' command\r\n"},
    {3, "FLUSHALL", "-READONLY You can't write against a read only replica.\r\n"},
    {3, "FOO a b", "-ERR unknown command 'FOO', with args beginning with: 'a' 'b' \r\n"},
    {3, "CLIENT FOO", "-ERR unknown subcommand 'FOO'. Try CLIENT HELP.\r\n"},
    {3, "CLIENT", "-ERR wrong number of arguments for 'client' command\r\n"},
    {3, "CLIENT SETNAME bad\\x20name",
     "-ERR Client names cannot contain spaces, newlines or special characters.\r\n"},
    {3, "CLIENT SETNAME good", "+OK\r\n"},
    {3, "CLIENT GETNAME", "_\r\n"},
    {3, "SELECT 1", "-ERR DB index is out of range\r\n"},
    {3, "SELECT x", "-ERR value is not an integer or out of range\r\n"},
    {3, "SELECT 0", "+OK\r\n"},
    {3, "AUTH x",
     "-ERR AUTH <password> called without any password configured for the default user. Are you "
     "sure your configuration is correct?\r\n"},
    {3, "AUTH default x", "+OK\r\n"},
    {3, "AUTH other x", "-WRONGPASS invalid username-password pair or user is disabled.\r\n"},
    {3, "HELLO 4", "-NOPROTO unsupported protocol version\r\n"},
    {3, "HELLO x", "-ERR Protocol version is not an integer or out of range\r\n"},
    {3, "HELLO 2 FOO", "-ERR Syntax error in HELLO option 'FOO'\r\n"},
    {3, "SCAN x", "-ERR invalid cursor\r\n"},
    {3, "SCAN 0 COUNT 0", "-ERR syntax error\r\n"},
    {3, "SCAN 0 COUNT x", "-ERR value is not an integer or out of range\r\n"},
    {3, "SCAN 0 FOO", "-ERR syntax error\r\n"},
    {3, "CONFIG GET save", "%1\r\n$4\r\nsave\r\n$0\r\n\r\n"},
    {3, "CONFIG GET appendonly", "%1\r\n$10\r\nappendonly\r\n$2\r\nno\r\n"},
    {3, "CONFIG FOO", "-ERR unknown subcommand 'FOO'. Try CONFIG HELP.\r\n"},
    {3, "CONFIG", "-ERR wrong number of arguments for 'config' command\r\n"},
    {3, "TTL a", ":-1\r\n"},
    {3, "TTL nokey", ":-2\r\n"},
    {3, "PTTL nokey", ":-2\r\n"},
    {3, "READONLY", "-ERR This instance has cluster support disabled\r\n"},
    {3, "READWRITE", "-ERR This instance has cluster support disabled\r\n"},
    {3, "COMMAND INFO nosuch", "*1\r\n_\r\n"},
    {3, "COMMAND INFO get",
     "*1\r\n*10\r\n$3\r\nget\r\n:2\r\n~2\r\n+readonly\r\n+fast\r\n:1\r\n:1\r\n:1\r\n~3\r\n+@"
     "read\r\n+@string\r\n+@fast\r\n~0\r\n~1\r\n%3\r\n$5\r\nflags\r\n~2\r\n+RO\r\n+access\r\n$"
     "12\r\nbegin_search\r\n%2\r\n$4\r\ntype\r\n$5\r\nindex\r\n$4\r\nspec\r\n%1\r\n$5\r\nindex\r\n:"
     "1\r\n$9\r\nfind_keys\r\n%2\r\n$4\r\ntype\r\n$5\r\nrange\r\n$4\r\nspec\r\n%3\r\n$"
     "7\r\nlastkey\r\n:0\r\n$7\r\nkeystep\r\n:1\r\n$5\r\nlimit\r\n:0\r\n~0\r\n"},
    {3, "COMMAND DOCS nosuch", "%0\r\n"},
    {3, "RESET", "+RESET\r\n"},
    {3, "QUIT", "+OK\r\n"},
};

// Each exchange gets its own connection, because some of them change the connection's state
// (HELLO, CLIENT SETNAME, RESET) or end it (QUIT). On a shared connection the answers would depend
// on the order of the table.
TEST_F(ServeTest, AnswersEachRequestAsRedisDoesInRespTwoAndThree) {
  ServeProcess server(SERVE, {"-t", "2", db}, log("log"));
  ASSERT_GT(server.port(), 0) << server.log();
  for (const Exchange& e : EXCHANGES) {
    RawClient c(server.port());
    ASSERT_TRUE(c.connected());
    if (e.proto == 3) {
      ASSERT_TRUE(c.send(resp_command({"HELLO", "3"})));
      // The HELLO answer has to be read off first, or it would be taken for the answer to the
      // request under test. Only its head is compared, a RESP3 map of seven pairs.
      ASSERT_EQ(c.reply().substr(0, 3), "%7\r");
    }
    // The request goes out as a multibulk array, so a word with a space in it stays one argument,
    // which an unquoted inline request could not do.
    ASSERT_TRUE(c.send(resp_command(words(e.request))));
    EXPECT_EQ(c.reply(), e.answer) << "RESP" << e.proto << ": " << e.request;
  }
  // Inline requests, as telnet and nc send them, with quotes and escapes.
  RawClient c(server.port());
  // Six lines but five answers: the empty line gets none. ECHO is given two quoted arguments here
  // and is refused for their number, "GET a" ends in a bare line feed, and 'no key' in single
  // quotes is one key that is absent.
  ASSERT_TRUE(
      c.send("PING\r\nECHO \"a\\x41\\n\" 'b'\r\nGET a\nMGET a 'no key'\r\n\r\nEXISTS a a\r\n"));
  EXPECT_EQ(c.reply(), "+PONG\r\n");
  EXPECT_EQ(c.reply(), "-ERR wrong number of arguments for 'echo' command\r\n");
  EXPECT_EQ(c.reply(), "$1\r\n1\r\n");
  EXPECT_EQ(c.reply(), "*2\r\n$1\r\n1\r\n$-1\r\n");
  EXPECT_EQ(c.reply(), ":2\r\n");
  // The C++ source sends a backslash, x, 4, 1 as four characters, and the server decodes them. The
  // echoed value is therefore three bytes: a, A and a line feed.
  ASSERT_TRUE(c.send("ECHO \"a\\x41\\n\"\r\n"));
  EXPECT_EQ(c.reply(), "$3\r\naA\n\r\n");
  // Any bytes in keys and data, through multibulk requests.
  ASSERT_TRUE(c.send(resp_command({"GET", RECORDS[5].first})));
  // The length is given because the value holds a zero byte, at which a plain literal would end:
  // four bytes of "$4\r\n", four of the value and two of the closing line end make 10.
  EXPECT_EQ(c.reply(), std::string("$4\r\nv\0\r\n\r\n", 10));
  ASSERT_TRUE(c.send(resp_command({"QUIT"})));
  bool closed = false;
  // Reading until the close shows two things at once: that QUIT is answered before the connection
  // ends, and that nothing follows the answer.
  EXPECT_EQ(c.until_closed(&closed), "+OK\r\n");
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

// Raw bytes that break the protocol, and the one error line expected for them. Both are C strings,
// so a fault with a zero byte in it would be cut short there.
struct ProtocolFault {
  const char* bytes;
  const char* error;
};

// What redis-server answers to each, before it closes the connection.
const ProtocolFault FAULTS[] = {
    {"*x\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
    {"*1\r\n$x\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
    {"*1\r\n$-5\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
    {"*2\r\n$3\r\nGET\r\nx\r\n", "-ERR Protocol error: expected '$', got 'x'\r\n"},
    {"GET \"a\r\n", "-ERR Protocol error: unbalanced quotes in request\r\n"},
    {"GET 'a'b\r\n", "-ERR Protocol error: unbalanced quotes in request\r\n"},
    {"*1\r\n$100000\r\n", "-ERR Protocol error: invalid bulk length\r\n"},  // past --max-request
};

// Each fault is sent on a connection of its own, between good requests. The PING after the fault
// must get no answer, so the expected text stops at the error line.
TEST_F(ServeTest, AProtocolErrorIsAnsweredAndClosesThatConnectionAlone) {
  ServeProcess server(SERVE, {"--max-request", "64K", db}, log("log"));
  ASSERT_GT(server.port(), 0) << server.log();
  // Opened before the first fault and used again after each one, so it shows that a fault on one
  // connection leaves another open and still answered.
  RawClient bystander(server.port());
  for (const ProtocolFault& f : FAULTS) {
    RawClient c(server.port());
    // The requests before the fault are answered first.
    ASSERT_TRUE(c.send("PING\r\n" + resp_command({"GET", "a"}) + f.bytes + "PING\r\n"));
    bool closed = false;
    EXPECT_EQ(c.until_closed(&closed), std::string("+PONG\r\n$1\r\n1\r\n") + f.error) << f.bytes;
    EXPECT_TRUE(closed) << f.bytes;
    ASSERT_TRUE(bystander.send(resp_command({"GET", "s"})));
    EXPECT_EQ(bystander.reply(), "$5\r\nhello\r\n");
  }
  // Too long to be a line of lengths, or an inline request.
  RawClient c(server.port());
  // There is no line end anywhere in these 70000 bytes, so the server cannot wait for one to
  // decide: it has to give up on length alone.
  ASSERT_TRUE(c.send(std::string(70000, 'x')));
  bool closed = false;
  EXPECT_EQ(c.until_closed(&closed), "-ERR Protocol error: too big inline request\r\n");
  // The server is another process, so its log line need not be there yet when the client sees the
  // connection close; the log is waited for, not read once.
  EXPECT_TRUE(server.wait_for_log("dropped: protocol error: Protocol error: invalid bulk length"))
      << server.log();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The order of answers is the point: 3000 requests of five kinds, multibulk and inline mixed, go
// out in one send before any answer is read. A reply that overtook another, or a lost one, would
// shift all the bytes after it.
TEST_F(ServeTest, PipelinedRequestsAndRequestsInPiecesAreAnsweredInOrder) {
  ServeProcess server(SERVE, {"-t", "3", db}, log("log"));
  ASSERT_GT(server.port(), 0) << server.log();
  RawClient c(server.port());
  std::string requests, answers;
  for (int i = 0; i < 3000; ++i) {
    switch (i % 5) {
      case 0:
        requests += resp_command({"GET", "a"});
        answers += "$1\r\n1\r\n";
        break;
      case 1:
        requests += resp_command({"MGET", "s", "none", "list"});
        answers += "*3\r\n$5\r\nhello\r\n$-1\r\n$1\r\nx\r\n";
        break;
      case 2:
        requests += "LLEN list\r\n";
        answers += ":3\r\n";
        break;
      case 3:
        requests += resp_command({"GET", "none"});
        answers += "$-1\r\n";
        break;
      default:
        // This answer needs no lookup, so it could be ready before those of the lookups asked
        // earlier; it must still be written after them.
        requests += resp_command({"SET", "a", "2"});  // a refusal between batched lookups
        answers += "-READONLY You can't write against a read only replica.\r\n";
        break;
    }
  }
  ASSERT_TRUE(c.send(requests));
  // The five answers of one round are 7, 27, 4, 5 and 56 bytes long, 99 together, and there are
  // 600 rounds: 59400 bytes are read and compared as a whole.
  EXPECT_EQ(c.read_bytes(answers.size()), answers);
  // One byte at a time: each request is answered once it is whole.
  const std::string one = resp_command({"MGET", "a", "s"}) + "GET a\r\n";
  for (char b : one) {
    ASSERT_TRUE(c.send(std::string(1, b)));
    // The pause lets the bytes reach the server apart; sent back to back, several could arrive in
    // one read and the cuts inside lengths, line ends and values would not be exercised.
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(c.reply(), "*2\r\n$1\r\n1\r\n$5\r\nhello\r\n");
  EXPECT_EQ(c.reply(), "$1\r\n1\r\n");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The file ends in a line feed, yet AUTH succeeds without one: the line end is not part of the
// password. The space inside it is, which is why the requests are sent as multibulk arrays.
TEST_F(ServeTest, EveryCommandButAuthHelloQuitAndPingWaitsForTheRightPassword) {
  write_file(dir.file("password"), "s3cret pass\n");
  ServeProcess server(SERVE, {"--password-file", dir.file("password"), db}, log("log"));
  ASSERT_GT(server.port(), 0) << server.log();
  RawClient c(server.port());
  // All steps run on one connection and their order matters. The refused logins, one with only the
  // start of the password and one with a byte too many, are followed by a GET to show they opened
  // nothing. RESET takes the login away again, so the next GET is refused until AUTH is repeated.
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {{"GET", "a"}, "-NOAUTH Authentication required.\r\n"},
      {{"SET", "a", "b"}, "-NOAUTH Authentication required.\r\n"},
      {{"CLIENT", "ID"}, "-NOAUTH Authentication required.\r\n"},
      {{"PING"}, "+PONG\r\n"},
      {{"HELLO", "3"},
       "-NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO "
       "AUTH <user> <pass> option can be used to authenticate the client and select the RESP "
       "protocol version at the same time\r\n"},
      {{"AUTH", "s3cret"}, "-WRONGPASS invalid username-password pair or user is disabled.\r\n"},
      {{"AUTH", "s3cret pass!"},
       "-WRONGPASS invalid username-password pair or user is disabled.\r\n"},
      {{"AUTH", "other", "s3cret pass"},
       "-WRONGPASS invalid username-password pair or user is disabled.\r\n"},
      {{"GET", "a"}, "-NOAUTH Authentication required.\r\n"},
      {{"AUTH", "s3cret pass"}, "+OK\r\n"},
      {{"GET", "a"}, "$1\r\n1\r\n"},
      {{"RESET"}, "+RESET\r\n"},
      {{"GET", "a"}, "-NOAUTH Authentication required.\r\n"},
      {{"AUTH", "default", "s3cret pass"}, "+OK\r\n"},
      {{"SET", "a", "b"}, "-READONLY You can't write against a read only replica.\r\n"},
  };
  for (const auto& [request, answer] : steps) {
    ASSERT_TRUE(c.send(resp_command(request)));
    EXPECT_EQ(c.reply(), answer) << request[0];
  }
  // Before AUTH, a request is held to what a login needs, as redis-server holds it.
  RawClient big(server.port());
  // Only the count of a request of eleven arguments is sent. The error must come from that line
  // alone, since the arguments it announces never follow.
  ASSERT_TRUE(big.send("*11\r\n"));
  bool closed = false;
  EXPECT_EQ(big.until_closed(&closed), "-ERR Protocol error: unauthenticated multibulk length\r\n");
  RawClient hello(server.port());
  // One HELLO logs in, switches to RESP3 and sets the name, and two requests follow it in the same
  // send. CLIENT GETNAME proves the name was kept, and "_", the RESP3 null, for the absent key
  // proves both the login and the protocol switch.
  ASSERT_TRUE(
      hello.send(resp_command({"HELLO", "3", "AUTH", "default", "s3cret pass", "SETNAME", "me"}) +
                 resp_command({"CLIENT", "GETNAME"}) + resp_command({"GET", "none"})));
  EXPECT_EQ(hello.reply().substr(0, 3), "%7\r");
  EXPECT_EQ(hello.reply(), "$2\r\nme\r\n");
  EXPECT_EQ(hello.reply(), "_\r\n");
  // Every attempt above, right or wrong, holds this piece of the password, so one search shows
  // that none of them was written to the log.
  EXPECT_EQ(server.log().find("s3cret"), std::string::npos);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Four kinds of bad client run against one server, and after each the same well-behaved connection
// must still be answered promptly. The options are set low so that the limits are reached within
// seconds.
TEST_F(ServeTest, ABadClientCostsThatClientAlone) {
  // A value larger than what the sockets between the two hold, so that a
  // client that does not read keeps it waiting in the server.
  Pairs big = RECORDS;
  // 8 MiB, 8388608 bytes, is eight times the --max-output given below. The database is written
  // again before the server starts, so the value is in the first version it serves.
  big.emplace_back("big", std::string(8 << 20, 'b'));
  write_db(db, big);
  ServeProcess server(SERVE, {"-t", "1", "--max-output", "1M", "--request-timeout", "1", db},
                      log("log"));
  ASSERT_GT(server.port(), 0) << server.log();
  RawClient well(server.port());
  // Reading may take up to 5 s, but the whole round trip must stay under 2 s, so a late answer is
  // told apart from a missing one. The ASSERT leaves only this lambda, not the test.
  auto still_answered = [&](const char* after) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(well.send(resp_command({"GET", "s"})));
    EXPECT_EQ(well.reply(seconds(5)), "$5\r\nhello\r\n") << after;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(2)) << after;
  };

  // A request that never ends is dropped after --request-timeout.
  RawClient slow(server.port());
  // Announces two arguments and a key of 10 bytes, then sends two of them and stops. The server
  // can neither answer nor call it an error, so only the time limit ends it.
  ASSERT_TRUE(slow.send("*2\r\n$3\r\nGET\r\n$10\r\nab"));
  still_answered("a request that never ends");
  bool closed = false;
  // The empty text means the server closes without sending any error line. The 10 s allowed here
  // are well above the 1 s limit, so a busy machine does not fail the test.
  EXPECT_EQ(slow.until_closed(&closed, seconds(10)), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server.wait_for_log("dropped: a request not finished within --request-timeout 1 s"))
      << server.log();

  // A client that never reads its answers: past --max-output, dropped.
  RawClient deaf(server.port(), 4096);
  ASSERT_TRUE(deaf.send(resp_command({"GET", "big"})));
  still_answered("a client that does not read");
  // The 1M of the option appears in the log as 1048576. The client never reads, so the server's
  // log is what shows that it was dropped and why.
  EXPECT_TRUE(server.wait_for_log("bytes of answers unread, past --max-output 1048576"))
      << server.log();

  // A client that pipelines more than it reads is slowed, not dropped.
  RawClient lagging(server.port(), 4096);
  std::string many;
  // Each answer is 11 bytes, so all 20000 come to 220000, under the --max-output of 1048576 even
  // if none had been read. The client may therefore fall behind without being dropped, and must
  // get every answer once it reads.
  for (int i = 0; i < 20000; ++i) many += resp_command({"GET", "s"});
  ASSERT_TRUE(lagging.send(many));
  still_answered("a client that reads slowly");
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "$5\r\nhello\r\n";
  EXPECT_EQ(lagging.read_bytes(expected.size(), seconds(20)), expected);

  // A client gone in the middle of its answer.
  for (int i = 0; i < 5; ++i) {
    RawClient gone(server.port(), 4096);
    ASSERT_TRUE(gone.send(resp_command({"GET", "big"})));
    // Gives the server time to take the request and begin its answer, so that the connection goes
    // while part of the 8 MiB is still to be written.
    std::this_thread::sleep_for(milliseconds(20));
    gone.reset();
  }
  still_answered("clients gone mid-answer");
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

TEST_F(ServeTest, TenThousandConnectionsAtOnceAndTheLimitOnClients) {
  // The test's own descriptors bound how many it can open.
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  // A process may raise its soft limit up to the hard one without privilege. This comes before the
  // server is started because a child process inherits the limits, and the server needs a
  // descriptor for each client as well.
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  const size_t want = 10000;
  // Leaves 200 descriptors for everything else the test has open. With a limit of 4096 the test
  // makes 3896 connections; with 200 or fewer the result is 0, where a plain subtraction of
  // unsigned numbers would wrap round.
  const size_t n = std::min<size_t>(want, r.rlim_cur > 200 ? (r.rlim_cur - 200) / 1 : 0);
  if (n < want)
    std::printf("[ note ] %zu connections: the open file limit is %ju\n", n,
                static_cast<uintmax_t>(r.rlim_cur));
  // Room for the n clients and exactly one more, so that `last` fits and `over` is the first one
  // too many.
  ServeProcess server(SERVE, {"-t", "4", "--max-clients", std::to_string(n + 1), db}, log("log"));
  ASSERT_GT(server.port(), 0) << server.log();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // All requests are sent before any answer is read, so every connection is open with a request
  // under way at the same time.
  for (auto& c : clients) ASSERT_TRUE(c->send("PING\r\n"));
  for (auto& c : clients) ASSERT_EQ(c->reply(), "+PONG\r\n");
  // One more fits; the next is told, as redis-server tells it, and closed.
  RawClient last(server.port());
  ASSERT_TRUE(last.send(resp_command({"GET", "a"})));
  // Waiting for this answer makes sure the server has taken `last` in before `over` connects;
  // otherwise it would be open which of the two is refused.
  EXPECT_EQ(last.reply(), "$1\r\n1\r\n");
  RawClient over(server.port());
  bool closed = false;
  // Nothing is sent on this connection: the refusal comes on connecting, not in answer to a
  // request.
  EXPECT_EQ(over.until_closed(&closed), "-ERR max number of clients reached\r\n");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server.wait_for_log("connection refused: --max-clients")) << server.log();
  clients.clear();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Polls `port` with GET `key` until the answer is `want`; false after 5 s.
bool answers_within(int port, const std::string& key, const std::string& want) {
  // One connection serves all the polls, so success also shows that a connection opened before the
  // switch sees the new version. Any other answer, such as the old value, means another try after
  // 10 ms. A send that fails gives false at once.
  RawClient c(port);
  const auto deadline = std::chrono::steady_clock::now() + seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!c.send(resp_command({"GET", key}))) return false;
    if (c.reply() == want) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST_F(ServeTest, AFileReplacedByRenameIsServedSoonWithInotifyByPollingAndOnSighup) {
  // Three ways to notice the new file: the defaults, polling at a short interval, and polling at
  // an interval so long that no look falls within the test, which leaves SIGHUP as the only cause
  // of a switch.
  const std::vector<std::vector<std::string>> ways = {
      {},
      {"--no-inotify", "--poll-interval", "100"},
      {"--no-inotify", "--poll-interval", "3600000"}};
  for (size_t i = 0; i < ways.size(); ++i) {
    const std::vector<std::string>& way = ways[i];
    // The round before left the replaced file in place, so the first records are written again
    // before the next server starts. Each server also gets its own log, or the wait for "file-2"
    // could match a line of an earlier round.
    write_db(db, RECORDS);
    std::vector<std::string> args = way;
    args.push_back(db);
    ServeProcess server(SERVE, args, dir.file("log" + std::to_string(i)));
    ASSERT_GT(server.port(), 0) << server.log();
    replace_db(db, {{"a", "2"}});
    const bool sighup = way.size() == 3 && way[2] == "3600000";
    if (sighup) {
      // Long enough for a watch or a short poll to have found the new file. The old value is still
      // served after it, which shows that the switch checked below comes from the signal.
      std::this_thread::sleep_for(milliseconds(200));
      RawClient c(server.port());
      ASSERT_TRUE(c.send(resp_command({"GET", "a"})));
      EXPECT_EQ(c.reply(), "$1\r\n1\r\n");  // no look yet
      kill(server.pid(), SIGHUP);
    }
    EXPECT_TRUE(answers_within(server.port(), "a", "$1\r\n2\r\n")) << server.log();
    EXPECT_TRUE(server.wait_for_log("db0: serving file-2 of")) << server.log();
    RawClient c(server.port());
    ASSERT_TRUE(c.send(resp_command({"INFO", "keyspace"})));
    // The length counts 12 bytes for the heading with its line end and 47 for the db0 line with
    // its own, 59 in all; the last line end closes the bulk string. One key is left, since the new
    // file holds one record.
    EXPECT_EQ(c.reply(),
              "$59\r\n# Keyspace\r\ndb0:keys=1,expires=0,avg_ttl=0,version=file-2\r\n\r\n");
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
}

// The steps build on each other: versions 1 and 2 are built and served, a damaged 9 and then the
// old 1 are made live and refused, and at the end a new build is taken. Throughout the refusals
// the answers must come from version 2.
TEST_F(ServeTest, ASetMovesForwardOnlyAndAVersionThatFailsKeepsTheOld) {
  const std::string set = dir.file("s.set");
  std::string v;
  ASSERT_TRUE(build_set(set, 3, {{"k", "one"}, {"j", "one"}}, 5, &v).ok());
  ServeProcess server(SERVE, {set}, log("log"));
  ASSERT_GT(server.port(), 0) << server.log();
  EXPECT_TRUE(server.wait_for_log("db0: serving v00000001 of " + set + " (2 records, 3 shards)"))
      << server.log();
  // The second version has another number of shards and no key "j", so the MGET and DBSIZE further
  // down can tell that its records replaced the first version's and were not added to them.
  ASSERT_TRUE(build_set(set, 2, {{"k", "two"}}, 5, &v).ok());
  EXPECT_TRUE(answers_within(server.port(), "k", "$3\r\ntwo\r\n")) << server.log();

  // A damaged version, made live by hand: refused, the one served stays.
  const std::string bad = copy_set(set, dir.file("copy.set")) + "/v00000002";
  ASSERT_EQ(rename(bad.c_str(), (set + "/v00000009").c_str()), 0);
  ASSERT_EQ(truncate((set + "/v00000009/shard-00000.db").c_str(), 100), 0);
  // The link is made under a spare name and renamed over CURRENT, so there is no moment without a
  // CURRENT. The rename also frees the spare name, which symlink needs, as it fails on a name that
  // exists. The target is relative to the set's own directory.
  auto point_current = [&](const std::string& version) {
    ASSERT_EQ(symlink(version.c_str(), (set + "/CURRENT.new").c_str()), 0);
    ASSERT_EQ(rename((set + "/CURRENT.new").c_str(), (set + "/CURRENT").c_str()), 0);
  };
  point_current("v00000009");
  // Both waits must come before CURRENT is moved again: the server might otherwise look only after
  // the next change and never meet the damaged version at all. The reason it gives after the colon
  // is left open.
  EXPECT_TRUE(server.wait_for_log("db0: refused v00000009: ")) << server.log();
  EXPECT_TRUE(server.wait_for_log("; still serving v00000002")) << server.log();
  // An older version, made live by hand: refused too; the version never goes back.
  point_current("v00000001");
  EXPECT_TRUE(
      server.wait_for_log("db0: refused v00000001: older than v00000002, the version "
                          "served; still serving v00000002"))
      << server.log();
  RawClient c(server.port());
  // "j" was in version 1 only and DBSIZE counts the one record of version 2, so neither refused
  // version has left a trace in what is served.
  ASSERT_TRUE(c.send(resp_command({"MGET", "k", "j"}) + resp_command({"DBSIZE"})));
  EXPECT_EQ(c.reply(), "*2\r\n$3\r\ntwo\r\n$-1\r\n");
  EXPECT_EQ(c.reply(), ":1\r\n");
  // The next good version is taken.
  point_current("v00000002");
  ASSERT_TRUE(build_set(set, 4, {{"k", "three"}}, 5, &v).ok());
  EXPECT_TRUE(answers_within(server.port(), "k", "$5\r\nthree\r\n")) << server.log();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST_F(ServeTest, HttpAnswersHealthMetricsAndKeys) {
  // A set whose CURRENT names a version not there yet: nothing to serve.
  const std::string set = dir.file("s.set");
  // The link's target does not exist, so the server starts with a good db0 and a db1 it has to
  // refuse. The order of the paths on the command line gives the numbers.
  ASSERT_EQ(mkdir(set.c_str(), 0755), 0);
  ASSERT_EQ(symlink("v00000001", (set + "/CURRENT").c_str()), 0);
  ServeProcess server(SERVE, {"--http-port", "0", db, set}, log("log"), false);
  ASSERT_GT(server.http_port(), 0) << server.log();
  ASSERT_TRUE(server.wait_for_log("db1: refused")) << server.log();
  std::string body;
  // One database without a version is enough for 503, though db0 is already served; the body names
  // the state of each.
  EXPECT_EQ(http_get(server.http_port(), "/health", &body), 503);
  EXPECT_EQ(body, "loading\ndb0 file-1\ndb1 loading\n");
  RawClient c(server.port());
  // As redis-server while it loads: the commands that read data wait.
  ASSERT_TRUE(c.send(resp_command({"SELECT", "1"}) + resp_command({"GET", "k"}) +
                     resp_command({"PING"}) + resp_command({"CLIENT", "GETNAME"})));
  EXPECT_EQ(c.reply(), "+OK\r\n");
  EXPECT_EQ(c.reply(), "-LOADING Redis is loading the dataset in memory\r\n");
  EXPECT_EQ(c.reply(), "-LOADING Redis is loading the dataset in memory\r\n");
  EXPECT_EQ(c.reply(), "$-1\r\n");
  // The dangling link is removed first, so that the build below starts from a set without a
  // CURRENT, and its version is v00000001.
  ASSERT_EQ(unlink((set + "/CURRENT").c_str()), 0);
  std::string v;
  ASSERT_TRUE(build_set(set, 2, {{"k", "v"}}, 2, &v).ok());
  ASSERT_TRUE(server.wait_for_log("db1: serving v00000001")) << server.log();
  EXPECT_EQ(http_get(server.http_port(), "/health", &body), 200);
  EXPECT_EQ(body, "ok\ndb0 file-1\ndb1 v00000001\n");

  EXPECT_EQ(http_get(server.http_port(), "/db/0/s", &body), 200);
  EXPECT_EQ(body, "hello");
  // The escapes decode to the key's zero byte, carriage return and line feed, with hex digits in
  // both cases. An escape that is not hex, as in the last request of this group, gets 400 and not
  // 404.
  EXPECT_EQ(http_get(server.http_port(), "/db/0/b%00%0d%0Ak", &body), 200);
  EXPECT_EQ(body, std::string("v\0\r\n", 4));
  EXPECT_EQ(http_get(server.http_port(), "/db/1/k", &body), 200);
  EXPECT_EQ(body, "v");
  EXPECT_EQ(http_get(server.http_port(), "/db/0/nokey", &body), 404);
  EXPECT_EQ(http_get(server.http_port(), "/db/7/s", &body), 404);
  EXPECT_EQ(http_get(server.http_port(), "/db/0/%zz", &body), 400);

  // The same connection still has database 1 selected from before it was loaded, and now gets its
  // answer without a new SELECT.
  ASSERT_TRUE(c.send(resp_command({"GET", "k"})));
  EXPECT_EQ(c.reply(), "$1\r\nv\r\n");
  // The numbers below depend on the requests above. The one hit is the GET just answered: the GET
  // refused while loading, the keys read over HTTP and the key that gave 404 there are not
  // counted. The one connection is `c`, and db0 has the six records of RECORDS.
  EXPECT_EQ(http_get(server.http_port(), "/metrics", &body), 200);
  for (const char* line :
       {"# TYPE pindrel_commands_total counter\npindrel_commands_total ",
        "# TYPE pindrel_command_duration_seconds histogram\n",
        "pindrel_command_duration_seconds_bucket{le=\"+Inf\"} ", "pindrel_keyspace_hits_total 1\n",
        "pindrel_keyspace_misses_total 0\n", "pindrel_connections 1\n",
        "pindrel_version{db=\"1\",path=\"", "\",version=\"v00000001\"} 1\n",
        "pindrel_records{db=\"0\"} 6\n", "pindrel_net_output_bytes_total "})
    EXPECT_NE(body.find(line), std::string::npos) << line << "\n" << body;
  // Keep-alive: two requests on one connection.
  RawClient h(server.http_port());
  // Both requests are sent at once. The body "1" of the first answer is followed directly by the
  // second answer's status line. HEAD gives the same Content-Length of 1 but no body, and its
  // "Connection: close" is what ends the connection.
  ASSERT_TRUE(
      h.send("GET /db/0/a HTTP/1.1\r\n\r\nHEAD /db/0/a HTTP/1.1\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  EXPECT_EQ(h.until_closed(&closed),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1\r\n\r\n"
            "1HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Outside ServeTest, which ctest runs a second time with --io=epoll.
class ServeIoTest : public ServeTest {};

TEST_F(ServeIoTest, EachWayOfReadingAndWritingAnswersAndInfoNamesIt) {
  for (const std::string io : {"epoll", "io_uring"}) {
    ServeProcess server(SERVE, {"--io", io, db}, log((io + ".log").c_str()));
    // Only io_uring may be missing, and then the log must say so; a server that fails to start
    // with epoll goes on to the ASSERT below and fails the test.
    if (io == "io_uring" && server.port() < 0) {
      // A kernel or a sandbox that refuses io_uring: said, and no start.
      EXPECT_NE(server.log().find("pindrel-serve: fatal: unable to use io_uring: "),
                std::string::npos)
          << server.log();
      continue;
    }
    ASSERT_GT(server.port(), 0) << server.log();
    RawClient c(server.port());
    ASSERT_TRUE(c.send(resp_command({"INFO", "server"})));
    // The line ends on both sides make the search match the whole value, not a name that merely
    // begins with it.
    EXPECT_NE(c.reply().find("\r\nmultiplexing_api:" + io + "\r\n"), std::string::npos) << io;
    ASSERT_TRUE(c.send(resp_command({"GET", "a"}) + resp_command({"MGET", "s", "nokey"})));
    EXPECT_EQ(c.reply(), "$1\r\n1\r\n") << io;
    EXPECT_EQ(c.reply(), "*2\r\n$5\r\nhello\r\n$-1\r\n") << io;
  }
}

TEST_F(ServeTest, SigtermWritesTheAnswersInFlightThenEndsWithStatusZero) {
  Pairs big = RECORDS;
  big.emplace_back("big", std::string(4 << 20, 'b'));
  write_db(db, big);
  ServeProcess server(SERVE, {db}, log("log"));
  ASSERT_GT(server.port(), 0) << server.log();
  // This client asks for 4 MiB and then does not read, so that most of the answer is still in the
  // server when the signal arrives.
  RawClient c(server.port(), 4096);
  RawClient idle(server.port());
  ASSERT_TRUE(c.send(resp_command({"GET", "big"}) + resp_command({"GET", "a"})));
  // Time for both requests to arrive before the signal. The test is about answers to requests
  // already taken, not about those that come later.
  std::this_thread::sleep_for(milliseconds(100));
  kill(server.pid(), SIGTERM);
  // Reading starts only after the server has said it is stopping, so what is left of the answers
  // is written during the stop.
  ASSERT_TRUE(server.wait_for_log("SIGTERM: stopping once the answers in flight are written"));
  bool closed = false;
  const std::string all = c.until_closed(&closed, seconds(20));
  EXPECT_TRUE(closed);
  // 4 << 20 is 4194304. The second request was only waiting behind the large answer when the
  // signal came, and it is answered in full too.
  EXPECT_EQ(all, "$4194304\r\n" + std::string(4 << 20, 'b') + "\r\n$1\r\n1\r\n");
  // A connection with nothing in flight must be closed as well, or the server could not end while
  // a client stays idle.
  idle.until_closed(&closed, seconds(5));
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
  EXPECT_NE(server.log().find("pindrel-serve: stopped\n"), std::string::npos);
}

TEST_F(ServeTest, UsageAndStartFailuresSayWhatAndExitAsTheOtherTools) {
  write_file(dir.file("empty"), "\n");
  // 65537 is one more than 65536, and the file has no line end, so its length alone is the reason
  // to refuse it. The file before it is the other extreme: a line end and nothing else.
  write_file(dir.file("long"), std::string(65537, 'p'));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 is for a wrong command line or an unusable password file, 111 for what the system
  // refuses: a file that cannot be opened or an address that cannot be bound. In the case with
  // port 1, which an ordinary user may not bind, the error expected is still the one about the
  // password file.
  const Case cases[] = {
      {{}, 1, "pindrel-serve: usage: pindrel-serve [OPTION]... PATH...\n"},
      {{"--port", "x", db},
       1,
       "pindrel-serve: usage: option '--port' takes a number up to 65535, not 'x'\n"},
      {{"--max-output", "12Q", db},
       1,
       "pindrel-serve: usage: option '--max-output' takes a size in bytes, with K, M or G, not "
       "'12Q'\n"},
      {{dir.file("none.db")},
       111,
       "pindrel-serve: fatal: unable to open " + dir.file("none.db") +
           ": No such file or directory\n"},
      {{"--bind", "127.0.0.1", "--port", "1", "--password-file", dir.file("none"), db},
       111,
       "pindrel-serve: fatal: unable to open " + dir.file("none") +
           ": No such file or directory\n"},
      {{"--password-file", dir.file("empty"), db},
       1,
       "pindrel-serve: fatal: " + dir.file("empty") + ": holds no password\n"},
      {{"--password-file", dir.file("long"), db},
       1,
       "pindrel-serve: fatal: " + dir.file("long") + ": longer than a password\n"},
      {{"--bind", "nowhere", "--port", "0", db},
       111,
       "pindrel-serve: fatal: unable to bind nowhere:0: not a numeric address\n"},
      {{"--io", "kqueue", db},
       1,
       "pindrel-serve: usage: option '--io' takes io_uring or epoll, not 'kqueue'\n"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> argv = {SERVE};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    RunOptions o;
    // Bounds a case that starts serving when it should have failed; such a server would otherwise
    // never exit, and the test would hang.
    o.alarm_seconds = 20;
    const RunResult r = run(argv, o);
    EXPECT_EQ(r.status, k.status) << r.err;
    // Compared whole, so a second message or an extra line fails the case as well.
    EXPECT_EQ(r.err, k.err);
  }
}

}  // namespace
}  // namespace pindrel::test
