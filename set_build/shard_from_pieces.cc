// The build step of a set: one shard's database from its pieces of every
// part (set_build/steps.h).

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input/input.h"
#include "io/stream.h"
#include "set/manifest.h"
#include "set_build/build_file.h"
#include "set_build/holds.h"
#include "set_build/pieces.h"
#include "set_build/shard_file.h"
#include "set_build/split.h"
#include "writer/dbfile.h"
#include "writer/failure.h"
#include "writer/sink.h"

namespace pindrel {

namespace {

// As the build tool's: system calls cost little beside copying.
constexpr size_t PIECE_BUFFER = size_t{1} << 18;
constexpr size_t OUTPUT_BUFFER = size_t{1} << 18;

// The part numbers in the pieces directory, ascending.
Result<std::vector<uint32_t>> list_parts(const std::string& pieces) {
  DIR* d = opendir(pieces.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<uint32_t>{};
    return Status::system("unable to read directory " + pieces, errno);
  }
  std::vector<uint32_t> parts;
  while (struct dirent* e = readdir(d)) {
    uint32_t part;
    if (set_part_number(e->d_name, &part)) parts.push_back(part);
  }
  closedir(d);
  std::sort(parts.begin(), parts.end());
  return parts;
}

// Appends the records of the piece at `path` to `sink`: *at is where the
// parse stopped, *length the piece's bytes read. Not inlined into the loop
// over the pieces, where g++ 12 takes one piece's buffer, freed, for the
// next one's (-Wuse-after-free).
[[gnu::noinline]] InputError parse_piece(const std::string& path, DbFileSink& sink, uint64_t* at,
                                         uint64_t* length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return InputError{InputFailure::kRead, errno};
  Input in{};
  if (!input_open(in, fd, PIECE_BUFFER)) {
    close(fd);
    return InputError{InputFailure::kNoMemory};
  }
  const InputError e = records_parse<LengthRule::kStrict>(in, sink);
  *at = input_offset(in, in.cur);
  *length = input_offset(in, in.end);
  std::free(in.buf);
  close(fd);
  return e;
}

}  // namespace

Status set_build_shard(const std::string& version_dir, uint32_t shard, uint32_t parts,
                       SetClaim claimed) {
  SetHold hold;
  if (Status s = set_hold(version_dir, &hold); !s.ok()) return s;
  Result<uint32_t> shards = set_build_shard_count(version_dir);
  if (!shards.ok()) return shards.status();
  if (shard >= *shards)
    return Status::error(ErrorCode::kInvalidUse, "no shard " + std::to_string(shard) +
                                                     " in a set of " + std::to_string(*shards));
  const std::string pieces = version_dir + "/" + SET_PIECES;
  Result<std::vector<uint32_t>> found = list_parts(pieces);
  if (!found.ok()) return found.status();
  for (uint32_t i = 0; i < found->size(); ++i) {
    if ((*found)[i] != i)
      return Status::error(ErrorCode::kInvalidUse,
                           "part " + std::to_string(i) + " is missing from " + pieces);
  }
  if (parts != 0 && found->size() != parts)
    return Status::error(ErrorCode::kInvalidUse, std::to_string(found->size()) + " parts in " +
                                                     pieces + ", not " + std::to_string(parts));

  // The pieces' sizes, for the estimate of a shard past 4 GiB.
  std::vector<std::string> paths;
  uint64_t total = 0;
  for (uint32_t p : *found) {
    paths.push_back(pieces + "/" + set_part_name(p) + "/" + set_piece_name(shard));
    struct stat st;
    if (stat(paths.back().c_str(), &st) != 0)
      return Status::system("unable to open " + paths.back(), errno);
    total += static_cast<uint64_t>(st.st_size);
  }

  const std::string fn = version_dir + "/" + set_shard_name(shard);
  std::string fntemp = fn + ".tmp-XXXXXXXX";
  DbFile db{};
  WriteError created = dbfile_create_beside(db, fn.c_str(), &fntemp, OUTPUT_BUFFER);
  const bool made = dbfile_owns_temp(db);
  if (made && claimed != nullptr) claimed(fntemp);
  auto fail = [&](Status s) {
    if (made) unlink(fntemp.c_str());  // while the lock is held: the file is ours
    dbfile_discard(db, std::free);
    if (claimed != nullptr) claimed("");
    return s;
  };
  if (!created.ok()) return fail(write_status(created, fn, fntemp));

  DbFileSink sink(db, std::malloc);
  uint64_t read = 0;
  for (const std::string& path : paths) {
    uint64_t at = 0, length = 0;
    const InputError e = parse_piece(path, sink, &at, &length);
    at += read;
    read += length;
    if (e.ok()) continue;
    if (e.failure == InputFailure::kSink) {
      if (sink.error().failure != WriteFailure::kTooLarge)
        return fail(write_status(sink.error(), fn, fntemp));
      return fail(set_shard_too_large(shard, *shards, dbfile_finished_size(db),
                                      total == 0 ? 0 : static_cast<double>(at) / total));
    }
    // A piece that does not open is a read error too.
    const Status told = input_failure_status(e, InputSyntax::kRecords, path);
    if (!input_fault(e.failure)) return fail(told);
    return fail(Status::error(ErrorCode::kCorrupt, "damaged piece " + told.message()));
  }
  const uint64_t bytes = dbfile_finished_size(db);
  WriteError finished = dbfile_finish(db, fn.c_str(), fntemp.c_str(), std::malloc);
  if (finished.ok() || finished.failure == WriteFailure::kSyncDir) {
    dbfile_discard(db, std::free);
    if (claimed != nullptr) claimed("");
    return finished.ok() ? Status() : write_status(finished, fn, fntemp);
  }
  if (finished.failure == WriteFailure::kTooLarge)
    return fail(set_shard_too_large(shard, *shards, bytes, 1.0));
  return fail(write_status(finished, fn, fntemp));
}

}  // namespace pindrel
