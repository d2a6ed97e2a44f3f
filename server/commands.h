// The commands: one table, from which dispatch, arity, key positions and
// the answers of COMMAND all come. Each entry is redis-server 7.0's, so that
// clients that read COMMAND see what they expect; what pindrel-serve does
// for it is the entry's Op.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/data.h"
#include "server/protocol.h"
#include "server/reply.h"
#include "server/state.h"

namespace pindrel::serve {

enum class Op : uint8_t {
  kRefuseWrite,  // every write command: the read-only replica's error
  kAuth,
  kClientGetName,
  kClientHelp,
  kClientId,
  kClientInfo,
  kClientSetInfo,
  kClientSetName,
  kCommand,
  kCommandCount,
  kCommandDocs,
  kCommandHelp,
  kCommandInfo,
  kConfigGet,
  kConfigHelp,
  kDbSize,
  kEcho,
  kExists,
  kGet,
  kGetRange,
  kHello,
  kInfo,
  kLIndex,
  kLLen,
  kLRange,
  kMGet,
  kPing,
  kPTtl,
  kQuit,
  kReadOnly,
  kReadWrite,
  kReset,
  kScan,
  kSelect,
  kStrLen,
  kTtl,
  kType,
  kAsking,
  kClusterHelp,
  kClusterInfo,
  kClusterKeySlot,
  kClusterMyId,
  kClusterNodes,
  kClusterShards,
  kClusterSlots,
  kPindrelAbort,
  kPindrelPrepare,
  kPindrelPrepared,
  kContainer,  // CLIENT, COMMAND, CONFIG, CLUSTER, PINDREL without a subcommand of their own
};

struct CommandSpec {
  const char* name;                   // lower case; "client|info" for a subcommand
  int arity;                          // n: exactly n arguments, the name included; -n: at least n
  int first_key, last_key, key_step;  // 0 for none; last -1: the last argument
  bool write;
  const char* info;  // COMMAND INFO's entry, RESP3
  const char* docs;  // COMMAND DOCS's entry, RESP3
};

struct Command {
  const CommandSpec* spec;
  Op op;
  bool no_auth;     // answered before AUTH
  bool loading_ok;  // answered while the selected database has no version yet
  bool container;   // has subcommands
};

// The command that args[0] names (and args[1], for a container); null when
// there is none, with redis-server's error in *error ("ERR unknown command
// 'x', with args beginning with: ").
const Command* command_lookup(std::span<const std::string_view> args, std::string* error);

// Every command in the table, in name order, subcommands apart.
std::span<const Command> command_all();

// What a command runs with: the server, the connection, and the version of
// each database that this wakeup answers from.
struct Context {
  ServerState& state;
  Connection& conn;
  std::span<const std::shared_ptr<const Snapshot>> snapshots;
  LoopMetrics& metrics;
  const ClusterMap* map;  // cluster mode, once a version is served; else null
  const Snapshot* selected() const {
    return conn.db < snapshots.size() ? snapshots[conn.db].get() : nullptr;
  }
};

// Checks what redis-server checks before it runs a command, in its order:
// arity, AUTH, in cluster mode the slots of its keys (CROSSSLOT, MOVED),
// writes on a replica, a database still loading. Answers the error and
// returns false when one fails.
bool command_allowed(Context& ctx, const Command& cmd, std::span<const std::string_view> args,
                     Reply& reply);

// Runs one command that command_allowed passed. GET and MGET may also be
// answered here, one at a time; the loop batches them instead.
void command_run(Context& ctx, const Command& cmd, std::span<const std::string_view> args,
                 Reply& reply);

// The INFO text of `sections` (empty: the default ones).
std::string info_text(Context& ctx, std::span<const std::string_view> sections);

// Redis's glob match (stringmatchlen): * ? [abc] [^a-z] and \ escapes.
bool glob_match(std::string_view pattern, std::string_view s, bool nocase = false);

// A constant-time comparison: its time depends on the lengths alone.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace pindrel::serve
