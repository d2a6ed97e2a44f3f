// The steps of a set build that a scheduler can run anywhere, each in a
// process of its own, in this order:
//
//   set_begin (commit.h)      claims a version directory for N shards
//   set_split                 one input part into N pieces, once per part
//                             (SetPieceWriter: the same from pairs handed over)
//   set_build_shard           shard i from its pieces, once per shard
//   set_commit (commit.h)     checks the shards and makes the version live
//
// Each step writes under a temporary name and renames when done, so that a
// step killed or failed leaves nothing another step takes for its output,
// and running it again gives the same result. None touches the live version.
// The same input split and built gives shard files byte for byte equal to
// those of the one-pass build (one_pass.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "input/input.h"
#include "pindrel/status.h"
#include "set_build/build_input.h"
#include "set_build/scatter.h"

namespace pindrel {

// Told the temporary file or directory a step is making, as soon as it
// exists, and "" from the moment it is about to be renamed into place (the
// step then runs to its end) or has been removed: for a signal handler that
// cleans up.
using SetClaim = void (*)(const std::string& path);

struct SetSplitOptions {
  InputFormat format;
  uint32_t jobs = 1;  // worker threads, >= 1
  const std::atomic<bool>* cancel = nullptr;
  ScatterProgress* progress = nullptr;
  SetClaim claimed = nullptr;
};

// Splits the records of `source` into one piece per shard of the count that
// set_begin recorded in `version_dir`, each ending with the end-of-records
// line feed, all records of one key in one piece in input order, and
// renames the part's directory into place whole (pieces/part-NNNNN, see
// pieces.h), replacing the one an earlier run of this step left.
// Failures: the input's fault, with *input saying where (the status then
// says "bad input"); or a system failure. The part's temporary directory is
// removed on failure.
Status set_split(const std::string& version_dir, uint32_t part, BuildInput& source,
                 const SetSplitOptions& options, InputError* input);

// The split step for pairs that the caller hands over one at a time (a
// partition of a distributed collection, say) rather than an input to parse:
// the part's pieces, in set_split's layout and syntax, written by the same
// engine, so that set_build_shard reads them, and renamed into place whole by
// commit(). Until then nothing of the part is visible; a writer destroyed
// uncommitted, or a failure, removes the part's temporary directory, and
// committing a part again replaces the earlier pieces. One thread at a time.
class SetPieceWriter {
 public:
  // Pairs are copied into a buffer of this many bytes and handed to the
  // engine's workers when it is full; a larger pair goes on its own.
  static constexpr size_t DEFAULT_BUFFER = size_t{1} << 20;

  // Claims part `part` of `version_dir` as set_split does, with `jobs`
  // worker threads (>= 1) writing the pieces.
  static Result<std::unique_ptr<SetPieceWriter>> start(const std::string& version_dir,
                                                       uint32_t part, uint32_t jobs = 1,
                                                       size_t buffer = DEFAULT_BUFFER);
  ~SetPieceWriter();
  SetPieceWriter(const SetPieceWriter&) = delete;
  SetPieceWriter& operator=(const SetPieceWriter&) = delete;

  // Appends one pair (up to 2^32 - 1 bytes each) to its shard's piece, after
  // the pairs added before it. The bytes need not outlive the call. A pair of
  // at most room() bytes is only copied; a larger one first waits for the
  // workers, as flush() does, and one larger than the buffer then goes to
  // them on its own. After a failure every call returns that failure.
  Status add(std::string_view key, std::string_view value);
  // Bytes that the next add() takes without waiting: a caller holding a lock
  // that other threads need (an interpreter's) adds pairs that fit with it
  // held, and calls flush(), or add() for a pair that does not fit, without.
  size_t room() const;
  // Hands the pairs added so far to the workers; may wait for them.
  Status flush();
  // Finishes every piece (the end-of-records line feed, fsync) and renames
  // the part's directory into place, as set_split does. Call once.
  Status commit();

  struct State;

 private:
  explicit SetPieceWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Builds shard `shard` of `version_dir` from its pieces, the parts in
// ascending order, with the write side (the bytes `pindrel` writes for those
// records), under a temporary name renamed to set_shard_name(shard). The
// parts must be numbered from 0 without a gap and, when `parts` is not 0,
// number `parts`. A shard past 4 GiB fails with the shard count that would
// fit. Run it once every split has finished.
Status set_build_shard(const std::string& version_dir, uint32_t shard, uint32_t parts,
                       SetClaim claimed = nullptr);

}  // namespace pindrel
