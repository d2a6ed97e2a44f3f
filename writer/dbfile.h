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
// The file being built is opaque: its buffer, position and builder are its
// own, and what a caller needs of them (its size, whether a record still
// fits, a record written in pieces) is a call below. Nothing here prints or
// exits. Each call returns what failed, with the system's error number of the
// failing call. After a failure the file is not to be used again, and the
// temporary file stays where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/format.h"
#include "index/index.h"
#include "io/stream.h"
#include "writer/failure.h"

namespace pindrel {

// Whether the bytes of a record's key and data may be read past their end, by
// up to 15 bytes, within the same allocation (true of a stream's buffer).
enum class Overread { kNo, kYes };

class DbFile;

// --- creating ----------------------------------------------------------------

// Resets the builder, creates fntemp (or truncates it) with mode 0666 less the
// umask, locks it, and buffers the 2048-byte header placeholder of spaces in
// an output buffer of `buffer_bytes`. Fails, before anything is opened, with
// kSameFile when fn and fntemp name one file (one path, or two names of one
// file); with kLocked when another build holds fntemp; with kOpen or
// kNoMemory. fntemp is truncated only once it is locked and still bears the
// name fntemp.
WriteError dbfile_create(DbFile& db, const char* fn, const char* fntemp, size_t buffer_bytes);

// As dbfile_create, but with a temporary file of its own: created beside fn,
// exclusively, under a name no other run uses (fs_temp_name's: fn, ".tmp-"
// and 8 random letters or digits), which is stored in *fntemp, and locked
// before a byte is written. Fails with kOpen when no such file can be made
// (fn's directory is missing or not writable, say).
WriteError dbfile_create_beside(DbFile& db, const char* fn, std::string* fntemp,
                                size_t buffer_bytes);

// Whether fntemp is this build's to remove: it made the file (a temporary
// file of its own), or locked and truncated it, and has not renamed it to fn.
bool dbfile_owns_temp(const DbFile& db);

// Places the next record at `at` instead of after the header, for tests that
// reach the 4 GiB limit without writing 4 GiB. Call right after creating.
void dbfile_start_records_at(DbFile& db, Position at);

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

// From now on a thread of its own writes the file's records as the output
// buffer fills, with `spares` more buffers of the size given at creation,
// so that the thread that appends records only copies them. A failed write
// is reported by a later call that writes (kWrite, that write's errno).
// False, changing nothing, when the thread or the memory cannot be had.
// The thread's signal mask is the caller's; it ends with the tables
// written, or with dbfile_sync or dbfile_discard.
bool dbfile_write_behind(DbFile& db, size_t spares);

// --- its size and the 4 GiB rule -----------------------------------------------

// Every offset in a file is a 32-bit Position, so a file ends by 2^32 - 1.
inline constexpr uint64_t DBFILE_MAX_SIZE = UINT32_MAX;

// Whether a file of `size` bytes can be built.
constexpr bool dbfile_size_fits(uint64_t size) {
  return size <= DBFILE_MAX_SIZE;
}

// The records appended so far.
uint32_t dbfile_records(const DbFile& db);

// The bytes written so far, header placeholder included: the offset at which
// the next record goes, and, once the tables are written, the file's size.
Position dbfile_size(const DbFile& db);

// The size the file would have once finished, tables included, with
// `more_records` more records of `more_bytes` bytes in all, headers included.
uint64_t dbfile_finished_size(const DbFile& db, uint64_t more_records = 0, uint64_t more_bytes = 0);

// Whether a record of k key and d data bytes written next ends by 2^32 - 1.
bool dbfile_fits(const DbFile& db, uint32_t k, uint32_t d);

// --- records -----------------------------------------------------------------

// Appends one record whose key hashes to `hash`: writes it, hands its entry
// to the builder and moves past it, failing in that order with kWrite,
// kNoMemory or kTooLarge.
WriteError dbfile_add(DbFile& db, KeyHash hash, const unsigned char* key, uint32_t k,
                      const unsigned char* data, uint32_t d, Allocator allocate,
                      Overread overread = Overread::kNo);

// dbfile_add in three steps, for a caller that hashes many keys at once (the
// sink): dbfile_write_record writes the bytes of one record (header, key,
// data) at dbfile_size() without handing over its entry or moving past it,
// false when a write fails (errno says why); dbfile_index_run hands the
// entries of n records to the builder in order, false when `allocate` returns
// null (the entries before the one it failed for are handed over); and
// dbfile_advance moves past a record of k key and d data bytes, false,
// moving nowhere, when it does not fit.
bool dbfile_write_record(DbFile& db, const unsigned char* key, uint32_t k,
                         const unsigned char* data, uint32_t d, Overread overread = Overread::kNo);
bool dbfile_index_run(DbFile& db, const HashPos* entries, uint32_t n, Allocator allocate);
bool dbfile_advance(DbFile& db, uint32_t k, uint32_t d);

// A record written in pieces as its bytes arrive, so that it never needs to
// be in memory whole: dbfile_begin_record writes its header, dbfile_add_piece
// then takes exactly its k key and d data bytes in as many calls as it takes,
// and dbfile_end_record hands its entry to the builder and moves past it.
// The first two fail with false when a write fails (errno says why); the
// last with kNoMemory or kTooLarge.
bool dbfile_begin_record(DbFile& db, uint32_t k, uint32_t d);
bool dbfile_add_piece(DbFile& db, const unsigned char* p, size_t n);
WriteError dbfile_end_record(DbFile& db, KeyHash hash, Allocator allocate);

// --- finishing ---------------------------------------------------------------

// Partitions the entries, writes the 256 tables after the records, flushes,
// writes the header at offset 0, fsyncs, closes, renames fntemp to fn and
// fsyncs fn's directory, then lets go of the lock: dbfile_write_tables,
// dbfile_sync, then dbfile_commit. kNone means fn holds the new database
// durably; so does kSyncDir, except that a crash may yet bring the old one
// back.
WriteError dbfile_finish(DbFile& db, const char* fn, const char* fntemp, Allocator allocate);

// Partitions the entries, writes the tables after the records, flushes and
// writes the header. Fails with kTooLarge, before allocating or writing
// anything, when the tables would end past 2^32 - 1; else with kNoMemory or
// kWrite. With `threads` of 2 or more, that many threads build the tables
// while the caller's writes them (where threads and their memory can be had),
// into the same bytes.
WriteError dbfile_write_tables(DbFile& db, Allocator allocate, uint32_t threads = 1);

// After dbfile_write_tables: fsyncs and closes fntemp, which stays locked and
// in place; kFsync or kClose.
WriteError dbfile_sync(DbFile& db);

// After dbfile_sync: renames fntemp to fn, fsyncs fn's directory and lets go
// of the lock. kRename leaves fn untouched and fntemp in place; kSyncDir
// comes after the rename.
WriteError dbfile_commit(DbFile& db, const char* fn, const char* fntemp);

// Closes what `db` holds open and gives its memory to `release`, for users
// that outlive one build (the build tool never calls it). Removes nothing.
void dbfile_discard(DbFile& db, void (*release)(void*));

// --- the file itself -----------------------------------------------------------

class DbFile {
 public:
  DbFile() = default;

 private:
  IndexBuilder builder_;
  Output out_{};
  Position pos_ = HEADER_SIZE;  // offset at which the next byte of the file goes
  int fd_ = -1;                 // fntemp, open for writing; -1 when not open
  int lock_fd_ = -1;            // a second descriptor of fntemp that holds the lock; -1 when none
  bool owns_temp_ = false;
  uint32_t piece_k_ = 0, piece_d_ = 0;  // the record coming in pieces

  // Empties the file for a creation: no builder entries, nothing open.
  static void reset(DbFile& db);
  // The rest of a creation, once fd_ is fntemp, locked and empty: the lock's
  // second descriptor, the output buffer and the header placeholder.
  static WriteError start(DbFile& db, size_t buffer_bytes);
  // Hands the entry of the record just written to the builder and moves past
  // it: kNoMemory or kTooLarge.
  static WriteError enter(DbFile& db, KeyHash hash, uint32_t k, uint32_t d, Allocator allocate);

  // The calls of this header, the only code that reads or writes the fields.
  friend WriteError dbfile_create(DbFile&, const char*, const char*, size_t);
  friend WriteError dbfile_create_beside(DbFile&, const char*, std::string*, size_t);
  friend bool dbfile_write_behind(DbFile&, size_t);
  friend bool dbfile_owns_temp(const DbFile&);
  friend void dbfile_start_records_at(DbFile&, Position);
  friend uint32_t dbfile_records(const DbFile&);
  friend Position dbfile_size(const DbFile&);
  friend uint64_t dbfile_finished_size(const DbFile&, uint64_t, uint64_t);
  friend bool dbfile_fits(const DbFile&, uint32_t, uint32_t);
  friend bool dbfile_write_record(DbFile&, const unsigned char*, uint32_t, const unsigned char*,
                                  uint32_t, Overread);
  friend bool dbfile_index_run(DbFile&, const HashPos*, uint32_t, Allocator);
  friend bool dbfile_advance(DbFile&, uint32_t, uint32_t);
  friend bool dbfile_begin_record(DbFile&, uint32_t, uint32_t);
  friend bool dbfile_add_piece(DbFile&, const unsigned char*, size_t);
  friend WriteError dbfile_end_record(DbFile&, KeyHash, Allocator);
  friend WriteError dbfile_write_tables(DbFile&, Allocator, uint32_t);
  friend WriteError dbfile_sync(DbFile&);
  friend WriteError dbfile_commit(DbFile&, const char*, const char*);
  friend void dbfile_discard(DbFile&, void (*)(void*));
  friend WriteError dbfile_add(DbFile&, KeyHash, const unsigned char*, uint32_t,
                               const unsigned char*, uint32_t, Allocator, Overread);
};

// Moves `pos` on by n bytes. False, leaving it unchanged, when the sum would
// pass 2^32 - 1.
inline bool add_pos(Position& pos, uint32_t n) {
  Position sum = pos + n;
  if (sum < n) return false;
  pos = sum;
  return true;
}

// The calls on every record are defined here, so that the loops that make
// them keep the file's fields in registers.

inline bool dbfile_owns_temp(const DbFile& db) {
  return db.owns_temp_;
}

inline uint32_t dbfile_records(const DbFile& db) {
  return db.builder_.entries;
}

inline Position dbfile_size(const DbFile& db) {
  return db.pos_;
}

inline uint64_t dbfile_finished_size(const DbFile& db, uint64_t more_records, uint64_t more_bytes) {
  return uint64_t{db.pos_} + more_bytes +
         uint64_t{SLOTS_PER_RECORD} * SLOT_SIZE * (db.builder_.entries + more_records);
}

inline bool dbfile_fits(const DbFile& db, uint32_t k, uint32_t d) {
  return dbfile_size_fits(uint64_t{db.pos_} + RECORD_HEADER_SIZE + k + d);
}

inline bool dbfile_index_run(DbFile& db, const HashPos* entries, uint32_t n, Allocator allocate) {
  return index_append_run(db.builder_, entries, n, allocate) == n;
}

inline bool dbfile_advance(DbFile& db, uint32_t k, uint32_t d) {
  if (!dbfile_fits(db, k, d)) [[unlikely]]
    return false;
  db.pos_ += RECORD_HEADER_SIZE + k + d;
  return true;
}

inline bool dbfile_begin_record(DbFile& db, uint32_t k, uint32_t d) {
  db.piece_k_ = k;
  db.piece_d_ = d;
  unsigned char header[RECORD_HEADER_SIZE];
  put_record_header(header, k, d);
  return output_put(db.out_, header, sizeof header);
}

inline bool dbfile_add_piece(DbFile& db, const unsigned char* p, size_t n) {
  return output_put(db.out_, p, n);
}

inline WriteError DbFile::enter(DbFile& db, KeyHash hash, uint32_t k, uint32_t d,
                                Allocator allocate) {
  if (index_append(db.builder_, hash, db.pos_, allocate) == 0)
    return WriteError{WriteFailure::kNoMemory};
  if (!dbfile_advance(db, k, d)) return WriteError{WriteFailure::kTooLarge};
  return WriteError{};
}

inline WriteError dbfile_end_record(DbFile& db, KeyHash hash, Allocator allocate) {
  return DbFile::enter(db, hash, db.piece_k_, db.piece_d_, allocate);
}

// A record that fits in the output buffer is encoded in place; a larger one
// goes through output_put.
inline bool dbfile_write_record(DbFile& db, const unsigned char* key, uint32_t k,
                                const unsigned char* data, uint32_t d, Overread overread) {
  const size_t bytes = RECORD_HEADER_SIZE + size_t{k} + d;
  if (unsigned char* room = output_room(db.out_, bytes)) [[likely]] {
    put_record_header(room, k, d);
    if (overread == Overread::kYes) {
      copy_in_chunks(room + RECORD_HEADER_SIZE, key, k);
      copy_in_chunks(room + RECORD_HEADER_SIZE + k, data, d);
    } else {
      if (k != 0) std::memcpy(room + RECORD_HEADER_SIZE, key, k);
      if (d != 0) std::memcpy(room + RECORD_HEADER_SIZE + k, data, d);
    }
    output_commit(db.out_, bytes);
    return true;
  }
  return dbfile_begin_record(db, k, d) && output_put(db.out_, key, k) &&
         output_put(db.out_, data, d);
}

inline WriteError dbfile_add(DbFile& db, KeyHash hash, const unsigned char* key, uint32_t k,
                             const unsigned char* data, uint32_t d, Allocator allocate,
                             Overread overread) {
  if (!dbfile_write_record(db, key, k, data, d, overread)) return write_error(WriteFailure::kWrite);
  return DbFile::enter(db, hash, k, d, allocate);
}

}  // namespace pindrel
