#include "pindrel/writer.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <unistd.h>

#include "writer/dbfile.h"

namespace pindrel {

namespace {

constexpr size_t WRITER_BUFFER = size_t{1} << 18;

Status status_of(DbFailure failure, const std::string& fn, const std::string& fntemp) {
  int err = errno;
  switch (failure) {
    case DbFailure::kNone:
      return Status();
    case DbFailure::kOpen:
      return Status::system("unable to open temporary file " + fntemp, err);
    case DbFailure::kNoMemory:
      return Status::error(ErrorCode::kNoMemory, "out of memory");
    case DbFailure::kWrite:
      return Status::system("unable to write " + fntemp, err);
    case DbFailure::kTooLarge:
      return Status::error(ErrorCode::kTooLarge, "database too large");
    case DbFailure::kFsync:
      return Status::system("unable to fsync " + fntemp, err);
    case DbFailure::kClose:
      return Status::system("unable to close " + fntemp, err);
    case DbFailure::kRename:
      return Status::system("unable to rename " + fntemp + " to " + fn, err);
  }
  return Status::error(ErrorCode::kInvalidUse, "unknown failure");
}

}  // namespace

struct Writer::State {
  DbFile db{};
  std::string fn, fntemp;
  Status failed;          // the first failure, returned by every later call
  bool created = false;   // fntemp is ours to remove
  bool committed = false;

  ~State() {
    index_free(db.builder, std::free);
    std::free(db.out.buf);
    if (db.fd >= 0) close(db.fd);
    if (created && !committed) unlink(fntemp.c_str());
  }
  Status fail(DbFailure failure) {
    failed = status_of(failure, fn, fntemp);
    return failed;
  }
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<Writer> Writer::create(const std::string& fn, const std::string& fntemp) {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (state == nullptr) return Status::error(ErrorCode::kNoMemory, "out of memory");
  state->fn = fn;
  state->fntemp = fntemp;
  state->db.fd = -1;
  DbFailure f = dbfile_create(state->db, fntemp.c_str(), WRITER_BUFFER);
  state->created = state->db.fd >= 0;
  if (f != DbFailure::kNone) return state->fail(f);
  return Writer(std::move(state));
}

Status Writer::add(std::string_view key, std::string_view data) {
  if (!state_) return Status::error(ErrorCode::kInvalidUse, "the writer was moved from");
  State& s = *state_;
  if (!s.failed.ok()) return s.failed;
  if (s.committed) return Status::error(ErrorCode::kInvalidUse, "the database was committed");
  if (key.size() > UINT32_MAX || data.size() > UINT32_MAX) return s.fail(DbFailure::kTooLarge);
  DbFailure f = dbfile_add(s.db, reinterpret_cast<const unsigned char*>(key.data()),
                           static_cast<uint32_t>(key.size()),
                           reinterpret_cast<const unsigned char*>(data.data()),
                           static_cast<uint32_t>(data.size()), std::malloc);
  return f == DbFailure::kNone ? Status() : s.fail(f);
}

Status Writer::commit() {
  if (!state_) return Status::error(ErrorCode::kInvalidUse, "the writer was moved from");
  State& s = *state_;
  if (!s.failed.ok()) return s.failed;
  if (s.committed) return Status::error(ErrorCode::kInvalidUse, "the database was committed");
  DbFailure f = dbfile_finish(s.db, s.fn.c_str(), s.fntemp.c_str(), std::malloc);
  if (f == DbFailure::kNone) {
    s.committed = true;
    return Status();
  }
  return s.fail(f);
}

}  // namespace pindrel
