#include "set_build/commit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format/format.h"
#include "io/files.h"
#include "pindrel/database.h"
#include "pindrel/set.h"
#include "set/parallel.h"
#include "set/shard.h"
#include "set_build/pieces.h"

namespace pindrel {

namespace {

// An exclusive flock on a directory or file, held while it lives. On a set's
// directory it makes commits and rollbacks switch CURRENT and remove old
// versions one at a time; on a version's BUILD file, it makes two commits of
// one version write its manifest one at a time. Readers never take it.
class ExclusiveLock {
 public:
  ~ExclusiveLock() {
    if (fd_ >= 0) close(fd_);  // lets go of the lock
  }
  Status lock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return Status::system("unable to open " + path, errno);
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return Status::system("unable to lock " + path, errno);
    }
    return Status();
  }

 private:
  int fd_ = -1;
};

// What the manifest says of one shard file, read back from the file.
Status describe_shard(const std::string& version_dir, uint32_t shard, ManifestShard* out) {
  out->file = set_shard_name(shard);
  const std::string path = version_dir + "/" + out->file;
  Result<Database> db = Database::open(path);
  if (!db.ok()) return db.status();
  out->size = db->file_size();
  out->records = db->record_count();
  Result<uint64_t> sum = set_file_checksum(path);
  if (!sum.ok()) return sum.status();
  out->checksum = *sum;
  return Status();
}

// Removes the versions that a commit of `committed` leaves behind: complete
// ones beyond the `keep` newest, and incomplete ones older than `committed`,
// left by builds that died or steps whose version can no longer go live;
// none that a process holds. An incomplete version that awaits only its
// commit (set_version_awaits_commit) and is newer than `previous`, the
// version live before, stays: its commit may be on its way (two commits at
// once), and the next commit takes it if it never comes.
Status remove_old_versions(const std::string& set_dir, uint64_t committed, uint64_t previous,
                           uint32_t keep) {
  Result<std::vector<SetVersionEntry>> versions = set_list_versions(set_dir);
  if (!versions.ok()) return versions.status();
  uint32_t complete_seen = 0;
  Status first_failure;
  for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
    bool remove;
    if (it->complete) {
      remove = ++complete_seen > keep && it->number != committed;
    } else {
      remove = it->number < committed &&
               !(it->number > previous &&
                 set_version_awaits_commit(set_version_dir(set_dir, it->number)));
    }
    if (!remove) continue;
    const std::string path = set_version_dir(set_dir, it->number);
    bool removed;
    Status s = set_remove_held_dir(path, &removed);
    if (!s.ok() && first_failure.ok())
      first_failure = Status::system("unable to remove old version " + path, s.error_number());
  }
  return first_failure;
}

// Removes the file or directory `path`, a leftover of a killed run, unless a
// live process holds it (a temporary file that a build is writing, locked
// by it; a directory that a begin is making).
Status remove_unheld(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Status();  // gone already
  bool removed;
  if (S_ISDIR(st.st_mode)) return set_remove_held_dir(path, &removed);
  if (S_ISREG(st.st_mode)) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Status();
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    Status s;
    if (!held && unlink(path.c_str()) != 0 && errno != ENOENT)
      s = Status::system("unable to remove " + path, errno);
    close(fd);
    return s;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return Status::system("unable to remove " + path, errno);
  return Status();
}

// Removes, from `dir`, every entry that a step of a set build leaves behind
// when it is killed: temporary files and directories (NAME.tmp-XXXXXXXX)
// and, with `pieces`, the split's pieces, which the shards built from them
// replace.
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
    if (Status s = remove_unheld(dir + "/" + name); !s.ok()) return s;
  }
  return Status();
}

// Points CURRENT in `set_dir` at the version named `name` by an atomic
// rename of a new link, and syncs the directory. Under the set's lock.
Status point_current(const std::string& set_dir, const std::string& name) {
  const std::string current = set_dir + "/" + SET_CURRENT;
  std::string link = current + ".tmp-XXXXXXXX";
  if (const int err = fs_create_beside(current, &link,
                                       [&](const std::string& temp) {
                                         return symlink(name.c_str(), temp.c_str()) != 0 ? errno
                                                                                         : 0;
                                       });
      err != 0)
    return Status::system("unable to create " + link, err);
  if (rename(link.c_str(), current.c_str()) != 0) {
    const int err = errno;
    unlink(link.c_str());
    return Status::system("unable to rename " + link + " to " + current, err);
  }
  return fs_sync_dir(set_dir);
}

// Renames the directory `from` to `to` unless `to` exists. Where the file
// system cannot refuse to replace, a plain rename still never replaces a
// version: every version directory appears with its BUILD in it, and a
// rename replaces only an empty directory.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<uint64_t> set_begin(const std::string& set_dir, uint32_t shards) {
  return set_begin(set_dir, shards, nullptr);
}

Result<uint64_t> set_begin(const std::string& set_dir, uint32_t shards, SetHold* hold) {
  if (shards == 0 || shards > MAX_SHARDS)
    return Status::error(ErrorCode::kInvalidUse, "a set has 1 to " + std::to_string(MAX_SHARDS) +
                                                     " shards, not " + std::to_string(shards));
  if (mkdir(set_dir.c_str(), 0777) != 0 && errno != EEXIST)
    return Status::system("unable to create set directory " + set_dir, errno);
  // The version is made under a name of its own and renamed into place with
  // its BUILD file, held: a commit never sees it unheld, nor without BUILD.
  SetHold held;
  Status unheld;
  const std::string begin = set_dir + "/" + SET_BEGIN;
  std::string temp = begin + ".tmp-XXXXXXXX";
  const int made = fs_create_beside(begin, &temp, [&](const std::string& name) {
    if (mkdir(name.c_str(), 0777) != 0) return errno;
    unheld = set_hold_new(name, &held);
    // A commit took it for a killed run's leftover before it was held.
    return unheld.error_number() == ENOENT ? EEXIST : 0;
  });
  if (made != 0) return Status::system("unable to create " + temp, made);
  if (!unheld.ok()) return unheld;
  auto fail = [&](Status s) {
    fs_remove_tree(temp);
    return s;
  };
  std::string build = "pindrel-set-build 1\nshards " + std::to_string(shards) + "\n";
  if (hold != nullptr) build += std::string(SET_BUILD_HELD) + "\n";
  Status s = fs_write_durably(temp + "/" + SET_BUILD, build);
  if (s.ok()) s = fs_sync_dir(temp);
  if (!s.ok()) return fail(s);
  Result<std::vector<SetVersionEntry>> versions = set_list_versions(set_dir);
  if (!versions.ok()) return fail(versions.status());
  uint64_t version = versions->empty() ? 1 : versions->back().number + 1;
  for (;; ++version) {  // another build may claim a number first
    const int err = rename_no_replace(temp, set_version_dir(set_dir, version));
    if (err == 0) break;
    if (err != EEXIST && err != ENOTEMPTY)
      return fail(Status::system(
          "unable to rename " + temp + " to " + set_version_dir(set_dir, version), err));
  }
  if (Status synced = fs_sync_dir(set_dir); !synced.ok()) return synced;
  if (hold != nullptr) *hold = std::move(held);
  return version;
}

Status set_commit(const std::string& version_dir, uint32_t keep, Manifest* manifest,
                  SetCommitReport* report) {
  SetCommitReport unreported;
  if (report == nullptr) report = &unreported;
  *report = SetCommitReport{};
  const std::string set_dir = fs_parent(version_dir);
  const std::string name = fs_base(version_dir);
  uint64_t version;
  if (!set_version_number(name, &version))
    return Status::error(ErrorCode::kInvalidUse, version_dir + " is not a version directory");
  if (keep == 0) return Status::error(ErrorCode::kInvalidUse, "a set keeps at least 1 version");
  SetHold hold;
  if (Status s = set_hold(version_dir, &hold); !s.ok()) return s;
  Result<uint32_t> shards = set_build_shard_count(version_dir);
  if (!shards.ok()) return shards.status();
  ExclusiveLock committing;  // another commit of this version waits here
  if (Status s = committing.lock(version_dir + "/" + SET_BUILD); !s.ok()) return s;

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
  if (s.ok()) s = fs_sync_dir(version_dir);  // the shards' names, before the manifest's
  if (s.ok()) s = fs_write_durably(version_dir + "/" + SET_MANIFEST, manifest_text(m));
  if (s.ok()) s = fs_sync_dir(version_dir);
  if (!s.ok()) return s;
  *manifest = std::move(m);

  ExclusiveLock lock;
  if (Status locked = lock.lock(set_dir); !locked.ok()) return locked;
  // CURRENT never moves back: a late second run of an older version's commit
  // (a scheduler's retry, say), or one that lost the race to a newer one,
  // leaves the newer version live; so does a commit of a version older than
  // one rolled back from.
  report->live_version = set_live_name(set_dir);
  uint64_t previous = 0;
  if (uint64_t live; set_version_number(report->live_version, &live)) {
    previous = live;
    report->newer = report->live_version;
    if (live > version) return Status();
    Result<std::vector<SetVersionEntry>> versions = set_list_versions(set_dir);
    if (!versions.ok()) return versions.status();
    for (const SetVersionEntry& e : *versions) {
      report->newer = set_version_name(e.number);
      if (e.complete && e.number > version) return Status();
    }
    report->newer.clear();
  }
  if (Status switched = point_current(set_dir, name); !switched.ok()) {
    report->live_version = set_live_name(set_dir);
    report->live = report->live_version == name;
    return switched;
  }
  report->live = true;
  report->live_version = name;
  report->cleanup = remove_leftovers(set_dir, false);
  if (Status removed = remove_old_versions(set_dir, version, previous, keep);
      !removed.ok() && report->cleanup.ok())
    report->cleanup = removed;
  return Status();
}

Result<uint64_t> set_rollback_target(const std::string& set_dir) {
  const std::string live = set_live_name(set_dir);
  uint64_t number;
  if (!set_version_number(live, &number)) {
    if (access(set_dir.c_str(), F_OK) != 0)
      return Status::system("unable to open set " + set_dir, errno);
    return Status::error(ErrorCode::kInvalidUse,
                         set_dir + " has no CURRENT naming a version: not a set's directory");
  }
  const uint64_t before = set_version_before(set_dir, number);
  if (before == 0)
    return Status::error(ErrorCode::kInvalidUse,
                         "no complete version of " + set_dir + " is older than " + live);
  return before;
}

Status set_rollback(const std::string& set_dir, uint64_t version, bool* was_live) {
  *was_live = false;
  const std::string name = set_version_name(version);
  const std::string dir = set_version_dir(set_dir, version);
  const std::string live = set_live_name(set_dir);
  if (live.empty()) {
    if (access(set_dir.c_str(), F_OK) != 0)
      return Status::system("unable to open set " + set_dir, errno);
    return Status::error(ErrorCode::kInvalidUse,
                         set_dir + " has no CURRENT naming a version: not a set's directory");
  }
  if (live == name) {
    *was_live = true;
    return Status();
  }
  Result<std::vector<SetVersionEntry>> versions = set_list_versions(set_dir);
  if (!versions.ok()) return versions.status();
  const auto entry = std::find_if(versions->begin(), versions->end(),
                                  [&](const SetVersionEntry& e) { return e.number == version; });
  if (entry == versions->end() || !entry->complete)
    return Status::error(ErrorCode::kInvalidUse,
                         dir + (entry == versions->end() ? " is not there"
                                                         : " is not complete: it has no MANIFEST"));

  // Held while it is checked, so that no commit removes it meanwhile.
  SetHold hold;
  if (Status s = set_hold(dir, &hold); !s.ok()) return s;
  Result<Set> opened = Set::open(dir);
  if (!opened.ok()) return opened.status();
  Result<uint64_t> checked = verify(*opened->pin());
  if (!checked.ok()) return checked.status();

  ExclusiveLock lock;
  if (Status locked = lock.lock(set_dir); !locked.ok()) return locked;
  if (const std::string now = set_live_name(set_dir); now != live)
    return Status::error(ErrorCode::kSystem, set_dir + "/" + SET_CURRENT + " moved from " + live +
                                                 " to " + now + " while " + name +
                                                 " was checked: run the rollback again");
  return point_current(set_dir, name);
}

}  // namespace pindrel
