// The split step of a set: one part of the input into a piece per shard,
// from an input to parse (set_split) or from pairs handed over one at a time
// (SetPieceWriter), and the part's directory renamed into place whole
// (pindrel/set_build.h).

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "io/files.h"
#include "set_build/build_file.h"
#include "set_build/holds.h"
#include "set_build/pieces.h"
#include "set_build/split.h"

namespace pindrel {

namespace {

// Creates a directory under a name beside `path` that no other run uses.
Result<std::string> make_temp_dir(const std::string& path) {
  std::string temp = path + ".tmp-XXXXXXXX";
  if (const int err = fs_create_beside(
          path, &temp,
          [](const std::string& name) { return mkdir(name.c_str(), 0777) != 0 ? errno : 0; });
      err != 0)
    return Status::system("unable to create " + temp, err);
  return temp;
}

// Puts the directory `from` in the place of `to`, atomically where the file
// system can exchange two names; an earlier `to` is removed.
Status replace_dir(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return Status();
  if (errno == EEXIST &&
      renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
    return fs_remove_tree(from);  // now the earlier one
  if (errno != EEXIST && errno != EINVAL)
    return Status::system("unable to rename " + from + " to " + to, errno);
  // No exchange here: the earlier one steps aside first.
  std::string old;
  if (const int err = fs_temp_name(to, &old); err != 0)
    return Status::system("unable to rename " + to + " aside", err);
  if (rename(to.c_str(), old.c_str()) != 0 && errno != ENOENT)
    return Status::system("unable to rename " + to + " to " + old, errno);
  if (rename(from.c_str(), to.c_str()) != 0)
    return Status::system("unable to rename " + from + " to " + to, errno);
  return fs_remove_tree(old);
}

// A part's directory while a split writes it: the pieces go to `temp`, which
// is renamed to `final_dir` when they are whole. The version is held
// meanwhile.
struct PartDir {
  SetHold hold;
  uint32_t shards = 0;
  std::string pieces, final_dir, temp;
};

// Claims a temporary directory for part `part` of `version_dir`.
Result<PartDir> part_begin(const std::string& version_dir, uint32_t part, SetClaim claimed) {
  if (part > MAX_PARTS)
    return Status::error(ErrorCode::kInvalidUse,
                         "a part number is at most " + std::to_string(MAX_PARTS));
  PartDir dir;
  if (Status s = set_hold(version_dir, &dir.hold); !s.ok()) return s;
  Result<uint32_t> shards = set_build_shard_count(version_dir);
  if (!shards.ok()) return shards.status();
  dir.shards = *shards;
  dir.pieces = version_dir + "/" + SET_PIECES;
  if (mkdir(dir.pieces.c_str(), 0777) != 0 && errno != EEXIST)
    return Status::system("unable to create " + dir.pieces, errno);
  dir.final_dir = dir.pieces + "/" + set_part_name(part);
  Result<std::string> temp = make_temp_dir(dir.final_dir);
  if (!temp.ok()) return temp.status();
  dir.temp = *temp;
  if (claimed != nullptr) claimed(dir.temp);
  return dir;
}

// How the pieces of `dir` are written: by a Scatter of `jobs` workers.
ScatterOptions part_scatter(const PartDir& dir, uint32_t jobs) {
  ScatterOptions scatter;
  scatter.shards = dir.shards;
  scatter.jobs = jobs;
  scatter.output = ShardOutput::kPiece;
  scatter.dir = dir.temp;
  return scatter;
}

// Once the Scatter that wrote the pieces is gone, with `written` its result:
// renames the part's directory into place, durably, replacing an earlier
// run's; or, on any failure, removes it.
Status part_end(const PartDir& dir, Status written, SetClaim claimed) {
  Status s = std::move(written);
  if (s.ok()) s = fs_sync_dir(dir.temp);
  if (s.ok()) {
    if (claimed != nullptr) claimed("");
    s = replace_dir(dir.temp, dir.final_dir);
    if (s.ok()) return fs_sync_dir(dir.pieces);
  }
  fs_remove_tree(dir.temp);
  if (claimed != nullptr) claimed("");
  return s;
}

}  // namespace

Status set_split(const std::string& version_dir, uint32_t part, int fd,
                 const SetSplitOptions& options, InputFault* fault) {
  if (fault != nullptr) *fault = InputFault{};
  BuildInput source;
  if (Status s = build_input_open(source, fd, {.name = options.input_name}); !s.ok()) return s;
  InputError input;
  Status s = set_split(version_dir, part, source, options, &input);
  if (!input.ok() && fault != nullptr)
    *fault = build_input_fault(source, options.format.syntax, input);
  build_input_close(source);
  return s;
}

Status set_split(const std::string& version_dir, uint32_t part, BuildInput& source,
                 const SetSplitOptions& options, InputError* input) {
  *input = InputError{};
  Result<PartDir> dir = part_begin(version_dir, part, options.claimed);
  if (!dir.ok()) return dir.status();

  ScatterOptions scatter = part_scatter(*dir, options.jobs);
  scatter.input_size = source.size;
  scatter.cancel = options.cancel;
  Status s;
  {
    Result<std::unique_ptr<Scatter>> started =
        Scatter::start(scatter, source.in, source.mode, options.progress);
    if (!started.ok()) {
      s = started.status();
    } else {
      Scatter& sink = **started;
      s = build_input_parse(source, options.format, sink, input);
    }
  }  // the pieces are closed, and removed unless they are whole
  return part_end(*dir, std::move(s), options.claimed);
}

// add() copies each pair into `stage`, key before value, and notes its
// lengths; flush() hands the staged pairs to the Scatter as a parser hands
// over pairs that lie in its buffer (`in` is that buffer, as the Scatter sees
// it) and then release(), at which the Scatter copies them out. So only
// flush(), and an add() that does not fit, ever wait for the workers.
struct SetPieceWriter::State {
  PartDir dir;
  Input in{};
  unsigned char* stage = nullptr;  // `cap` bytes and IO_SLACK
  size_t cap = 0, used = 0;
  std::vector<std::pair<uint32_t, uint32_t>> lengths;  // of the staged pairs
  std::unique_ptr<Scatter> scatter;
  Status failure;
  bool committed = false;

  ~State() {
    if (!committed) {
      if (scatter != nullptr) scatter->abandon();
      scatter.reset();  // removes the pieces
      if (!dir.temp.empty()) fs_remove_tree(dir.temp);
    }
    std::free(stage);
  }

  Status fail(Status s) {
    if (failure.ok()) failure = std::move(s);
    return failure;
  }

  // The Scatter's failure, once it refused a call: it refuses only after one.
  Status refused() { return fail(scatter->failure()); }

  Status usable() const {
    if (!failure.ok()) return failure;
    if (scatter == nullptr) return Status::error(ErrorCode::kInvalidUse, "the part is committed");
    return Status();
  }
};

// Staged pairs at most: a batch's worth, so that the lengths stay small.
constexpr size_t MAX_STAGED = SCATTER_BATCH_REFS;

SetPieceWriter::SetPieceWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

SetPieceWriter::~SetPieceWriter() = default;

Result<std::unique_ptr<SetPieceWriter>> SetPieceWriter::start(const std::string& version_dir,
                                                              uint32_t part, uint32_t jobs,
                                                              size_t buffer) {
  if (jobs == 0 || buffer == 0)
    return Status::error(ErrorCode::kInvalidUse, "bad job count or buffer size");
  std::unique_ptr<State> st(new (std::nothrow) State);
  if (st == nullptr) return Status::error(ErrorCode::kNoMemory, "out of memory");
  st->stage = static_cast<unsigned char*>(std::malloc(buffer + IO_SLACK));
  if (st->stage == nullptr) return Status::error(ErrorCode::kNoMemory, "out of memory");
  st->cap = buffer;
  try {
    st->lengths.reserve(MAX_STAGED);
  } catch (const std::bad_alloc&) {
    return Status::error(ErrorCode::kNoMemory, "out of memory");
  }
  st->in.fd = -1;
  st->in.buf = st->in.cur = st->in.end = st->stage;
  st->in.cap = buffer;
  Result<PartDir> dir = part_begin(version_dir, part, nullptr);
  if (!dir.ok()) return dir.status();
  st->dir = std::move(*dir);
  Result<std::unique_ptr<Scatter>> started =
      Scatter::start(part_scatter(st->dir, jobs), st->in, ScatterInput::kRefilled, nullptr);
  if (!started.ok()) return started.status();
  st->scatter = std::move(*started);
  std::unique_ptr<SetPieceWriter> writer(new (std::nothrow) SetPieceWriter(std::move(st)));
  if (writer == nullptr) return Status::error(ErrorCode::kNoMemory, "out of memory");
  return writer;
}

size_t SetPieceWriter::room() const {
  const State& s = *state_;
  return s.lengths.size() == MAX_STAGED ? 0 : s.cap - s.used;
}

Status SetPieceWriter::flush() {
  State& s = *state_;
  if (Status u = s.usable(); !u.ok()) return u;
  if (s.lengths.empty()) return Status();
  Scatter& sink = *s.scatter;
  unsigned char* at = s.stage;
  for (const auto& [k, d] : s.lengths) {
    s.in.cur = s.in.end = at + k + d;  // where the input "is" once it is taken
    if (!sink.pair(at, k, at + k, d)) return s.refused();
    at += size_t{k} + d;
  }
  if (!sink.release()) return s.refused();
  s.in.base += s.used;
  s.in.cur = s.in.end = s.stage;
  s.used = 0;
  s.lengths.clear();
  return Status();
}

Status SetPieceWriter::add(std::string_view key, std::string_view value) {
  State& s = *state_;
  if (Status u = s.usable(); !u.ok()) return u;
  if (key.size() > UINT32_MAX || value.size() > UINT32_MAX)
    return Status::error(ErrorCode::kInvalidUse, "a key or value is at most 4294967295 bytes");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(value.data());
  const auto kn = static_cast<uint32_t>(key.size()), vn = static_cast<uint32_t>(value.size());
  const size_t bytes = key.size() + value.size();
  if (bytes > room()) {
    if (Status f = flush(); !f.ok()) return f;
  }
  if (bytes > s.cap) {  // on its own, in pieces, with nothing staged
    Scatter& sink = *s.scatter;
    if (!sink.begin(kn, vn) || !sink.key(k, kn) || !sink.value(v, vn) || !sink.end())
      return s.refused();
    s.in.base += bytes;
    return Status();
  }
  unsigned char* at = s.stage + s.used;
  if (kn != 0) std::memcpy(at, k, kn);
  if (vn != 0) std::memcpy(at + kn, v, vn);
  s.used += bytes;
  s.lengths.emplace_back(kn, vn);  // within the capacity reserved
  return Status();
}

Status SetPieceWriter::commit() {
  State& s = *state_;
  if (Status f = flush(); !f.ok()) return f;
  Status written = s.scatter->finish();
  s.scatter.reset();   // closes the pieces, and removes them unless they are whole
  s.committed = true;  // part_end removes the directory itself on a failure
  Status ended = part_end(s.dir, std::move(written), nullptr);
  if (!ended.ok()) return s.fail(ended);
  return Status();
}

}  // namespace pindrel
