// One shard's output in a scatter: a database file,
// built exactly as `pindrel` builds one from the same records (dbfile_add),
// or a piece, the records in the record syntax ended by the end-of-records
// line feed, for a later build. One worker thread at a time writes a shard,
// so nothing here locks.
//
// A call that fails returns false and keeps what failed: error(), and for a
// shard too large its size as it would have been. Nothing here prints or
// exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "format/format.h"
#include "io/stream.h"
#include "pindrel/status.h"
#include "writer/dbfile.h"
#include "writer/failure.h"

namespace pindrel {

// What a shard's output is: a database, a piece, or the records of a
// database file that is the caller's.
enum class ShardOutput { kDatabase, kPiece, kFile };

// The output buffers of a scatter's shards share SHARD_BUFFERS_BUDGET bytes:
// each has SHARD_BUFFER_MOST, as the build tool's buffer, while that many
// fit, else its share, down to SHARD_BUFFER_LEAST. 256 KiB for each shard
// came to 16 GiB at 65,536 shards; now up to 256 shards keep it, and 65,536
// take 64 MiB with a KiB each, each shard's share of the input being small.
// 10 million records of 16/32 bytes in 4,096 shards peaked at 320 MiB in
// place of 959, in 0.92 of the time; 8 and 16 shards build as before.
inline constexpr size_t SHARD_BUFFER_MOST = size_t{256} << 10;
inline constexpr size_t SHARD_BUFFER_LEAST = size_t{1} << 10;
inline constexpr size_t SHARD_BUFFERS_BUDGET = size_t{64} << 20;

// Each shard's output buffer in a scatter of `shards` shards.
constexpr size_t shard_buffer_bytes(uint32_t shards) {
  const size_t share = SHARD_BUFFERS_BUDGET / (shards == 0 ? 1 : shards);
  return share > SHARD_BUFFER_MOST    ? SHARD_BUFFER_MOST
         : share < SHARD_BUFFER_LEAST ? SHARD_BUFFER_LEAST
                                      : share;
}

// "+", two lengths of up to 10 digits, ",", ":", "->" and the line feed.
inline constexpr size_t PIECE_SYNTAX = 26;

// The failure of shard `shard` of `shards`, which would pass 2^32 - 1 bytes:
// "shard 3 of 8 would pass 4 GiB: about 24 shards would fit", estimated from
// `shard_bytes`, its size with tables once `fraction` (0 < fraction <= 1) of
// its input is read, with a tenth to spare for shards larger than the mean;
// "... at least 16 shards are needed" when the fraction is not known (0).
Status set_shard_too_large(uint32_t shard, uint32_t shards, uint64_t shard_bytes, double fraction);

// A piece of one record that came in pieces: its header and key (`begins`),
// some of its value bytes, and its end (`ends`).
struct LargePiece {
  bool begins = false, ends = false;
  uint32_t shard = 0, k = 0, d = 0;
  KeyHash hash = HASH_START;
  uint64_t offset = 0;             // input offset of the record
  unsigned char* key = nullptr;    // k bytes, when `begins`; malloc'd
  unsigned char* bytes = nullptr;  // value bytes, malloc'd once per batch
  size_t length = 0;               // value bytes in `bytes`
};

class ShardFile {
 public:
  // Creates shard `shard`'s output in `dir`: set_shard_name(shard), built
  // under a temporary name beside it and renamed at finish(), its first
  // record at `first_record`; or set_piece_name(shard), written in place;
  // either through a buffer of `buffer_bytes`.
  Status create(ShardOutput output, const std::string& dir, uint32_t shard, Position first_record,
                size_t buffer_bytes);
  // Makes the output the records of `file`, from a successful dbfile_create
  // and the caller's to finish and to close; messages name it `path`, built
  // as `temp`.
  void attach(DbFile& file, const std::string& path, const std::string& temp);

  // Appends one whole record, whose key hashes to `hash`; its bytes may be
  // read up to 15 bytes past their ends.
  bool add(KeyHash hash, const unsigned char* key, uint32_t k, const unsigned char* data,
           uint32_t d);
  // Appends one piece of a record that came in pieces, in the order that
  // dbfile_add keeps, its bytes written as they come. A database refuses a
  // record that would pass 4 GiB before a byte of it is written.
  bool add_piece(const LargePiece& piece);
  // A database's tables, header, fsync and rename into place; a piece's
  // final line feed, fsync and close; nothing for the caller's file.
  bool finish();
  // Closes the output, and removes it (the database renamed into place too)
  // unless `keep`; leaves the caller's file alone.
  void close(bool keep);

  // The failure of the call that returned false.
  const WriteError& error() const { return error_; }
  // With kTooLarge: the database's size with its tables as it would have
  // been, or 0 when it is not known.
  uint64_t too_large_bytes() const { return too_large_bytes_; }
  // error() in words, naming the file; kTooLarge is the set's to tell
  // (set_shard_too_large).
  Status error_status() const;

 private:
  bool piece_write(const unsigned char* p, size_t n);
  bool piece_begin(uint32_t k, uint32_t d, const unsigned char* key);
  bool failed(const WriteError& error, uint64_t too_large_bytes = 0) {
    error_ = error;
    too_large_bytes_ = too_large_bytes;
    return false;
  }

  ShardOutput output_ = ShardOutput::kDatabase;
  std::string path_;        // final name
  std::string temp_;        // a database's temporary name until its rename
  DbFile db_{};             // kDatabase
  DbFile* file_ = nullptr;  // a database's records: &db_, set by create, or the caller's
  Output out_{};            // kPiece
  int fd_ = -1;             // kPiece
  bool created_ = false, finished_ = false;
  WriteError error_;
  uint64_t too_large_bytes_ = 0;
};

// Stores "+k,d:" at p; returns the byte after it.
unsigned char* put_piece_head(unsigned char* p, uint32_t k, uint32_t d);

// Defined here, for the workers' loop over the records of a batch.
inline bool ShardFile::add(KeyHash hash, const unsigned char* key, uint32_t k,
                           const unsigned char* data, uint32_t d) {
  if (output_ != ShardOutput::kPiece) {
    DbFile& db = *file_;
    const WriteError e = dbfile_add(db, hash, key, k, data, d, std::malloc, Overread::kYes);
    if (e.ok()) [[likely]]
      return true;
    return failed(e, dbfile_finished_size(db, 1, RECORD_HEADER_SIZE + uint64_t{k} + d));
  }
  const size_t bytes = PIECE_SYNTAX + size_t{k} + d;
  unsigned char* p = output_room(out_, bytes);
  if (p == nullptr) {
    static const unsigned char LF = '\n';
    return piece_begin(k, d, key) && piece_write(data, d) && piece_write(&LF, 1);
  }
  unsigned char* const start = p;
  p = put_piece_head(p, k, d);
  std::memcpy(p, key, k);
  p += k;
  *p++ = '-';
  *p++ = '>';
  std::memcpy(p, data, d);
  p += d;
  *p++ = '\n';
  output_commit(out_, static_cast<size_t>(p - start));
  return true;
}

}  // namespace pindrel
