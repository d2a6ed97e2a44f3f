// Reading a set: one logical database whose records are split by key over N
// shard files, each an ordinary database, published in numbered versions of
// a directory (pindrel(5) gives the layout). A Set opens the version that the
// directory's CURRENT link names and looks keys up in it as a Database would:
// a key's records all lie in one shard, in input order.
//
//   auto set = pindrel::Set::open("users.set");
//   if (!set.ok()) return fail(set.status().message());
//   auto alice = set->get("alice");  // the first record's data, as Database::get
//   for (auto c = set->find("alice"); c.next();) use(c.data());
//   ...
//   auto moved = set->reload();  // to the version CURRENT names now, if it changed
//
// Lifetime of what lookups return. A SetVersion is one opened version,
// immutable, shared through std::shared_ptr: the views, cursors and shard
// references that its calls return stay valid while any shared_ptr to it
// lives. A Set holds one version, the current one, and reload() replaces it
// at once for every thread; a lookup through the Set reads the version
// current when it began until it returns (reload() waits for such lookups to
// finish before it lets the old version go), so a lookup in flight on one
// thread is never disturbed by a reload on another. What a Set's calls
// return belongs to that version and stays valid until a reload() that
// replaces the version returns (or the Set is destroyed). So:
//   - where only the thread that looks keys up calls reload(), views stay
//     valid until that thread's next reload();
//   - a thread that keeps views while another thread may call reload() pins
//     the version first, and looks up through the pin:
//
//       std::shared_ptr<const pindrel::SetVersion> v = set->pin();
//       auto alice = v->get("alice");  // valid while v, or a copy of it, lives
//
// A lookup through the Set costs two atomic operations on a counter of its
// own thread's, so the Set serves many threads at once as a Database does;
// one through a pin costs nothing more than the shard's lookup.
//
// A version whose shard files a later commit removes stays readable while it
// is open: its files are mapped (or loaded, with OpenOptions::load).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pindrel/api.h"
#include "pindrel/database.h"
#include "pindrel/status.h"
#include "pindrel/verify.h"

namespace pindrel {

// The most shards a set may have.
inline constexpr uint32_t MAX_SHARDS = 65536;

// What a version's MANIFEST says (pindrel(5)): the shard function's name
// and, for each shard in order, its file and what the file holds.
struct ManifestShard {
  std::string file;  // relative to the version directory: "shard-00003.db"
  uint64_t size = 0;
  uint64_t records = 0;
  uint64_t checksum = 0;  // XXH3-64 (seed 0) of the whole file
};

struct Manifest {
  std::string function;  // the shard function's name
  std::vector<ManifestShard> shards;
};

// The shard, 0 .. shards - 1, that holds `key`'s records in a set of `shards`
// shards (1 .. MAX_SHARDS), as SetVersion::shard_of gives it.
PINDREL_API uint32_t key_shard(std::string_view key, uint32_t shards);

// The directory of version `version` of the set in `set_dir`:
// "SET_DIR/v00000007" for 7.
PINDREL_API std::string set_version_dir(const std::string& set_dir, uint64_t version);

class SetVersion;

// Every record of a set: shard 0's records in file order, then shard 1's,
// and so on. next() returns false at the end, or on a fault (status() then
// says which, naming the shard file).
class PINDREL_API SetRecordCursor {
 public:
  bool next();
  std::string_view key() const { return cursor_.key(); }
  std::string_view data() const { return cursor_.data(); }
  uint32_t shard() const { return shard_; }
  uint32_t position() const { return cursor_.position(); }  // offset in the shard's file
  const Status& status() const { return status_; }

 private:
  friend class SetVersion;
  explicit SetRecordCursor(const SetVersion* set);
  const SetVersion* set_;
  uint32_t shard_ = 0;
  RecordCursor cursor_;
  Status status_;
};

// One version of a set, open: its shard databases and what its manifest says
// of them. Immutable and safe to share between threads; obtained from
// Set::pin(). Lookups allocate nothing but get_many's scratch space.
class PINDREL_API SetVersion {
 public:
  // As Database::get, in the key's shard. A fault names the shard file.
  Result<std::string_view> get(std::string_view key) const;
  // As Database::get_many: hits[i] answers keys[i], in the caller's order.
  // The keys are grouped by shard and each group looked up with its shard's
  // get_many, so a batch should hold many keys per shard for its lookups to
  // overlap. Requires hits.size() >= keys.size(). Returns the first fault met
  // (shards taken in order), naming the shard file, the key at fault getting
  // found = false; kNoMemory, and no hits, when the scratch space (48 bytes a
  // key, for up to 65536 keys at a time, and 4 a shard) cannot be had.
  Status get_many(std::span<const std::string_view> keys, std::span<Database::Hit> hits) const;
  // Every record with `key`, in input order: its shard's cursor, whose faults
  // name offsets in shard_path(shard_of(key)). `key` must outlive the cursor.
  KeyCursor find(std::string_view key) const;
  SetRecordCursor records() const { return SetRecordCursor(this); }

  uint32_t shard_count() const { return static_cast<uint32_t>(shards_.size()); }
  // The shard that holds `key`'s records.
  uint32_t shard_of(std::string_view key) const;
  // Shard i's database and the path of its file; i < shard_count().
  const Database& shard(uint32_t i) const { return shards_[i].db; }
  const std::string& shard_path(uint32_t i) const { return shards_[i].path; }
  // What the manifest says of shard i: its record count, and the XXH3-64 of
  // its file (which verify() checks).
  uint64_t shard_records(uint32_t i) const { return shards_[i].records; }
  uint64_t shard_checksum(uint32_t i) const { return shards_[i].checksum; }
  // The version's directory, and the last name of its path ("v00000007").
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  // The version's number, 7 for "v00000007": later commits give higher
  // numbers. 0 for a version whose directory is not named as commits name
  // them.
  uint64_t number() const { return number_; }

 private:
  struct Shard {
    Database db;
    std::string path;
    uint64_t records;
    uint64_t checksum;
  };
  SetVersion(std::string path, std::string name, std::vector<Shard> shards);
  // Opens the version in directory `dir`, as Set::open describes; `in_set`
  // when CURRENT named it, which refuses a `dir` that is a symbolic link.
  // *shard_missing says whether the failure is a shard file that is not there.
  static Result<std::shared_ptr<const SetVersion>> open(const std::string& dir,
                                                        const OpenOptions& options, bool in_set,
                                                        bool* shard_missing);
  friend class Set;
  std::string path_;
  std::string name_;
  uint64_t number_ = 0;
  std::vector<Shard> shards_;
};

class PINDREL_API Set {
 public:
  // Opens a set: `path` is either a set's directory, whose CURRENT link names
  // the version to open, or one version's directory. When the version that
  // CURRENT names vanishes while it is opened (a commit removed it
  // meanwhile), CURRENT is read again and the version it names now opened,
  // for as long as CURRENT keeps moving. The version's directory (when
  // CURRENT names it), its manifest and its shards must not be symbolic
  // links: a set reads only its own files. Every shard is opened as
  // Database::open does, with `options`. Checks the manifest against the
  // files: its grammar, a shard function this library knows, the shard count
  // (no shard file in the directory beyond it), and each shard file present,
  // named as its shard's, of the manifest's size, with as many records as the
  // manifest says by its tables. Reading every byte (the checksums, and the
  // records' placement) is verify()'s work.
  //
  // Fails with kSystem when something cannot be opened or read (the message
  // names the path: "unable to open SET/v00000003/MANIFEST: No such file or
  // directory"), or `path` holds neither CURRENT nor MANIFEST; with kCorrupt
  // when CURRENT names no version of the set, a file of the version is a
  // symbolic link ("SET/v00000003/shard-00001.db: a symbolic link, not a file
  // of the set") or a shard file is missing ("SET/CURRENT names v00000003:
  // unable to open SET/v00000003/shard-00001.db: No such file or directory",
  // and the older version to go back to), the manifest is damaged
  // ("SET/v00000003/MANIFEST: manifest line 5: bad checksum") or disagrees
  // with the files ("SET/v00000003/shard-00001.db: 2128 bytes, where
  // SET/v00000003/MANIFEST line 5 says 2140"), or a shard is not a database
  // (the message begins with its path); kNoMemory when memory cannot be had.
  // Bytes of the manifest or of CURRENT quoted in a message are escaped
  // (\r, \x00).
  static Result<Set> open(const std::string& path);
  static Result<Set> open(const std::string& path, const OpenOptions& options);

  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;
  ~Set();

  // Moves to the version that CURRENT names now, opened and checked as
  // open() does, and returns true once no lookup through the Set reads the
  // old version any longer; false, changing nothing, when CURRENT still
  // names the version held, or when the Set was opened on a version's
  // directory. On failure the version held stays, and the Status says why.
  // Lookups may run on other threads meanwhile; see the lifetime of views
  // above. Calls to reload() on one Set take turns.
  Result<bool> reload();

  // The current version, kept alive for as long as the returned pointer (or
  // a copy) lives, whatever reload() does meanwhile.
  std::shared_ptr<const SetVersion> pin() const;

  // The current version's, as SetVersion's; valid as the header says.
  Result<std::string_view> get(std::string_view key) const;
  Status get_many(std::span<const std::string_view> keys, std::span<Database::Hit> hits) const;
  KeyCursor find(std::string_view key) const;
  SetRecordCursor records() const;
  uint32_t shard_count() const;
  std::string version() const;  // the current version's name

 private:
  struct State;
  explicit Set(std::unique_ptr<State> state);
  // Opens the version that set_dir/CURRENT names, `target` as first read:
  // when it vanishes before its files are open and CURRENT names another
  // version by then, that one instead.
  static Result<std::shared_ptr<const SetVersion>> open_live(const std::string& set_dir,
                                                             std::string target,
                                                             const OpenOptions& options);
  std::unique_ptr<State> state_;
};

// Checks a whole version: for each shard in order, that its file has the
// manifest's size, passes pindrel::verify, has the manifest's record count,
// holds only keys that the shard function assigns to it, and has the
// manifest's XXH3-64 checksum. Shards are checked side by side, on up to as
// many threads as the machine has cores. Returns the number of records, or
// the first fault (shards taken in order) with a message that begins with
// the shard file's path; a kCorrupt Status from a shard's records keeps
// offset() in that file.
PINDREL_API Result<uint64_t> verify(const SetVersion& set);

struct SetStats {
  std::vector<Stats> shards;  // shard i's, as pindrel::stats gives them
  // Records, bytes, file sizes, buckets used (of 256 a shard) and probe
  // distances summed over the shards; the largest table of any shard.
  Stats total;
  uint32_t largest_table_shard = 0;  // the shard that holds total.largest_table
};

// pindrel::stats of every shard, and their sum; the first fault, naming the
// shard file.
PINDREL_API Result<SetStats> stats(const SetVersion& set);

}  // namespace pindrel
