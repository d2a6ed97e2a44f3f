// The versions in a set's directory, and the hold that keeps one in place.
//
// Every process that works on a version holds it while it does: a one-pass
// build from its begin to the end of its commit, each step (split, build,
// commit) for as long as it runs, a rollback while it checks the version it
// switches to. A hold is a shared flock on the version's directory. A
// version is removed only by a process that takes that lock exclusively
// without waiting, so never from under a process that works on it; and its
// MANIFEST goes first, durably, so that a version directory that holds a
// MANIFEST always holds every shard the manifest lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pindrel/status.h"

namespace pindrel {

// The version directory of `version` in `set_dir`.
std::string set_version_dir(const std::string& set_dir, uint64_t version);

// The name that CURRENT in `set_dir` points at, or "" when there is no such
// link.
std::string set_live_name(const std::string& set_dir);

struct SetVersionEntry {
  uint64_t number;
  bool complete;  // a MANIFEST is there
};

// The version directories of `set_dir` (directories named as
// set_version_name names them, not symbolic links), by ascending number.
Result<std::vector<SetVersionEntry>> set_list_versions(const std::string& set_dir);

// The newest complete version of `set_dir` older than `version`, or 0 when
// there is none (or the directory cannot be read).
uint64_t set_version_before(const std::string& set_dir, uint64_t version);

// The file in which set_begin records a build's shard count.
inline constexpr const char* SET_BUILD = "BUILD";

// The shard count that set_begin recorded in `version_dir`.
Result<uint32_t> set_build_shards(const std::string& version_dir);

// The line that set_begin adds to BUILD when its caller holds the version
// from begin to the end of its commit: then, unheld, it is a dead build's.
inline constexpr const char* SET_BUILD_HELD = "held";

// Whether `version_dir` awaits only its commit: every shard file of the
// count that set_begin recorded is there, and BUILD does not say "held" (a
// commit run as a step of its own holds it only once it has begun).
bool set_version_awaits_commit(const std::string& version_dir);

// What `pindrel-set list` shows of one version directory.
struct SetVersionFacts {
  uint64_t number = 0;
  bool live = false;                // CURRENT names it
  bool complete = false;            // its MANIFEST is there and parses
  bool damaged = false;             // its MANIFEST is there and does not parse
  uint32_t shards = 0;              // the manifest's count, or BUILD's; 0 when neither says
  uint64_t records = 0, bytes = 0;  // the manifest's sums; 0 unless complete
  int64_t time = 0;  // when it was committed (its MANIFEST), or begun (BUILD), in Unix seconds
};

// Every version directory of `set_dir`, by ascending number.
Result<std::vector<SetVersionFacts>> set_describe_versions(const std::string& set_dir);

// A hold on one version directory; released when destroyed. Move-only.
class SetHold {
 public:
  SetHold() = default;
  ~SetHold() { release(); }
  SetHold(SetHold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SetHold& operator=(SetHold&& other) noexcept;
  SetHold(const SetHold&) = delete;
  SetHold& operator=(const SetHold&) = delete;

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  friend Status set_hold(const std::string& version_dir, SetHold* hold);
  friend Status set_hold_new(const std::string& dir, SetHold* hold);
  int fd_ = -1;
};

// Holds the version directory `version_dir`, waiting while a removal of it
// is under way. Fails, holding nothing, when the directory is not there (or
// was removed meanwhile): "unable to open DIR: No such file or directory",
// and when a newer version is live, why it may have gone.
Status set_hold(const std::string& version_dir, SetHold* hold);

// Holds `dir`, a directory the caller has just made under a name of its
// own: fails with ENOENT when a removal of leftovers took it meanwhile.
Status set_hold_new(const std::string& dir, SetHold* hold);

// Removes the directory `dir` (a version, or a leftover of a killed step)
// and everything in it, MANIFEST first, unless a process holds it: then
// *removed is false and nothing is touched. Success, with *removed true,
// when it is not there.
Status set_remove_held_dir(const std::string& dir, bool* removed);

}  // namespace pindrel
