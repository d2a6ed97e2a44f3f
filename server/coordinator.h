// A node's part in a cluster kept in etcd (cluster/records.h has the keys):
//   - membership: once it serves, the node registers under a lease that it
//     keeps alive; it watches the other registrations, and leaves out of its
//     slot map every node whose registration lapsed, taking it back once it
//     registers again. Losing etcd keeps the last map, with a log line.
//   - versions: it serves the version that the live record names, opened
//     (its shards alone) beside the one served and switched in at once; a
//     node that starts, or comes back, serves the recorded one. Before any
//     publish it serves the version the set's CURRENT names.
//   - publishes: PINDREL PREPARE opens and checks a version on a thread of
//     its own and keeps it ready, so that the switch, when the live record
//     names it, costs nothing but the install.
// It never blocks a request: the loops only ask how a prepare stands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cluster/etcd.h"
#include "cluster/records.h"
#include "server/data.h"
#include "server/events.h"

namespace pindrel::serve {

struct ServerState;

class Coordinator {
 public:
  // `switched` is called after each switch, so that the loops take it up.
  Coordinator(ServerState& state, std::function<void()> switched);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  void start();
  void stop();

  // PINDREL PREPARE: begins to open `version` for publish `epoch`, its
  // manifest's XXH3-64 `manifest`. Returns "" once begun (or when it was),
  // else the error to answer ("ERR epoch 3 is not past the live epoch 4").
  std::string prepare(uint64_t epoch, const std::string& version, const std::string& manifest);
  // PINDREL PREPARED: "READY", "PREPARING", or the prepare's error
  // ("ERR ..."); "ERR no prepare of epoch N" for one never asked.
  std::string prepared(uint64_t epoch);
  // PINDREL ABORT: lets the prepared version of `epoch` go.
  void abort(uint64_t epoch);

  uint64_t epoch() const { return epoch_.load(); }
  int64_t switched_us() const { return switched_us_.load(); }
  bool connected() const { return connected_.load(); }

 private:
  struct Prepared {
    std::string version, manifest;
    bool done = false;
    std::string error;  // when done and failed
    std::shared_ptr<const Snapshot> snapshot;
  };
  void run();
  void work();  // the thread that opens versions
  bool session(cluster::Etcd& etcd);
  void take_live(const cluster::LiveRecord& live);
  void take_nodes(const std::vector<cluster::KeyValue>& kvs);
  bool install(std::shared_ptr<const Snapshot> next, uint64_t epoch);
  Status register_self(cluster::Etcd& etcd);
  void say(EventKind kind, const std::string& message);

  ServerState& state_;
  std::function<void()> switched_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<int64_t> switched_us_{0};
  std::atomic<bool> connected_{false};
  int64_t lease_ = 0;
  std::string registered_;  // the registration put last
  bool said_lost_ = false;  // etcd's loss is said once, and its return
  std::vector<bool> seen_;  // the nodes seen registered since this one started

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<uint64_t, Prepared> prepared_;  // by epoch
  std::deque<uint64_t> to_prepare_;
  cluster::LiveRecord wanted_;  // the newest live record seen
  bool bootstrap_ = false;      // no live record known: serve the version CURRENT names
  std::thread thread_, worker_;
};

}  // namespace pindrel::serve
