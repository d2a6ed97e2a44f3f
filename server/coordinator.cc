/*
 * Keeps one cluster node in step with etcd on two threads. run() talks to etcd: session() reads
 * every key, then follows the watch, handing live records to take_live(), registrations to
 * take_nodes() and this node's own record to register_self(). work() opens versions, from queued
 * prepares, the wanted live record or the bootstrap, and passes what is to be served to install(),
 * which puts it in the catalog. The threads meet in prepared_, to_prepare_, wanted_ and
 * bootstrap_, guarded by lock_ and announced through wake_; lock_ is let go around slow opens and
 * around install(), which takes it itself.
 */
#include "server/coordinator.h"

#include <chrono>

#include "server/state.h"

namespace pindrel::serve {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Wall-clock time, unlike the steady Clock used for waits here: the value goes into the
// registration record, and a steady clock's readings mean nothing on another machine.
int64_t unix_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Coordinator::Coordinator(ServerState& state, std::function<void()> switched)
    : state_(state), switched_(std::move(switched)) {}

Coordinator::~Coordinator() {
  stop();
}

// Two threads, because opening a version can outlast the lease: were run() to open it, no
// keepalive would be sent meanwhile and the registration could lapse.
void Coordinator::start() {
  thread_ = std::thread([this] { run(); });
  worker_ = std::thread([this] { work(); });
}

// May be called more than once, as the destructor calls it again: a joined thread is no longer
// joinable. An open already under way is not interrupted, so the join waits for it to end.
void Coordinator::stop() {
  stopping_.store(true);
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (worker_.joinable()) worker_.join();
}

// Callers let go of lock_ first, so that whatever takes the event does not hold up prepare(),
// prepared() or the other thread.
void Coordinator::say(EventKind kind, const std::string& message) {
  state_.events({kind, message});
}

// Queues the work and returns at once; prepared() tells how it went. With epoch 4 served, a
// prepare of 4 is refused and one of 5 is taken.
std::string Coordinator::prepare(uint64_t epoch, const std::string& version,
                                 const std::string& manifest) {
  std::lock_guard<std::mutex> hold(lock_);
  if (epoch <= epoch_.load())
    return "ERR epoch " + std::to_string(epoch) + " is not past the epoch served, " +
           std::to_string(epoch_.load());
  auto it = prepared_.find(epoch);
  if (it != prepared_.end()) {
    // The same request repeated is answered as begun without queueing a second open, so a
    // publisher may ask again after losing the reply.
    if (it->second.version == version && it->second.manifest == manifest) return "";
    return "ERR epoch " + std::to_string(epoch) + " is being prepared for " + it->second.version +
           " already";
  }
  prepared_[epoch] = Prepared{version, manifest, false, "", nullptr};
  to_prepare_.push_back(epoch);
  wake_.notify_all();
  return "";
}

std::string Coordinator::prepared(uint64_t epoch) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = prepared_.find(epoch);
  if (it == prepared_.end()) {
    if (epoch == epoch_.load()) return "READY";  // prepared, and switched to since
    return "ERR no prepare of epoch " + std::to_string(epoch) + " on this node";
  }
  // An entry aborted in mid-open still answers PREPARING, since its error is looked at once done
  // is set, and the worker drops such an entry instead of setting it.
  if (!it->second.done) return "PREPARING";
  return it->second.error.empty() ? "READY" : "ERR " + it->second.error;
}

void Coordinator::abort(uint64_t epoch) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = prepared_.find(epoch);
  if (it == prepared_.end()) return;
  // A finished entry has no further user and goes at once, its snapshot with it. An unfinished one
  // stays as a marker, for the worker will come back to it after its open.
  if (it->second.done) {
    prepared_.erase(it);
  } else {
    it->second.error = "aborted";  // let go by the worker once it is open
  }
}

// Must be called without lock_, which it takes further down and which is not recursive. The order
// matters: the catalog changes first, then the epoch and the cluster state, and switched_ comes
// after these, so that loops woken by it find all of them in place.
bool Coordinator::install(std::shared_ptr<const Snapshot> next, uint64_t epoch) {
  // Read before the move below, after which `next` is empty; the values are for the log line.
  const std::string name = next->name();
  const uint64_t records = next->records();
  const uint32_t held = next->file_count();
  const uint32_t shards = next->placement()->shards;
  // False when the catalog already serves this number or a higher one; then neither the epoch nor
  // the log changes.
  if (!state_.catalog.install(0, std::move(next))) return false;
  epoch_.store(epoch);
  switched_us_.store(unix_us());
  state_.cluster->set_epoch(epoch);
  switched_();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = prepared_.begin(); it != prepared_.end();) {
      // Finished prepares up to this epoch are past use and would keep their files open. Once 5 is
      // installed, finished entries 4 and 5 go and 6 stays; prepared(5) still says READY by
      // comparing with the epoch served.
      it = it->first <= epoch && it->second.done ? prepared_.erase(it) : std::next(it);
    }
  }
  wake_.notify_all();  // the registration says what is served now
  say(EventKind::kLoaded, "db0: serving " + name + " of " + state_.catalog.entry(0).path +
                              " (epoch " + std::to_string(epoch) + ", " + std::to_string(records) +
                              (records == 1 ? " record" : " records") + ", " +
                              std::to_string(held) + " of " + std::to_string(shards) + " shards)");
  return true;
}

// Opens what is asked for, one at a time, off the request path and off the
// thread that keeps the lease.
void Coordinator::work() {
  const cluster::ClusterConfig& config = state_.cluster->config();
  const std::string& path = state_.catalog.entry(0).path;
  const uint32_t node = state_.cluster->self();
  std::string refused_live;  // said once for each live record that did not open
  bool bootstrapped = false;
  Clock::time_point retry_at = Clock::now();
  std::unique_lock<std::mutex> hold(lock_);
  while (!stopping_.load()) {
    // Prepares come before the live record, so that a publish whose prepare is still queued finds
    // its snapshot ready below instead of opening the version twice.
    if (!to_prepare_.empty()) {
      const uint64_t epoch = to_prepare_.front();
      to_prepare_.pop_front();
      auto it = prepared_.find(epoch);
      if (it == prepared_.end()) continue;
      // The open works from copies, as the entry may be changed by other threads while lock_ is
      // free. True asks for the checksums of the shard files as well: a prepare has the time for
      // it, being ahead of the switch.
      Snapshot::ClusterOpen how{
          &config, node, it->second.version, state_.options.load, true, it->second.manifest, epoch};
      hold.unlock();
      say(EventKind::kCluster,
          "prepare of epoch " + std::to_string(epoch) + ": opening " + how.version + " of " + path);
      Result<std::shared_ptr<const Snapshot>> opened = Snapshot::open_cluster(path, how);
      say(EventKind::kCluster,
          "prepare of epoch " + std::to_string(epoch) + ": " +
              (opened.ok() ? how.version + " ready" : "failed: " + opened.status().message()));
      hold.lock();
      // Looked up afresh, since other threads had the map during the open. An abort made meanwhile
      // shows in the error, and the opened snapshot is then dropped at the end of this pass.
      it = prepared_.find(epoch);
      if (it == prepared_.end()) continue;
      if (it->second.error == "aborted") {
        prepared_.erase(it);
        continue;
      }
      it->second.done = true;
      if (opened.ok()) {
        it->second.snapshot = *opened;
      } else {
        it->second.error = opened.status().message();
      }
      continue;
    }
    // wanted_ keeps the newest record and epoch_ what is served, so a failed open leaves this true
    // and is tried again once retry_at has passed.
    const bool want_live = wanted_.epoch > epoch_.load();
    const bool served = state_.catalog.current(0) != nullptr;
    if (want_live && Clock::now() >= retry_at) {
      // A copy, because take_live() may replace wanted_ while the lock is free. A newer record
      // that arrives in that time is picked up on the next pass.
      const cluster::LiveRecord live = wanted_;
      std::shared_ptr<const Snapshot> ready;
      auto it = prepared_.find(live.epoch);
      // A prepare that failed has no snapshot, and one for another version does not count; both
      // lead to a fresh open below.
      if (it != prepared_.end() && it->second.done && it->second.snapshot &&
          it->second.version == live.version)
        ready = it->second.snapshot;
      hold.unlock();
      if (!ready) {
        // Checksums are left out here, unlike in a prepare, so that a node that starts or catches
        // up need not read its shards whole for them. The manifest's hash is still compared when
        // the record names one.
        Snapshot::ClusterOpen how{&config, node,          live.version, state_.options.load,
                                  false,   live.manifest, live.epoch};
        Result<std::shared_ptr<const Snapshot>> opened = Snapshot::open_cluster(path, how);
        if (opened.ok()) {
          ready = *opened;
        } else {
          const std::string message = "db0: refused " + live.version + " (epoch " +
                                      std::to_string(live.epoch) +
                                      "): " + opened.status().message();
          // The text holds version, epoch and reason, so retries that fail alike stay silent while
          // a new reason is logged.
          if (message != refused_live)
            say(EventKind::kRefused,
                message + (served ? "; still serving " + state_.catalog.current(0)->name()
                                  : "; nothing served yet"));
          refused_live = message;
          // Spaces out the attempts; the timed wait at the end of the loop runs until this moment
          // has passed.
          retry_at = Clock::now() + std::chrono::seconds(2);
        }
      }
      if (ready) install(std::move(ready), live.epoch);
      hold.lock();
      continue;
    }
    // Needs bootstrap_, which session() sets once it knows of no live record, so that a starting
    // node does not open CURRENT's version just before learning of another. It is tried once: if
    // it fails, the node waits for a live record.
    if (!served && !want_live && !bootstrapped && bootstrap_) {
      // No publish recorded (or etcd not reached yet): the version CURRENT
      // names, until a live record says otherwise.
      bootstrapped = true;
      hold.unlock();
      // Number 0 puts this version below every publish of epoch 1 or more, so the first live
      // record replaces it whatever its version number.
      Snapshot::ClusterOpen how{&config, node, "", state_.options.load, false, "", 0};
      Result<std::shared_ptr<const Snapshot>> opened = Snapshot::open_cluster(path, how);
      if (opened.ok()) {
        install(*opened, 0);
      } else {
        say(EventKind::kRefused,
            "db0: refused " + path + ": " + opened.status().message() + "; nothing served yet");
      }
      hold.lock();
      continue;
    }
    // Woken early by new work. The timeout brings the loop back for retry_at, which nothing
    // signals.
    wake_.wait_for(hold, milliseconds(500));
  }
}

void Coordinator::take_live(const cluster::LiveRecord& live) {
  std::lock_guard<std::mutex> hold(lock_);
  // Keeps the highest epoch, so a record read again after a reconnect, or one that is older,
  // changes nothing.
  if (live.epoch > wanted_.epoch) wanted_ = live;
  wake_.notify_all();
}

// Takes the full list of registrations, not a change to it: a configured node missing from `kvs`
// counts as lapsed. Keys outside the nodes prefix and names not in the configuration are passed
// over. seen_ needs no lock, as it is used on run()'s thread alone.
void Coordinator::take_nodes(const std::vector<cluster::KeyValue>& kvs) {
  const cluster::ClusterConfig& config = state_.cluster->config();
  const std::string prefix = cluster::nodes_prefix(config);
  std::vector<bool> alive(config.nodes.size(), false);
  for (const cluster::KeyValue& kv : kvs) {
    if (!kv.key.starts_with(prefix)) continue;
    const int i = config.node_index(std::string_view(kv.key).substr(prefix.size()));
    if (i >= 0) alive[static_cast<size_t>(i)] = true;
  }
  seen_.resize(alive.size(), false);
  // Compared with the new state, so that a change is logged once. A node seen for the first time
  // gets the first message; one seen before gets the second, and only when it came or went.
  const std::vector<bool> before = state_.cluster->alive();
  for (size_t i = 0; i < alive.size(); ++i) {
    if (i == state_.cluster->self()) continue;
    const std::string who = "node " + config.nodes[i].name + " (" + config.nodes[i].address() + ")";
    // Nodes not registered yet when this one starts are left out unsaid.
    if (alive[i] && !seen_[i]) {
      say(EventKind::kCluster, who + " serves: in the slot map");
    } else if (alive[i] != before[i] && seen_[i]) {
      say(EventKind::kCluster, who + (alive[i] ? " serves again: back in the slot map"
                                               : " lapsed: left out of the slot map"));
    }
    if (alive[i]) seen_[i] = true;
  }
  state_.cluster->set_alive(std::move(alive));
}

// Called on each pass of the watch loop, it brings the record in etcd up to date and costs no
// request while nothing changed. A switch alters epoch, name and time, hence the text, and so
// leads to a new put.
Status Coordinator::register_self(cluster::Etcd& etcd) {
  const std::shared_ptr<const Snapshot> served = state_.catalog.current(0);
  if (!served) return Status();  // registered once it serves
  const cluster::ClusterConfig& config = state_.cluster->config();
  if (lease_ == 0) {
    Result<int64_t> lease = etcd.grant(config.lease_seconds);
    if (!lease.ok()) return lease.status();
    lease_ = *lease;
    // The old record went with its lease, so the remembered text is forgotten; otherwise an
    // unchanged record would look already put and the node would stay unregistered.
    registered_.clear();
  }
  const cluster::NodeRecord record{state_.cluster->node().id, state_.cluster->node().address(),
                                   epoch_.load(), served->name(), switched_us_.load()};
  const std::string text = cluster::record_text(record);
  if (text == registered_) return Status();
  if (Status s = etcd.put(cluster::node_key(config, state_.cluster->node().name), text, lease_);
      !s.ok())
    return s;
  // Set after the put succeeded, so a failed one is tried again.
  registered_ = text;
  return Status();
}

// One stretch of talking to etcd: everything read afresh, then the watch
// followed and the lease kept, until etcd fails or the node stops.
bool Coordinator::session(cluster::Etcd& etcd) {
  const cluster::ClusterConfig& config = state_.cluster->config();
  int64_t revision = 0;
  // The revision of this read is where the watch takes over, at revision + 1: no change in between
  // is missed and none is seen twice.
  Result<std::vector<cluster::KeyValue>> all = etcd.range(config.prefix(), &revision);
  if (!all.ok()) {
    if (!said_lost_) {
      say(EventKind::kCluster, "coordination service unreachable (" + all.status().message() +
                                   "): serving the last map and version");
      said_lost_ = true;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      bootstrap_ = true;  // nothing known of a live record: CURRENT's, until then
    }
    wake_.notify_all();
    return false;
  }
  std::vector<cluster::KeyValue> nodes;
  bool has_live = false;
  // Everything but the live record is collected as a node; take_nodes() sorts out by prefix what
  // is not. A live record that does not parse counts as none.
  for (const cluster::KeyValue& kv : *all) {
    if (kv.key == cluster::live_key(config)) {
      cluster::LiveRecord live;
      if (cluster::record_parse(kv.value, &live)) {
        has_live = true;
        take_live(live);
      }
    } else {
      nodes.push_back(kv);
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!has_live) bootstrap_ = true;
  }
  wake_.notify_all();
  take_nodes(nodes);
  if (lease_ != 0) {
    // Back after a loss: a lease that lapsed meanwhile is taken anew.
    Result<int64_t> ttl = etcd.keepalive(lease_);
    if (!ttl.ok()) return false;
    // A time to live of 0 is etcd's answer for a lease that is gone; lease_ 0 makes
    // register_self() ask for a new one.
    if (*ttl == 0) {
      say(EventKind::kCluster, "registration lapsed: registering again");
      lease_ = 0;
    }
  }
  if (said_lost_ || !connected_.load()) {
    if (said_lost_) say(EventKind::kCluster, "coordination service back at " + etcd.endpoint());
    said_lost_ = false;
  }
  connected_.store(true);
  Result<std::unique_ptr<cluster::Etcd::Watch>> watch = etcd.watch(config.prefix(), revision + 1);
  if (!watch.ok()) return false;
  // A third of the lease: 10 seconds give 3333 ms, which leaves time for further tries before it
  // lapses. The floor of 200 ms keeps a lease of 0 seconds from sending without pause.
  const milliseconds keep_every(std::max<int64_t>(200, config.lease_seconds * 1000 / 3));
  Clock::time_point kept = Clock::now();
  // The watch brings changes while take_nodes() wants the whole list, so the full set is kept here
  // and each event applied to it.
  std::map<std::string, cluster::KeyValue> present;
  for (const cluster::KeyValue& kv : nodes) present[kv.key] = kv;
  while (!stopping_.load()) {
    if (Status s = register_self(etcd); !s.ok()) {
      say(EventKind::kCluster, "unable to register: " + s.message());
      return false;
    }
    Result<std::vector<cluster::WatchEvent>> events = (*watch)->next(milliseconds(100));
    if (!events.ok()) {
      say(EventKind::kCluster, "etcd watch broken (" + events.status().message() + ")");
      return false;
    }
    bool nodes_changed = false;
    for (const cluster::WatchEvent& e : *events) {
      if (e.kv.key == cluster::live_key(config)) {
        cluster::LiveRecord live;
        // A deleted live record is ignored: the node goes on serving what it has.
        if (!e.deleted && cluster::record_parse(e.kv.value, &live)) take_live(live);
      } else if (e.kv.key.starts_with(cluster::nodes_prefix(config))) {
        nodes_changed = true;
        if (e.deleted) {
          present.erase(e.kv.key);
        } else {
          present[e.kv.key] = e.kv;
        }
      }
    }
    if (nodes_changed) {
      std::vector<cluster::KeyValue> now;
      for (const auto& [key, kv] : present) now.push_back(kv);
      take_nodes(now);
    }
    if (lease_ != 0 && Clock::now() - kept >= keep_every) {
      Result<int64_t> ttl = etcd.keepalive(lease_);
      if (!ttl.ok()) {
        say(EventKind::kCluster,
            "unable to keep the registration alive (" + ttl.status().message() + ")");
        return false;
      }
      kept = Clock::now();
      if (*ttl == 0) {
        say(EventKind::kCluster, "registration lapsed: registering again");
        lease_ = 0;
      }
    }
  }
  return true;
}

void Coordinator::run() {
  cluster::Etcd etcd(state_.cluster->config().etcd, milliseconds(1000));
  while (!stopping_.load()) {
    session(etcd);
    if (stopping_.load()) break;
    // Logs a loss that session() has not reported itself, such as a broken watch after a good
    // start; said_lost_ then keeps the failing retries quiet.
    if (connected_.exchange(false) && !said_lost_) {
      say(EventKind::kCluster, "coordination service lost: serving the last map and version");
      said_lost_ = true;
    }
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate holds the pause to its length, since wake_ is also notified for the worker's
    // sake.
    wake_.wait_for(hold, milliseconds(250), [&] { return stopping_.load(); });
  }
  // A clean stop leaves the slot maps at once, not a lease later.
  if (lease_ != 0) {
    if (Status s = etcd.revoke(lease_); !s.ok()) {
      // The lease lapses by itself.
    }
  }
}

}  // namespace pindrel::serve
