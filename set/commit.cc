#include "set/commit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "format/format.h"
#include "pindrel/database.h"
#include "reader/layout.h"
#include "set/shard.h"

namespace pindrel {

namespace {

constexpr const char* SET_BUILD = "BUILD";

std::string parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string base_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Status sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::system("unable to open directory " + dir, errno);
  Status s;
  if (fsync(fd) != 0) s = Status::system("unable to fsync " + dir, errno);
  close(fd);
  return s;
}

// A name beside `path` that no other run uses.
std::string temp_beside(const std::string& path) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[8] = {};
  if (getentropy(random, sizeof random) != 0) {
    for (size_t i = 0; i < sizeof random; ++i)
      random[i] = static_cast<unsigned char>(getpid() >> i);
  }
  std::string name = path + ".tmp-";
  for (unsigned char r : random) name += LETTERS[r % (sizeof LETTERS - 1)];
  return name;
}

// Writes `text` to `path` by way of a temporary file, synced before the
// rename; the directory is not synced here.
Status write_durably(const std::string& path, const std::string& text) {
  const std::string temp = temp_beside(path);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Status::system("unable to create " + temp, errno);
  Status s;
  for (size_t done = 0; done < text.size() && s.ok();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      s = Status::system("unable to write " + temp, errno);
    } else if (n == 0) {
      s = Status::system("unable to write " + temp, ENOSPC);
    }
  }
  if (s.ok() && fsync(fd) != 0) s = Status::system("unable to fsync " + temp, errno);
  if (close(fd) != 0 && s.ok()) s = Status::system("unable to close " + temp, errno);
  if (s.ok() && rename(temp.c_str(), path.c_str()) != 0)
    s = Status::system("unable to rename " + temp + " to " + path, errno);
  if (!s.ok()) unlink(temp.c_str());
  return s;
}

Result<std::string> read_small_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::system("unable to open " + path, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > (size_t{1} << 24)) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Status::system("unable to read " + path, err);
    }
    break;
  }
  close(fd);
  return text;
}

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
    std::error_code ec;
    const std::string path = set_version_dir(set_dir, it->number);
    std::filesystem::remove_all(path, ec);
    if (ec && first_failure.ok())
      first_failure = Status::system("unable to remove old version " + path, ec.value());
  }
  return first_failure;
}

}  // namespace

std::string set_version_dir(const std::string& set_dir, uint64_t version) {
  return set_dir + "/" + set_version_name(version);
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
  Status s = write_durably(dir + "/" + SET_BUILD,
                           "pindrel-set-build 1\nshards " + std::to_string(shards) + "\n");
  if (s.ok()) s = sync_dir(dir);
  if (s.ok()) s = sync_dir(set_dir);
  if (!s.ok()) return s;
  return version;
}

Result<uint32_t> set_build_shards(const std::string& version_dir) {
  Result<std::string> text = read_small_file(version_dir + "/" + SET_BUILD);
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
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::system("unable to open " + path, errno);
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  std::vector<unsigned char> buf(size_t{1} << 20);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) {
      XXH3_64bits_update(&state, buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Status::system("unable to read " + path, err);
    }
    break;
  }
  close(fd);
  return static_cast<uint64_t>(XXH3_64bits_digest(&state));
}

Status set_commit(const std::string& version_dir, uint32_t keep, Manifest* manifest) {
  const std::string set_dir = parent_of(version_dir);
  const std::string name = base_of(version_dir);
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
  const uint32_t workers =
      std::max(1u, std::min<uint32_t>(*shards, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t i = w; i < *shards; i += workers)
        results[i] = describe_shard(version_dir, i, &m.shards[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Status& s : results) {
    if (!s.ok()) return s;
  }

  Status s = write_durably(version_dir + "/" + SET_MANIFEST, manifest_text(m));
  if (s.ok()) s = sync_dir(version_dir);
  if (!s.ok()) return s;

  const std::string current = set_dir + "/" + SET_CURRENT;
  const std::string link = temp_beside(current);
  if (symlink(name.c_str(), link.c_str()) != 0)
    return Status::system("unable to create " + link, errno);
  if (rename(link.c_str(), current.c_str()) != 0) {
    int err = errno;
    unlink(link.c_str());
    return Status::system("unable to rename " + link + " to " + current, err);
  }
  *manifest = std::move(m);
  if (Status synced = sync_dir(set_dir); !synced.ok()) return synced;
  return remove_old_versions(set_dir, version, keep);
}

}  // namespace pindrel
