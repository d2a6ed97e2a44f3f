// Building a whole version of a set on this machine in one pass: the input
// is parsed once, on the caller's thread, and its records are written
// straight into the N shard databases by `jobs` worker threads (set_build/scatter.h);
// then the shards' tables are built side by side, and the version is
// committed (set_build/commit.h). The shard files are byte for byte those that
// set_split and set_build_shard give for the same input.
//
// Safety is the steps': the build works in a version directory of its own,
// which no reader looks at until the commit switches CURRENT to it; any
// failure before then removes that directory and leaves the live version
// as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "format/format.h"
#include "input/input.h"
#include "pindrel/status.h"
#include "set/manifest.h"
#include "set_build/build_input.h"
#include "set_build/commit.h"
#include "set_build/scatter.h"

namespace pindrel {

struct SetBuildOptions {
  uint32_t shards = 1;  // 1 .. MAX_SHARDS
  uint32_t jobs = 1;    // worker threads, >= 1 (set_build_jobs)
  uint32_t keep = 2;    // complete versions kept, this one included
  InputFormat format;
  // Set by another thread to stop the build: honoured until the commit
  // begins, after which the build runs to its end.
  const std::atomic<bool>* cancel = nullptr;
  ScatterProgress* progress = nullptr;
  Position first_record = HEADER_SIZE;  // for tests: see ScatterOptions
  // Told the version directory once it exists, and "" from the moment the
  // build can no longer be undone (the commit begins) or it is removed: for
  // a signal handler that cleans up.
  void (*claimed)(const std::string& version_dir) = nullptr;
  // Called once every shard is built, before the commit, with the version's
  // record count: a failure it returns fails the build there, as any failure
  // before the commit does.
  std::function<Status(uint64_t records)> before_commit;
};

struct SetBuildResult {
  std::string version_dir;  // the version built, once committed
  Manifest manifest;
  SetCommitReport commit;  // whether it went live, and what its commit could not clean up
  InputError input;        // the input's fault, when the build failed on one
};

// Builds a new version of the set in `set_dir` (created if missing) from
// `source` and commits it, holding the version throughout. Returns success
// once the version is committed and durable: live, or, when a newer version
// went live meanwhile, complete beside it (result->commit says which).
// On failure nothing is published: the version directory is removed,
// unless the failure came after CURRENT was switched (set_commit), and
// result->input says where the input is at fault when it is.
Status set_build(const std::string& set_dir, BuildInput& source, const SetBuildOptions& options,
                 SetBuildResult* result);

// The worker threads for a build of `shards` shards on this machine: one per
// shard, but at least 4 (workers beyond the shards only hash keys, which
// helps few shards) and at most one per processor the process may run on,
// the parser's excepted. For 8 shards, 14 workers took as long as 8.
uint32_t set_build_jobs(uint32_t shards);

// The shard count for an input of `input_size` bytes in shards of about
// `shard_size` input bytes each: at least 1, at most MAX_SHARDS.
uint32_t set_shards_for_size(uint64_t input_size, uint64_t shard_size);

}  // namespace pindrel
