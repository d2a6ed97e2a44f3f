// What the event loops share, and what one connection holds. Internal to
// server/: the loops, the commands and the HTTP port read it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/cluster.h"
#include "server/data.h"
#include "server/events.h"
#include "server/protocol.h"
#include "server/reload.h"
#include "server/server.h"

namespace pindrel::serve {

class Coordinator;

// Upper bounds of the latency histogram, in seconds; one more bucket counts
// everything slower.
inline constexpr std::array<double, 13> LATENCY_BOUNDS = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1.0};

// One loop's counters: written by its own thread alone, read by any.
struct LoopMetrics {
  using Counter = std::atomic<uint64_t>;
  Counter commands{0}, hits{0}, misses{0}, errors{0};
  Counter bytes_in{0}, bytes_out{0}, reads{0}, writes{0};
  Counter accepted{0}, rejected{0}, dropped{0};
  Counter latency[LATENCY_BOUNDS.size() + 1] = {};
  Counter latency_sum_ns{0};
  void add(Counter& c, uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};

struct ServerState {
  ServerOptions options;
  EventSink events;
  Catalog catalog;
  std::unique_ptr<Reloader> reloader;
  std::unique_ptr<ClusterView> cluster;               // cluster mode alone
  std::unique_ptr<Coordinator> coordinator;           // cluster mode with a coordination service
  std::vector<std::unique_ptr<LoopMetrics>> metrics;  // one per loop
  std::atomic<uint64_t> next_client_id{1};
  std::atomic<uint64_t> clients{0};  // Redis connections open now
  std::atomic<uint64_t> http_clients{0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string run_id;  // 40 hex digits, new each start
  int port = 0;        // as bound
  int http_port = 0;

  ServerState(ServerOptions o, EventSink e, std::vector<Catalog::Entry> entries);
  ~ServerState();  // in server.cc, where the Coordinator is whole

  // Sums of every loop's counter.
  uint64_t total(LoopMetrics::Counter LoopMetrics::*counter) const {
    uint64_t sum = 0;
    for (const auto& m : metrics) sum += ((*m).*counter).load(std::memory_order_relaxed);
    return sum;
  }
};

enum class ConnectionKind : uint8_t { kListener, kHttpListener, kRedis, kHttp, kWake, kTimer };

// One client's connection. While it is idle it holds no buffer: a partial
// request, or answers the socket has not taken, are kept only while there
// are some.
struct Connection {
  explicit Connection(ConnectionKind k) : kind(k) {}
  ConnectionKind kind;
  int fd = -1;
  uint64_t id = 0;
  // The session, as CLIENT INFO shows it.
  int proto = 2;
  bool authenticated = false;
  bool close_after_write = false;  // QUIT, or a protocol error: close once answered
  bool paused = false;             // not read while too many answers wait
  bool want_write = false;         // EPOLLOUT asked for
  bool backlog = false;            // `in` holds whole requests not yet answered
  bool readonly = false;           // READONLY: a further holder of a slot answers it
  uint32_t db = 0;
  std::string name, lib_name, lib_ver;
  const char* last_command = "NULL";
  int64_t created_ms = 0, active_ms = 0, partial_since_ms = 0;
  std::string in;                          // a partial request, from its first byte
  std::unique_ptr<RequestParser> partial;  // where parsing of `in` stands
  std::string out;                         // answers not yet written
  // With io_uring: the answers handed to a send until it completes, whether
  // a receive is asked for, and how many operations name the connection
  // still (it is freed once none does).
  std::string flight;
  uint16_t in_flight = 0;
  bool receiving = false;
  bool send_queued = false;    // in the loop's list of answers to hand over
  Connection* prev = nullptr;  // in the loop's list of connections
  Connection* next = nullptr;
};

}  // namespace pindrel::serve
