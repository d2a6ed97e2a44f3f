// What the server serves: the databases given on its command line, Redis
// database 0, 1, ... in their order, each a database file or a set. A
// Snapshot is one version of one of them, opened, immutable and shared: any
// thread answers any key from it without a lock. The Catalog holds the
// version each database serves now and switches it, atomically and never
// backwards, when a newer one has been opened and warmed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "cluster/config.h"
#include "cluster/placement.h"
#include "pindrel/database.h"
#include "pindrel/set.h"
#include "pindrel/status.h"

namespace pindrel::serve {

// Identifies the file behind a path: a rename over it gives another.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One version of one served database.
class Snapshot {
 public:
  // Opens `path`: a directory as a set (its CURRENT's version, or the version
  // it is), anything else as a database file; with `load`, into private
  // memory (OpenOptions::load). `file_number` numbers a file's versions, as
  // a set's are numbered by their commits. Then touches every page, so that
  // the first requests do not pay for the faults.
  static Result<std::shared_ptr<const Snapshot>> open(const std::string& path, bool is_set,
                                                      bool load, uint64_t file_number);

  // How a node of a cluster opens its part of a version.
  struct ClusterOpen {
    const cluster::ClusterConfig* config;
    uint32_t node;
    std::string version;           // "v00000007"; empty: the version the set's CURRENT names
    bool load = false;             // as open()'s
    bool checksums = false;        // also check each shard's XXH3-64 against the manifest
    std::string manifest;          // the XXH3-64 (16 hex digits) the MANIFEST must have; empty: any
    uint64_t number = UINT64_MAX;  // the snapshot's number (a publish's epoch); UINT64_MAX:
                                   // the version's own
  };
  // Opens, of a version of the set in `set_dir`, the shards that the
  // placement puts on `how.node` and no others, each checked against the
  // manifest (its size and record count; with checksums, its XXH3-64). Fails
  // with kInvalidUse for a set not built with the redis-slot shard function,
  // whose shards are no ranges of slots, and as Set::open does otherwise.
  static Result<std::shared_ptr<const Snapshot>> open_cluster(const std::string& set_dir,
                                                              const ClusterOpen& how);

  // As Database::get_many, in the key's file.
  Status get_many(std::span<const std::string_view> keys, std::span<Database::Hit> hits) const;
  // Every record of `key`, in input order; `key` must outlive the cursor.
  KeyCursor find(std::string_view key) const;

  // The files of records: one for a database, a set's shards in order; in
  // cluster mode, the shards this node holds, in order.
  uint32_t file_count() const {
    return set_ ? set_->shard_count() : db_ ? 1 : static_cast<uint32_t>(held_.size());
  }
  const Database& file(uint32_t i) const {
    return set_ ? set_->shard(i) : db_ ? *db_ : held_[i].db;
  }
  const std::string& file_path(uint32_t i) const {
    return set_ ? set_->shard_path(i) : db_ ? path_ : held_[i].path;
  }

  // Cluster mode: the placement the version was opened by (null outside
  // cluster mode), the shard count, the XXH3-64 of its manifest, and whether
  // the shard of `key` is open here. get_many and find require that it is.
  const std::shared_ptr<const cluster::Placement>& placement() const { return placement_; }
  const std::string& manifest() const { return manifest_; }
  bool holds(std::string_view key) const;

  uint64_t records() const { return records_; }
  // The version's number (a set's commit number; for a file, the count of
  // versions this server opened) and its name ("v00000007", "file-3").
  uint64_t number() const { return number_; }
  const std::string& name() const { return name_; }
  bool is_set() const { return set_ != nullptr; }
  FileIdentity identity() const { return identity_; }

 private:
  Snapshot() = default;
  struct Held {
    uint32_t shard;
    Database db;
    std::string path;
  };
  const Database* held_shard(std::string_view key) const;
  std::string path_;
  std::unique_ptr<Database> db_;
  std::shared_ptr<const SetVersion> set_;
  std::vector<Held> held_;        // cluster mode
  std::vector<int32_t> held_at_;  // [shard]: its index in held_, or -1
  std::shared_ptr<const cluster::Placement> placement_;
  std::string manifest_;
  uint64_t records_ = 0;
  uint64_t number_ = 0;
  std::string name_;
  FileIdentity identity_;
};

// The served databases and the version each serves.
class Catalog {
 public:
  struct Entry {
    std::string path;  // as given
    bool is_set = false;
  };
  explicit Catalog(std::vector<Entry> entries);

  size_t size() const { return dbs_.size(); }
  const Entry& entry(size_t db) const { return dbs_[db]->entry; }

  // The version database `db` serves now; null before its first is loaded.
  std::shared_ptr<const Snapshot> current(size_t db) const;
  // Bumped by every switch: a reader that saw the same value holds the
  // versions current now.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Makes `next` the version of `db` unless it is not newer than the one
  // served; returns whether it did. Readers that hold the old version keep
  // it until they let it go, the last one releasing it.
  bool install(size_t db, std::shared_ptr<const Snapshot> next);

 private:
  struct Slot {
    Entry entry;
    mutable std::mutex lock;
    std::shared_ptr<const Snapshot> current;
  };
  std::vector<std::unique_ptr<Slot>> dbs_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace pindrel::serve
