// What each command does (server/commands.h): the table of commands and, for
// each, its answer, as redis-server 7.0 gives it. One file of some 1000
// lines because the table and the answers it dispatches to (a switch over
// some 50 Ops) are read together: a command's entry beside what it does.

#include "server/commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "format/slot.h"
#include "server/coordinator.h"
#include "server/scan.h"

#ifndef PINDREL_VERSION
// Stands in when the build defines no version; INFO shows it as pindrel_version.
#define PINDREL_VERSION "unknown"
#endif

namespace pindrel::serve {

namespace {

// The version of Redis whose protocol and answers this server gives: clients
// read it to choose what they may send.
constexpr const char* REDIS_VERSION = "7.0.15";

// The included table fills this array. Its order is the order in which COMMAND lists the commands,
// and each Command keeps a pointer to its entry here.
constexpr CommandSpec SPECS[] = {
#include "server/command_table.inc"
};

// Ties a command's lower-case name, as SPECS spells it, to the case of command_run that answers
// it.
struct Named {
  const char* name;
  Op op;
};
// A subcommand is written "parent|sub". A command in SPECS that has no line here is refused as a
// write, so a new command that should answer needs its entry in SPECS, a line here and a case in
// command_run. A name here that SPECS lacks has no effect.
constexpr Named OPS[] = {
    {"asking", Op::kAsking},
    {"cluster", Op::kContainer},
    {"cluster|help", Op::kClusterHelp},
    {"cluster|info", Op::kClusterInfo},
    {"cluster|keyslot", Op::kClusterKeySlot},
    {"cluster|myid", Op::kClusterMyId},
    {"cluster|nodes", Op::kClusterNodes},
    {"cluster|shards", Op::kClusterShards},
    {"cluster|slots", Op::kClusterSlots},
    {"pindrel", Op::kContainer},
    {"pindrel|abort", Op::kPindrelAbort},
    {"pindrel|prepare", Op::kPindrelPrepare},
    {"pindrel|prepared", Op::kPindrelPrepared},
    {"auth", Op::kAuth},
    {"client", Op::kContainer},
    {"client|getname", Op::kClientGetName},
    {"client|help", Op::kClientHelp},
    {"client|id", Op::kClientId},
    {"client|info", Op::kClientInfo},
    {"client|setinfo", Op::kClientSetInfo},
    {"client|setname", Op::kClientSetName},
    {"command", Op::kCommand},
    {"command|count", Op::kCommandCount},
    {"command|docs", Op::kCommandDocs},
    {"command|help", Op::kCommandHelp},
    {"command|info", Op::kCommandInfo},
    {"config", Op::kContainer},
    {"config|get", Op::kConfigGet},
    {"config|help", Op::kConfigHelp},
    {"dbsize", Op::kDbSize},
    {"echo", Op::kEcho},
    {"exists", Op::kExists},
    {"get", Op::kGet},
    {"getrange", Op::kGetRange},
    {"hello", Op::kHello},
    {"info", Op::kInfo},
    {"lindex", Op::kLIndex},
    {"llen", Op::kLLen},
    {"lrange", Op::kLRange},
    {"mget", Op::kMGet},
    {"ping", Op::kPing},
    {"pttl", Op::kPTtl},
    {"quit", Op::kQuit},
    {"readonly", Op::kReadOnly},
    {"readwrite", Op::kReadWrite},
    {"reset", Op::kReset},
    {"scan", Op::kScan},
    {"select", Op::kSelect},
    {"strlen", Op::kStrLen},
    {"substr", Op::kGetRange},
    {"ttl", Op::kTtl},
    {"type", Op::kType},
};

// by_name points into commands, and its keys are views of the names in SPECS, so commands must not
// grow or be reordered once by_name is filled.
struct Table {
  std::vector<Command> commands;
  std::unordered_map<std::string_view, const Command*> by_name;
};

// Built at the first call, which C++ runs once even when several threads arrive together. The
// nested scans over SPECS and OPS are therefore paid a single time.
const Table& table() {
  static const Table t = [] {
    Table t;
    t.commands.reserve(std::size(SPECS));
    for (const CommandSpec& s : SPECS) {
      const std::string_view info = s.info;
      // The default for names that OPS doesn't list.
      Op op = Op::kRefuseWrite;
      for (const Named& n : OPS) {
        if (std::string_view(n.name) == s.name) op = n.op;
      }
      const std::string_view name = s.name;
      // A command is a container when some other name starts with its own and a bar, as
      // "config|get" does for "config".
      const bool container = std::any_of(std::begin(SPECS), std::end(SPECS), [&](const auto& o) {
        return std::string_view(o.name).starts_with(std::string(name) + "|");
      });
      // The flags are looked up in the command's stored COMMAND INFO text, with the leading plus
      // and the line end, so that a longer flag containing the same word doesn't match. PING and
      // QUIT pass before authentication whether or not their text has the flag.
      t.commands.push_back(Command{
          &s, op,
          info.find("+no_auth\r\n") != std::string_view::npos || name == "ping" || name == "quit",
          info.find("+loading\r\n") != std::string_view::npos, container});
    }
    // Filled after the last push_back, since a growing vector would move the commands and leave
    // these pointers dangling. Returning t keeps the vector's storage, so they stay valid.
    for (const Command& c : t.commands) t.by_name.emplace(c.spec->name, &c);
    return t;
  }();
  return t;
}

// Changes ASCII letters alone, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

// Compares without making a lowered copy. lower_word must already be in lower case: a capital in
// it would match nothing.
bool is(std::string_view arg, std::string_view lower_word) {
  if (arg.size() != lower_word.size()) return false;
  for (size_t i = 0; i < arg.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_word[i]) return false;
  }
  return true;
}

// An argument as redis-server prints it with %s: up to its first NUL.
std::string_view as_c_string(std::string_view s) {
  // Without a NUL, find gives npos and the whole argument is kept.
  return s.substr(0, s.find('\0'));
}

constexpr const char* NOT_INTEGER = "ERR value is not an integer or out of range";
constexpr const char* SYNTAX = "ERR syntax error";

// A steady clock: the value means something only as a difference from another now_ms(), and
// setting the system time doesn't disturb it.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Answers a failed read of the data and counts it. The caller must not have begun its reply, or
// the error would land inside a half-written array.
void fault(Context& ctx, Reply& reply, const Status& s) {
  ctx.metrics.add(ctx.metrics.errors);
  reply.error("ERR " + s.message());
}

// The data of every record of `key`, in input order, up to `limit` of them.
std::vector<std::string_view> records_of(const Snapshot& snap, std::string_view key, Status* status,
                                         uint64_t limit = UINT64_MAX) {
  // The limit is tested before next(), so no record past it is read. A read error ends the loop
  // just as the last record does; callers must look at *status before they use the result.
  std::vector<std::string_view> all;
  KeyCursor c = snap.find(key);
  while (all.size() < limit && c.next()) all.push_back(c.data());
  *status = c.status();
  return all;
}

// How many records `key` has, counting no further than `stop`.
uint64_t count_records(const Snapshot& snap, std::string_view key, Status* status,
                       uint64_t stop = UINT64_MAX) {
  // Stopping early keeps the cheap questions cheap: 1 is enough to know whether a key exists, 2 to
  // tell a string from a list. As in records_of, *status tells a short count from a true one.
  uint64_t n = 0;
  KeyCursor c = snap.find(key);
  while (n < stop && c.next()) ++n;
  *status = c.status();
  return n;
}

// Any family other than IPv4 and IPv6 gives "?:0". An IPv6 address is followed by its port without
// brackets, as in "::1:6379".
std::string address_text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    port = ntohs(in->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::string client_info_line(Context& ctx) {
  const Connection& c = ctx.conn;
  // Zeroed, so that when a call below fails the family matches neither branch of address_text and
  // the line shows "?:0".
  sockaddr_storage peer{}, local{};
  socklen_t len = sizeof peer;
  getpeername(c.fd, reinterpret_cast<sockaddr*>(&peer), &len);
  // getpeername wrote the length of the peer's address into len, so it must be set again before it
  // serves as the size of the next buffer.
  len = sizeof local;
  getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len);
  const int64_t now = now_ms();
  // One line of name=value pairs in the form of CLIENT INFO. Values this server has no counterpart
  // for, such as sub, multi and user, are fixed. Age and idle are whole seconds, rounded down:
  // 1999 ms shows as 1.
  std::string s =
      "id=" + std::to_string(c.id) + " addr=" + address_text(peer) +
      " laddr=" + address_text(local) + " fd=" + std::to_string(c.fd) + " name=" + c.name +
      " age=" + std::to_string((now - c.created_ms) / 1000) +
      " idle=" + std::to_string((now - c.active_ms) / 1000) +
      " flags=N db=" + std::to_string(c.db) +
      " sub=0 psub=0 ssub=0 multi=-1 qbuf=" + std::to_string(c.in.size()) +
      " qbuf-free=" + std::to_string(c.in.capacity() - c.in.size()) +
      " argv-mem=0 multi-mem=0 rbs=" + std::to_string(c.in.capacity()) +
      " rbp=" + std::to_string(c.in.size()) + " obl=0 oll=0 omem=" + std::to_string(c.out.size()) +
      " tot-mem=" + std::to_string(sizeof(Connection) + c.in.capacity() + c.out.capacity()) +
      " events=r" + (c.out.empty() ? "" : "w") + " cmd=" + c.last_command +
      " user=default redir=-1 resp=" + std::to_string(c.proto) + " lib-name=" + c.lib_name +
      " lib-ver=" + c.lib_ver + "\n";
  return s;
}

// Client names, library names and versions: no spaces, line breaks or
// other bytes outside '!' .. '~', as redis-server requires.
bool valid_name(std::string_view s) {
  // An empty string passes, which is how CLIENT SETNAME with an empty argument clears a name.
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '!' && ch <= '~'; });
}

// Each line goes out as a simple string, which ends at the first line break, so a line must not
// contain one.
void help(Reply& reply, std::initializer_list<const char*> lines) {
  reply.array(lines.size());
  for (const char* l : lines) reply.simple(l);
}

// The name is a string literal; the value is owned, since many are put together from the options
// at each call.
struct ConfigValue {
  const char* name;
  std::string value;
};

// What CONFIG GET can show. Part comes from the running options; the rest is fixed, for settings
// that clients ask about and this server doesn't have. Several bind addresses are joined by single
// spaces.
std::vector<ConfigValue> config_values(const ServerState& s) {
  std::string bind;
  for (const std::string& b : s.options.bind) bind += (bind.empty() ? "" : " ") + b;
  return {
      {"appendonly", "no"},
      {"bind", bind},
      {"client-query-buffer-limit", std::to_string(s.options.max_request)},
      {"cluster-enabled", s.cluster ? "yes" : "no"},
      {"databases", std::to_string(s.catalog.size())},
      {"io-threads", std::to_string(s.options.threads)},
      {"maxclients", std::to_string(s.options.max_clients)},
      {"maxmemory", "0"},
      {"port", std::to_string(s.port)},
      {"proto-max-bulk-len", std::to_string(s.options.max_request)},
      {"protected-mode", "yes"},
      {"replica-read-only", "yes"},
      {"save", ""},
      {"slave-read-only", "yes"},
      {"timeout", std::to_string(s.options.timeout)},
  };
}

void hello_reply(Context& ctx, Reply& reply) {
  // Must equal the number of name and value pairs written below, or the client misreads everything
  // that follows on the connection.
  reply.map(7);
  reply.bulk("server");
  reply.bulk("redis");
  reply.bulk("version");
  reply.bulk(REDIS_VERSION);
  reply.bulk("proto");
  reply.integer(ctx.conn.proto);
  reply.bulk("id");
  reply.integer(static_cast<int64_t>(ctx.conn.id));
  reply.bulk("mode");
  reply.bulk(ctx.state.cluster ? "cluster" : "standalone");
  reply.bulk("role");
  reply.bulk("master");
  reply.bulk("modules");
  reply.array(0);
}

// AUTH's check: the default user alone, with the password when one is set
// (any password when none is, as redis-server's passwordless default user).
bool authenticates(const ServerState& s, std::string_view user, std::string_view password) {
  // Both checks are worked out before they are combined, so a wrong user name doesn't skip the
  // comparison of the password.
  const bool user_ok = user == "default";
  const bool password_ok = s.options.password.empty() || same_secret(password, s.options.password);
  return user_ok && password_ok;
}

constexpr const char* WRONGPASS = "WRONGPASS invalid username-password pair or user is disabled.";

// Reads all the options before applying any, so a syntax error changes nothing. Then come AUTH,
// the name and the protocol, in that order: a refused name leaves the protocol as it was, but a
// login made by the same command stands.
void run_hello(Context& ctx, std::span<const std::string_view> args, Reply& reply) {
  // 0 means that no version was given, and the connection keeps the protocol it has.
  int64_t ver = 0;
  size_t next = 1;
  if (args.size() >= 2) {
    // Moves next past the version, so the options are read from index 2.
    if (!parse_integer(args[next++], &ver))
      return reply.error("ERR Protocol version is not an integer or out of range");
    if (ver < 2 || ver > 3) return reply.error("NOPROTO unsupported protocol version");
  }
  std::string_view user, password, name;
  bool has_auth = false, has_name = false;
  for (size_t j = next; j < args.size(); ++j) {
    // How many arguments follow this one. In HELLO 3 AUTH user pass, AUTH is at index 2 of 5,
    // which leaves 2, just enough.
    const size_t more = args.size() - 1 - j;
    if (is(args[j], "auth") && more >= 2) {
      user = args[j + 1];
      password = args[j + 2];
      has_auth = true;
      j += 2;
    } else if (is(args[j], "setname") && more >= 1) {
      name = args[j + 1];
      has_name = true;
      ++j;
    } else {
      return reply.error("ERR Syntax error in HELLO option '" + std::string(as_c_string(args[j])) +
                         "'");
    }
  }
  if (has_auth) {
    if (!authenticates(ctx.state, user, password)) return reply.error(WRONGPASS);
    ctx.conn.authenticated = true;
  }
  // Tested after AUTH has been applied, so that one HELLO can both log in and switch protocol.
  if (!ctx.conn.authenticated)
    return reply.error(
        "NOAUTH HELLO must be called with the client already authenticated, otherwise the "
        "HELLO AUTH <user> <pass> option can be used to authenticate the client and select the "
        "RESP protocol version at the same time");
  if (has_name) {
    if (!valid_name(name))
      return reply.error("ERR Client names cannot contain spaces, newlines or special characters.");
    ctx.conn.name = name;
  }
  if (ver != 0) ctx.conn.proto = static_cast<int>(ver);
  // The reply passed in was made for the old protocol, but the answer to HELLO 3 must itself be in
  // RESP3. The new Reply writes to the same bytes.
  Reply answer(reply.bytes(), ctx.conn.proto);
  hello_reply(ctx, answer);
}

// Serves both plain COMMAND and COMMAND INFO. Without names it lists the top-level commands and
// leaves out those with a bar in their name.
void run_command_info(std::span<const std::string_view> names, Reply& reply) {
  const Table& t = table();
  if (names.empty()) {
    // An array's length goes before its elements, so the commands are counted in a pass of their
    // own.
    size_t top = 0;
    for (const Command& c : t.commands) top += std::strchr(c.spec->name, '|') == nullptr;
    reply.array(top);
    for (const Command& c : t.commands) {
      if (std::strchr(c.spec->name, '|') == nullptr) reply.translated(c.spec->info);
    }
    return;
  }
  reply.array(names.size());
  for (std::string_view n : names) {
    auto it = t.by_name.find(lower(n));
    if (it == t.by_name.end()) {
      // An unknown name gets a null in its place, so that the answers still line up with the names
      // asked for.
      reply.null();
    } else {
      reply.translated(it->second->spec->info);
    }
  }
}

// Unlike COMMAND INFO, this drops unknown names. The found commands are therefore collected first,
// since the map's size must be written before its entries. The key sent is the table's lower-case
// name, not the client's spelling.
void run_command_docs(std::span<const std::string_view> names, Reply& reply) {
  const Table& t = table();
  std::vector<const Command*> chosen;
  if (names.empty()) {
    for (const Command& c : t.commands) {
      if (std::strchr(c.spec->name, '|') == nullptr) chosen.push_back(&c);
    }
  } else {
    for (std::string_view n : names) {
      auto it = t.by_name.find(lower(n));
      if (it != t.by_name.end()) chosen.push_back(it->second);
    }
  }
  reply.map(chosen.size());
  for (const Command* c : chosen) {
    reply.bulk(c->spec->name);
    reply.translated(c->spec->docs);
  }
}

void run_scan(Context& ctx, const Snapshot& snap, std::span<const std::string_view> args,
              Reply& reply) {
  // The cursor as redis-server reads it: strtoul, no leading blank, nothing after.
  const std::string text(args[1]);
  // Set by strtoull to the first character it didn't read; anything but the closing NUL there
  // means trailing text.
  char* end = nullptr;
  // strtoull reports overflow through errno and doesn't clear it on success, so an old ERANGE
  // would otherwise refuse a good cursor.
  errno = 0;
  const uint64_t cursor = std::strtoull(text.c_str(), &end, 10);
  // strtoull skips leading blanks by itself, so they have to be refused separately. An empty
  // cursor reads as 0.
  if ((!text.empty() && std::isspace(static_cast<unsigned char>(text[0]))) || *end != '\0' ||
      errno == ERANGE)
    return reply.error("ERR invalid cursor");
  ScanOptions o;
  // Each branch moves i past the option and its value. When an option is repeated, the last one
  // counts.
  for (size_t i = 2; i < args.size();) {
    // Includes the option itself, so 2 means that a value follows. An option without its value
    // ends in the syntax error.
    const size_t left = args.size() - i;
    if (is(args[i], "count") && left >= 2) {
      int64_t count;
      if (!parse_integer(args[i + 1], &count)) return reply.error(NOT_INTEGER);
      if (count < 1) return reply.error(SYNTAX);
      o.count = static_cast<uint64_t>(count);
      i += 2;
    } else if (is(args[i], "match") && left >= 2) {
      o.pattern = args[i + 1];
      // A lone star matches every key, so it is treated as no pattern at all.
      o.match = o.pattern != "*";
      i += 2;
    } else if (is(args[i], "type") && left >= 2) {
      o.type = lower(args[i + 1]);
      o.typed = true;
      i += 2;
    } else {
      return reply.error(SYNTAX);
    }
  }
  std::vector<std::string_view> keys;
  // The keys are gathered before the reply is begun, so that a failure can still be answered with
  // one plain error.
  Result<uint64_t> next = scan_step(snap, cursor, o, &keys);
  if (!next.ok()) return fault(ctx, reply, next.status());
  reply.array(2);
  // Sent as a string, as Redis does; an unsigned 64-bit cursor might not fit a signed RESP
  // integer.
  reply.bulk(std::to_string(*next));
  reply.array(keys.size());
  for (std::string_view k : keys) reply.bulk(k);
}

// Redis Cluster's redirection: every key of the command in one slot, and
// that slot answered here.
bool cluster_allows(Context& ctx, const Command& cmd, std::span<const std::string_view> args,
                    Reply& reply) {
  const auto n = static_cast<int64_t>(args.size());
  // A negative last_key counts from the end: -1 with 4 arguments gives index 3, the last one.
  const int64_t last = cmd.spec->last_key < 0 ? n + cmd.spec->last_key : cmd.spec->last_key;
  // A step of 0 would keep the loop below on the same key for ever.
  const int64_t step = cmd.spec->key_step > 0 ? cmd.spec->key_step : 1;
  // -1 until a key has been seen, which no real slot can be.
  int64_t slot = -1;
  for (int64_t k = cmd.spec->first_key; k <= last && k < n; k += step) {
    const auto s = static_cast<int64_t>(key_slot(args[static_cast<size_t>(k)]));
    // Every key is checked before the slot's node is looked at, so keys of different slots get
    // CROSSSLOT even when this node holds them all.
    if (slot >= 0 && s != slot) {
      reply.error("CROSSSLOT Keys in request don't hash to the same slot");
      return false;
    }
    slot = s;
  }
  if (slot < 0 || ctx.map == nullptr) return true;  // no version yet: LOADING follows
  std::string moved;
  // On a refusal the map has written the whole MOVED line, which goes out unchanged as the error.
  if (ctx.map->answers(static_cast<uint32_t>(slot), ctx.conn.readonly, &moved)) return true;
  reply.error(moved);
  return false;
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  // Every byte of the longer is compared, against the shorter taken round:
  // neither where they differ nor by how much shows in the time.
  const size_t n = std::max(a.size(), b.size());
  // Needed because the shorter text is repeated: "ab" taken round equals "abab" in every byte, and
  // only the lengths tell them apart.
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    // An empty text has no byte to take round, and a remainder by 0 is undefined, so 0 takes its
    // place.
    const unsigned char x = a.empty() ? 0 : static_cast<unsigned char>(a[i % a.size()]);
    const unsigned char y = b.empty() ? 0 : static_cast<unsigned char>(b[i % b.size()]);
    diff |= static_cast<unsigned>(x ^ y);
  }
  // Makes the compiler treat diff as read and changed here, so it cannot turn the loop into one
  // that stops at the first difference.
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

// The span refers to the table built once by table(), which lasts as long as the program.
std::span<const Command> command_all() {
  return table().commands;
}

// Finds the command, or the subcommand of a container, that args name. args must hold at least the
// command's name. On nullptr, *error is the complete error text to send. Neither the argument
// count nor the connection's rights are looked at here; that is for command_allowed.
const Command* command_lookup(std::span<const std::string_view> args, std::string* error) {
  const Table& t = table();
  // GET and MGET are most of the requests: found without a hash of a copy.
  static const Command* const get = t.by_name.at("get");
  static const Command* const mget = t.by_name.at("mget");
  if (is(args[0], "get")) return get;
  if (is(args[0], "mget")) return mget;
  const std::string name = lower(args[0]);
  auto it = t.by_name.find(name);
  // A name with a bar is an entry for a subcommand. Sent as one word, "config|get" is treated as
  // unknown.
  if (it != t.by_name.end() && std::strchr(it->second->spec->name, '|') == nullptr) {
    const Command* c = it->second;
    // A container without a subcommand is returned as itself: COMMAND alone has an answer of its
    // own, while the others reach Op::kContainer and its error.
    if (!c->container || args.size() < 2) return c;
    auto sub = t.by_name.find(name + "|" + lower(args[1]));
    if (sub != t.by_name.end()) return sub->second;
    // The hint shows the command in capitals however the client typed it: "config" gives "Try
    // CONFIG HELP."
    std::string upper(as_c_string(args[0]));
    for (char& ch : upper) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
    *error = "ERR unknown subcommand '" + std::string(as_c_string(args[1]).substr(0, 128)) +
             "'. Try " + upper + " HELP.";
    return nullptr;
  }
  std::string listed;
  // Lists arguments until about 128 bytes are used. The loop's test keeps 128 - listed.size()
  // above zero, so the subtraction cannot wrap. The quotes and the blank come on top, so the text
  // may end slightly past 128.
  for (size_t i = 1; i < args.size() && listed.size() < 128; ++i)
    listed += "'" + std::string(as_c_string(args[i]).substr(0, 128 - listed.size())) + "' ";
  *error = "ERR unknown command '" + std::string(as_c_string(args[0]).substr(0, 128)) +
           "', with args beginning with: " + listed;
  return nullptr;
}

// The checks made before a command runs. The first that fails writes its error and returns false,
// and the caller must then not run the command. Their order decides which error a client sees when
// several apply.
bool command_allowed(Context& ctx, const Command& cmd, std::span<const std::string_view> args,
                     Reply& reply) {
  const int arity = cmd.spec->arity;
  const auto n = static_cast<int64_t>(args.size());
  // A positive arity is exact and a negative one a minimum, the command's name included: 3 takes
  // exactly 3 arguments, -3 takes 3 or more. For a positive arity the second test compares with a
  // negative number and cannot hold.
  if ((arity > 0 && n != arity) || n < -arity) {
    reply.error(std::string("ERR wrong number of arguments for '") + cmd.spec->name + "' command");
    return false;
  }
  if (!ctx.conn.authenticated && !cmd.no_auth) {
    reply.error("NOAUTH Authentication required.");
    return false;
  }
  // Comes before the refusal of writes and the loading check, so a command whose key belongs to
  // another node is sent there first. Commands without keys have first_key 0 and skip it.
  if (ctx.state.cluster && cmd.spec->first_key > 0 && !cluster_allows(ctx, cmd, args, reply))
    return false;
  if (cmd.op == Op::kRefuseWrite) {
    reply.error("READONLY You can't write against a read only replica.");
    return false;
  }
  // command_run uses the snapshot of data commands without a null test; this check is what permits
  // that. A command marked as allowed while loading must do without the snapshot.
  if (!cmd.loading_ok && ctx.selected() == nullptr) {
    reply.error("LOADING Redis is loading the dataset in memory");
    return false;
  }
  return true;
}

// Writes the one reply of a command that command_allowed let through. It relies on those checks:
// the branches index args as far as the arity guarantees and don't count again, except where there
// is an upper limit that a minimum arity cannot express.
void command_run(Context& ctx, const Command& cmd, std::span<const std::string_view> args,
                 Reply& reply) {
  Connection& conn = ctx.conn;
  // Null while the selected database has no version; the branches that use it are those held back
  // until one is loaded.
  const Snapshot* snap = ctx.selected();
  Status status;
  switch (cmd.op) {
    case Op::kPing:
      // With a minimum arity the table cannot rule out extra arguments, so the upper limit is
      // tested here.
      if (args.size() > 2) return reply.error("ERR wrong number of arguments for 'ping' command");
      if (args.size() == 2) return reply.bulk(args[1]);
      return reply.simple("PONG");
    case Op::kEcho:
      return reply.bulk(args[1]);
    case Op::kQuit:
      // Closing waits until the OK has been written.
      conn.close_after_write = true;
      return reply.simple("OK");
    case Op::kHello:
      return run_hello(ctx, args, reply);
    case Op::kAuth: {
      if (args.size() > 3) return reply.error(SYNTAX);
      // The form with a password alone is refused when none is configured. The form with a user
      // name goes on to authenticates, which then accepts any password for "default".
      if (args.size() == 2 && ctx.state.options.password.empty())
        return reply.error(
            "ERR AUTH <password> called without any password configured for the default user. "
            "Are you sure your configuration is correct?");
      // Two arguments mean a password for the default user; three mean a user and a password.
      const bool ok = args.size() == 2 ? authenticates(ctx.state, "default", args[1])
                                       : authenticates(ctx.state, args[1], args[2]);
      // A failed attempt changes nothing: a connection that had already logged in stays logged in.
      if (!ok) return reply.error(WRONGPASS);
      conn.authenticated = true;
      return reply.simple("OK");
    }
    case Op::kSelect: {
      int64_t db;
      // An index outside 32 bits is reported as no integer, and one that fits but names no
      // database as out of range. With 2 databases, 3000000000 gets the first error and 5 the
      // second.
      if (!parse_integer(args[1], &db) || db < INT32_MIN || db > INT32_MAX)
        return reply.error(NOT_INTEGER);
      if (ctx.state.cluster && db != 0)
        return reply.error("ERR SELECT is not allowed in cluster mode");
      if (db < 0 || static_cast<uint64_t>(db) >= ctx.state.catalog.size())
        return reply.error("ERR DB index is out of range");
      conn.db = static_cast<uint32_t>(db);
      return reply.simple("OK");
    }
    case Op::kReset:
      // Puts back the database, READONLY, the protocol, the name and the login. The library name
      // and version set by CLIENT SETINFO are kept.
      conn.db = 0;
      conn.readonly = false;
      conn.proto = 2;
      conn.name.clear();
      // With a password configured the client has to log in again; without one it stays
      // authenticated.
      conn.authenticated = ctx.state.options.password.empty();
      // The connection is back at RESP2, but the reply passed in may have been made for RESP3, so
      // a new one is made on the same bytes.
      return Reply(reply.bytes(), 2).simple("RESET");
    case Op::kReadOnly:
    case Op::kReadWrite:
      if (!ctx.state.cluster) return reply.error("ERR This instance has cluster support disabled");
      // Read by cluster_allows, through ClusterMap::answers, for keys of a shard this node holds
      // without being its first holder.
      conn.readonly = cmd.op == Op::kReadOnly;
      return reply.simple("OK");
    case Op::kAsking:
      // No slot ever moves between nodes: nothing is asked for.
      if (!ctx.state.cluster) return reply.error("ERR This instance has cluster support disabled");
      return reply.simple("OK");
    case Op::kClusterHelp:
      if (!ctx.state.cluster) return reply.error("ERR This instance has cluster support disabled");
      return help(
          reply, {"CLUSTER <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "INFO",
                  "    Return information about the cluster.", "KEYSLOT <key>",
                  "    Return the hash slot for <key>.", "MYID", "    Return the node id.", "NODES",
                  "    Return cluster configuration seen by node. Output format:",
                  "    <id> <ip:port> <flags> <master> <pings> <pongs> <epoch> <link> "
                  "<slot> ...",
                  "SLOTS",
                  "    Return information about slots range mappings. Each range is made "
                  "of:",
                  "    start, end, master and replicas IP addresses, ports and ids", "SHARDS",
                  "    Return information about slot range mappings and the nodes "
                  "associated with them.",
                  "HELP", "    Prints this help."});
    case Op::kClusterKeySlot:
      if (!ctx.state.cluster) return reply.error("ERR This instance has cluster support disabled");
      return reply.integer(key_slot(args[2]));
    case Op::kClusterMyId:
      if (!ctx.state.cluster) return reply.error("ERR This instance has cluster support disabled");
      // Comes from the cluster's configuration, so it needs no map and no loaded version.
      return reply.bulk(ctx.state.cluster->node().id);
    case Op::kClusterInfo:
    case Op::kClusterNodes:
    case Op::kClusterShards:
    case Op::kClusterSlots:
      if (!ctx.state.cluster) return reply.error("ERR This instance has cluster support disabled");
      if (ctx.map == nullptr) {
        // No version yet, so no shard count and no map: no slot is served.
        if (cmd.op == Op::kClusterSlots || cmd.op == Op::kClusterShards) return reply.array(0);
        if (cmd.op == Op::kClusterNodes) return reply.verbatim("");
        return reply.verbatim("cluster_state:fail\r\n");
      }
      if (cmd.op == Op::kClusterSlots) return ctx.map->slots_reply(reply);
      if (cmd.op == Op::kClusterShards) return ctx.map->shards_reply(reply);
      if (cmd.op == Op::kClusterNodes) return reply.verbatim(ctx.map->nodes_text());
      return reply.verbatim(ctx.map->info_text());
    case Op::kPindrelPrepare:
    case Op::kPindrelPrepared:
    case Op::kPindrelAbort: {
      // Without a coordinator the error says which is missing: the coordination service of a
      // cluster node, or cluster mode itself.
      if (!ctx.state.coordinator)
        return reply.error(ctx.state.cluster
                               ? "ERR this node has no coordination service (no etcd line in its "
                                 "cluster file)"
                               : "ERR This instance has cluster support disabled");
      int64_t epoch;
      // Epochs start at 1; ruling out 0 and less here also makes the cast to unsigned exact.
      if (!parse_integer(args[2], &epoch) || epoch <= 0) return reply.error(NOT_INTEGER);
      const auto e = static_cast<uint64_t>(epoch);
      if (cmd.op == Op::kPindrelAbort) {
        ctx.state.coordinator->abort(e);
        return reply.simple("OK");
      }
      if (cmd.op == Op::kPindrelPrepared) {
        const std::string how = ctx.state.coordinator->prepared(e);
        // prepared() reports success and failure in one string, and the leading "ERR" decides
        // whether it goes out as an error.
        return how.starts_with("ERR") ? reply.error(how) : reply.simple(how);
      }
      // An empty string means accepted; anything else is the error to send.
      const std::string refused =
          ctx.state.coordinator->prepare(e, std::string(args[3]), std::string(args[4]));
      if (!refused.empty()) return reply.error(refused);
      return reply.simple("OK");
    }
    // Reached when a container is sent without a subcommand, as command_lookup then returns the
    // container itself.
    case Op::kContainer:
      return reply.error(std::string("ERR wrong number of arguments for '") + cmd.spec->name +
                         "' command");
    case Op::kClientSetName:
      if (!valid_name(args[2]))
        return reply.error(
            "ERR Client names cannot contain spaces, newlines or special characters.");
      conn.name = args[2];
      return reply.simple("OK");
    case Op::kClientGetName:
      // An unset and an empty name are the same thing here, and both answer null.
      if (conn.name.empty()) return reply.null();
      return reply.bulk(conn.name);
    case Op::kClientId:
      return reply.integer(static_cast<int64_t>(conn.id));
    case Op::kClientInfo:
      return reply.verbatim(client_info_line(ctx));
    case Op::kClientSetInfo: {
      // At most one of the two is true, and after the next test exactly one, so below "not name"
      // means lib-ver.
      const bool name = is(args[2], "lib-name"), ver = is(args[2], "lib-ver");
      if (!name && !ver)
        return reply.error("ERR Unrecognized option '" + std::string(as_c_string(args[2])) + "'");
      if (!valid_name(args[3]))
        return reply.error(std::string("ERR ") + (name ? "lib-name" : "lib-ver") +
                           " cannot contain spaces, newlines or special characters.");
      (name ? conn.lib_name : conn.lib_ver) = args[3];
      return reply.simple("OK");
    }
    case Op::kClientHelp:
      return help(
          reply, {"CLIENT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "GETNAME",
                  "    Return the name of the current connection.", "ID",
                  "    Return the ID of the current connection.", "INFO",
                  "    Return information about the current client connection.",
                  "SETINFO <option> <value>", "    Set client meta attr. Options are:",
                  "    * LIB-NAME: the client lib name.", "    * LIB-VER: the client lib version.",
                  "SETNAME <name>", "    Assign the name <name> to the current connection.", "HELP",
                  "    Prints this help."});
    case Op::kCommand:
      return run_command_info({}, reply);
    case Op::kCommandCount: {
      int64_t top = 0;
      // Leaves out the same names as run_command_info, so the count agrees with the length of
      // COMMAND's list.
      for (const Command& c : table().commands) top += std::strchr(c.spec->name, '|') == nullptr;
      return reply.integer(top);
    }
    case Op::kCommandInfo:
      // Drops "command" and "info"; when nothing is left, the empty span asks for the full list.
      return run_command_info(args.subspan(2), reply);
    case Op::kCommandDocs:
      return run_command_docs(args.subspan(2), reply);
    case Op::kCommandHelp:
      return help(reply, {"COMMAND <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
                          "(no subcommand)", "    Return details about all Redis commands.",
                          "COUNT", "    Return the total number of commands in this Redis server.",
                          "DOCS [<command-name> ...]",
                          "    Return documentation details about multiple Redis commands.",
                          "    If no command names are given, documentation details for all",
                          "    commands are returned.", "INFO [<command-name> ...]",
                          "    Return details about multiple Redis commands.",
                          "    If no command names are given, documentation details for all",
                          "    commands are returned.", "HELP", "    Prints this help."});
    case Op::kConfigGet: {
      const std::vector<ConfigValue> values = config_values(ctx.state);
      // Pointers into values, which must stay in place until the reply is written. Collecting them
      // first gives the size the map needs up front.
      std::vector<const ConfigValue*> chosen;
      for (const ConfigValue& v : values) {
        for (std::string_view pattern : args.subspan(2)) {
          if (glob_match(pattern, v.name, true)) {
            chosen.push_back(&v);
            // A setting that matches several patterns is listed once.
            break;
          }
        }
      }
      reply.map(chosen.size());
      for (const ConfigValue* v : chosen) {
        reply.bulk(v->name);
        reply.bulk(v->value);
      }
      return;
    }
    case Op::kConfigHelp:
      return help(reply, {"CONFIG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
                          "GET <pattern>",
                          "    Return parameters matching the glob-like <pattern> and their "
                          "values.",
                          "HELP", "    Prints this help."});
    case Op::kInfo:
      return reply.verbatim(info_text(ctx, args.subspan(1)));
    case Op::kDbSize:
      return reply.integer(static_cast<int64_t>(snap->records()));
    case Op::kGet: {
      // A key may have several records; GET answers the first in input order.
      KeyCursor c = snap->find(args[1]);
      if (c.next()) {
        ctx.metrics.add(ctx.metrics.hits);
        return reply.bulk(c.data());
      }
      // next() is false both for a missing key and for a failed read. Only the status tells them
      // apart, and a failure must be counted neither as a hit nor as a miss.
      if (!c.status().ok()) return fault(ctx, reply, c.status());
      ctx.metrics.add(ctx.metrics.misses);
      return reply.null();
    }
    case Op::kMGet: {
      const auto keys = args.subspan(1);
      // One entry per key, in the order asked. All are read before the array is begun, so a
      // failure gives one error in place of a partial array.
      std::vector<Database::Hit> hits(keys.size());
      if (Status s = snap->get_many(keys, hits); !s.ok()) return fault(ctx, reply, s);
      reply.array(keys.size());
      for (const Database::Hit& h : hits) {
        ctx.metrics.add(h.found ? ctx.metrics.hits : ctx.metrics.misses);
        if (h.found) {
          reply.bulk(h.data);
        } else {
          reply.null();
        }
      }
      return;
    }
    case Op::kExists: {
      int64_t n = 0;
      for (std::string_view k : args.subspan(1)) {
        // Adds 0 or 1 for each argument, so a key named twice counts twice.
        n += count_records(*snap, k, &status, 1) > 0;
        if (!status.ok()) return fault(ctx, reply, status);
      }
      return reply.integer(n);
    }
    case Op::kStrLen: {
      KeyCursor c = snap->find(args[1]);
      const bool found = c.next();
      if (!c.status().ok()) return fault(ctx, reply, c.status());
      // A missing key has length 0, as in Redis; the data is read only when next() found a record.
      return reply.integer(found ? static_cast<int64_t>(c.data().size()) : 0);
    }
    case Op::kGetRange: {
      int64_t start, end;
      if (!parse_integer(args[2], &start) || !parse_integer(args[3], &end))
        return reply.error(NOT_INTEGER);
      KeyCursor c = snap->find(args[1]);
      if (!c.next()) {
        if (!c.status().ok()) return fault(ctx, reply, c.status());
        return reply.bulk("");
      }
      const std::string_view data = c.data();
      const auto len = static_cast<int64_t>(data.size());
      // Has to come before the clamping. For "abc" with -5 and -9, both ends would otherwise be
      // raised to 0 and the answer would be "a" where nothing is wanted.
      if (start < 0 && end < 0 && start > end) return reply.bulk("");
      // Negative offsets count from the end: for "hello", -3 and -1 become 2 and 4, which gives
      // "llo".
      if (start < 0) start += len;
      if (end < 0) end += len;
      start = std::max<int64_t>(start, 0);
      end = std::max<int64_t>(end, 0);
      // An end past the data is cut back to its last byte. For empty data this makes end -1, and
      // the next line answers the empty string.
      if (end >= len) end = len - 1;
      if (start > end || len == 0) return reply.bulk("");
      return reply.bulk(
          data.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)));
    }
    case Op::kType: {
      // Two records settle it, so a key with a long list isn't walked to its end.
      const uint64_t n = count_records(*snap, args[1], &status, 2);
      if (!status.ok()) return fault(ctx, reply, status);
      return reply.simple(n == 0 ? "none" : n == 1 ? "string" : "list");
    }
    case Op::kTtl:
    case Op::kPTtl: {
      const uint64_t n = count_records(*snap, args[1], &status, 1);
      if (!status.ok()) return fault(ctx, reply, status);
      // The codes Redis uses: -2 for no such key, -1 for a key without an expiry, which is every
      // key here.
      return reply.integer(n == 0 ? -2 : -1);
    }
    case Op::kLLen: {
      const uint64_t n = count_records(*snap, args[1], &status);
      if (!status.ok()) return fault(ctx, reply, status);
      return reply.integer(static_cast<int64_t>(n));
    }
    // Counts the records first, because a negative index needs the total. A missing key is
    // answered before the index is parsed, so a malformed index on it gives null and not an error.
    case Op::kLIndex: {
      const uint64_t n = count_records(*snap, args[1], &status);
      if (!status.ok()) return fault(ctx, reply, status);
      if (n == 0) return reply.null();
      int64_t index;
      if (!parse_integer(args[2], &index)) return reply.error(NOT_INTEGER);
      // With 3 records, -1 becomes 2, the last one; -4 becomes -1 and is answered with null.
      if (index < 0) index += static_cast<int64_t>(n);
      if (index < 0 || static_cast<uint64_t>(index) >= n) return reply.null();
      // Reads no further than the wanted record, which is therefore the last of the result. The
      // index lies below the count, so the result isn't empty once the status is good.
      std::vector<std::string_view> data =
          records_of(*snap, args[1], &status, static_cast<uint64_t>(index) + 1);
      if (!status.ok()) return fault(ctx, reply, status);
      return reply.bulk(data.back());
    }
    case Op::kLRange: {
      int64_t start, end;
      // Both bounds are parsed before the key is looked up, so a malformed one is an error even
      // for a missing key, unlike in LINDEX.
      if (!parse_integer(args[2], &start) || !parse_integer(args[3], &end))
        return reply.error(NOT_INTEGER);
      std::vector<std::string_view> data = records_of(*snap, args[1], &status);
      if (!status.ok()) return fault(ctx, reply, status);
      const auto len = static_cast<int64_t>(data.size());
      // With 5 records, -3 and 10 become 2 and 10, then 2 and 4: three elements.
      if (start < 0) start += len;
      if (end < 0) end += len;
      if (start < 0) start = 0;
      // Also catches an end still negative after the total was added, and a missing key, whose
      // length is 0.
      if (start > end || start >= len) return reply.array(0);
      if (end >= len) end = len - 1;
      reply.array(static_cast<uint64_t>(end - start + 1));
      for (int64_t i = start; i <= end; ++i) reply.bulk(data[static_cast<size_t>(i)]);
      return;
    }
    case Op::kScan:
      return run_scan(ctx, *snap, args, reply);
    // command_allowed has already answered these; the refusal here holds for a caller that comes
    // without it.
    case Op::kRefuseWrite:
      return reply.error("READONLY You can't write against a read only replica.");
  }
}

// Builds the text of INFO. The sections come out in the fixed order of the code below, each at
// most once, whatever order or repetition the client used. Names that match no section add
// nothing.
std::string info_text(Context& ctx, std::span<const std::string_view> sections) {
  const ServerState& s = ctx.state;
  static const char* const DEFAULT[] = {"server",   "clients",     "memory", "persistence",
                                        "stats",    "replication", "cpu",    "cluster",
                                        "keyspace", "pindrel"};
  std::vector<std::string> wanted;
  bool all = false;
  for (std::string_view a : sections) {
    const std::string w = lower(a);
    if (w == "all" || w == "everything") all = true;
    if (w == "default") wanted.insert(wanted.end(), std::begin(DEFAULT), std::end(DEFAULT));
    wanted.push_back(w);
  }
  // With no names, or with "all" or "everything" among them, the list is replaced by all the
  // sections.
  if (sections.empty() || all) wanted.assign(std::begin(DEFAULT), std::end(DEFAULT));
  auto want = [&](const char* name) {
    return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  std::string out;
  // A blank line separates the sections; the first one has none before it.
  auto section = [&](const char* title) {
    if (!out.empty()) out += "\r\n";
    out += std::string("# ") + title + "\r\n";
  };
  auto field = [&](const std::string& name, const std::string& value) {
    out += name + ":" + value + "\r\n";
  };
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started)
          .count();
  if (want("server")) {
    section("Server");
    utsname u{};
    uname(&u);
    field("redis_version", REDIS_VERSION);
    field("pindrel_version", PINDREL_VERSION);
    field("redis_mode", s.cluster ? "cluster" : "standalone");
    field("os", std::string(u.sysname) + " " + u.release + " " + u.machine);
    field("arch_bits", std::to_string(sizeof(void*) * 8));
    field("multiplexing_api", s.options.io == IoBackend::kIoUring ? "io_uring" : "epoll");
    field("process_id", std::to_string(getpid()));
    field("run_id", s.run_id);
    field("tcp_port", std::to_string(s.port));
    field("server_time_usec",
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()));
    field("uptime_in_seconds", std::to_string(uptime));
    field("uptime_in_days", std::to_string(uptime / 86400));
    field("io_threads_active", "0");
    field("threads", std::to_string(s.options.threads));
  }
  if (want("clients")) {
    section("Clients");
    field("connected_clients", std::to_string(s.clients.load()));
    field("maxclients", std::to_string(s.options.max_clients));
    field("blocked_clients", "0");
    field("tracking_clients", "0");
  }
  if (want("memory")) {
    section("Memory");
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in kilobytes, while the field is in bytes.
    field("used_memory_peak_rss", std::to_string(uint64_t(ru.ru_maxrss) * 1024));
    field("maxmemory", "0");
    field("maxmemory_policy", "noeviction");
  }
  if (want("persistence")) {
    section("Persistence");
    bool loading = false;
    // One database without a version is enough to report loading, even when the others already
    // answer.
    for (const auto& snap : ctx.snapshots) loading = loading || snap == nullptr;
    field("loading", loading ? "1" : "0");
    field("rdb_changes_since_last_save", "0");
    field("aof_enabled", "0");
  }
  if (want("stats")) {
    section("Stats");
    // The counter is chosen by a pointer to member, so one total() serves all these fields.
    field("total_connections_received", std::to_string(s.total(&LoopMetrics::accepted)));
    field("total_commands_processed", std::to_string(s.total(&LoopMetrics::commands)));
    field("total_net_input_bytes", std::to_string(s.total(&LoopMetrics::bytes_in)));
    field("total_net_output_bytes", std::to_string(s.total(&LoopMetrics::bytes_out)));
    field("rejected_connections", std::to_string(s.total(&LoopMetrics::rejected)));
    field("expired_keys", "0");
    field("evicted_keys", "0");
    field("keyspace_hits", std::to_string(s.total(&LoopMetrics::hits)));
    field("keyspace_misses", std::to_string(s.total(&LoopMetrics::misses)));
    field("total_error_replies", std::to_string(s.total(&LoopMetrics::errors)));
    field("total_reads_processed", std::to_string(s.total(&LoopMetrics::reads)));
    field("total_writes_processed", std::to_string(s.total(&LoopMetrics::writes)));
    field("clients_dropped_for_limits", std::to_string(s.total(&LoopMetrics::dropped)));
  }
  if (want("replication")) {
    section("Replication");
    field("role", "master");
    field("connected_slaves", "0");
  }
  if (want("cpu")) {
    section("CPU");
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto seconds = [](const timeval& t) {
      char buf[32];
      // The microseconds are padded to six digits: 1 s and 500 us must read 1.000500, as 1.500
      // would be half a second more.
      std::snprintf(buf, sizeof buf, "%ld.%06ld", static_cast<long>(t.tv_sec),
                    static_cast<long>(t.tv_usec));
      return std::string(buf);
    };
    field("used_cpu_sys", seconds(ru.ru_stime));
    field("used_cpu_user", seconds(ru.ru_utime));
  }
  if (want("cluster")) {
    section("Cluster");
    field("cluster_enabled", s.cluster ? "1" : "0");
  }
  if (want("keyspace")) {
    section("Keyspace");
    for (size_t db = 0; db < ctx.snapshots.size(); ++db) {
      const auto& snap = ctx.snapshots[db];
      // A database without a version is left out, while the others keep the number that SELECT
      // takes.
      if (!snap) continue;
      field("db" + std::to_string(db), "keys=" + std::to_string(snap->records()) +
                                           ",expires=0,avg_ttl=0,version=" + snap->name());
    }
  }
  if (want("pindrel")) {
    section("Pindrel");
    // Unlike Keyspace, this lists databases still without a version, with an empty version and
    // zero counts. The same index is used for the snapshot and the catalog entry, so the two must
    // be in the same order.
    for (size_t db = 0; db < ctx.snapshots.size(); ++db) {
      const auto& snap = ctx.snapshots[db];
      const std::string prefix = "db" + std::to_string(db) + "_";
      field(prefix + "path", s.catalog.entry(db).path);
      field(prefix + "kind", s.catalog.entry(db).is_set ? "set" : "file");
      field(prefix + "version", snap ? snap->name() : "");
      field(prefix + "records", snap ? std::to_string(snap->records()) : "0");
      field(prefix + "files", snap ? std::to_string(snap->file_count()) : "0");
    }
    if (s.cluster) {
      field("cluster_node", s.cluster->node().name);
      // A cluster node may run without a coordinator; epoch and switch time are then 0 and the
      // coordination shows as "none".
      field("cluster_epoch", std::to_string(s.coordinator ? s.coordinator->epoch() : 0));
      field("cluster_switched_us",
            std::to_string(s.coordinator ? s.coordinator->switched_us() : 0));
      field("cluster_coordination", !s.coordinator               ? "none"
                                    : s.coordinator->connected() ? "connected"
                                                                 : "lost");
    }
    // Without a reloader no version can have been switched or refused by one, so both counts are
    // 0.
    field("version_switches", std::to_string(s.reloader ? s.reloader->switches() : 0));
    field("version_refusals", std::to_string(s.reloader ? s.reloader->refusals() : 0));
  }
  return out;
}

}  // namespace pindrel::serve
