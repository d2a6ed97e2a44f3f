// Writing one database file. Records go to the temporary file fntemp while
// the index builder keeps one entry per record; finishing appends the hash
// tables, writes the header over its placeholder, forces the file to stable
// storage, renames it over fn and forces fn's directory to stable storage, so
// that fn only ever holds a whole database.
//
// fntemp is locked (flock, exclusive) from its creation until the commit is
// over, so that two builds never write one temporary file: the second is
// refused at once. Readers of fn take no lock and are never held up.
//
// Nothing here prints or exits. Each call returns what failed, with the
// system's error number of the failing call. After a failure the file is not
// to be used again, and the temporary file stays where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/format.h"
#include "index/index.h"
#include "io/stream.h"
#include "writer/failure.h"

namespace pindrel {

struct DbFile {
  IndexBuilder builder;
  Output out;
  Position pos;  // offset at which the next byte of the file goes
  int fd;        // fntemp, open for writing; -1 when not open
  int lock_fd;   // a second descriptor of fntemp that holds the lock; -1 when none
};

// Moves `pos` on by n bytes. False, leaving it unchanged, when the sum would
// pass 2^32 - 1.
inline bool add_pos(Position& pos, uint32_t n) {
  Position sum = pos + n;
  if (sum < n) return false;
  pos = sum;
  return true;
}

// Resets the builder, creates fntemp (or truncates it) with mode 0666 less the
// umask, locks it, and buffers the 2048-byte header placeholder of spaces in
// an output buffer of `buffer_bytes`. Fails, before anything is opened, with
// kSameFile when fn and fntemp name one file (one path, or two names of one
// file); with kLocked when another build holds fntemp; with kOpen or
// kNoMemory. fntemp is truncated only once it is locked and still bears the
// name fntemp.
WriteError dbfile_create(DbFile& db, const char* fn, const char* fntemp, size_t buffer_bytes);

// As dbfile_create, but with a temporary file of its own: created beside fn,
// exclusively, under a name no other run uses (fn, ".tmp-" and 8 random
// letters or digits), which is stored in *fntemp, and locked before a byte
// is written. Fails with kOpen when no such file can be made (fn's directory
// is missing or not writable, say).
WriteError dbfile_create_beside(DbFile& db, const char* fn, std::string* fntemp,
                                size_t buffer_bytes);

// A temporary file that dbfile_remove_abandoned removed.
struct AbandonedTemp {
  std::string path;  // fn as given, then ".tmp-" and the letters
  uint64_t size;
};

// Removes what builds of fn by dbfile_create_beside left behind when they
// were killed: every regular file beside fn with a name of exactly that form
// that no process holds locked (a build holds its file from its creation to
// its rename). Follows no link, and leaves alone anything it cannot open and
// lock, and anything else of such a name. Returns what it removed.
std::vector<AbandonedTemp> dbfile_remove_abandoned(const char* fn);

// Hands the entry of the record at `at` to the index builder. False when
// `allocate` returns null.
inline bool dbfile_index(DbFile& db, KeyHash hash, Position at, Allocator allocate) {
  return index_append(db.builder, hash, at, allocate) != 0;
}

// Hands the entries of n records to the index builder, in order. False when
// `allocate` returns null; the entries before the one it failed for have
// been handed over.
inline bool dbfile_index_run(DbFile& db, const HashPos* entries, uint32_t n, Allocator allocate) {
  return index_append_run(db.builder, entries, n, allocate) == n;
}

// Whether a record of k key and d data bytes written at db.pos ends by
// 2^32 - 1: false exactly when one of add_pos(8), add_pos(k), add_pos(d) in
// turn would fail.
inline bool dbfile_fits(const DbFile& db, uint32_t k, uint32_t d) {
  return uint64_t{db.pos} + RECORD_HEADER_SIZE + k + d <= UINT32_MAX;
}

// Moves db.pos past a record of k key and d data bytes. False, leaving it
// unchanged, when the record does not fit.
inline bool dbfile_advance(DbFile& db, uint32_t k, uint32_t d) {
  if (!dbfile_fits(db, k, d)) [[unlikely]]
    return false;
  db.pos += RECORD_HEADER_SIZE + k + d;
  return true;
}

// A record written in pieces as its bytes arrive: dbfile_begin_record writes
// its header, output_put(db.out, ...) then takes exactly its k key and d data
// bytes, and dbfile_end_record finishes it as dbfile_add does. False when the
// write fails (errno says why).
inline bool dbfile_begin_record(DbFile& db, uint32_t k, uint32_t d) {
  unsigned char header[RECORD_HEADER_SIZE];
  put_record_header(header, k, d);
  return output_put(db.out, header, sizeof header);
}

// Hands the entry of the record written at db.pos to the builder and moves
// db.pos past it, failing in that order with kNoMemory or kTooLarge.
inline WriteError dbfile_end_record(DbFile& db, KeyHash hash, uint32_t k, uint32_t d,
                                    Allocator allocate) {
  if (!dbfile_index(db, hash, db.pos, allocate)) return WriteError{WriteFailure::kNoMemory};
  if (!dbfile_advance(db, k, d)) return WriteError{WriteFailure::kTooLarge};
  return WriteError{};
}

// Whether the bytes of a record's key and data may be read past their end, by
// up to 15 bytes, within the same allocation (true of a stream's buffer).
enum class Overread { kNo, kYes };

// Writes the bytes of one record (header, key, data) at db.pos, without
// handing over its entry or moving db.pos. A record that fits in the output
// buffer is encoded in place; a larger one goes through output_put. False
// when a write fails (errno says why).
inline bool dbfile_write_record(DbFile& db, const unsigned char* key, uint32_t k,
                                const unsigned char* data, uint32_t d,
                                Overread overread = Overread::kNo) {
  const size_t bytes = RECORD_HEADER_SIZE + size_t{k} + d;
  if (unsigned char* room = output_room(db.out, bytes)) [[likely]] {
    put_record_header(room, k, d);
    if (overread == Overread::kYes) {
      copy_in_chunks(room + RECORD_HEADER_SIZE, key, k);
      copy_in_chunks(room + RECORD_HEADER_SIZE + k, data, d);
    } else {
      if (k != 0) std::memcpy(room + RECORD_HEADER_SIZE, key, k);
      if (d != 0) std::memcpy(room + RECORD_HEADER_SIZE + k, data, d);
    }
    output_commit(db.out, bytes);
    return true;
  }
  return dbfile_begin_record(db, k, d) && output_put(db.out, key, k) && output_put(db.out, data, d);
}

// Appends one record whose key hashes to `hash`: writes it at db.pos, hands
// its entry to the builder and moves db.pos past it, failing in that order
// with kWrite, kNoMemory or kTooLarge.
inline WriteError dbfile_add(DbFile& db, KeyHash hash, const unsigned char* key, uint32_t k,
                             const unsigned char* data, uint32_t d, Allocator allocate,
                             Overread overread = Overread::kNo) {
  if (!dbfile_write_record(db, key, k, data, d, overread)) return write_error(WriteFailure::kWrite);
  return dbfile_end_record(db, hash, k, d, allocate);
}

// Partitions the entries, writes the 256 tables after the records, flushes,
// writes the header at offset 0, fsyncs, closes, renames fntemp to fn and
// fsyncs fn's directory, then lets go of the lock: dbfile_seal, then
// dbfile_commit. kNone means fn holds the new database durably; so does
// kSyncDir, except that a crash may yet bring the old one back.
WriteError dbfile_finish(DbFile& db, const char* fn, const char* fntemp, Allocator allocate);

// The part of dbfile_finish before the rename: everything up to and including
// the close of fntemp, which stays locked and in place. Fails with kTooLarge,
// before allocating or writing anything, when the tables would end past
// 2^32 - 1; else with kNoMemory, kWrite, kFsync or kClose. dbfile_write_tables
// then dbfile_sync, for a caller that tells which of the two is running.
WriteError dbfile_seal(DbFile& db, Allocator allocate);

// The first part of dbfile_seal: partitions the entries, writes the tables
// after the records, flushes and writes the header; kTooLarge (as above),
// kNoMemory or kWrite.
WriteError dbfile_write_tables(DbFile& db, Allocator allocate);

// The rest of dbfile_seal, after dbfile_write_tables: fsyncs and closes
// fntemp, which stays locked; kFsync or kClose.
WriteError dbfile_sync(DbFile& db);

// The rest, after a successful dbfile_seal: renames fntemp to fn, fsyncs fn's
// directory and lets go of the lock. kRename leaves fn untouched and fntemp in
// place; kSyncDir comes after the rename.
WriteError dbfile_commit(DbFile& db, const char* fn, const char* fntemp);

// Closes what `db` holds open and gives its memory to `release`, for users
// that outlive one build (the build tool never calls it). Removes nothing.
void dbfile_discard(DbFile& db, void (*release)(void*));

}  // namespace pindrel
