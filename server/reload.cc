/*
 * One thread runs look() over each database, first when it starts and then after every wakeup or
 * poll timeout. look() compares a cheap mark of what the path holds (the target of CURRENT, or a
 * file's device, inode, size and mtime) with the served snapshot, opens a version on a difference
 * and installs it in the catalog; failures go through refuse(). Once the thread runs, watched_ is
 * its alone, and other threads reach it through the atomics and the eventfd. start() must precede
 * a useful look_now(), and stop() joins the thread before the descriptors close.
 */
#include "server/reload.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel::serve {

namespace {

// The directory is watched and not the file, because a watch follows an inode and would stay with
// the old file after a rename over it. "a.db" gives ".", "/a.db" gives "/", "/x/a.db" gives "/x".
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string identity_text(const FileIdentity& id) {
  return std::to_string(id.dev) + ":" + std::to_string(id.ino) + ":" + std::to_string(id.size) +
         ":" + std::to_string(id.mtime_ns);
}

std::string db_name(size_t db) {
  return "db" + std::to_string(db);
}

}  // namespace

// watched_ has one entry for each catalog entry, under the same index. The catalog is held by
// reference and must outlive the thread.
Reloader::Reloader(Catalog& catalog, ReloadOptions options, EventSink events,
                   std::function<void()> switched)
    : catalog_(catalog),
      options_(options),
      events_(std::move(events)),
      switched_(std::move(switched)),
      watched_(catalog.size()) {}

// The thread polls both descriptors, so it has to be joined before they are closed.
Reloader::~Reloader() {
  stop();
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool Reloader::start() {
  // Nonblocking, because run() drains the descriptor until a read fails.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  if (options_.inotify) {
    inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd_ < 0)
      events_({EventKind::kWarning, std::string("inotify unavailable (") + std::strerror(errno) +
                                        "): watching by polling alone"});
  }
  for (size_t db = 0; db < catalog_.size(); ++db) {
    const Catalog::Entry& e = catalog_.entry(db);
    std::string dir = directory_of(e.path);
    if (e.is_set) {
      struct stat st;
      // lstat does not follow the link, so a CURRENT whose target is missing still marks a set's
      // directory, as does any error but ENOENT.
      if (lstat((e.path + "/CURRENT").c_str(), &st) == 0 || errno != ENOENT) {
        watched_[db].set_dir = e.path;
        dir = e.path;
      } else {
        dir.clear();  // one version's directory: it never changes
      }
    }
    if (inotify_fd_ >= 0 && !dir.empty() &&
        inotify_add_watch(inotify_fd_, dir.c_str(),
                          IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE) < 0)
      events_({EventKind::kWarning, db_name(db) + ": unable to watch " + dir + " (" +
                                        std::strerror(errno) + "): watching by polling alone"});
  }
  // Started last, so the thread sees the descriptors and set_dir values written above without a
  // lock.
  thread_ = std::thread([this] { run(); });
  return true;
}

void Reloader::look_now() {
  // Set before the write, so that the thread finds the flag when the eventfd wakes it.
  forced_.store(true);
  const uint64_t one = 1;
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0) {
    // The counter is full, so a wakeup is pending already.
  }
}

void Reloader::stop() {
  // Not joinable means never started or already joined, which lets the destructor call stop()
  // again.
  if (!thread_.joinable()) return;
  stopping_.store(true);
  look_now();
  thread_.join();
}

void Reloader::run() {
  for (size_t db = 0; db < catalog_.size(); ++db) look(db, true);
  while (!stopping_.load()) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    // A timeout falls through to the looks below, so changes are found without any event.
    const int ready = poll(fds, inotify_fd_ >= 0 ? 2 : 1, static_cast<int>(options_.poll.count()));
    if (stopping_.load()) break;
    if (ready > 0) {
      // Drain both: one look answers any number of events.
      char buf[4096];
      while (inotify_fd_ >= 0 && read(inotify_fd_, buf, sizeof buf) > 0) {
      }
      uint64_t count;
      while (read(wake_fd_, &count, sizeof count) > 0) {
      }
    }
    // Taken after the drain: a look_now() that comes later leaves the eventfd readable, so the
    // next poll returns at once and the request is not lost.
    const bool forced = forced_.exchange(false);
    for (size_t db = 0; db < catalog_.size(); ++db) look(db, forced);
  }
}

// Each refusal is counted, even when its event is held back as a repeat.
void Reloader::refuse(size_t db, const std::string& what, const std::string& why) {
  Watched& w = watched_[db];
  refusals_.fetch_add(1, std::memory_order_relaxed);
  const std::string message = db_name(db) + ": refused " + what + ": " + why;
  w.refused = what;
  if (message == w.last_message) return;  // said once, not at every look
  w.last_message = message;
  const std::shared_ptr<const Snapshot> served = catalog_.current(db);
  events_({EventKind::kRefused,
           message + (served ? "; still serving " + served->name() : "; nothing served yet")});
}

void Reloader::look(size_t db, bool forced) {
  const Catalog::Entry& e = catalog_.entry(db);
  Watched& w = watched_[db];
  const std::shared_ptr<const Snapshot> served = catalog_.current(db);
  std::string what;  // what the path holds now, as refuse() names it
  if (e.is_set) {
    if (!w.set_dir.empty()) {
      char target[256];
      // readlink adds no terminating NUL, so the length comes from n.
      const ssize_t n = readlink((w.set_dir + "/CURRENT").c_str(), target, sizeof target - 1);
      if (n < 0) {
        if (!served || forced) refuse(db, e.path + "/CURRENT", std::strerror(errno));
        return;
      }
      what.assign(target, static_cast<size_t>(n));
    } else {
      if (served) return;  // one version's directory
      what = e.path;
    }
    if (served && what == served->name()) return;
  } else {
    struct stat st;
    if (stat(e.path.c_str(), &st) != 0) {
      if (!served || forced) refuse(db, e.path, std::strerror(errno));
      return;
    }
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
    const FileIdentity id{st.st_dev, st.st_ino, st.st_size,
                          int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    if (served && id == served->identity()) return;
    what = identity_text(id);
  }
  if (what == w.refused && !forced) return;

  Result<std::shared_ptr<const Snapshot>> next =
      options_.open ? options_.open(e.path, e.is_set, options_.load, w.file_versions + 1)
                    : Snapshot::open(e.path, e.is_set, options_.load, w.file_versions + 1);
  if (!next.ok()) return refuse(db, e.is_set ? what : e.path, next.status().message());
  const std::shared_ptr<const Snapshot>& v = *next;
  // Counted after a successful open, so a failed one leaves its number to the next attempt.
  if (!e.is_set) ++w.file_versions;
  if (!catalog_.install(db, v)) {
    // Only a set's numbers can go back: CURRENT set by hand to an older version.
    return refuse(
        db, v->name(),
        "older than " + (served ? served->name() : std::string("none")) + ", the version served");
  }
  // With the old message gone, the same refusal is reported afresh if it comes back after this
  // success.
  w.refused.clear();
  w.last_message.clear();
  switches_.fetch_add(1, std::memory_order_relaxed);
  // Called after install(), so the threads it reaches already find the new version in the catalog.
  switched_();
  events_({EventKind::kLoaded,
           db_name(db) + ": serving " + v->name() + " of " + e.path + " (" +
               std::to_string(v->records()) + (v->records() == 1 ? " record" : " records") +
               (e.is_set ? ", " + std::to_string(v->file_count()) + " shards" : std::string()) +
               ")"});
}

}  // namespace pindrel::serve
