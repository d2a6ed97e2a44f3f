/*
 * Opens database versions as immutable Snapshots, answers lookups from them, and keeps the one now
 * served for each database in a Catalog. A Snapshot wraps a whole set, a single file, or in
 * cluster mode just the shards this node holds; open() makes the first two and open_cluster() the
 * third, and get_many() and find() pick the path by which of these is present. Opening does all
 * checks and page touching before the Snapshot is returned, so that a reader never meets a
 * half-open one. Catalog::install() then swaps it in under a lock, and the old version lives until
 * its last reader lets go.
 */
#include "server/data.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "format/slot.h"
#include "set/manifest.h"

namespace pindrel::serve {

namespace {

// Reads one byte of every page, so that the page faults of a mapped file are
// taken here, off the request path.
void touch_pages(const Database& db) {
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, hence the fallback. With pages of 4096 bytes a file of 10000 is
  // read at 0, 4096 and 8192, one byte in each of its three pages.
  const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
  unsigned char sum = 0;
  const unsigned char* bytes = db.bytes();
  for (uint64_t at = 0; at < db.file_size(); at += step) sum ^= bytes[at];
  asm volatile("" : : "r"(sum));  // kept: the reads are the point
}

}  // namespace

// `file_number` matters for a single file alone, which carries no version of its own: it becomes
// the number that Catalog::install() compares, so it must grow with each reopening. A set brings
// its own number.
Result<std::shared_ptr<const Snapshot>> Snapshot::open(const std::string& path, bool is_set,
                                                       bool load, uint64_t file_number) {
  std::shared_ptr<Snapshot> s(new Snapshot());
  s->path_ = path;
  const OpenOptions options{.load = load};
  if (is_set) {
    Result<Set> set = Set::open(path, options);
    if (!set.ok()) return set.status();
    s->set_ = set->pin();
    for (uint32_t i = 0; i < s->set_->shard_count(); ++i) s->records_ += s->set_->shard_records(i);
    s->number_ = s->set_->number();
    s->name_ = s->set_->name();
  } else {
    struct stat before;
    // Taken before the open: if the file is replaced between the two calls, the identity kept is
    // the older one, and the path's differs from it. Taken afterwards, it could describe a file
    // other than the one opened.
    if (stat(path.c_str(), &before) != 0) return Status::system("unable to open " + path, errno);
    Result<Database> db = Database::open(path, options);
    if (!db.ok()) {
      const Status& f = db.status();
      return f.code() == ErrorCode::kCorrupt ? f.prefixed(path) : f;
    }
    s->db_ = std::make_unique<Database>(std::move(*db));
    s->records_ = s->db_->record_count();
    s->number_ = file_number;
    s->name_ = "file-" + std::to_string(file_number);
    s->identity_ =
        FileIdentity{before.st_dev, before.st_ino, before.st_size,
                     int64_t{before.st_mtim.tv_sec} * 1000000000 + before.st_mtim.tv_nsec};
  }
  // Covers every file of the snapshot, and is left out when the open was told to load the data.
  if (!load) {
    for (uint32_t i = 0; i < s->file_count(); ++i) touch_pages(s->file(i));
  }
  return std::shared_ptr<const Snapshot>(std::move(s));
}

namespace {

// The bytes of a small file, read whole: a manifest, at most 16 MiB.
Status read_small(const std::string& path, std::string* text) {
  // With O_NOFOLLOW a symbolic link in the manifest's place fails to open instead of leading
  // elsewhere.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Status::system("unable to open " + path, errno);
  text->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as close() may overwrite errno.
      const int err = errno;
      close(fd);
      return Status::system("unable to read " + path, err);
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    // Checked after each piece, so memory stays within the limit plus one buffer, even for a file
    // that grows while it is read. Exactly 16 MiB still passes.
    if (text->size() > (size_t{16} << 20)) {
      close(fd);
      return Status::error(ErrorCode::kCorrupt, path + ": longer than a manifest");
    }
  }
  close(fd);
  return Status();
}

// Fills from the last digit back, four bits at a time: 0x1f gives "000000000000001f". The zeros in
// front matter, for the result is compared as text with the publish's hash.
std::string hex16(uint64_t v) {
  static const char HEX[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = HEX[v & 15];
  return s;
}

}  // namespace

// Works from the outside in: the version's name, its manifest, then each shard file held here
// against what the manifest says of it. The first mismatch ends the open, and the shards opened
// until then are closed with the unfinished snapshot.
Result<std::shared_ptr<const Snapshot>> Snapshot::open_cluster(const std::string& set_dir,
                                                               const ClusterOpen& how) {
  std::string version = how.version;
  if (version.empty()) {
    char target[256];
    const std::string current = set_dir + "/" + SET_CURRENT;
    const ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
    if (n < 0) return Status::system("unable to read " + current, errno);
    // readlink() writes no terminating zero, so the length comes from its result.
    version.assign(target, static_cast<size_t>(n));
  }
  uint64_t number = 0;
  // Checked before the name becomes part of a path, whether it came from the caller or from the
  // link.
  if (!set_version_number(version, &number))
    return Status::error(ErrorCode::kCorrupt,
                         set_dir + ": '" + set_shown(version) + "' names no version of a set");
  const std::string dir = set_dir + "/" + version;
  const std::string manifest_path = dir + "/" + SET_MANIFEST;
  std::string text;
  if (Status s = read_small(manifest_path, &text); !s.ok()) return s;
  Manifest m;
  std::string why;
  if (!manifest_parse(text, &m, &why))
    return Status::error(ErrorCode::kCorrupt, manifest_path + ": " + why);
  // Keys are sent to nodes by slot, so a shard has to be a range of slots; under another function
  // a slot's keys would be spread over shards on several nodes.
  if (m.function != REDIS_SLOT_FUNCTION)
    return Status::error(ErrorCode::kInvalidUse,
                         set_dir + " (" + version + ") is built with the shard function " +
                             m.function + ", whose shards are no ranges of slots: cluster mode " +
                             "serves sets built with --shard-function redis-slot");
  if (m.shards.empty() || m.shards.size() > SLOT_COUNT)
    return Status::error(ErrorCode::kInvalidUse, manifest_path + ": " +
                                                     std::to_string(m.shards.size()) +
                                                     " shards: cluster mode serves 1 to 16384");
  // Hashes the very bytes that were parsed, not a second read. Nodes that agree on this hash agree
  // on the sizes, record counts and checksums listed in it.
  const std::string hash = hex16(XXH3_64bits(text.data(), text.size()));
  if (!how.manifest.empty() && how.manifest != hash)
    return Status::error(ErrorCode::kCorrupt, manifest_path + ": XXH3-64 " + hash + ", where " +
                                                  "the publish names " + how.manifest +
                                                  " (a different build of " + version + ")");

  std::shared_ptr<Snapshot> s(new Snapshot());
  s->path_ = set_dir;
  // UINT64_MAX asks for the version's own number. A publish passes its epoch instead, which lets
  // it go back to an older version: version 3 at epoch 9 replaces version 7 at epoch 8, where by
  // version numbers Catalog::install() would refuse it.
  s->number_ = how.number == UINT64_MAX ? number : how.number;
  s->name_ = version;
  s->manifest_ = hash;
  const auto shards = static_cast<uint32_t>(m.shards.size());
  s->placement_ = std::make_shared<const cluster::Placement>(cluster::place(*how.config, shards));
  // Maps a shard to its index in held_, -1 for one held elsewhere. With shards 1 and 4 of 6 held,
  // opened in that order, it ends as -1, 0, -1, -1, 1, -1.
  s->held_at_.assign(shards, -1);
  const OpenOptions options{.load = how.load};
  for (uint32_t shard : s->placement_->held_by[how.node]) {
    const ManifestShard& ms = m.shards[shard];
    const std::string path = dir + "/" + ms.file;
    struct stat st;
    // lstat() looks at the link itself; stat() would follow it and the test below could not see
    // one.
    if (lstat(path.c_str(), &st) != 0) return Status::system("unable to open " + path, errno);
    if (S_ISLNK(st.st_mode))
      return Status::error(ErrorCode::kCorrupt, path + ": a symbolic link, not a file of the set");
    // The cheap comparison comes first: a truncated file is refused before it is opened or summed.
    if (static_cast<uint64_t>(st.st_size) != ms.size)
      return Status::error(ErrorCode::kCorrupt, path + ": " + std::to_string(st.st_size) +
                                                    " bytes, where " + manifest_path + " says " +
                                                    std::to_string(ms.size));
    Result<Database> db = Database::open(path, options);
    if (!db.ok())
      return db.status().code() == ErrorCode::kCorrupt ? db.status().prefixed(path) : db.status();
    if (db->record_count() != ms.records)
      return Status::error(ErrorCode::kCorrupt, path + ": " + std::to_string(db->record_count()) +
                                                    " records, where " + manifest_path + " says " +
                                                    std::to_string(ms.records));
    // Reads the whole shard, so it is left to callers that can wait.
    if (how.checksums) {
      const uint64_t sum = XXH3_64bits(db->bytes(), db->file_size());
      if (sum != ms.checksum)
        return Status::error(ErrorCode::kCorrupt, path + ": XXH3-64 " + hex16(sum) + ", where " +
                                                      manifest_path + " says " +
                                                      hex16(ms.checksum));
    }
    s->records_ += ms.records;
    // The index is taken before the push, when the size is still the place the new shard will get.
    s->held_at_[shard] = static_cast<int32_t>(s->held_.size());
    s->held_.push_back(Held{shard, std::move(*db), path});
  }
  if (!how.load) {
    for (const Held& h : s->held_) touch_pages(h.db);
  }
  return std::shared_ptr<const Snapshot>(std::move(s));
}

// For cluster mode alone, as it needs placement_. The pointer leads into held_ and lasts as long
// as the snapshot.
const Database* Snapshot::held_shard(std::string_view key) const {
  const int32_t at = held_at_[slot_shard(key_slot(key), placement_->shards)];
  return at < 0 ? nullptr : &held_[static_cast<size_t>(at)].db;
}

// A set or a single file has no placement and holds its whole key space, so the answer there is
// yes even for a key that does not exist.
bool Snapshot::holds(std::string_view key) const {
  return !placement_ || held_shard(key) != nullptr;
}

// `hits` needs room for as many entries as `keys`, and is filled in the order of the keys whatever
// order they are looked up in.
Status Snapshot::get_many(std::span<const std::string_view> keys,
                          std::span<Database::Hit> hits) const {
  if (set_) return set_->get_many(keys, hits);
  if (db_) return db_->get_many(keys, hits).prefixed(path_);
  // Cluster mode: the keys sorted by the shard that holds them (a counting
  // sort), each shard's looked up in one batch so that their misses overlap
  // (a pipeline's GETs are of any slots: one lookup a key ran at 0.75 of
  // the keys a second of the whole set's batches).
  const size_t groups = held_.size() + 1;  // the last: keys of shards not held here
  // Kept per thread so that their memory is reused from batch to batch. What an earlier call left
  // in them is overwritten before it is read.
  thread_local std::vector<uint32_t> group_of, from, group_end;
  thread_local std::vector<std::string_view> sorted;
  thread_local std::vector<Database::Hit> sorted_hits;
  const size_t n = keys.size();
  group_of.resize(n);
  from.resize(n);
  sorted.resize(n);
  sorted_hits.resize(n);
  // One entry more than there are groups: counting at group + 1 makes the running sum give each
  // group's start. Keys of groups 1, 0, 2, 1 count as 0, 1, 2, 1 and sum to 0, 1, 3, 4, so the
  // groups start at 0, 1 and 3.
  group_end.assign(groups + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const int32_t at = held_at_[slot_shard(key_slot(keys[i]), placement_->shards)];
    group_of[i] = at < 0 ? static_cast<uint32_t>(held_.size()) : static_cast<uint32_t>(at);
    ++group_end[group_of[i] + 1];
  }
  for (size_t g = 1; g <= groups; ++g) group_end[g] += group_end[g - 1];
  for (size_t i = 0; i < n; ++i) {
    // Each key placed moves its group's start on by one, until it has become the group's end. In
    // the example the entries end as 1, 3, 4, 4, and `from` as 1, 0, 3, 2.
    const uint32_t j = group_end[group_of[i]]++;
    from[j] = static_cast<uint32_t>(i);
    sorted[j] = keys[i];
  }
  Status first;
  // Steps from group to group by the first key of each, so empty groups cost nothing: the example
  // runs over 0 to 1, 1 to 3 and 3 to 4.
  for (size_t begin = 0; begin < n;) {
    const uint32_t g = group_of[from[begin]];
    const size_t end = group_end[g];
    const std::span<Database::Hit> out(sorted_hits.data() + begin, end - begin);
    // Keys of shards held elsewhere are marked as not found and the batch returns an error, but
    // the other groups are still looked up. The first error met is the one returned.
    if (g == held_.size()) {
      for (Database::Hit& h : out) h = Database::Hit{{}, false};
      if (first.ok())
        first = Status::error(ErrorCode::kInvalidUse, "a key of a shard this node does not hold");
    } else {
      const Status s = held_[g].db.get_many({sorted.data() + begin, end - begin}, out);
      if (!s.ok() && first.ok()) first = s.prefixed(held_[g].path);
    }
    begin = end;
  }
  for (size_t j = 0; j < n; ++j) hits[from[j]] = sorted_hits[j];
  return first;
}

// In cluster mode the caller must know that holds(key) is true, since held_shard() gives null for
// a key held elsewhere.
KeyCursor Snapshot::find(std::string_view key) const {
  if (set_) return set_->find(key);
  if (db_) return db_->find(key);
  return held_shard(key)->find(key);
}

Catalog::Catalog(std::vector<Entry> entries) {
  for (Entry& e : entries) {
    // A mutex cannot be moved, so each slot is allocated apart and stays put while the vector
    // grows.
    dbs_.push_back(std::make_unique<Slot>());
    dbs_.back()->entry = std::move(e);
  }
}

// Null until the first install. The copy made under the lock keeps the version open for the
// caller, even when a newer one is installed while it is in use.
std::shared_ptr<const Snapshot> Catalog::current(size_t db) const {
  std::lock_guard<std::mutex> hold(dbs_[db]->lock);
  return dbs_[db]->current;
}

bool Catalog::install(size_t db, std::shared_ptr<const Snapshot> next) {
  // Declared outside the locked block, so that closing the old version's files, if this was its
  // last holder, does not keep readers waiting for the lock.
  std::shared_ptr<const Snapshot> old;
  {
    std::lock_guard<std::mutex> hold(dbs_[db]->lock);
    // Numbers must rise: with 7 served, 7 and 6 are refused. An empty slot takes any number, 0
    // included.
    if (dbs_[db]->current && next->number() <= dbs_[db]->current->number()) return false;
    old = std::move(dbs_[db]->current);
    dbs_[db]->current = std::move(next);
    // Raised while the lock is held: a reader that sees the new generation and then calls
    // current() gets this version or a later one.
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  return true;  // `old` goes here unless a reader still holds it
}

}  // namespace pindrel::serve
