// Appending parsed pairs to the database file being built: the PairSink
// (input/pairs.h) that the input parsers hand each (key, value) to.
//
// Whole pairs are written at once and their key hashes computed HASH_LANES
// at a time, side by side (see hash_keys8): their entries wait, with keys
// pointing into the parser's buffer, until that many are pending or the
// parser calls release(). A pair that does not lie whole in the parser's buffer comes in
// pieces (begin, key, value, end) and is written as it arrives, so that it
// never needs to fit in memory.
//
// Failures come in input order, as dbfile_add's: the bytes of a pair are
// written, then its entry is handed to the builder, then the file moves past it;
// every pair before the one at fault has been appended. After a failure
// (false from any call, error() saying what) neither the sink nor the file is
// to be used again. Nothing here prints or exits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/format.h"
#include "index/index.h"
#include "input/pairs.h"
#include "writer/dbfile.h"
#include "writer/failure.h"

namespace pindrel {

class DbFileSink {
 public:
  // Appends to `db`, from a successful dbfile_create, with the builder's
  // memory from `allocate`.
  DbFileSink(DbFile& db, Allocator allocate) : db_(db), allocate_(allocate) {}

  // The PairSink calls. A whole pair's bytes may be read up to 15 bytes past
  // their ends, within the same allocation (an Input's buffer: IO_SLACK);
  // release() hands the pending entries to the builder.
  bool pair(const unsigned char* key, uint32_t k, const unsigned char* value, uint32_t d);
  bool begin(uint32_t k, uint32_t d);
  bool key(const unsigned char* p, size_t n);
  bool value(const unsigned char* p, size_t n);
  bool end();
  bool release() { return pending_count_ == 0 || flush(); }

  // The first failure; kNone while every call has succeeded.
  const WriteError& error() const { return error_; }

 private:
  bool fail(WriteError error) {
    error_ = error;
    return false;
  }
  bool flush();
  bool advance(uint32_t k, uint32_t d);

  DbFile& db_;
  Allocator allocate_;
  WriteError error_;

  static constexpr size_t PENDING = HASH_LANES;
  const unsigned char* pending_key_[PENDING];
  uint32_t pending_length_[PENDING];
  HashPos pending_[PENDING];  // each entry's position; its hash once flush has it
  size_t pending_count_ = 0;

  KeyHash piece_hash_ = HASH_START;  // of the pair coming in pieces
};

static_assert(PairSink<DbFileSink>);

// Moves the file past a pair whose entry has been handed over or is pending;
// the pending entries come first, as does their failure.
inline bool DbFileSink::advance(uint32_t k, uint32_t d) {
  if (dbfile_advance(db_, k, d)) [[likely]]
    return true;
  return flush() && fail(WriteError{WriteFailure::kTooLarge});
}

inline bool DbFileSink::pair(const unsigned char* key, uint32_t k, const unsigned char* value,
                             uint32_t d) {
  DbFile& db = db_;
  if (!dbfile_write_record(db, key, k, value, d, Overread::kYes)) [[unlikely]]
    return fail(write_error(WriteFailure::kWrite));
  const size_t n = pending_count_;
  pending_key_[n] = key;
  pending_length_[n] = k;
  pending_[n].pos = dbfile_size(db);
  pending_count_ = n + 1;
  if (n + 1 == PENDING && !flush()) return false;
  return advance(k, d);
}

}  // namespace pindrel
