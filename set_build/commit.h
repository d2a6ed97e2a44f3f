// Making a version of a set: claiming a version directory, committing it
// once its shards are built (set_begin and set_commit, pindrel/set_build.h),
// and switching back to an older version. Each step can be run again after
// a failure or a kill: it writes under a temporary name and renames, and
// only a commit or a rollback touches the live version, by replacing
// CURRENT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pindrel/set_build.h"
#include "pindrel/status.h"
#include "set/manifest.h"
#include "set/versions.h"
#include "set_build/build_file.h"
#include "set_build/holds.h"

namespace pindrel {

// set_begin (pindrel/set_build.h), the version already held (holds.h) as it
// is made: with `hold`, the hold passes to the caller, who keeps the version
// from removal until it lets go (a one-pass build, from its begin to the end
// of its commit), and BUILD says so; without, it ends here.
Result<uint64_t> set_begin(const std::string& set_dir, uint32_t shards, SetHold* hold);

// The complete version that `pindrel-set rollback` goes back to by default:
// the newest one older than the live version. Fails with kInvalidUse when
// there is none, or when `set_dir` has no CURRENT.
Result<uint64_t> set_rollback_target(const std::string& set_dir);

// Makes version `version` of the set live again, the one move of CURRENT to
// an older version: holds it, opens it and checks every byte of it as
// pindrel::verify does, then, under the commits' lock, points CURRENT at it
// and syncs the set's directory. The version that was live stays, so that a
// later build numbers its version above it, and a late commit does not make
// an older version live. Fails, changing nothing, with kInvalidUse when the
// version is not a complete version of the set, kCorrupt when it fails to
// open or verify (the message says why, naming the file), and kSystem when
// CURRENT moved meanwhile or a write fails. *was_live is set when the
// version was live already, and nothing is done.
Status set_rollback(const std::string& set_dir, uint64_t version, bool* was_live);

}  // namespace pindrel
