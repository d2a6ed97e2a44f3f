#include "writer/sink.h"

namespace pindrel {

// Hands the pending entries to the builder, in input order.
bool DbFileSink::flush() {
  if (pending_count_ == 0) return true;
  for (size_t j = pending_count_; j < PENDING; ++j) {  // pad with copies of the last key
    pending_key_[j] = pending_key_[pending_count_ - 1];
    pending_length_[j] = pending_length_[pending_count_ - 1];
  }
  KeyHash hashes[PENDING];
  hash_keys8(pending_key_, pending_length_, hashes);
  for (size_t j = 0; j < PENDING; ++j) pending_[j].hash = hashes[j];
  if (!dbfile_index_run(db_, pending_, static_cast<uint32_t>(pending_count_), allocate_))
    return fail(WriteError{WriteFailure::kNoMemory});
  pending_count_ = 0;
  return true;
}

bool DbFileSink::begin(uint32_t k, uint32_t d) {
  // The entries of the pairs before this one go to the builder first.
  if (!flush()) return false;
  piece_hash_ = HASH_START;
  return dbfile_begin_record(db_, k, d) || fail(write_error(WriteFailure::kWrite));
}

bool DbFileSink::key(const unsigned char* p, size_t n) {
  piece_hash_ = hash_bytes(piece_hash_, p, n);
  return dbfile_add_piece(db_, p, n) || fail(write_error(WriteFailure::kWrite));
}

bool DbFileSink::value(const unsigned char* p, size_t n) {
  return dbfile_add_piece(db_, p, n) || fail(write_error(WriteFailure::kWrite));
}

bool DbFileSink::end() {
  WriteError e = dbfile_end_record(db_, piece_hash_, allocate_);
  return e.ok() || fail(e);
}

}  // namespace pindrel
