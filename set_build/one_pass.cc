#include "set_build/one_pass.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include <sched.h>
#include <unistd.h>

#include "io/files.h"
#include "set/shard.h"
#include "set_build/commit.h"

namespace pindrel {

namespace {

// Parses the whole source into the shards of `version_dir` and finishes them.
// The Scatter is left in *kept for the caller to let go of.
Status parse_into_shards(const std::string& version_dir, BuildInput& source,
                         const SetBuildOptions& options, Position first_record,
                         BuildProgress* progress, InputError* input,
                         std::unique_ptr<Scatter>* kept) {
  ScatterOptions scatter;
  scatter.shards = options.shards;
  scatter.jobs = options.jobs;
  scatter.output = ShardOutput::kDatabase;
  scatter.dir = version_dir;
  scatter.input_size = source.size;
  scatter.cancel = options.cancel;
  scatter.first_record = first_record;
  Result<std::unique_ptr<Scatter>> started =
      Scatter::start(scatter, source.in, source.mode, progress);
  if (!started.ok()) return started.status();
  *kept = std::move(*started);
  Scatter& sink = **kept;
  return build_input_parse(source, options.format, sink, input);
}

}  // namespace

Status set_build(const std::string& set_dir, int fd, const SetBuildOptions& options,
                 SetBuildResult* result) {
  *result = SetBuildResult{};
  BuildInput source;
  if (Status s = build_input_open(source, fd, {.name = options.input_name}); !s.ok()) return s;
  Status s = set_build(set_dir, source, options, result);
  build_input_close(source);
  return s;
}

Status set_build(const std::string& set_dir, BuildInput& source, const SetBuildOptions& options,
                 SetBuildResult* result, InputError* input, Position first_record) {
  *result = SetBuildResult{};
  InputError fault;
  // Held from here to the end of the commit: no other build's commit takes
  // this version for a dead build's.
  SetHold hold;
  Result<uint64_t> version = set_begin(set_dir, options.shards, &hold);
  if (!version.ok()) return version.status();
  const std::string version_dir = set_version_dir(set_dir, *version);
  if (options.claimed != nullptr) options.claimed(version_dir);
  std::unique_ptr<Scatter> scatter;
  BuildProgress counted;  // the records, for before_commit
  BuildProgress* progress = options.progress != nullptr ? options.progress : &counted;
  Status s =
      parse_into_shards(version_dir, source, options, first_record, progress, &fault, &scatter);
  result->input_bytes = input_offset(source.in, source.in.cur);
  if (!fault.ok()) result->input = build_input_fault(source, options.format.syntax, fault);
  if (input != nullptr) *input = fault;
  if (s.ok() && options.cancel != nullptr && options.cancel->load())
    s = Status::error(ErrorCode::kSystem, "interrupted");
  if (s.ok() && options.before_commit) s = options.before_commit(progress->records.load());
  if (s.ok()) {
    if (options.claimed != nullptr) options.claimed("");  // the commit runs to its end
    // The shards' index memory goes back to the system while the commit
    // reads the shards: giving back 800 MB took 0.1 s (50 million records).
    std::thread release;
    try {
      release = std::thread([&scatter] { scatter.reset(); });
    } catch (const std::system_error&) {
      scatter.reset();
    }
    progress->phase.store(BuildPhase::kCommit);
    s = set_commit(version_dir, options.keep, &result->manifest, &result->commit);
    if (release.joinable()) release.join();
    if (s.ok() || result->commit.live) {
      result->version_dir = version_dir;
      return s;
    }
  }
  scatter.reset();  // its temporary files go first
  hold.release();
  bool removed;
  set_remove_held_dir(version_dir, &removed);
  if (options.claimed != nullptr) options.claimed("");
  return s;
}

uint32_t set_build_jobs(uint32_t shards) {
  cpu_set_t cpus;
  int available = 0;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) available = CPU_COUNT(&cpus);
  if (available <= 0) available = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  const uint64_t most = available > 1 ? static_cast<uint64_t>(available - 1) : 1;
  return static_cast<uint32_t>(std::clamp<uint64_t>(shards, std::min<uint64_t>(4, most), most));
}

uint32_t set_shards_for_size(uint64_t input_size, uint64_t shard_size) {
  if (shard_size == 0) return 1;
  const uint64_t n = input_size / shard_size + (input_size % shard_size != 0);
  return static_cast<uint32_t>(std::clamp<uint64_t>(n, 1, MAX_SHARDS));
}

}  // namespace pindrel
