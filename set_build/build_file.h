// What a version being built records of itself: its BUILD file, written by
// set_begin before anything else (the shard count it records is
// set_build_shard_count's, pindrel/set_build.h), and what the listing of a
// set's versions (`pindrel-set list`) shows of each, built or being built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pindrel/set_build.h"
#include "pindrel/status.h"

namespace pindrel {

// The file in which set_begin records a build's shard count.
inline constexpr const char* SET_BUILD = "BUILD";

// The line that set_begin adds to BUILD when its caller holds the version
// from begin to the end of its commit: then, unheld, it is a dead build's.
inline constexpr const char* SET_BUILD_HELD = "held";

// Why a version directory that a step was to work on is not there: "unable
// to open DIR/BUILD: No such file or directory", and, when a newer version
// is live, why it may have gone.
Status set_version_gone(const std::string& version_dir);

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

}  // namespace pindrel
