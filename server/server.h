// pindrel-serve's server: databases and sets answered over the Redis
// protocol, by one event loop per thread, each with its own listening
// socket on every address (SO_REUSEPORT), so that any thread answers any
// connection with no lock and no hand-off. Versions are switched in by a
// Reloader thread. The server neither prints nor exits: what matters is
// reported to the EventSink.
//
//   ServerOptions o;
//   o.paths = {"users.set"};
//   auto server = Server::start(o, [](const Event& e) { log(e.message); });
//   if (!server.ok()) return fail(server.status().message());
//   ...
//   (*server)->stop();  // finishes the answers in flight, then closes
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cluster/config.h"
#include "pindrel/status.h"
#include "server/events.h"

namespace pindrel::serve {

// How the loops read and write their Redis connections.
enum class IoBackend : uint8_t {
  kAuto,     // io_uring where the kernel grants it, else epoll
  kEpoll,    // readiness from epoll, then read and send
  kIoUring,  // receives and sends through io_uring, one system call a wakeup
};

struct ServerOptions {
  std::vector<std::string> paths;  // database 0, 1, ...: a file or a set's directory each
  std::vector<std::string> bind = {"127.0.0.1", "::1"};
  int port = 6379;       // 0: a free port, the same on every address
  int http_port = -1;    // -1: no HTTP port; 0: a free one
  unsigned threads = 1;  // event loops
  std::string password;  // empty: no AUTH needed
  uint64_t max_clients = 10000;
  uint64_t max_request = uint64_t{64} << 20;  // a request's bytes, and one argument's
  uint64_t max_output = uint64_t{64} << 20;   // answers kept for a client that does not read
  unsigned timeout = 0;                       // seconds an idle client is kept; 0: for ever
  unsigned request_timeout = 60;  // seconds a request may take to arrive whole; 0: for ever
  bool load = false;              // each version read into private memory (OpenOptions::load)
  std::chrono::milliseconds poll{500};
  bool inotify = true;
  std::chrono::milliseconds shutdown_grace{10000};  // for answers in flight at stop()
  // Cluster mode: the cluster file, and this node's index in it. paths then
  // holds the one set served, built with the redis-slot shard function.
  std::shared_ptr<const cluster::ClusterConfig> cluster;
  uint32_t node = 0;
  IoBackend io = IoBackend::kAuto;
};

class Server {
 public:
  // Checks the paths, binds every address (a port of 0 chooses one free on
  // all of them), starts the loops and the Reloader, which loads the first
  // versions while the ports already answer ("-LOADING" until then).
  // kSystem when an address cannot be bound or a thread started, or io is
  // kIoUring where the kernel refuses io_uring; the message names the
  // address. With kAuto, a refusal is a warning and the loops use epoll.
  static Result<std::unique_ptr<Server>> start(ServerOptions options, EventSink events);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  int http_port() const;  // -1 without one
  // Looks at every database now (SIGHUP).
  void reload();
  // Stops accepting, writes out the answers in flight (for up to
  // shutdown_grace), closes every connection and joins every thread.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pindrel::serve
