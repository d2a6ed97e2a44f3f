// pindrel-serve [OPTION]... PATH...: databases and sets served over the
// Redis protocol. PATH i is Redis database i. Logs one line per event on
// standard error; SIGTERM and SIGINT stop it once the answers in flight are
// written, SIGHUP makes it look for new versions at once.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "cluster/config.h"
#include "common.h"
#include "server/server.h"

using namespace pindrel;
using namespace pindrel::cli;

namespace {

// A 0 in the second field means the option has no short letter, and a nullptr in the third makes
// it a flag without a value. The defaults quoted in the help texts are mostly not set here: main
// overwrites a field of ServerOptions just when its option is given, so a changed default there
// needs its text changed here too. The thread count is the exception, worked out by usable_cores.
constexpr Option OPTIONS[] = {
    {"bind", 'b', "ADDRS", "addresses to listen on, comma-separated (default 127.0.0.1,::1)"},
    {"port", 'p', "PORT", "Redis port (default 6379; 0: a free one, logged)"},
    {"http-port", 0, "PORT", "also answer HTTP on PORT: /health, /metrics, /db/N/KEY"},
    {"threads", 't', "N", "event loops (default: one per core this process may use)"},
    {"password-file", 0, "FILE", "clients must AUTH with the password in FILE"},
    {"max-clients", 0, "N", "connections at most (default 10000)"},
    {"max-request", 0, "BYTES", "a request's size at most (default 64M)"},
    {"max-output", 0, "BYTES", "answers kept for a client that does not read (default 64M)"},
    {"timeout", 0, "SECONDS", "close clients idle this long (default 0: never)"},
    {"request-timeout", 0, "SECONDS", "drop a client whose request takes longer (default 60)"},
    {"load", 0, nullptr, "read each version into memory (huge pages) instead of mapping it"},
    {"poll-interval", 0, "MS", "look for new versions this often besides inotify (default 500)"},
    {"no-inotify", 0, nullptr, "look for new versions by polling alone"},
    {"cluster", 0, "FILE", "serve SET as node --node of the cluster FILE describes"},
    {"node", 0, "NAME", "this node's name in the cluster file"},
    {"io", 0, "API", "io_uring or epoll (default: io_uring where the kernel allows it)"},
};

// The operand range asks for at least one PATH and sets no upper bound. The limit of one set per
// cluster node depends on --cluster, so main checks it after parsing.
constexpr Command COMMAND = {
    .name = "pindrel-serve",
    .usage = "[OPTION]... PATH...",
    .about =
        "Serves pindrel databases and sets to Redis clients: each PATH, a database file or a\n"
        "set's directory, is a Redis database, the first 0, the next 1 (SELECT). Answers GET,\n"
        "MGET, EXISTS, STRLEN, GETRANGE, TYPE, the records of a key as a list (LRANGE, LLEN,\n"
        "LINDEX), SCAN and the connection commands as Redis 7 does, and refuses every write as\n"
        "a read-only replica. A new version (a set's commit, a file renamed over PATH) is\n"
        "opened beside the one served and switched in without a dropped request.\n"
        "\n"
        "With --cluster FILE --node NAME, serves one set (built with --shard-function\n"
        "redis-slot) as one node of a Redis Cluster: only the shards FILE places on NAME,\n"
        "with CLUSTER SLOTS, MOVED and the rest, on NAME's address unless --bind and --port\n"
        "say otherwise.\n"
        "\n"
        "Logs one line per event on standard error. SIGHUP: look for new versions now;\n"
        "SIGTERM, SIGINT: stop once the answers in flight are written.",
    .options = OPTIONS,
    .min_operands = 1,
    .max_operands = SIZE_MAX,
};

// Guards standard error, which the main thread and the server's event callback both write to
// through log_line.
std::mutex log_lock;

// The whole line, newline included, is built before the lock is taken and goes out in a single
// write, so lines from different callers do not interleave and the lock covers nothing but the
// system call.
void log_line(const std::string& message) {
  const std::string line = std::string(COMMAND.name) + ": " + message + "\n";
  std::lock_guard<std::mutex> hold(log_lock);
  if (write(2, line.data(), line.size()) < 0) {
    // Standard error is gone: there is no one left to tell.
  }
}

// A count: digits alone, at most `max`.
uint64_t number_or_quit(const Args& args, const char* option, uint64_t max) {
  const std::string v = args.value(option);
  uint64_t n = 0;
  // Nineteen digits at most keep n from wrapping: the largest such number, 10^19 - 1, is still
  // below 2^64. The comparison with max can then trust n.
  bool ok = !v.empty() && v.size() <= 19;
  for (char c : v) {
    // Once a character fails, ok stays false and n stops growing. A sign, a space or a decimal
    // point therefore refuses the whole value, "-1" as much as "8x".
    ok = ok && c >= '0' && c <= '9';
    if (ok) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok || n > max)
    usage_error(COMMAND, "option '" + args.spelled(option) + "' takes a number up to " +
                             std::to_string(max) + ", not '" + v + "'");
  return n;
}

// Bytes, with an optional K, M or G (powers of 1024).
uint64_t bytes_or_quit(const Args& args, const char* option) {
  // A copy, because the suffix is cut off below; the error message fetches the option's value
  // again to show it as typed.
  std::string v = args.value(option);
  uint64_t unit = 1;
  if (!v.empty()) {
    switch (v.back()) {
      case 'k':
      case 'K':
        unit = uint64_t{1} << 10;
        break;
      case 'm':
      case 'M':
        unit = uint64_t{1} << 20;
        break;
      case 'g':
      case 'G':
        unit = uint64_t{1} << 30;
        break;
      default:
        break;
    }
    // A bare "K" becomes empty here and is refused by the check for an empty number below.
    if (unit != 1) v.pop_back();
  }
  uint64_t n = 0;
  bool ok = !v.empty() && v.size() <= 12;
  for (char c : v) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // Comparing n with 2^42 / unit, before multiplying, keeps the product at 4 TiB or less and free
  // of overflow. "64M" gives n = 64 and unit = 2^20, under the bound of 2^22, and returns
  // 67108864; "5000G" is refused since the bound for G is 4096. Zero is refused as well.
  if (!ok || n == 0 || n > (uint64_t{1} << 42) / unit)
    usage_error(COMMAND, "option '" + args.spelled(option) +
                             "' takes a size in bytes, with K, M or G, not '" + args.value(option) +
                             "'");
  return n * unit;
}

std::vector<std::string> split_addresses(const std::string& list) {
  std::vector<std::string> out;
  std::string current;
  // The added comma ends the last address, which would otherwise stay in current and be lost.
  for (char c : list + ",") {
    if (c == ',' || c == ' ') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return out;
}

// The cluster file, parsed; its faults end the run with status 1.
std::shared_ptr<const cluster::ClusterConfig> read_cluster(const char* path) {
  const std::string text = read_small_file(COMMAND, path, size_t{1} << 20, "past 1 MiB");
  auto config = std::make_shared<cluster::ClusterConfig>();
  std::string error;
  // Parsing fills the config while it is still mutable; the caller gets it as a pointer to const,
  // so it can be shared without anyone changing it through that pointer.
  if (!cluster::config_parse(text, config.get(), &error))
    fatal(COMMAND, std::string(path) + ": " + error, EXIT_USAGE);
  return config;
}

// The affinity mask comes first because it counts the cores this process may run on: under taskset
// with two cores the answer is 2, however many the machine has. If the call fails, the number of
// processors online is used, and 1 if that is unknown too.
unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Raises the soft limit on open files to the hard one, as redis-server does,
// and lowers max_clients to what the limit leaves room for.
void fit_descriptors(serve::ServerOptions& o) {
  // When the limit cannot be read, max_clients is left as asked.
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // r takes the raised value just when setrlimit succeeds, so the sums below use the limit
    // really in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  // Room for the listeners, the loops' own descriptors, the files served
  // and a version being opened beside each, and the HTTP clients.
  const uint64_t reserved = 32 + 4 * uint64_t{o.threads} + 8 * o.paths.size();
  // No limit becomes the largest integer, so the comparison below needs no special case.
  const uint64_t limit = r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : r.rlim_cur;
  if (limit < reserved + o.max_clients) {
    // Under a limit of 1024 with 72 reserved, 10000 clients become 952. A limit at or below the
    // reserve would make the subtraction wrap, so at least one client is allowed instead.
    const uint64_t fit = limit > reserved + 1 ? limit - reserved : 1;
    log_line("--max-clients lowered from " + std::to_string(o.max_clients) + " to " +
             std::to_string(fit) + ": the open file limit is " + std::to_string(limit) +
             " (raise it with ulimit -n or LimitNOFILE=)");
    o.max_clients = fit;
  }
}

}  // namespace

// Turns the command line into ServerOptions, then starts the server and waits for signals. The
// order matters: cluster settings fill in what --bind and --port left open, fit_descriptors needs
// the final threads, paths and client limit, and the signal mask must be in place before the
// server creates threads.
int main(int argc, char** argv) {
  exit_on_out_of_memory(COMMAND.name);
  Args args = parse_args(COMMAND, argc, argv);
  serve::ServerOptions o;
  o.paths = args.operands;
  if (const char* b = args.value("bind")) {
    o.bind = split_addresses(b);
    if (o.bind.empty())
      usage_error(COMMAND, "option '" + args.spelled("bind") + "' names no address");
  }
  if (args.has("port")) o.port = static_cast<int>(number_or_quit(args, "port", 65535));
  if (args.has("http-port"))
    o.http_port = static_cast<int>(number_or_quit(args, "http-port", 65535));
  o.threads = args.has("threads") ? static_cast<unsigned>(number_or_quit(args, "threads", 1024))
                                  : usable_cores();
  // Catches a typed 0, which number_or_quit accepts because it has an upper bound but no lower
  // one.
  if (o.threads == 0)
    usage_error(COMMAND, "option '" + args.spelled("threads") + "' takes 1 or more");
  if (args.has("max-clients")) o.max_clients = number_or_quit(args, "max-clients", 1000000);
  if (args.has("max-request")) o.max_request = bytes_or_quit(args, "max-request");
  if (args.has("max-output")) o.max_output = bytes_or_quit(args, "max-output");
  if (args.has("timeout"))
    o.timeout = static_cast<unsigned>(number_or_quit(args, "timeout", 1u << 30));
  if (args.has("request-timeout"))
    o.request_timeout = static_cast<unsigned>(number_or_quit(args, "request-timeout", 1u << 30));
  if (args.has("poll-interval")) {
    // The upper bound is one hour in milliseconds; 0 is refused separately, as number_or_quit lets
    // it through.
    const uint64_t ms = number_or_quit(args, "poll-interval", 3600000);
    if (ms == 0)
      usage_error(COMMAND, "option '" + args.spelled("poll-interval") + "' takes 1 or more");
    o.poll = std::chrono::milliseconds(ms);
  }
  if (const char* io = args.value("io")) {
    if (std::strcmp(io, "epoll") == 0) {
      o.io = serve::IoBackend::kEpoll;
    } else if (std::strcmp(io, "io_uring") == 0) {
      o.io = serve::IoBackend::kIoUring;
    } else {
      usage_error(COMMAND,
                  "option '" + args.spelled("io") + "' takes io_uring or epoll, not '" + io + "'");
    }
  }
  o.load = args.has("load");
  o.inotify = !args.has("no-inotify");
  if (const char* file = args.value("password-file"))
    o.password = read_password_file(COMMAND, file);
  // Either option without the other is refused. This also guarantees that the node name read below
  // is not null once --cluster was given.
  if (args.has("cluster") != args.has("node"))
    usage_error(COMMAND, "options '--cluster' and '--node' go together");
  if (const char* file = args.value("cluster")) {
    o.cluster = read_cluster(file);
    // A negative index means the file has no node of that name; it must be ruled out before the
    // cast to unsigned and the lookup in nodes.
    const int node = o.cluster->node_index(args.value("node"));
    if (node < 0)
      usage_error(COMMAND, std::string("no node '") + args.value("node") + "' in " + file);
    o.node = static_cast<uint32_t>(node);
    if (o.paths.size() != 1)
      usage_error(COMMAND,
                  "a node of a cluster serves one set (Redis Cluster has database 0 "
                  "alone)");
    const cluster::NodeConfig& self = o.cluster->nodes[o.node];
    // The node's address from the cluster file is a default: --bind and --port each override their
    // own half, so one can be given without the other.
    if (!args.has("bind")) o.bind = {self.host};
    if (!args.has("port")) o.port = self.port;
    if (o.password.empty() && !o.cluster->etcd.empty())
      log_line(
          "no --password-file: any client that reaches this node may ask it to prepare "
          "a version (PINDREL PREPARE)");
  }
  // Comes after the last change to threads, paths and max_clients, since the reserve is computed
  // from them.
  fit_descriptors(o);

  // The signals are taken by this thread alone, through sigwait: every
  // thread the server starts inherits the mask.
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, s);
  // sigwait needs its signals blocked. One that arrives before the loop is reached stays pending
  // and is taken there, so an early SIGTERM is not lost.
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process; ignored, the
  // signal leaves the write to fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  // The callback routes the server's events through log_line, so they share its prefix and lock
  // with the lines logged here.
  auto server = serve::Server::start(o, [](const serve::Event& e) { log_line(e.message); });
  if (!server.ok()) fatal(COMMAND, server.status().message());
  // SIGHUP asks for a reload and goes back to waiting; SIGTERM and SIGINT leave the loop through
  // stop. Pending signals of one kind merge, so several quick SIGHUPs may cause a single reload.
  for (;;) {
    int got = 0;
    if (sigwait(&wanted, &got) != 0) continue;
    if (got == SIGHUP) {
      log_line("SIGHUP: looking for new versions");
      (*server)->reload();
      continue;
    }
    log_line(std::string(got == SIGTERM ? "SIGTERM" : "SIGINT") +
             ": stopping once the answers in flight are written");
    (*server)->stop();
    log_line("stopped");
    return EXIT_OK;
  }
}
