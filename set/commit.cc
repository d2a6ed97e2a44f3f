#include "set/commit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "format/format.h"
#include "pindrel/database.h"
#include "reader/layout.h"
#include "set/files.h"
#include "set/parallel.h"
#include "set/pieces.h"
#include "set/shard.h"

namespace pindrel {

namespace {

constexpr const char* SET_BUILD = "BUILD";

// An exclusive lock on a set's directory, held while a commit switches
// CURRENT and removes old versions, so that commits do so one at a time.
// Readers never take it.
class SetDirLock {
 public:
  ~SetDirLock() {
    if (fd_ >= 0) close(fd_);  // lets go of the lock
  }
  Status lock(const std::string& set_dir) {
    fd_ = open(set_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return Status::system("unable to open " + set_dir, errno);
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return Status::system("unable to lock " + set_dir, errno);
    }
    return Status();
  }

 private:
  int fd_ = -1;
};

// The version directories of `set_dir` by number, complete (holding a
// manifest) or not.
struct VersionDir {
  uint64_t number;
  bool complete;
};

Result<std::vector<VersionDir>> list_versions(const std::string& set_dir) {
  DIR* dir = opendir(set_dir.c_str());
  if (dir == nullptr) return Status::system("unable to read directory " + set_dir, errno);
  std::vector<VersionDir> versions;
  while (struct dirent* e = readdir(dir)) {
    uint64_t number;
    if (!set_version_number(e->d_name, &number)) continue;
    struct stat st;
    std::string manifest = set_dir + "/" + e->d_name + "/" + SET_MANIFEST;
    versions.push_back({number, stat(manifest.c_str(), &st) == 0});
  }
  closedir(dir);
  std::sort(versions.begin(), versions.end(),
            [](const VersionDir& a, const VersionDir& b) { return a.number < b.number; });
  return versions;
}

// What the manifest says of one shard file, read back from the file.
Status describe_shard(const std::string& version_dir, uint32_t shard, ManifestShard* out) {
  out->file = set_shard_name(shard);
  const std::string path = version_dir + "/" + out->file;
  Result<Database> db = Database::open(path);
  if (!db.ok()) return db.status();
  const Layout layout(*db);
  uint64_t slots = 0;
  for (uint32_t b = 0; b < BUCKETS; ++b) slots += layout.table_slots(b);
  out->size = db->file_size();
  out->records = slots / SLOTS_PER_RECORD;
  Result<uint64_t> sum = set_file_checksum(path);
  if (!sum.ok()) return sum.status();
  out->checksum = *sum;
  return Status();
}

// Removes the versions that a commit of `committed` leaves behind: complete
// ones beyond the `keep` newest, and incomplete ones older than `committed`,
// left by builds that died. A build still running is newer than the
// committed version, or loses its directory to a build that overtook it.
Status remove_old_versions(const std::string& set_dir, uint64_t committed, uint32_t keep) {
  Result<std::vector<VersionDir>> versions = list_versions(set_dir);
  if (!versions.ok()) return versions.status();
  uint32_t complete_seen = 0;
  Status first_failure;
  for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
    bool remove;
    if (it->complete) {
      remove = ++complete_seen > keep && it->number != committed;
    } else {
      remove = it->number < committed;
    }
    if (!remove) continue;
    const std::string path = set_version_dir(set_dir, it->number);
    Status removed = fs_remove_tree(path);
    if (!removed.ok() && first_failure.ok())
      first_failure =
          Status::system("unable to remove old version " + path, removed.error_number());
  }
  return first_failure;
}

// Removes, from `dir`, every entry that a step of a set build leaves behind
// when it is killed: temporary files (NAME.tmp-XXXXXXXX) and, with
// `pieces`, the split's pieces, which the shards built from them replace.
Status remove_leftovers(const std::string& dir, bool pieces) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Status::system("unable to read directory " + dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.find(".tmp-") != std::string::npos || (pieces && name == SET_PIECES))
      names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    if (Status s = fs_remove_tree(dir + "/" + name); !s.ok()) return s;
  }
  return Status();
}

}  // namespace

std::string set_version_dir(const std::string& set_dir, uint64_t version) {
  return set_dir + "/" + set_version_name(version);
}

std::string set_live_name(const std::string& set_dir) {
  char target[256];
  const std::string current = set_dir + "/" + SET_CURRENT;
  const ssize_t n = readlink(current.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

Result<uint64_t> set_begin(const std::string& set_dir, uint32_t shards) {
  if (shards == 0 || shards > MAX_SHARDS)
    return Status::error(ErrorCode::kInvalidUse, "a set has 1 to " + std::to_string(MAX_SHARDS) +
                                                     " shards, not " + std::to_string(shards));
  if (mkdir(set_dir.c_str(), 0777) != 0 && errno != EEXIST)
    return Status::system("unable to create set directory " + set_dir, errno);
  Result<std::vector<VersionDir>> versions = list_versions(set_dir);
  if (!versions.ok()) return versions.status();
  uint64_t version = versions->empty() ? 1 : versions->back().number + 1;
  for (;; ++version) {  // another build may claim a number first
    if (mkdir(set_version_dir(set_dir, version).c_str(), 0777) == 0) break;
    if (errno != EEXIST)
      return Status::system("unable to create " + set_version_dir(set_dir, version), errno);
  }
  const std::string dir = set_version_dir(set_dir, version);
  Status s = fs_write_durably(dir + "/" + SET_BUILD,
                              "pindrel-set-build 1\nshards " + std::to_string(shards) + "\n");
  if (s.ok()) s = fs_sync_dir(dir);
  if (s.ok()) s = fs_sync_dir(set_dir);
  if (!s.ok()) return s;
  return version;
}

Result<uint32_t> set_build_shards(const std::string& version_dir) {
  Result<std::string> text = fs_read_small(version_dir + "/" + SET_BUILD);
  if (!text.ok()) return text.status();
  unsigned long shards = 0;
  char tail = 0;
  if (std::sscanf(text->c_str(), "pindrel-set-build 1\nshards %lu%c", &shards, &tail) != 2 ||
      tail != '\n' || shards == 0 || shards > MAX_SHARDS)
    return Status::error(ErrorCode::kCorrupt,
                         version_dir + "/" + SET_BUILD + " is not a set build's description");
  return static_cast<uint32_t>(shards);
}

Result<uint64_t> set_file_checksum(const std::string& path) {
  // Read, not mapped: a mapping of every shard at once counts in the
  // process's resident memory, the whole set's size.
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  Status s = fs_read_each(path, size_t{1} << 20, [&](const unsigned char* p, size_t n) {
    XXH3_64bits_update(&state, p, n);
    return true;
  });
  if (!s.ok()) return s;
  return static_cast<uint64_t>(XXH3_64bits_digest(&state));
}

Status set_commit(const std::string& version_dir, uint32_t keep, Manifest* manifest) {
  const std::string set_dir = fs_parent(version_dir);
  const std::string name = fs_base(version_dir);
  uint64_t version;
  if (!set_version_number(name, &version))
    return Status::error(ErrorCode::kInvalidUse, version_dir + " is not a version directory");
  if (keep == 0) return Status::error(ErrorCode::kInvalidUse, "a set keeps at least 1 version");
  Result<uint32_t> shards = set_build_shards(version_dir);
  if (!shards.ok()) return shards.status();

  // Each shard is opened and read once for its checksum: side by side.
  Manifest m;
  m.function = SHARD_FUNCTION;
  m.shards.resize(*shards);
  std::vector<Status> results(*shards);
  set_parallel(*shards,
               [&](uint32_t i) { results[i] = describe_shard(version_dir, i, &m.shards[i]); });
  for (const Status& s : results) {
    if (!s.ok()) return s;
  }

  Status s = remove_leftovers(version_dir, true);
  if (s.ok()) s = fs_write_durably(version_dir + "/" + SET_MANIFEST, manifest_text(m));
  if (s.ok()) s = fs_sync_dir(version_dir);
  if (!s.ok()) return s;

  SetDirLock lock;
  if (Status locked = lock.lock(set_dir); !locked.ok()) return locked;
  // CURRENT never moves back: a late second run of an older version's commit
  // (a scheduler's retry, say) finds a newer version live and leaves it.
  if (uint64_t live; set_version_number(set_live_name(set_dir), &live) && live > version) {
    *manifest = std::move(m);
    return Status();
  }
  const std::string current = set_dir + "/" + SET_CURRENT;
  const std::string link = fs_temp_beside(current);
  if (symlink(name.c_str(), link.c_str()) != 0)
    return Status::system("unable to create " + link, errno);
  if (rename(link.c_str(), current.c_str()) != 0) {
    int err = errno;
    unlink(link.c_str());
    return Status::system("unable to rename " + link + " to " + current, err);
  }
  *manifest = std::move(m);
  if (Status synced = fs_sync_dir(set_dir); !synced.ok()) return synced;
  if (Status removed = remove_leftovers(set_dir, false); !removed.ok()) return removed;
  return remove_old_versions(set_dir, version, keep);
}

}  // namespace pindrel
