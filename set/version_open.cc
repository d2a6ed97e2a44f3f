// Opening one version of a set: its manifest read and checked against the
// files, and every shard opened as a database, side by side.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/files.h"
#include "pindrel/set.h"
#include "reader/open.h"
#include "set/check.h"
#include "set/manifest.h"
#include "set/parallel.h"
#include "set/shard.h"

namespace pindrel {

namespace {

// A manifest of MAX_SHARDS shards takes under 5 MiB; anything longer is not one.
constexpr size_t MANIFEST_MAX_BYTES = size_t{16} << 20;

// Opens `name` in the directory `dir_fd` for reading, refusing a symbolic
// link: a set reads only its own files. `path` names it in messages.
Result<int> open_in_version(int dir_fd, const char* name, const std::string& path) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ELOOP)
    return Status::error(ErrorCode::kCorrupt, path + ": a symbolic link, not a file of the set");
  return Status::system("unable to open " + path, errno);
}

Result<std::string> read_manifest(int dir_fd, const std::string& path) {
  Result<int> opened = open_in_version(dir_fd, SET_MANIFEST, path);
  if (!opened.ok()) return opened.status();
  const int fd = *opened;
  if (Result<uint64_t> regular = regular_file_size(fd, path); !regular.ok()) {
    close(fd);
    return regular.status();
  }
  std::string text;
  bool too_long = false;
  const Status read = fs_read_each(fd, path, 8192, [&](const unsigned char* p, size_t n) {
    text.append(reinterpret_cast<const char*>(p), n);
    too_long = text.size() > MANIFEST_MAX_BYTES;
    return !too_long;
  });
  close(fd);
  if (!read.ok()) return read;
  if (too_long)
    return Status::error(
        ErrorCode::kCorrupt,
        path + ": longer than " + std::to_string(MANIFEST_MAX_BYTES) + " bytes, so not a manifest");
  return text;
}

Status manifest_fault(const std::string& manifest, const std::string& what) {
  return Status::error(ErrorCode::kCorrupt, manifest + ": " + what);
}

// What the manifest says beyond its grammar: a function this library
// computes, a count it allows, and each shard in the file named for it, so
// that a key is looked up in the file that holds it.
Status check_manifest(const Manifest& m, const std::string& manifest) {
  if (m.function != SHARD_FUNCTION)
    return manifest_fault(
        manifest, "manifest line 2: unknown shard function \"" + set_shown(m.function) + "\"");
  if (m.shards.size() > MAX_SHARDS)
    return manifest_fault(manifest, "manifest line 3: " + std::to_string(m.shards.size()) +
                                        " shards, more than the " + std::to_string(MAX_SHARDS) +
                                        " a set may have");
  for (uint32_t i = 0; i < m.shards.size(); ++i) {
    if (m.shards[i].file != set_shard_name(i))
      return manifest_fault(manifest, "manifest line " + std::to_string(set_manifest_line(i)) +
                                          ": shard " + std::to_string(i) + " is in " +
                                          set_shown(m.shards[i].file) + ", not " +
                                          set_shard_name(i));
  }
  return Status();
}

// The shard number of a file named as set_shard_name names shards, or false.
bool shard_number(const char* name, uint32_t* shard) {
  constexpr std::string_view PREFIX = "shard-", SUFFIX = ".db";
  std::string_view n = name;
  if (n.size() <= PREFIX.size() + SUFFIX.size() || !n.starts_with(PREFIX) || !n.ends_with(SUFFIX))
    return false;
  uint64_t number = 0;
  for (char c : n.substr(PREFIX.size(), n.size() - PREFIX.size() - SUFFIX.size())) {
    if (c < '0' || c > '9' || number > MAX_SHARDS) return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number >= MAX_SHARDS || set_shard_name(static_cast<uint32_t>(number)) != n) return false;
  *shard = static_cast<uint32_t>(number);
  return true;
}

// A shard file beyond the manifest's count says the manifest lost shards:
// the keys of the missing ones would be looked up in the wrong files.
Status check_no_extra_shards(int dir_fd, const std::string& dir, uint32_t shards) {
  // A descriptor of its own: closedir closes it, and reading moves its offset.
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    if (fd >= 0) close(fd);
    return Status::system("unable to read directory " + dir, err);
  }
  Status s;
  errno = 0;
  while (const struct dirent* e = readdir(d)) {
    uint32_t shard;
    if (shard_number(e->d_name, &shard) && shard >= shards) {
      s = Status::error(ErrorCode::kCorrupt, dir + "/" + e->d_name + ": a shard file beyond the " +
                                                 std::to_string(shards) + " shards of " +
                                                 set_manifest_path(dir));
      break;
    }
  }
  if (s.ok() && errno != 0) s = Status::system("unable to read directory " + dir, errno);
  closedir(d);
  return s;
}

Status open_shard(int dir_fd, const std::string& dir, uint32_t shard, const ManifestShard& said,
                  const OpenOptions& options, std::optional<Database>* out) {
  const std::string path = dir + "/" + said.file;
  Result<int> fd = open_in_version(dir_fd, said.file.c_str(), path);
  if (!fd.ok()) return fd.status();
  Result<Database> db = database_open_fd(*fd, path, options);
  if (!db.ok()) {
    // A system error names the path already; a fault of the file does not.
    return db.status().code() == ErrorCode::kSystem ? db.status() : db.status().prefixed(path);
  }
  if (db->file_size() != said.size)
    return set_disagreement(dir, shard, path, std::to_string(db->file_size()) + " bytes",
                            std::to_string(said.size));
  if (const uint64_t records = db->record_count(); records != said.records)
    return set_disagreement(dir, shard, path, std::to_string(records) + " records by its tables",
                            std::to_string(said.records));
  out->emplace(std::move(*db));
  return Status();
}

}  // namespace

Result<std::shared_ptr<const SetVersion>> SetVersion::open(const std::string& dir,
                                                           const OpenOptions& options, bool in_set,
                                                           bool* shard_missing) {
  *shard_missing = false;
  const std::string manifest_path = set_manifest_path(dir);
  // Every file is opened relative to the directory, so that what is read is
  // what this directory holds, however its path changes meanwhile.
  const int dir_fd =
      ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (in_set ? O_NOFOLLOW : 0));
  if (dir_fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Status::system("unable to open " + manifest_path, err);
    // O_NOFOLLOW refuses a link with ELOOP, or with ENOTDIR where O_DIRECTORY
    // is looked at first (Linux).
    struct stat st;
    if (in_set && (err == ELOOP || err == ENOTDIR) && lstat(dir.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode))
      return Status::error(ErrorCode::kCorrupt,
                           dir + ": a symbolic link, not a version directory of the set");
    return Status::system("unable to open " + dir, err);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{dir_fd};

  Result<std::string> text = read_manifest(dir_fd, manifest_path);
  if (!text.ok()) return text.status();
  Manifest m;
  std::string error;
  if (!manifest_parse(*text, &m, &error)) return manifest_fault(manifest_path, error);
  if (Status s = check_manifest(m, manifest_path); !s.ok()) return s;
  const auto count = static_cast<uint32_t>(m.shards.size());
  if (Status s = check_no_extra_shards(dir_fd, dir, count); !s.ok()) return s;

  // Side by side: with OpenOptions::load each open reads a whole file.
  std::vector<std::optional<Database>> dbs(count);
  std::vector<Status> faults(count);
  set_parallel(count, [&](uint32_t i) {
    faults[i] = open_shard(dir_fd, dir, i, m.shards[i], options, &dbs[i]);
  });
  for (const Status& s : faults) {
    if (s.ok()) continue;
    *shard_missing = set_file_vanished(s);
    return s;
  }
  std::vector<Shard> shards;
  shards.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    shards.push_back(Shard{std::move(*dbs[i]), dir + "/" + m.shards[i].file, m.shards[i].records,
                           m.shards[i].checksum});
  }
  return std::shared_ptr<const SetVersion>(new SetVersion(dir, fs_base(dir), std::move(shards)));
}

}  // namespace pindrel
