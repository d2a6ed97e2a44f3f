#include "set/versions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/files.h"
#include "set/manifest.h"
#include "set/shard.h"

namespace pindrel {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `fd`, a directory opened as `path`, is still the one that `path`
// names: a removal may have taken it, and another directory the name, since.
bool still_named(int fd, const std::string& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && held.st_nlink > 0 && stat(path.c_str(), &named) == 0 &&
         same_file(held, named);
}

// Takes a shared flock on `fd`, waiting for an exclusive one to end.
int lock_shared(int fd) {
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Why a version directory is not there, for a step that was to work on it:
// its BUILD file cannot be opened, and perhaps why.
Status version_gone(const std::string& version_dir) {
  std::string reason = std::strerror(ENOENT);
  uint64_t version, live;
  const std::string set_dir = fs_parent(version_dir);
  if (set_version_number(fs_base(version_dir), &version) &&
      set_version_number(set_live_name(set_dir), &live) && live > version) {
    reason += " (" + set_version_name(live) +
              ", newer, is live: a commit removes the older versions that no build or step "
              "holds at the time)";
  }
  return Status::system("unable to open " + version_dir + "/" + SET_BUILD, ENOENT, reason);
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

Result<std::vector<SetVersionEntry>> set_list_versions(const std::string& set_dir) {
  DIR* dir = opendir(set_dir.c_str());
  if (dir == nullptr) return Status::system("unable to read directory " + set_dir, errno);
  std::vector<SetVersionEntry> versions;
  Status s;
  for (;;) {
    errno = 0;
    const struct dirent* e = readdir(dir);
    if (e == nullptr) {
      if (errno != 0) s = Status::system("unable to read directory " + set_dir, errno);
      break;
    }
    uint64_t number;
    if (!set_version_number(e->d_name, &number)) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;  // gone meanwhile, or not a directory
    const std::string manifest = std::string(e->d_name) + "/" + SET_MANIFEST;
    versions.push_back(
        {number, fstatat(dirfd(dir), manifest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0});
  }
  closedir(dir);
  if (!s.ok()) return s;
  std::sort(versions.begin(), versions.end(),
            [](const SetVersionEntry& a, const SetVersionEntry& b) { return a.number < b.number; });
  return versions;
}

uint64_t set_version_before(const std::string& set_dir, uint64_t version) {
  uint64_t before = 0;
  if (Result<std::vector<SetVersionEntry>> all = set_list_versions(set_dir); all.ok()) {
    for (const SetVersionEntry& e : *all) {
      if (e.complete && e.number < version) before = e.number;
    }
  }
  return before;
}

Result<uint32_t> set_build_shards(const std::string& version_dir) {
  Result<std::string> text = fs_read_small(version_dir + "/" + SET_BUILD);
  if (!text.ok()) {
    if (text.status().error_number() == ENOENT) return version_gone(version_dir);
    return text.status();
  }
  unsigned long shards = 0;
  char tail = 0;
  if (std::sscanf(text->c_str(), "pindrel-set-build 1\nshards %lu%c", &shards, &tail) != 2 ||
      tail != '\n' || shards == 0 || shards > MAX_SHARDS)
    return Status::error(ErrorCode::kCorrupt,
                         version_dir + "/" + SET_BUILD + " is not a set build's description");
  return static_cast<uint32_t>(shards);
}

bool set_version_awaits_commit(const std::string& version_dir) {
  Result<std::string> text = fs_read_small(version_dir + "/" + SET_BUILD);
  std::string held_line = "\n";  // piece by piece: a chain of + draws a false -Wrestrict
  held_line.append(SET_BUILD_HELD).append("\n");
  if (!text.ok() || text->find(held_line) != std::string::npos) return false;
  Result<uint32_t> shards = set_build_shards(version_dir);
  if (!shards.ok()) return false;
  for (uint32_t i = 0; i < *shards; ++i) {
    struct stat st;
    if (stat((version_dir + "/" + set_shard_name(i)).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return false;
  }
  return true;
}

Result<std::vector<SetVersionFacts>> set_describe_versions(const std::string& set_dir) {
  Result<std::vector<SetVersionEntry>> all = set_list_versions(set_dir);
  if (!all.ok()) return all.status();
  const std::string live = set_live_name(set_dir);
  std::vector<SetVersionFacts> facts;
  for (const SetVersionEntry& e : *all) {
    SetVersionFacts f;
    f.number = e.number;
    f.live = set_version_name(e.number) == live;
    const std::string dir = set_version_dir(set_dir, e.number);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) f.time = st.st_mtime;
    Result<std::string> text = fs_read_small(dir + "/" + SET_MANIFEST);
    Manifest m;
    std::string error;
    if (text.ok() && manifest_parse(*text, &m, &error)) {
      f.complete = true;
      f.shards = static_cast<uint32_t>(m.shards.size());
      for (const ManifestShard& shard : m.shards) {
        f.records += shard.records;
        f.bytes += shard.size;
      }
      if (stat((dir + "/" + SET_MANIFEST).c_str(), &st) == 0) f.time = st.st_mtime;
    } else {
      f.damaged = text.ok() || text.status().error_number() != ENOENT;
      if (Result<uint32_t> shards = set_build_shards(dir); shards.ok()) f.shards = *shards;
      if (stat((dir + "/" + SET_BUILD).c_str(), &st) == 0) f.time = st.st_mtime;
    }
    facts.push_back(f);
  }
  return facts;
}

SetHold& SetHold::operator=(SetHold&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void SetHold::release() {
  if (fd_ >= 0) close(fd_);  // lets go of the lock
  fd_ = -1;
}

Status set_hold(const std::string& version_dir, SetHold* hold) {
  hold->release();
  const int fd = open(version_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return version_gone(version_dir);
    return Status::system("unable to open " + version_dir, errno);
  }
  if (const int err = lock_shared(fd); err != 0) {
    close(fd);
    return Status::system("unable to lock " + version_dir, err);
  }
  if (!still_named(fd, version_dir)) {
    close(fd);
    return version_gone(version_dir);
  }
  hold->fd_ = fd;
  return Status();
}

Status set_hold_new(const std::string& dir, SetHold* hold) {
  hold->release();
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Status::system("unable to open " + dir, errno);
  if (const int err = lock_shared(fd); err != 0) {
    close(fd);
    return Status::system("unable to lock " + dir, err);
  }
  if (!still_named(fd, dir)) {
    close(fd);
    return Status::system("unable to open " + dir, ENOENT);
  }
  hold->fd_ = fd;
  return Status();
}

Status set_remove_held_dir(const std::string& dir, bool* removed) {
  *removed = false;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      *removed = true;
      return Status();
    }
    if (err != ENOTDIR && err != ELOOP) return Status::system("unable to open " + dir, err);
    // A file or a link: nothing can hold it.
    if (unlink(dir.c_str()) != 0 && errno != ENOENT)
      return Status::system("unable to remove " + dir, errno);
    *removed = true;
    return Status();
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return Status();  // held: a build or step works on it
    return Status::system("unable to lock " + dir, err);
  }
  if (!still_named(fd, dir)) {  // another removal took it first
    close(fd);
    *removed = true;
    return Status();
  }
  // The manifest goes first, and durably: until then every shard it lists
  // must stay.
  Status s;
  if (unlinkat(fd, SET_MANIFEST, 0) == 0) {
    if (fsync(fd) != 0) s = Status::system("unable to fsync " + dir, errno);
  } else if (errno != ENOENT) {
    s = Status::system("unable to remove " + dir + "/" + SET_MANIFEST, errno);
  }
  if (s.ok()) s = fs_remove_tree(dir);
  close(fd);
  if (s.ok()) *removed = true;
  return s;
}

}  // namespace pindrel
