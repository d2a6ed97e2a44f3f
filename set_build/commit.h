// Making a version of a set: claiming a version directory, committing it
// once its shards are built, and switching back to an older version. Each
// step can be run again after a failure or a kill: it writes under a
// temporary name and renames, and only a commit or a rollback touches the
// live version, by replacing CURRENT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pindrel/status.h"
#include "set/manifest.h"
#include "set/versions.h"
#include "set_build/build_file.h"
#include "set_build/holds.h"

namespace pindrel {

// Creates `set_dir` if it is missing and claims the next version number in
// it, one past the highest version directory there (complete or not, the
// live one or not): the directory appears under its name whole, with a
// BUILD file that records `shards`, already held (set_build/holds.h), and
// synced with the set's directory. With `hold`, the hold passes to the
// caller, who keeps the version from removal until it lets go (a one-pass
// build, from its begin to the end of its commit); without, it ends here.
// Returns the version number.
Result<uint64_t> set_begin(const std::string& set_dir, uint32_t shards, SetHold* hold = nullptr);

// What a commit did beyond writing the manifest.
struct SetCommitReport {
  bool live = false;         // the version is live: CURRENT names it
  std::string live_version;  // the version CURRENT names once the commit is over
  std::string newer;         // when not live: the newer version that kept it out
  // The first failure to remove what is no longer kept (old versions,
  // leftovers of killed runs), after the version went live: the commit has
  // succeeded regardless, and the next one tries again.
  Status cleanup;
};

// Commits `version_dir`, a version directory of the set in its parent
// directory, holding it throughout: checks that every shard file of the
// count set_begin recorded is there and opens as a database (empty shards
// included), removes the split's pieces and the temporary files of killed
// runs (not those a live process is writing), syncs the directory, writes
// the manifest (sizes, record counts, XXH3-64 of each file) and syncs it and
// the directory again: a version directory holds its MANIFEST only once
// every shard it lists is on stable storage. Then, under a lock on the set's
// directory, so that commits switch CURRENT one at a time: points CURRENT at
// the version by an atomic rename and syncs the set's directory, and keeps
// the `keep` latest complete versions (keep >= 1), removing older ones and
// any incomplete version older than this one that no process holds, and a
// temporary CURRENT link of a killed commit.
//
// CURRENT never moves back by a commit: when a newer version is live, or
// complete (a late retry of a commit, a commit that lost a race, a version
// rolled back from), the manifest is written and checked but CURRENT and the
// other versions are left as they are, and the report says which version
// stays live. On success *manifest holds what was written. Fails, leaving
// the live version as it was, when the version directory is not there, a
// shard is missing or damaged or a write fails; a failure to sync the set's
// directory after the switch is reported with the version live. Failures to
// remove what is no longer kept are no failure of the commit: they go to
// report->cleanup (and are dropped without a report).
Status set_commit(const std::string& version_dir, uint32_t keep, Manifest* manifest,
                  SetCommitReport* report = nullptr);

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
