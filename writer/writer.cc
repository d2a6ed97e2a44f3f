/*
 * Builds a database through a movable handle: create opens a temporary file, add puts records in
 * it, and commit finishes it under its final name. These calls share one heap-allocated state,
 * which refuses further adds and commits once it has failed or been committed. Destroying that
 * state removes the temporary file if it is still owned.
 */
#include "pindrel/writer.h"

#include <cstdint>
#include <cstdlib>

#include <unistd.h>

#include "format/format.h"
#include "writer/dbfile.h"
#include "writer/failure.h"

namespace pindrel {

namespace {

constexpr size_t WRITER_BUFFER = size_t{1} << 18;

}  // namespace

struct Writer::State {
  DbFile db{};
  std::string fn, fntemp;
  Status failed;  // the first failure, returned by every later call
  bool committed = false;

  // Removes fntemp while its lock is still held, so that the file removed is
  // never another build's.
  ~State() {
    if (dbfile_owns_temp(db)) unlink(fntemp.c_str());
    dbfile_discard(db, std::free);
  }
  Status fail(const WriteError& error) {
    failed = write_status(error, fn, fntemp);
    return failed;
  }
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moving leaves the source's state_ null, which is why the methods below test it before use.
Writer::Writer(Writer&&) noexcept = default;
// The state previously held by the target is destroyed, so its unfinished build is discarded.
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<Writer> Writer::create(const std::string& fn, const std::string& fntemp) {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (state == nullptr) return Status::error(ErrorCode::kNoMemory, "out of memory");
  state->fn = fn;
  state->fntemp = fntemp;
  WriteError e = dbfile_create(state->db, fn.c_str(), fntemp.c_str(), WRITER_BUFFER);
  // On failure the local state dies as this returns, and ~State cleans up after the attempt.
  if (!e.ok()) return state->fail(e);
  return Writer(std::move(state));
}

Result<Writer> Writer::create(const std::string& fn) {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (state == nullptr) return Status::error(ErrorCode::kNoMemory, "out of memory");
  state->fn = fn;
  state->fntemp = fn + ".tmp-XXXXXXXX";  // named in messages until the real name is known
  WriteError e = dbfile_create_beside(state->db, fn.c_str(), &state->fntemp, WRITER_BUFFER);
  if (!e.ok()) return state->fail(e);
  return Writer(std::move(state));
}

const std::string& Writer::temp_path() const {
  // A moved-from writer has no path to refer to, so a static empty string keeps the returned
  // reference valid.
  static const std::string none;
  return state_ ? state_->fntemp : none;
}

Status Writer::add(std::string_view key, std::string_view data) {
  if (!state_) return Status::error(ErrorCode::kInvalidUse, "the writer was moved from");
  State& s = *state_;
  if (!s.failed.ok()) return s.failed;
  if (s.committed) return Status::error(ErrorCode::kInvalidUse, "the database was committed");
  // Lengths are checked before the casts below narrow them: 4294967296 would become 0. An
  // oversized record also ends the build, since fail makes the error permanent.
  if (key.size() > UINT32_MAX || data.size() > UINT32_MAX)
    return s.fail(WriteError{WriteFailure::kTooLarge});
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  WriteError e =
      dbfile_add(s.db, hash_bytes(HASH_START, k, key.size()), k, static_cast<uint32_t>(key.size()),
                 d, static_cast<uint32_t>(data.size()), std::malloc);
  return e.ok() ? Status() : s.fail(e);
}

Status Writer::commit() {
  if (!state_) return Status::error(ErrorCode::kInvalidUse, "the writer was moved from");
  State& s = *state_;
  // Tested before committed because both can be set: after a kSyncDir failure, a second commit
  // repeats that error instead of reporting misuse.
  if (!s.failed.ok()) return s.failed;
  if (s.committed) return Status::error(ErrorCode::kInvalidUse, "the database was committed");
  WriteError e = dbfile_finish(s.db, s.fn.c_str(), s.fntemp.c_str(), std::malloc);
  // Once renamed, fn holds the database even if its directory's sync failed.
  if (e.ok() || e.failure == WriteFailure::kSyncDir) s.committed = true;
  return e.ok() ? Status() : s.fail(e);
}

}  // namespace pindrel
