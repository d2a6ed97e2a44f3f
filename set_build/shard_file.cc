/*
 * Writes one shard's records either as a database, through the dbfile functions, or as a text
 * piece, through a buffered descriptor. create() or attach() comes first, then the records in
 * order, then finish(), then close(), which a failed create() needs as well. Later failures go
 * through failed(), which stores the error and returns false, so that calls can be chained and
 * error_status() asked afterwards. created_ and finished_ tell close() whether there is a file to
 * remove and under which name.
 */
#include "set_build/shard_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "io/files.h"
#include "set/manifest.h"
#include "set/shard.h"
#include "set_build/pieces.h"

namespace pindrel {

Status set_shard_too_large(uint32_t shard, uint32_t shards, uint64_t shard_bytes, double fraction) {
  const uint64_t n = shards;
  std::string what =
      "shard " + std::to_string(shard) + " of " + std::to_string(n) + " would pass 4 GiB: ";
  if (fraction > 0) {
    // Scales this shard to the whole input, then to all shards, taken as equally large. With 8
    // shards, one of them at DBFILE_MAX_SIZE after half the input, total is 16 times that limit,
    // fit is 17.8 and count is 18.
    const double total = static_cast<double>(shard_bytes) / fraction * static_cast<double>(n);
    const double fit = total / (0.9 * static_cast<double>(DBFILE_MAX_SIZE));
    // The cap is tested before the cast, since converting a double too large for uint64_t is
    // undefined.
    uint64_t count = fit >= MAX_SHARDS ? MAX_SHARDS : static_cast<uint64_t>(fit) + 1;
    count = std::max(count, n + 1);
    what += "about " + std::to_string(count) + " shards would fit";
  } else {
    what += "at least " + std::to_string(2 * n) + " shards are needed";
  }
  return Status::error(ErrorCode::kTooLarge, what);
}

// The caller provides the room, at most 23 bytes: a uint32_t has no more than 10 digits, so
// neither to_chars can run out. No terminator is stored; k = 3 and d = 5 give "+3,5:".
unsigned char* put_piece_head(unsigned char* p, uint32_t k, uint32_t d) {
  auto* c = reinterpret_cast<char*>(p);
  *c++ = '+';
  c = std::to_chars(c, c + 10, k).ptr;
  *c++ = ',';
  c = std::to_chars(c, c + 10, d).ptr;
  *c++ = ':';
  return reinterpret_cast<unsigned char*>(c);
}

Status ShardFile::create(ShardOutput output, const std::string& dir, uint32_t shard,
                         Position first_record, size_t buffer_bytes) {
  output_ = output;
  if (output != ShardOutput::kPiece) {
    output_ = ShardOutput::kDatabase;
    // Points into this object, which must therefore not be copied or moved once created.
    file_ = &db_;
    path_ = dir + "/" + set_shard_name(shard);
    WriteError e = dbfile_create_beside(db_, path_.c_str(), &temp_, buffer_bytes);
    // Noted before the error is looked at, so that close() also removes the temporary file of a
    // creation that failed part-way.
    created_ = dbfile_owns_temp(db_);
    if (!e.ok()) return write_status(e, path_, temp_);
    dbfile_start_records_at(db_, first_record);
    return Status();
  }
  path_ = dir + "/" + set_piece_name(shard);
  // O_EXCL makes an existing piece an error; created_ then stays false, and close() leaves that
  // file alone.
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0) return Status::system("unable to create " + path_, errno);
  created_ = true;
  if (!output_open(out_, fd_, buffer_bytes))
    return Status::error(ErrorCode::kNoMemory, "out of memory");
  return Status();
}

void ShardFile::attach(DbFile& file, const std::string& path, const std::string& temp) {
  output_ = ShardOutput::kFile;
  file_ = &file;
  path_ = path;
  temp_ = temp;
}

bool ShardFile::piece_write(const unsigned char* p, size_t n) {
  return output_put(out_, p, n) || failed(write_error(WriteFailure::kWrite));
}

bool ShardFile::piece_begin(uint32_t k, uint32_t d, const unsigned char* key) {
  static const unsigned char ARROW[] = {'-', '>'};
  unsigned char head[PIECE_SYNTAX];
  const unsigned char* end = put_piece_head(head, k, d);
  return piece_write(head, static_cast<size_t>(end - head)) && piece_write(key, k) &&
         piece_write(ARROW, sizeof ARROW);
}

// A record's pieces must come one after another; a single piece may both begin and end it. The key
// is read only at the beginning, the hash only at a database record's end.
bool ShardFile::add_piece(const LargePiece& l) {
  static const unsigned char LF = '\n';
  if (output_ == ShardOutput::kPiece) {
    if (l.begins && !piece_begin(l.k, l.d, l.key)) return false;
    if (!piece_write(l.bytes, l.length)) return false;
    return !l.ends || piece_write(&LF, 1);
  }
  DbFile& db = *file_;
  if (l.begins) {
    // Said before any byte is written, now that the record's length is known.
    if (!dbfile_fits(db, l.k, l.d))
      return failed(WriteError{WriteFailure::kTooLarge},
                    dbfile_finished_size(db, 1, RECORD_HEADER_SIZE + uint64_t{l.k} + l.d));
    if (!dbfile_begin_record(db, l.k, l.d) || !dbfile_add_piece(db, l.key, l.k))
      return failed(write_error(WriteFailure::kWrite));
  }
  if (!dbfile_add_piece(db, l.bytes, l.length)) return failed(write_error(WriteFailure::kWrite));
  if (!l.ends) return true;
  const WriteError e = dbfile_end_record(db, l.hash, std::malloc);
  return e.ok() || failed(e);
}

bool ShardFile::finish() {
  if (output_ == ShardOutput::kFile) return true;
  if (output_ == ShardOutput::kDatabase) {
    const uint64_t bytes = dbfile_finished_size(db_);
    const WriteError e = dbfile_finish(db_, path_.c_str(), temp_.c_str(), std::malloc);
    // kSyncDir means the rename is done, so close() must unlink path_, not temp_, although the
    // call still fails.
    if (e.ok() || e.failure == WriteFailure::kSyncDir) finished_ = true;
    return e.ok() || failed(e, bytes);
  }
  static const unsigned char LF = '\n';
  if (!piece_write(&LF, 1)) return false;
  if (!output_flush(out_)) return failed(write_error(WriteFailure::kWrite));
  const int fd = fd_;
  // Forgotten before the call that closes it, so that close() cannot close a descriptor number
  // since reused.
  fd_ = -1;
  const FileError e = fs_fsync_close(fd);
  if (e.call == FileError::kFsync) return failed(WriteError{WriteFailure::kFsync, e.err});
  if (e.call == FileError::kClose) return failed(WriteError{WriteFailure::kClose, e.err});
  finished_ = true;
  return true;
}

void ShardFile::close(bool keep) {
  if (output_ == ShardOutput::kFile) return;
  if (output_ == ShardOutput::kDatabase) {
    // While the lock is held, so that the file removed is ours.
    if (created_ && !keep) unlink((finished_ ? path_ : temp_).c_str());
    dbfile_discard(db_, std::free);
    return;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::free(out_.buf);
  out_.buf = nullptr;
  if (created_ && !keep) unlink(path_.c_str());
}

Status ShardFile::error_status() const {
  if (output_ != ShardOutput::kPiece) return write_status(error_, path_, temp_);
  switch (error_.failure) {
    case WriteFailure::kFsync:
      return fs_status(FileError{FileError::kFsync, error_.err}, path_);
    case WriteFailure::kClose:
      return fs_status(FileError{FileError::kClose, error_.err}, path_);
    // Pieces otherwise fail only with kWrite.
    default:
      return fs_status(FileError{FileError::kWrite, error_.err}, path_);
  }
}

}  // namespace pindrel
