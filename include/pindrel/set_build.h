// Building a set (pindrel/set.h) from a program: a new version of the set's
// directory, written beside the live one and made live by its commit, so
// that a reader of the set sees the version before or the new one, whole.
// Each shard is the database that `pindrel` writes for that shard's records,
// byte for byte, whichever way it was built. In one pass on this machine:
//
//   pindrel::SetBuildOptions options;
//   options.shards = 8;
//   options.jobs = pindrel::set_build_jobs(8);
//   pindrel::SetBuildResult built;
//   pindrel::Status s = pindrel::set_build("users.set", fd, options, &built);
//   if (!s.ok()) return fail(s.message());  // the live version is as it was
//
// Or in steps that a scheduler runs wherever the version directory can be
// reached, each in a process of its own:
//
//   auto v = pindrel::set_begin("users.set", 8);          // claims a version
//   if (!v.ok()) return fail(v.status().message());
//   std::string dir = pindrel::set_version_dir("users.set", *v);
//   Status s = pindrel::set_split(dir, 0, fd0, {});        // once per part of the input
//   if (s.ok()) s = pindrel::set_build_shard(dir, 3);      // once per shard, after every split
//   pindrel::Manifest manifest;
//   if (s.ok()) s = pindrel::set_commit(dir, 2, &manifest);  // makes it live
//
// Every step works under temporary names and renames when it is done, so
// that a step killed or failed leaves nothing that another takes for its
// output, and running it again gives the same result. Every call holds the
// version it works on for as long as it runs (a shared lock on its
// directory), and set_build holds its version from its begin to the end of
// its commit: a commit removes only the versions it no longer keeps that no
// process holds. Nothing touches the live version but a commit, which
// switches CURRENT to the version once every shard is on stable storage, and
// never back to an older one.
//
// The calls run worker threads of their own and return once those are done;
// they never print, exit or take a signal: `cancel` and `claimed` are how a
// caller's signal handling stops a build and cleans up after it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pindrel/api.h"
#include "pindrel/input_format.h"
#include "pindrel/set.h"
#include "pindrel/status.h"

namespace pindrel {

// The most parts an input may be split in, numbered 0 to MAX_PARTS.
inline constexpr uint32_t MAX_PARTS = 99999;

// Told the temporary file or directory that a call is making, as soon as it
// exists, and "" from the moment it is about to be renamed into place (the
// call then runs to its end) or has been removed: for a signal handler that
// removes it.
using SetClaim = void (*)(const std::string& path);

// What a build does, for a progress display: reading its input, then
// writing the tables, forcing files to stable storage, committing.
enum class BuildPhase { kInput, kTables, kSync, kCommit };

// Records and input bytes taken so far, and the phase, which another thread
// may read at any time while a build runs.
struct BuildProgress {
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<BuildPhase> phase{BuildPhase::kInput};
};

// Where a build's input breaks its syntax, when a build failed on that.
struct InputFault {
  bool found = false;
  uint64_t offset = 0;  // of the byte at fault, from the input's start
  uint64_t number = 0;  // its line, or its record in the record syntax, from 1
  // The syntax that the line at fault looks like instead (a tab in what was
  // read as records, say), or the one it was read in.
  InputSyntax looks_like = InputSyntax::kRecords;
};

// --- the steps -----------------------------------------------------------------

// Creates `set_dir` if it is missing and claims the next version number in
// it, one past the highest version directory there (complete or not): the
// directory appears whole, with a BUILD file that records `shards` (1 to
// MAX_SHARDS), synced with the set's directory. Returns the version number;
// set_version_dir names its directory. The live version is not touched.
PINDREL_API Result<uint64_t> set_begin(const std::string& set_dir, uint32_t shards);

// The shard count that set_begin recorded in `version_dir`: how many
// set_build_shard calls the version needs. Fails when the version is not
// there ("unable to open VERSION_DIR/BUILD: ...", and why it may have gone)
// or its BUILD file is damaged.
PINDREL_API Result<uint32_t> set_build_shard_count(const std::string& version_dir);

struct SetSplitOptions {
  InputFormat format;
  uint32_t jobs = 1;  // worker threads, >= 1 (set_build_jobs suits the shard count)
  std::string input_name = "the input";       // what messages call the input
  const std::atomic<bool>* cancel = nullptr;  // set by another thread to stop the split
  BuildProgress* progress = nullptr;
  SetClaim claimed = nullptr;
};

// Splits what `fd` (which stays the caller's) holds from its offset on into
// part `part` (0 to MAX_PARTS) of the version in `version_dir`: one piece per
// shard, each in the record syntax with the part's records of that shard in
// input order, the part's directory renamed into place whole and replacing
// an earlier run's. A regular file is mapped, anything else read. A fault
// of the input fails with kInvalidUse, "NAME: line 3, byte 41: no tab between
// key and value", and *fault, when given, says where; a system failure with
// kSystem. The part's temporary directory is removed on failure.
PINDREL_API Status set_split(const std::string& version_dir, uint32_t part, int fd,
                             const SetSplitOptions& options, InputFault* fault = nullptr);

// The split step for pairs handed over one at a time (a partition of a
// distributed collection, say) rather than an input to parse: the part's
// pieces, in set_split's layout and syntax, written by the same engine, and
// renamed into place whole by commit(). Until then nothing of the part is
// visible; a writer destroyed uncommitted, or a failure, removes the part's
// temporary directory, and committing a part again replaces the earlier
// pieces. One thread at a time.
class PINDREL_API SetPieceWriter {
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

 private:
  struct State;
  explicit SetPieceWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Builds shard `shard` of `version_dir` from its pieces, the parts in
// ascending order, under a temporary name renamed to the shard's file. The
// parts must be numbered from 0 without a gap and, when `parts` is not 0,
// number `parts`. A shard past 4 GiB fails with kTooLarge and the shard
// count that would fit; a piece that breaks the record syntax with kCorrupt,
// "damaged piece PATH: record N, byte M: ...". Run it once every split has
// finished.
PINDREL_API Status set_build_shard(const std::string& version_dir, uint32_t shard,
                                   uint32_t parts = 0, SetClaim claimed = nullptr);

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
PINDREL_API Status set_commit(const std::string& version_dir, uint32_t keep, Manifest* manifest,
                              SetCommitReport* report = nullptr);

// --- the one-pass build ------------------------------------------------------------

struct SetBuildOptions {
  uint32_t shards = 1;  // 1 .. MAX_SHARDS
  uint32_t jobs = 1;    // worker threads, >= 1 (set_build_jobs)
  uint32_t keep = 2;    // complete versions kept, this one included
  InputFormat format;
  std::string input_name = "the input";  // what messages call the input
  // Set by another thread to stop the build: honoured until the commit
  // begins, after which the build runs to its end.
  const std::atomic<bool>* cancel = nullptr;
  BuildProgress* progress = nullptr;
  // Told the version directory once it exists, and "" from the moment the
  // build can no longer be undone (the commit begins) or it is removed.
  SetClaim claimed = nullptr;
  // Called once every shard is built, before the commit, with the version's
  // record count: a failure it returns fails the build there, as any failure
  // before the commit does.
  std::function<Status(uint64_t records)> before_commit;
};

struct SetBuildResult {
  std::string version_dir;  // the version built, once committed
  Manifest manifest;
  SetCommitReport commit;    // whether it went live, and what its commit could not clean up
  uint64_t input_bytes = 0;  // of the input, read
  InputFault input;          // where the input is at fault, when the build failed on that
};

// Builds a new version of the set in `set_dir` (created if missing) from
// what `fd` (which stays the caller's) holds from its offset on, and commits
// it as set_commit does, holding the version throughout: the version that
// set_begin, set_split and set_build_shard would make, from one pass over
// the input on `jobs` threads that write the records straight into the
// shards' databases. A regular file is mapped, anything else read. Returns success once the version
// is committed and durable: live, or, when a newer version went live meanwhile, complete beside it
// (result->commit says which). On failure nothing is published: the version
// directory is removed, unless the failure came after CURRENT was switched;
// a fault of the input fails with kInvalidUse, as set_split's, and
// result->input says where.
PINDREL_API Status set_build(const std::string& set_dir, int fd, const SetBuildOptions& options,
                             SetBuildResult* result);

// The worker threads for a build of `shards` shards on this machine: one per
// shard, but at least 4 (workers beyond the shards only hash keys, which
// helps few shards) and at most one per processor the process may run on,
// the parser's excepted. For 8 shards, 14 workers took as long as 8.
PINDREL_API uint32_t set_build_jobs(uint32_t shards);

// The shard count for an input of `input_size` bytes in shards of about
// `shard_size` input bytes each: at least 1, at most MAX_SHARDS.
PINDREL_API uint32_t set_shards_for_size(uint64_t input_size, uint64_t shard_size);

}  // namespace pindrel
