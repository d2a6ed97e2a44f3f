// pindrel-cluster publish|status|placement: a cluster of pindrel-serve nodes
// seen from outside. publish switches every node to a version at once, in
// two phases: each node that serves prepares the version (opens its shards
// of it and checks them against the manifest) and, only once every one is
// ready, the live record in etcd is set to it, which every node then
// switches to. A node that fails to prepare aborts the publish, and none
// switches.
//
//   pindrel-cluster publish cluster.conf users.set            # the version CURRENT names
//   pindrel-cluster publish --rollback cluster.conf users.set v00000003
//   pindrel-cluster status cluster.conf
//   pindrel-cluster placement cluster.conf 8
//
// One file of some 500 lines, as each tool is: its three commands share the
// cluster file's reading, the nodes' admin connections and the messages.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "cluster/config.h"
#include "cluster/etcd.h"
#include "cluster/placement.h"
#include "cluster/records.h"
#include "common.h"
#include "format/slot.h"
#include "set/manifest.h"

using namespace pindrel;
using namespace pindrel::cli;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* NAME = "pindrel-cluster";

// run_publish looks these up by their text with args.value and args.has, so a name changed here
// has to change there too.
constexpr Option PUBLISH_OPTIONS[] = {
    {"password-file", 0, "FILE", "the nodes' password (their --password-file)"},
    {"rollback", 0, nullptr, "publish a version older than the live one"},
    {"timeout", 0, "SECONDS", "how long the nodes may take to prepare (default 600)"},
};
// The third operand is the optional VERSION: run_publish tells by the count of operands whether to
// take it or to follow CURRENT.
constexpr Command PUBLISH = {
    .name = NAME,
    .usage = "publish [--password-file FILE] [--rollback] CLUSTER SET [VERSION]",
    .about =
        "Makes VERSION of SET (default: the version SET's CURRENT names) live on every node\n"
        "of the cluster that the file CLUSTER describes, all at once: every node that serves\n"
        "opens its shards of it and checks them against the manifest; once all are ready the\n"
        "live record in etcd names it, and every node switches. A node that fails to prepare\n"
        "aborts the publish: no node switches. A node down meanwhile serves the live version\n"
        "when it comes back. Files reach the nodes beforehand (a shared file system, rsync).",
    .options = PUBLISH_OPTIONS,
    .min_operands = 2,
    .max_operands = 3,
};
constexpr Command STATUS = {
    .name = NAME,
    .usage = "status CLUSTER",
    .about =
        "Shows the live version recorded in etcd and every node: whether it serves\n"
        "(its registration has not lapsed), and the version it serves.",
    .options = {},
    .min_operands = 1,
    .max_operands = 1,
};
constexpr Command PLACEMENT = {
    .name = NAME,
    .usage = "placement CLUSTER SHARDS",
    .about =
        "Prints which nodes hold each shard of a set of SHARDS shards, and its slots, as\n"
        "every node computes it from the file CLUSTER: the first holder is the one\n"
        "clients are sent to.",
    .options = {},
    .min_operands = 2,
    .max_operands = 2,
};
// Serves main alone, when the first argument names none of the three commands: it has no operands,
// so an option or an error message is all it leads to.
constexpr Command TOP = {
    .name = NAME,
    .usage = "publish|status|placement ...",
    .about =
        "A cluster of pindrel-serve nodes (pindrel-serve --cluster): publish a version\n"
        "on every node at once, show what each serves, show the placement of shards.\n"
        "'pindrel-cluster publish --help' and the others say more.",
    .options = {},
    .min_operands = 0,
    .max_operands = 0,
};

// Callers go on with the result unchecked: a file that does not parse ends the process in fatal,
// with the parser's reason after the path. NodeClient keeps references into the returned config,
// so the caller's copy has to outlive its clients.
cluster::ClusterConfig read_config(const Command& c, const std::string& path) {
  cluster::ClusterConfig config;
  std::string error;
  if (!cluster::config_parse(read_small_file(c, path, size_t{1} << 20, "past 1 MiB"), &config,
                             &error))
    fatal(c, path + ": " + error, EXIT_USAGE);
  return config;
}

// One connection to a node, every call bounded in time.
class NodeClient {
 public:
  // Nothing is connected here; the first ask() does that. The node is held by reference, so the
  // config it comes from must stay in place for as long as the client lives.
  NodeClient(const cluster::NodeConfig& node, milliseconds limit) : node_(node), limit_(limit) {}
  ~NodeClient() {
    if (fd_ >= 0) close(fd_);
  }
  // The node's reply to `args`: "+OK", "-ERR ...", ":3", "$..." as its
  // first line, or a bulk's bytes; "" with *error set when the node did not
  // answer.
  std::string ask(const std::vector<std::string>& args, std::string* error) {
    // The socket opens on first use, and again on the first ask() after drop() closed it.
    if (fd_ < 0 && !connect_now(error)) return "";
    // The request is a RESP array of bulk strings: {"AUTH", "pw"} goes out as *2, $4, AUTH, $2,
    // pw, each ended by CRLF. Since every argument carries its length, spaces or line breaks
    // inside one cannot split it.
    std::string req = "*";  // piece by piece: a chain of + draws a false -Wrestrict
    req.append(std::to_string(args.size())).append("\r\n");
    for (const std::string& a : args)
      req.append("$").append(std::to_string(a.size())).append("\r\n").append(a).append("\r\n");
    // The deadline starts after connecting and is shared by all reads of this reply, so a node
    // sending it in small pieces cannot renew its time with each piece.
    const Clock::time_point deadline = Clock::now() + limit_;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the tool. A send of only part of the request counts as failed, since the node
    // would take the next request for the rest of this one.
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return drop(error, std::strerror(errno));
    std::string line;
    if (!read_line(&line, deadline)) return drop(error, "no answer");
    // Any other reply ends with its first line and is returned with its type character, which is
    // why callers compare with "+OK" or "+READY".
    if (line[0] != '$') return line;
    const long n = std::atol(line.c_str() + 1);
    // A negative length is the protocol's null bulk: nothing follows it, so the connection stays
    // usable and *error is left alone.
    if (n < 0) return "";
    // The 2 is the CRLF after the payload: for "$5" the buffer must hold 7 bytes. Part or all of
    // them may have arrived along with the first line.
    while (buffer_.size() < static_cast<size_t>(n) + 2) {
      if (!fill(deadline)) return drop(error, "no answer");
    }
    std::string bulk = buffer_.substr(0, static_cast<size_t>(n));
    // Takes the closing CRLF away as well; left in the buffer, it would be read as an empty line
    // at the start of the next reply.
    buffer_.erase(0, static_cast<size_t>(n) + 2);
    return bulk;
  }

 private:
  bool connect_now(std::string* error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only numeric hosts and ports are accepted, so no name lookup takes place that could block
    // outside the time limit.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(node_.host.c_str(), std::to_string(node_.port).c_str(), &hints, &found) != 0) {
      *error = "not a numeric address";
      return false;
    }
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Splits the limit into whole seconds and microseconds: 5000 ms gives 5 and 0, 1500 ms gives 1
    // and 500000.
    timeval tv{static_cast<time_t>(limit_.count() / 1000),
               static_cast<suseconds_t>(limit_.count() % 1000 * 1000)};
    // Has to come before connect(): on Linux the send timeout bounds the connection attempt too.
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool ok = fd_ >= 0 && connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!ok) {
      *error = std::strerror(errno);
      if (fd_ >= 0) close(fd_);
      // -1 makes the next ask() try again and keeps the destructor from closing a descriptor that
      // is already closed.
      fd_ = -1;
      return false;
    }
    return true;
  }
  // Adds whatever one recv brings to buffer_. The deadline is checked before the call, and the
  // recv may then block for up to limit_ itself, so a wait can end somewhat past the deadline.
  bool fill(Clock::time_point deadline) {
    if (Clock::now() >= deadline) return false;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // 0 means that the node closed the connection, a negative value an error or the receive
    // timeout; callers treat them alike, as no answer.
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool read_line(std::string* line, Clock::time_point deadline) {
    size_t eol;
    // Searches the whole buffer again after each fill, so a CR and LF that arrive in separate
    // reads are still found as a pair.
    while ((eol = buffer_.find("\r\n")) == std::string::npos) {
      if (!fill(deadline)) return false;
    }
    *line = buffer_.substr(0, eol);
    buffer_.erase(0, eol + 2);
    // An empty line counts as failure, which is what lets ask() look at line[0] without a check.
    return !line->empty();
  }
  // Ends a connection whose state is no longer known. The buffer goes with it, or the rest of a
  // broken reply would be taken for the answer to the next request. Returns "" so that ask() can
  // fail in a single return statement.
  std::string drop(std::string* error, const std::string& why) {
    *error = why;
    close(fd_);
    fd_ = -1;
    buffer_.clear();
    return "";
  }
  const cluster::NodeConfig& node_;
  milliseconds limit_;
  int fd_ = -1;
  // Bytes received and not yet consumed; what lies beyond one reply stays for the next.
  std::string buffer_;
};

// A node's error reply as a message: "-ERR why" as "why".
std::string error_text(const std::string& reply) {
  // Only the plain ERR code is cut off, 5 characters with its dash and space. Another code is kept
  // as part of the message: "-NOAUTH x" becomes "NOAUTH x".
  if (reply.starts_with("-ERR ")) return reply.substr(5);
  return reply.starts_with("-") ? reply.substr(1) : reply;
}

// Pads with zeros to 16 digits, so 255 becomes 00000000000000ff; the 17th byte is the terminator.
// The fixed width matters because hashes are compared as strings with the one in the live record.
std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The registered nodes: their index in the file, and their records.
std::vector<std::pair<int, cluster::NodeRecord>> registered(const Command& c,
                                                            const cluster::ClusterConfig& config,
                                                            cluster::Etcd& etcd) {
  Result<std::vector<cluster::KeyValue>> kvs = etcd.range(cluster::nodes_prefix(config));
  if (!kvs.ok()) fatal(c, kvs.status().message());
  std::vector<std::pair<int, cluster::NodeRecord>> out;
  for (const cluster::KeyValue& kv : *kvs) {
    // What follows the prefix in the key is the node's name. An entry whose name yields no index
    // in this file, or whose value does not parse, is left out without a message.
    const int i = config.node_index(kv.key.substr(cluster::nodes_prefix(config).size()));
    cluster::NodeRecord r;
    if (i >= 0 && cluster::record_parse(kv.value, &r)) out.emplace_back(i, r);
  }
  return out;
}

// Settles the version and its hash, reads the live record, has the nodes prepare, then replaces
// the record on condition that it has not changed. Failures up to that write end the process in
// fatal or usage_error; once the record is written, the rest only watches and reports, as the
// publish can no longer be taken back here.
int run_publish(int argc, char** argv) {
  const Args args = parse_args(PUBLISH, argc, argv);
  const std::string config_path = args.operands[0], set_dir = args.operands[1];
  const cluster::ClusterConfig config = read_config(PUBLISH, config_path);
  if (config.etcd.empty())
    fatal(PUBLISH, config_path + ": no etcd line: a publish is recorded in etcd", EXIT_USAGE);
  const char* password_file = args.value("password-file");
  const std::string password =
      password_file != nullptr ? read_password_file(PUBLISH, password_file) : "";
  uint64_t timeout_s = 600;
  if (const char* t = args.value("timeout")) {
    char* end = nullptr;
    timeout_s = std::strtoull(t, &end, 10);
    // strtoull stops at the first character that is no digit, so "10s" leaves end on the s and is
    // refused, as are an empty value and 0.
    if (*t == '\0' || *end != '\0' || timeout_s == 0)
      usage_error(PUBLISH, std::string("option '--timeout' takes seconds, not '") + t + "'");
  }

  // The version, as this host sees it: its manifest names the build that
  // every node must have.
  std::string version;
  if (args.operands.size() == 3) {
    version = args.operands[2];
    uint64_t n;
    // An operand that is not a full version name is tried as a plain number: 7 becomes v00000007.
    // From here on there is one spelling, which the path and the comparison with live.version rely
    // on.
    if (!set_version_number(version, &n)) {
      char* end = nullptr;
      n = std::strtoull(version.c_str(), &end, 10);
      if (version.empty() || *end != '\0' || n == 0)
        usage_error(PUBLISH, "'" + version + "' is not a version (v00000007, or 7)");
      version = set_version_name(n);
    }
  } else {
    char target[256];
    // CURRENT is a symbolic link and its target text is the version; it is read, not followed.
    // readlink adds no terminator, so the string is built from the returned length.
    const std::string current = set_dir + "/" + SET_CURRENT;
    const ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
    if (n < 0) fatal(PUBLISH, "unable to read " + current + ": " + std::strerror(errno));
    version.assign(target, static_cast<size_t>(n));
  }
  uint64_t number = 0;
  // Checks a target taken from CURRENT, which has passed no test so far, and yields the number
  // that the rollback check compares.
  if (!set_version_number(version, &number))
    fatal(PUBLISH, set_dir + ": '" + set_shown(version) + "' names no version", EXIT_NO);
  const std::string manifest_path = set_dir + "/" + version + "/" + SET_MANIFEST;
  const std::string text = read_small_file(PUBLISH, manifest_path, size_t{16} << 20, "past 16 MiB");
  Manifest manifest;
  std::string why;
  if (!manifest_parse(text, &manifest, &why)) fatal(PUBLISH, manifest_path + ": " + why, EXIT_NO);
  if (manifest.function != REDIS_SLOT_FUNCTION)
    fatal(PUBLISH,
          set_dir + " is built with the shard function " + manifest.function +
              ": a cluster serves sets built with --shard-function redis-slot",
          EXIT_USAGE);
  // Taken over the file's bytes as read, not over the parsed manifest, so even a change in layout
  // gives another hash. The nodes receive it with PREPARE, and the live record keeps it.
  const std::string hash = hex16(XXH3_64bits(text.data(), text.size()));

  cluster::Etcd etcd(config.etcd, milliseconds(3000));
  Result<std::optional<cluster::KeyValue>> live_kv = etcd.get(cluster::live_key(config));
  if (!live_kv.ok()) fatal(PUBLISH, live_kv.status().message());
  cluster::LiveRecord live;
  // Stays 0 if there is no live record, which is how etcd numbers a key that does not exist; the
  // write at the end then expects the key to be absent still.
  int64_t live_revision = 0;
  if (*live_kv) {
    if (!cluster::record_parse((*live_kv)->value, &live))
      fatal(PUBLISH, "the live record in etcd is damaged: " + (*live_kv)->value);
    live_revision = (*live_kv)->mod_revision;
    uint64_t live_number = 0;
    set_version_number(live.version, &live_number);
    // The hash has to match as well: a version built anew under the same name has another manifest
    // and is published again.
    if (live.version == version && live.manifest == hash) {
      std::printf("%s is live already (epoch %llu)\n", version.c_str(),
                  static_cast<unsigned long long>(live.epoch));
      return EXIT_OK;
    }
    // Compares the numbers, not the names. With version 9 live, publishing 7 needs --rollback;
    // publishing 9 again with another manifest does not.
    if (number < live_number && !args.has("rollback"))
      fatal(PUBLISH,
            version + " is older than the live " + live.version +
                ": --rollback publishes it all the same",
            EXIT_USAGE);
  }
  // A rollback raises the epoch too: from epoch 4, going back to an older version is epoch 5. The
  // number ties PREPARE, PREPARED and ABORT to this publish and later shows which nodes have
  // switched.
  const uint64_t epoch = live.epoch + 1;
  // Read once: a node that registers after this point is neither prepared nor waited for.
  const auto nodes = registered(PUBLISH, config, etcd);
  if (nodes.empty()) fatal(PUBLISH, "no node of " + config_path + " serves: nothing to publish to");
  for (size_t i = 0; i < config.nodes.size(); ++i) {
    bool up = false;
    for (const auto& [index, record] : nodes) up = up || index == static_cast<int>(i);
    if (!up)
      std::fprintf(stderr, "%s: node %s does not serve: it takes %s up when it comes back\n", NAME,
                   config.nodes[i].name.c_str(), version.c_str());
  }

  // Phase one: every serving node prepares.
  std::vector<std::unique_ptr<NodeClient>> clients;
  // Reaches only the nodes contacted so far, the failing one among them. Their answers are
  // ignored, because an unreachable node must not keep the others from being told, and fatal then
  // ends the process with the first cause.
  auto abort_all = [&](const std::string& message) {
    for (auto& client : clients) {
      std::string ignored;
      client->ask({"PINDREL", "ABORT", std::to_string(epoch)}, &ignored);
    }
    fatal(PUBLISH, message + ": not published; every node still serves " +
                       (live.version.empty() ? "what it served" : live.version));
  };
  for (const auto& [index, record] : nodes) {
    const cluster::NodeConfig& node = config.nodes[static_cast<size_t>(index)];
    // clients[i] belongs to nodes[i], which the loops below depend on. The pointers keep a growing
    // vector from copying a NodeClient, whose destructor would close a socket the copy still uses.
    clients.push_back(std::make_unique<NodeClient>(node, milliseconds(5000)));
    std::string error;
    // AUTH goes first on the connection, ahead of the commands it is meant to unlock.
    if (!password.empty()) {
      const std::string ok = clients.back()->ask({"AUTH", password}, &error);
      if (ok != "+OK")
        abort_all("node " + node.name + ": " + (error.empty() ? error_text(ok) : error));
    }
    // +OK only says that the node has taken up the work; whether it is done is asked with PREPARED
    // below. All nodes thus get the request before any is waited for, and they prepare side by
    // side.
    const std::string ok =
        clients.back()->ask({"PINDREL", "PREPARE", std::to_string(epoch), version, hash}, &error);
    if (ok != "+OK")
      abort_all("node " + node.name + " (" + node.address() +
                "): " + (error.empty() ? error_text(ok) : error));
  }
  const Clock::time_point began = Clock::now();
  const Clock::time_point deadline = began + std::chrono::seconds(timeout_s);
  std::vector<bool> ready(nodes.size(), false);
  for (size_t waiting = nodes.size(); waiting > 0;) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (ready[i]) continue;
      const cluster::NodeConfig& node = config.nodes[static_cast<size_t>(nodes[i].first)];
      std::string error;
      const std::string how =
          clients[i]->ask({"PINDREL", "PREPARED", std::to_string(epoch)}, &error);
      if (how == "+READY") {
        ready[i] = true;
        --waiting;
      } else if (how != "+PREPARING") {
        // Anything but +READY and +PREPARING ends the publish, an empty answer included: a single
        // poll without a reply is enough.
        abort_all("node " + node.name + " failed to prepare " + version + ": " +
                  (error.empty() ? error_text(how) : error));
      }
    }
    // Comes before the deadline check, so nodes that all turn out ready in the last round still
    // count, even if the time has just run out.
    if (waiting == 0) break;
    if (Clock::now() >= deadline)
      abort_all("the nodes did not prepare " + version + " within " + std::to_string(timeout_s) +
                " s");
    std::this_thread::sleep_for(milliseconds(20));
  }
  const double prepare_s = std::chrono::duration<double>(Clock::now() - began).count();

  // Phase two: the live record, unless another publish went first.
  const cluster::LiveRecord next{epoch, version, hash,
                                 static_cast<uint32_t>(manifest.shards.size())};
  // Writes only if the record still has the revision read at the start. If two publishes both read
  // revision 12, the first write changes it and the second gets false, so neither overwrites the
  // other unseen.
  Result<bool> put =
      etcd.put_if(cluster::live_key(config), cluster::record_text(next), live_revision);
  if (!put.ok()) abort_all(put.status().message());
  if (!*put) abort_all("another publish changed the live record meanwhile");

  // Every prepared node switches once it sees the record.
  std::vector<int64_t> switched(nodes.size(), 0);
  // Running out of these 30 seconds is no failure, as the record is already written; it only ends
  // the watching.
  const Clock::time_point switch_deadline = Clock::now() + std::chrono::seconds(30);
  for (size_t waiting = nodes.size(); waiting > 0 && Clock::now() < switch_deadline;) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (switched[i] != 0) continue;
      std::string error;
      const std::string info = clients[i]->ask({"INFO", "pindrel"}, &error);
      const size_t at = info.find("cluster_epoch:");
      const size_t us = info.find("cluster_switched_us:");
      // A failed ask() returns "", in which neither field is found, so an unreachable node is
      // simply asked again in the next round.
      if (at == std::string::npos || us == std::string::npos) continue;
      // 14 and 20 are the lengths of the two field names with their colons, which puts the parse
      // on the first digit. A higher epoch counts too, since a later publish may already have
      // moved the node on.
      if (std::strtoull(info.c_str() + at + 14, nullptr, 10) >= epoch) {
        switched[i] = std::strtoll(info.c_str() + us + 20, nullptr, 10);
        --waiting;
      }
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The extremes start out reversed so that the first time seen replaces both. Times of 1000000
  // and 1002500 are printed as 2.5 ms; with no node switched, the count of 0 keeps these starting
  // values out of the output.
  int64_t first = INT64_MAX, last = 0;
  size_t count = 0;
  for (int64_t t : switched) {
    if (t == 0) continue;
    ++count;
    first = std::min(first, t);
    last = std::max(last, t);
  }
  std::printf(
      "published %s (epoch %llu) on %zu nodes: prepared in %.2f s, %zu switched within "
      "%.1f ms\n",
      version.c_str(), static_cast<unsigned long long>(epoch), nodes.size(), prepare_s, count,
      count ? static_cast<double>(last - first) / 1000.0 : 0.0);
  if (count < nodes.size())
    std::fprintf(stderr,
                 "%s: %zu nodes had not switched after 30 s: they switch once they see "
                 "the live record\n",
                 NAME, nodes.size() - count);
  return EXIT_OK;
}

// Only reads: it asks etcd for the live record and the registrations and never connects to a node,
// so epoch and version are what each node last registered.
int run_status(int argc, char** argv) {
  const Args args = parse_args(STATUS, argc, argv);
  const cluster::ClusterConfig config = read_config(STATUS, args.operands[0]);
  if (config.etcd.empty())
    fatal(STATUS, args.operands[0] + ": no etcd line: a fixed map, nothing recorded", EXIT_USAGE);
  cluster::Etcd etcd(config.etcd, milliseconds(3000));
  Result<std::optional<cluster::KeyValue>> live_kv = etcd.get(cluster::live_key(config));
  if (!live_kv.ok()) fatal(STATUS, live_kv.status().message());
  cluster::LiveRecord live;
  if (*live_kv && cluster::record_parse((*live_kv)->value, &live)) {
    std::printf("live     %s, epoch %llu, %u shards\n", live.version.c_str(),
                static_cast<unsigned long long>(live.epoch), live.shards);
  } else {
    std::printf("live     none published: each node serves the version its set's CURRENT names\n");
  }
  const auto nodes = registered(STATUS, config, etcd);
  std::printf("%-12s %-22s %-8s %-6s %s\n", "node", "address", "serves", "epoch", "version");
  // Goes by the file, not by the registrations, so a node that is down still gets its row, with
  // "no" and dashes.
  for (size_t i = 0; i < config.nodes.size(); ++i) {
    const cluster::NodeRecord* r = nullptr;
    for (const auto& [index, record] : nodes) {
      // The pointer leads into nodes, which is not changed afterwards; the loop has to bind by
      // reference, as a copy would be gone after its turn.
      if (index == static_cast<int>(i)) r = &record;
    }
    std::printf("%-12s %-22s %-8s %-6s %s\n", config.nodes[i].name.c_str(),
                config.nodes[i].address().c_str(), r ? "yes" : "no",
                r ? std::to_string(r->epoch).c_str() : "-", r ? r->version.c_str() : "-");
  }
  return EXIT_OK;
}

// Works from the file alone, without etcd or any node, so it can show a placement before the
// cluster runs.
int run_placement(int argc, char** argv) {
  const Args args = parse_args(PLACEMENT, argc, argv);
  const cluster::ClusterConfig config = read_config(PLACEMENT, args.operands[0]);
  char* end = nullptr;
  const unsigned long shards = std::strtoul(args.operands[1].c_str(), &end, 10);
  // There cannot be more shards than slots, or some shard would have none.
  if (args.operands[1].empty() || *end != '\0' || shards == 0 || shards > SLOT_COUNT)
    usage_error(PLACEMENT, "SHARDS is 1 to 16384, not '" + args.operands[1] + "'");
  const cluster::Placement p = cluster::place(config, static_cast<uint32_t>(shards));
  std::string text;
  for (uint32_t s = 0; s < p.shards; ++s) {
    // A shard ends one slot before the next begins. For the last shard this asks for the start of
    // shard number p.shards, which has to be one past the last slot.
    text += "shard " + std::to_string(s) + " slots " +
            std::to_string(shard_first_slot(s, p.shards)) + "-" +
            std::to_string(shard_first_slot(s + 1, p.shards) - 1);
    for (uint32_t i : p.holders[s]) text += " " + config.nodes[i].name;
    text += "\n";
  }
  for (size_t i = 0; i < config.nodes.size(); ++i)
    text +=
        "node " + config.nodes[i].name + " " + std::to_string(p.held_by[i].size()) + " shards\n";
  out(PLACEMENT, text);
  out_flush(PLACEMENT);
  return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  exit_on_out_of_memory(NAME);
  if (argc >= 2) {
    const std::string what = argv[1];
    // Moves the arguments on by one, so the command word stands where the program name was and
    // parse_args sees an ordinary command line.
    if (what == "publish") return run_publish(argc - 1, argv + 1);
    if (what == "status") return run_status(argc - 1, argv + 1);
    if (what == "placement") return run_placement(argc - 1, argv + 1);
    // A word that starts with a dash is no mistyped command but an option such as --help, and is
    // left to parse_args below.
    if (!what.empty() && what[0] != '-') usage_error(TOP, "unknown command '" + what + "'");
  }
  // Reached with no argument, an empty one or a leading option. If parse_args returns, no command
  // was given, which is a usage error.
  parse_args(TOP, argc, argv);
  usage_error(TOP);
}
