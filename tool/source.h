// What the read tools read: one database file, or one version of a set of
// them. An operand that is a directory is a set (the version its CURRENT
// names, or the version it is); anything else is a database file. Either
// way a tool sees files of records, one for a database, a set's shards in
// order, and lookups that go to the file holding the key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common.h"
#include "pindrel/database.h"
#include "pindrel/set.h"
#include "pindrel/status.h"

namespace pindrel::cli {

class Source {
 public:
  // Opens `path`: a directory with Set::open, anything else with
  // Database::open. A failure's message names the file at fault: the
  // library's messages do already, except a database's faults, which get
  // "PATH: " before them.
  static Result<Source> open(const std::string& path);
  // The same, or ends the process: 111 when `path` cannot be read, and
  // `corrupt_status` when it is not a valid database or set.
  static Source open_or_quit(const Command& command, const std::string& path, int corrupt_status);

  // The set's version; null for a database.
  const SetVersion* set() const { return set_.get(); }

  // The files of records: 1 for a database, the shard count for a set.
  uint32_t file_count() const { return set_ ? set_->shard_count() : 1; }
  // File i's database and its path, as messages name it; i < file_count().
  const Database& file(uint32_t i) const { return set_ ? set_->shard(i) : *db_; }
  const std::string& file_path(uint32_t i) const { return set_ ? set_->shard_path(i) : path_; }
  // The file that holds every record of `key`.
  uint32_t file_of(std::string_view key) const { return set_ ? set_->shard_of(key) : 0; }

  // As Database's calls, in the key's file; a fault's message begins with
  // that file's path.
  Result<std::string_view> get(std::string_view key) const;
  Status get_many(std::span<const std::string_view> keys, std::span<Database::Hit> hits) const;
  // A cursor of file(file_of(key)): its faults name offsets in that file,
  // without its path. `key` must outlive the cursor.
  KeyCursor find(std::string_view key) const;

  // pindrel::verify of the database or the set: the record count, or the
  // first fault, its message beginning with the path of the file at fault.
  Result<uint64_t> verify() const;

 private:
  Source(std::string path, std::optional<Database> db, std::shared_ptr<const SetVersion> set);
  std::string path_;
  std::optional<Database> db_;
  std::shared_ptr<const SetVersion> set_;
};

}  // namespace pindrel::cli
