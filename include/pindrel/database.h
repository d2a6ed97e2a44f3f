// Reading a pindrel database: open a file read-only and memory-mapped, look
// up keys, and walk all records.
//
// Every read is checked against the file's size, so a truncated, damaged or
// hostile file yields a kCorrupt Status naming the offset at fault: never a
// crash, a read out of bounds, an endless probe or an allocation sized by the
// file. Lookups and cursors allocate nothing; the views they return point into
// the mapping and stay valid while the Database lives.
//
//   auto db = pindrel::Database::open("colours.db");
//   if (!db.ok()) return fail(db.status().message());
//   auto red = db->get("red");  // the first record's data
//   if (red.ok()) use(*red);
//   else if (!red.status().not_found_error()) return fail(red.status().message());
//   for (auto c = db->find("red"); c.next();) use(c.data());  // every record, in input order
//
// A Database may be shared between threads for reading. A file replaced by
// rename while open stays readable as it was; one truncated in place (which
// pindrel never does) may end the process with SIGBUS.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pindrel/api.h"
#include "pindrel/status.h"

namespace pindrel {

class Database;

// The records of one key, in input order. next() moves to the following one
// and returns false at the end, or on a fault (status() then says which).
class PINDREL_API KeyCursor {
 public:
  bool next();
  std::string_view key() const { return key_; }
  std::string_view data() const { return data_; }
  uint32_t position() const { return record_; }  // offset of the record in the file
  const Status& status() const { return status_; }

 private:
  friend class Database;
  // Where the probe stands in the key's table.
  struct Probe {
    uint32_t hash;
    uint32_t table;  // offset of the bucket's table
    uint32_t slots;
    uint32_t slot;  // next slot to look at
    uint32_t left;  // slots not yet looked at
  };
  KeyCursor(const Database* db, std::string_view key);
  const Database* db_;
  std::string_view key_;
  std::string_view data_;
  Probe probe_;
  uint32_t record_ = 0;
  Status status_;
};

// All records in file order (which is input order).
class PINDREL_API RecordCursor {
 public:
  bool next();
  std::string_view key() const { return key_; }
  std::string_view data() const { return data_; }
  uint32_t position() const { return record_; }
  const Status& status() const { return status_; }

 private:
  friend class Database;
  RecordCursor(const Database* db, uint64_t from);
  const Database* db_;
  std::string_view key_;
  std::string_view data_;
  uint32_t record_ = 0;
  uint64_t next_;  // offset of the next record
  Status status_;
};

// How open() brings the file into memory.
struct OpenOptions {
  // false: map the file (shared with the page cache, read on first touch).
  // true: read the whole file at open into private memory of its size, which
  // the system is asked to back with huge pages (transparent huge pages on
  // Linux). A random lookup then misses in the TLB far less often: where the
  // grant is given, about twice the lookups per second on large files, for a
  // private copy of the file and a read of all of it at open. A later change
  // to the file is not seen.
  bool load = false;
};

class PINDREL_API Database {
 public:
  // Opens and maps `path`. Fails with kSystem when it cannot be opened, read
  // or mapped (a directory, say), with kCorrupt when it is too short for the
  // header, longer than 2^32 - 1 bytes, or a descriptor puts a table outside
  // the file, and with kNoMemory when the 4 KiB that keeps the descriptors
  // cannot be had.
  static Result<Database> open(const std::string& path);
  // The same, brought into memory as `options` say; with load, also kSystem
  // when memory for the copy is refused (ENOMEM) or the file shrinks while
  // it is read.
  //
  //   auto db = pindrel::Database::open("big.db", {.load = true});
  static Result<Database> open(const std::string& path, const OpenOptions& options);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // The data of the first record with `key`; kNotFound when there is none.
  Result<std::string_view> get(std::string_view key) const;
  // Looks up every key of a batch, as get() would, and stores in hits[i]
  // whether keys[i] has a record and the data of its first. Overlaps the
  // lookups' cache misses: fetches the slots of a group of keys, then their
  // records, then compares, and asks for the end of each record found, so
  // that its data is on the way when the caller reads it. Requires
  // hits.size() >= keys.size(). Returns the
  // first fault met; the key at fault gets found = false, the others their hits.
  struct Hit {
    std::string_view data;
    bool found;
  };
  Status get_many(std::span<const std::string_view> keys, std::span<Hit> hits) const;
  // Every record with `key`, in input order. `key` must outlive the cursor.
  KeyCursor find(std::string_view key) const { return KeyCursor(this, key); }
  RecordCursor records() const { return RecordCursor(this, FIRST_RECORD); }
  // The records from the one at `position` on, in file order: resumes a walk
  // where a cursor's position() stood, such as a scan that a server answers
  // in pieces. A position where no record starts reads whatever lengths lie
  // there, checked as every record is: a kCorrupt fault, or records that
  // stay inside the record region. A position before FIRST_RECORD starts at
  // the first record; one at or past the records' end gives none.
  RecordCursor records_from(uint32_t position) const { return RecordCursor(this, position); }
  // The number of records, from the tables' slot counts (two slots a
  // record), as open() checked them: no record is read.
  uint64_t record_count() const;

  uint64_t file_size() const { return size_; }
  // Where the first record of any file starts.
  static constexpr uint32_t FIRST_RECORD = 2048;
  // The file's file_size() bytes, as open() found them.
  const unsigned char* bytes() const { return base_; }

 private:
  // Per bucket, the table as open() checked it, and what places a key in it.
  struct Tables;
  // `base` holds the file's `size` bytes inside a mapping of `mapped` bytes
  // that starts there and that the Database unmaps.
  Database(const unsigned char* base, uint64_t size, uint64_t mapped,
           std::unique_ptr<Tables> tables);
  void unmap();
  // The steps of a lookup are inline, and defined in database.cc, the one
  // file that calls them: an inline member is not exported, so the compiler
  // may inline it, where a call to an exported one may be interposed and
  // stays a call (get_many inlined: 1.4 to 1.5 times the keys per second).
  inline KeyCursor::Probe probe_start(uint32_t hash) const;
  // Steps the probe to the next record with `key` and returns its position;
  // 0 at an empty slot or once every slot was looked at, with *fault set to
  // the slot's offset when a slot names no whole record.
  inline uint32_t probe_next(KeyCursor::Probe& probe, std::string_view key, uint64_t* fault) const;
  // Steps the probe over slots of other hashes, stopping before the first
  // slot of its hash or the empty slot that ends it, so that probe_next
  // starts there; returns that slot's record position, 0 at an empty slot or
  // once every slot was looked at.
  inline uint32_t probe_skip(KeyCursor::Probe& probe) const;
  Status probe_fault(uint64_t slot_at) const;
  // Null when a whole record lies at `position` in the record region, else why not.
  inline const char* record_fault(uint32_t position) const;
  // The record at `position`, checked to lie in the record region.
  Status record_at(uint32_t position, std::string_view* key, std::string_view* data) const;
  // The key and data of a record that record_fault accepts.
  inline std::string_view key_of(uint32_t position) const;
  inline std::string_view data_of(uint32_t position) const;
  const unsigned char* base_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mapped_ = 0;
  uint32_t records_end_ = 0;
  std::unique_ptr<Tables> tables_;
  friend class KeyCursor;
  friend class RecordCursor;
  friend class Layout;  // the project's own checks: reader/layout.h
  friend Result<Database> database_open_fd(int fd, const std::string& path,
                                           const OpenOptions& options);  // reader/open.h
};

// The hash that places `key`: the table is bucket (hash & 255), the first
// slot probed (hash >> 8) mod the table's slot count.
PINDREL_API uint32_t key_hash(std::string_view key);

}  // namespace pindrel
