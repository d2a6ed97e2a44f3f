// What the readers of a set share: how they name a version's shard file that
// differs from what the version's manifest says of it (open() and verify()
// both report so), and the failure that tells a file gone meanwhile.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "pindrel/status.h"
#include "set/manifest.h"

namespace pindrel {

inline std::string set_manifest_path(const std::string& version_dir) {
  return version_dir + "/" + SET_MANIFEST;
}

// The manifest's line for `shard`: the format, the function and the count
// take lines 1 to 3, and the shards follow in order.
inline uint64_t set_manifest_line(uint32_t shard) {
  return uint64_t{shard} + 4;
}

// kCorrupt: "FILE: FOUND, where DIR/MANIFEST line L says SAID".
inline Status set_disagreement(const std::string& version_dir, uint32_t shard,
                               const std::string& file, const std::string& found,
                               const std::string& said) {
  return Status::error(ErrorCode::kCorrupt,
                       file + ": " + found + ", where " + set_manifest_path(version_dir) +
                           " line " + std::to_string(set_manifest_line(shard)) + " says " + said);
}

// Whether `s` is what opening a file that a commit removed meanwhile gives.
inline bool set_file_vanished(const Status& s) {
  return s.code() == ErrorCode::kSystem && s.error_number() == ENOENT;
}

}  // namespace pindrel
