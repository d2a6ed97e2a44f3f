// The hold that keeps a version of a set in place while a process works on
// it (SetHold and set_hold, pindrel/set_build.h), and the removal that
// respects it.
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

#include "pindrel/set_build.h"
#include "pindrel/status.h"

namespace pindrel {

// Holds `dir`, a directory the caller has just made under a name of its
// own: fails with ENOENT when a removal of leftovers took it meanwhile.
Status set_hold_new(const std::string& dir, SetHold* hold);

// Removes the directory `dir` (a version, or a leftover of a killed step)
// and everything in it, MANIFEST first, unless a process holds it: then
// *removed is false and nothing is touched. Success, with *removed true,
// when it is not there.
Status set_remove_held_dir(const std::string& dir, bool* removed);

}  // namespace pindrel
