// Making a version of a set: claiming a version directory, and committing it
// once its shards are built. Each step can be run again after a failure or a
// kill: it writes under a temporary name and renames, and never touches the
// live version.
#pragma once

#include <cstdint>
#include <string>

#include "pindrel/status.h"
#include "set/manifest.h"

namespace pindrel {

// The version directory of `version` in `set_dir`.
std::string set_version_dir(const std::string& set_dir, uint64_t version);

// The name that CURRENT in `set_dir` points at, or "" when there is no such
// link.
std::string set_live_name(const std::string& set_dir);

// Creates `set_dir` if it is missing and claims the next version number in
// it (one past the highest there, complete or not) by creating its
// directory, which is synced, with a BUILD file that records `shards`.
// Returns the version number.
Result<uint64_t> set_begin(const std::string& set_dir, uint32_t shards);

// The shard count that set_begin recorded in `version_dir`.
Result<uint32_t> set_build_shards(const std::string& version_dir);

// Commits `version_dir`, a version directory of the set in its parent
// directory: checks that every shard file of the count set_begin recorded is
// there and opens as a database (empty shards included), writes the manifest
// (sizes, record counts, XXH3-64 of each file), syncs it and the version
// directory, points CURRENT at the version by an atomic rename, syncs the
// set's directory, then keeps the `keep` latest complete versions (keep >= 1),
// removing older ones and any incomplete version older than this one. What
// the steps of a build leave behind goes too: the split's pieces and the
// temporary files of killed runs in the version directory (before the
// manifest is written), and a temporary CURRENT link in the set's. On
// success *manifest holds what was written. Fails, leaving the live version
// as it was, when a shard is missing or damaged or a write fails; a failure
// after CURRENT was switched (syncing the set's directory, or removing an
// old version) is reported with the new version already live. Commits switch
// CURRENT one at a time, under a lock on the set's directory, and never back:
// when a newer version is live (this is a late retry of a commit), the
// manifest is written and checked but CURRENT and the other versions are left
// as they are.
Status set_commit(const std::string& version_dir, uint32_t keep, Manifest* manifest);

// The checksum the manifest records: XXH3-64 (seed 0) of the whole file.
Result<uint64_t> set_file_checksum(const std::string& path);

}  // namespace pindrel
