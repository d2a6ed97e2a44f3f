/*
 * Brings the server up in stages that build on each other: check the options, bind the sockets,
 * make the loops over them, start the loops, then start the Reloader or the Coordinator. Sockets
 * are bound address by address, one per loop, and regrouped so that each loop gets one for every
 * address bound. Loops, Reloader and Coordinator work from one ServerState, owned by Impl beside
 * the loops. stop() ends and joins the loops first, then stops whichever of the other two exists.
 */
#include "server/server.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/coordinator.h"
#include "server/loop.h"
#include "server/ring.h"
#include "server/state.h"

namespace pindrel::serve {

namespace {

// Tries this many ports when the port is 0 and the one chosen on the first
// address is taken on another.
constexpr int PORT_TRIES = 16;

// A host with a colon is an IPv6 address and gets brackets, to keep its colons apart from the
// port's: "::1" and 6379 give "[::1]:6379".
std::string address_text(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// A listening socket on host:port, shared with the other loops' (SO_REUSEPORT).
int listen_on(const std::string& host, int port, Status* fault) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST keeps the start from waiting on a name lookup: a host name fails here at once.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
    *fault = Status::system("unable to bind " + address_text(host, port), EINVAL,
                            "not a numeric address");
    return -1;
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *fault = Status::system("unable to bind " + address_text(host, port), errno);
    freeaddrinfo(found);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (found->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  const bool ok = bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 4096) == 0;
  freeaddrinfo(found);
  if (!ok) {
    *fault = Status::system("unable to bind " + address_text(host, port), errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port the kernel gave a socket bound at port 0; both address families hold it in
// network byte order.
int bound_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// Binds `loops` sockets on every address of `bind` at `port` (0: one free on
// all). An address that is unavailable here (no IPv6 on the machine) is left
// out with a warning while `optional`; the others fail the start.
Status bind_all(const std::vector<std::string>& bind, int port, unsigned loops, bool optional,
                const EventSink& events, std::vector<std::vector<int>>* per_loop, int* chosen,
                std::vector<std::string>* bound_hosts) {
  // Each attempt starts afresh from `port`, so with 0 the kernel chooses anew. Only a clash on
  // such a chosen port leads to another attempt; every other outcome returns.
  for (int attempt = 0; attempt < PORT_TRIES; ++attempt) {
    per_loop->assign(loops, {});
    bound_hosts->clear();
    int p = port;
    Status fault;
    bool retry = false;
    size_t bound = 0;
    for (const std::string& host : bind) {
      std::vector<int> fds;
      for (unsigned l = 0; l < loops; ++l) {
        const int fd = listen_on(host, p, &fault);
        if (fd < 0) break;
        if (p == 0) p = bound_port(fd);
        fds.push_back(fd);
      }
      if (fds.size() == loops) {
        for (unsigned l = 0; l < loops; ++l) (*per_loop)[l].push_back(fds[l]);
        bound_hosts->push_back(host);
        ++bound;
        continue;
      }
      // An address counts only with a socket for every loop. A leftover one would still be given
      // connections by the kernel, with no loop to accept them.
      for (int fd : fds) close(fd);
      if (port == 0 && fault.error_number() == EADDRINUSE && p != 0) {
        retry = true;
        break;
      }
      if (optional &&
          (fault.error_number() == EADDRNOTAVAIL || fault.error_number() == EAFNOSUPPORT)) {
        events({EventKind::kWarning, fault.message() + ": left out"});
        continue;
      }
      for (auto& fds_of_loop : *per_loop) {
        for (int fd : fds_of_loop) close(fd);
      }
      return fault;
    }
    if (retry) {
      for (auto& fds_of_loop : *per_loop) {
        for (int fd : fds_of_loop) close(fd);
      }
      continue;
    }
    // Reached when every address was left out, or the list was empty.
    if (bound == 0) return Status::system("unable to bind any address", EADDRNOTAVAIL);
    *chosen = p;
    return Status();
  }
  return Status::system("unable to bind one free port on every address", EADDRINUSE);
}

std::string new_run_id() {
  std::random_device rd;
  std::string id;
  static const char HEX[] = "0123456789abcdef";
  for (int i = 0; i < 40; ++i) id += HEX[rd() & 15];
  return id;
}

}  // namespace

ServerState::ServerState(ServerOptions o, EventSink e, std::vector<Catalog::Entry> entries)
    : options(std::move(o)), events(std::move(e)), catalog(std::move(entries)) {}

ServerState::~ServerState() = default;

// Members are destroyed last to first, so the loops go before the state they were built on.
struct Server::Impl {
  std::unique_ptr<ServerState> state;
  std::vector<std::unique_ptr<Loop>> loops;
  bool stopped = false;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
}

int Server::port() const {
  return impl_->state->port;
}

// The state's port stays 0 when no HTTP port was asked for, so the option decides.
int Server::http_port() const {
  return impl_->state->options.http_port < 0 ? -1 : impl_->state->http_port;
}

// Does nothing when a Coordinator runs in the Reloader's place.
void Server::reload() {
  if (impl_->state->reloader) impl_->state->reloader->look_now();
}

void Server::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // All loops are told to stop before the first join, so that they wind down side by side and not
  // one after another.
  for (auto& l : impl_->loops) l->stop();
  for (auto& l : impl_->loops) l->join();
  if (impl_->state->reloader) impl_->state->reloader->stop();
  if (impl_->state->coordinator) impl_->state->coordinator->stop();
}

Result<std::unique_ptr<Server>> Server::start(ServerOptions options, EventSink events) {
  std::vector<Catalog::Entry> entries;
  for (const std::string& path : options.paths) {
    struct stat st;
    // Only existence and kind are checked here; a directory is taken as a set, anything else as a
    // single database file.
    if (stat(path.c_str(), &st) != 0) return Status::system("unable to open " + path, errno);
    entries.push_back(Catalog::Entry{path, S_ISDIR(st.st_mode)});
  }
  if (options.cluster) {
    if (entries.size() != 1 || !entries[0].is_set)
      return Status::error(ErrorCode::kInvalidUse,
                           "cluster mode serves one set: a set's directory, as database 0");
    if (options.node >= options.cluster->nodes.size())
      return Status::error(ErrorCode::kInvalidUse, "no such node in the cluster file");
  }
  if (options.threads == 0) options.threads = 1;
  // Settles kAuto, so that the options copied into the state name either kIoUring or kEpoll.
  if (options.io != IoBackend::kEpoll) {
    // Asked of the kernel here, so that each loop need not find out alone.
    Ring probe;
    if (probe.open(8, 4096)) {
      options.io = IoBackend::kIoUring;
    } else if (options.io == IoBackend::kIoUring) {
      return Status::system("unable to use io_uring", errno);
    } else {
      events({EventKind::kWarning, std::string("io_uring unavailable (") + std::strerror(errno) +
                                       "): connections are read and written through epoll"});
      options.io = IoBackend::kEpoll;
    }
  }
  // Only the default list may lose an address, so that a machine without IPv6 still starts; an
  // address from any other list must bind.
  const bool default_bind = options.bind == std::vector<std::string>{"127.0.0.1", "::1"};
  auto impl = std::make_unique<Impl>();
  impl->state = std::make_unique<ServerState>(options, events, std::move(entries));
  ServerState& s = *impl->state;
  s.run_id = new_run_id();

  // Sized even without an HTTP port, so that http_fds[i] below is an empty list for each loop.
  std::vector<std::vector<int>> redis_fds, http_fds(options.threads);
  std::vector<std::string> hosts, http_hosts;
  if (Status b = bind_all(options.bind, options.port, options.threads, default_bind, events,
                          &redis_fds, &s.port, &hosts);
      !b.ok())
    return b;
  if (options.http_port >= 0) {
    if (Status b = bind_all(options.bind, options.http_port, options.threads, default_bind, events,
                            &http_fds, &s.http_port, &http_hosts);
        !b.ok()) {
      // No loop has taken the Redis sockets yet, so they are closed by hand.
      for (auto& fds : redis_fds) {
        for (int fd : fds) close(fd);
      }
      return b;
    }
  }
  for (const std::string& host : hosts) {
    events({EventKind::kListening, "listening on " + address_text(host, s.port)});
  }
  if (options.http_port >= 0) {
    for (const std::string& host : http_hosts)
      events({EventKind::kListening, "HTTP listening on " + address_text(host, s.http_port)});
  }

  for (unsigned i = 0; i < options.threads; ++i) {
    // Held by pointer, so the counters a loop was given stay in place while the vector grows.
    s.metrics.push_back(std::make_unique<LoopMetrics>());
    impl->loops.push_back(std::make_unique<Loop>(s, *s.metrics.back(), redis_fds[i], http_fds[i]));
  }
  // The callback outlives this function. Impl stays at the same address when its unique_ptr moves
  // into the Server, so a raw pointer to it holds.
  Impl* raw = impl.get();
  auto wake_loops = [raw] {
    for (auto& l : raw->loops) l->wake();
  };
  // Made before the Reloader, whose open callback keeps a pointer to it, and before any loop
  // starts.
  if (options.cluster) s.cluster = std::make_unique<ClusterView>(options.cluster, options.node);
  if (options.cluster && !options.cluster->etcd.empty()) {
    s.coordinator = std::make_unique<Coordinator>(s, wake_loops);
  } else {
    ReloadOptions ro{options.load, options.poll, options.inotify, nullptr};
    if (options.cluster) {
      // A fixed map: each node follows its own CURRENT, and opens its shards alone.
      const ClusterView* view = s.cluster.get();
      ro.open = [view](const std::string& path, bool, bool load, uint64_t) {
        return Snapshot::open_cluster(path, Snapshot::ClusterOpen{&view->config(), view->self(), "",
                                                                  load, false, "", UINT64_MAX});
      };
    }
    s.reloader = std::make_unique<Reloader>(s.catalog, ro, events, wake_loops);
  }
  // Loops start before the Reloader, so the ports answer while the first versions load.
  for (auto& l : impl->loops) {
    if (!l->start()) {
      // Kept first, since stopping the loops may change errno.
      const int err = errno;
      for (auto& started : impl->loops) started->stop();
      return Status::system("unable to start an event loop", err);
    }
  }
  if (s.reloader && !s.reloader->start()) {
    const int err = errno;
    for (auto& l : impl->loops) l->stop();
    return Status::system("unable to start watching the databases", err);
  }
  if (s.coordinator) s.coordinator->start();
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace pindrel::serve
