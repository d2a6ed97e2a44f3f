// The hold that keeps a version of a set in place while a process works on
// it, and the removal that respects it.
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

#include <string>

#include "pindrel/status.h"

namespace pindrel {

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
// was removed meanwhile), as set_version_gone (set_build/build_file.h)
// says it.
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
