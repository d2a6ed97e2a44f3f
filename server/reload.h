// Keeps each served database on its newest version: watches the files (a
// set's CURRENT, a file's name) through inotify on their directories, and
// looks at them on a timer besides, which alone keeps it right on file
// systems that inotify does not see (NFS, FUSE); look_now() (SIGHUP) asks
// for a look at once. A new version is opened and warmed on this thread,
// never on a request's, then switched in by the Catalog. A version that does
// not open, or is older than the one served, is refused with an event, and
// the one served stays.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/data.h"
#include "server/events.h"

namespace pindrel::serve {

struct ReloadOptions {
  bool load = false;  // OpenOptions::load for every version opened
  std::chrono::milliseconds poll{500};
  bool inotify = true;
  // Opens a version, as Snapshot::open's arguments say; Snapshot::open when
  // empty (cluster mode opens a node's shards alone).
  std::function<Result<std::shared_ptr<const Snapshot>>(const std::string& path, bool is_set,
                                                        bool load, uint64_t file_number)>
      open;
};

class Reloader {
 public:
  // `switched` is called after each switch, so that the request threads let
  // go of the version it replaced.
  Reloader(Catalog& catalog, ReloadOptions options, EventSink events,
           std::function<void()> switched);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Starts the thread, which opens each database's first version at once.
  // False, with errno set, when the thread's descriptors cannot be had.
  bool start();
  // Looks at every database now, retrying versions refused before.
  void look_now();
  void stop();

  uint64_t switches() const { return switches_.load(std::memory_order_relaxed); }
  uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

 private:
  struct Watched {
    std::string set_dir;  // for a set's directory: where CURRENT is; else empty
    std::string refused;  // what was refused last (a version's name, a file's identity)
    std::string last_message;
    uint64_t file_versions = 0;
  };
  void run();
  void look(size_t db, bool forced);
  void refuse(size_t db, const std::string& what, const std::string& why);

  Catalog& catalog_;
  ReloadOptions options_;
  EventSink events_;
  std::function<void()> switched_;
  std::vector<Watched> watched_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> forced_{false};
  std::atomic<uint64_t> switches_{0};
  std::atomic<uint64_t> refusals_{0};
  std::thread thread_;
};

}  // namespace pindrel::serve
