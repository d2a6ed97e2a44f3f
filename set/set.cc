// Reading a set: the lookups of one version, and the Set that holds the
// current version for every thread and moves it on at reload(). Opening a
// version is set/version_open.cc's. Some 470 lines: a version's lookups and
// the Set's pinning of versions are read together, the one calling the other.

#include "pindrel/set.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "format/format.h"
#include "reader/layout.h"
#include "set/check.h"
#include "set/manifest.h"
#include "set/shard.h"
#include "set/versions.h"

namespace pindrel {

namespace {

// get_many groups at most this many keys at a time, which bounds its scratch
// space (3 MiB) and still gives each shard long runs to overlap.
constexpr size_t GROUP_KEYS = size_t{1} << 16;

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The shards of keys[0 .. n). Their hashes are taken four at a time side by
// side, as the write side takes them: one hash is a chain of dependent steps,
// and four chains overlap.
void shards_of(const std::string_view* keys, size_t n, ShardFunction function, uint32_t shards,
               uint32_t* out) {
  size_t i = 0;
  if (function == ShardFunction::kRedisSlot) {
    for (; i < n; ++i) out[i] = slot_shard(key_slot(keys[i]), shards);
    return;
  }
  for (; i + 4 <= n; i += 4) {
    const unsigned char* bytes[4];
    uint32_t lengths[4];
    bool fits = true;
    for (int j = 0; j < 4; ++j) {
      bytes[j] = reinterpret_cast<const unsigned char*>(keys[i + j].data());
      lengths[j] = static_cast<uint32_t>(keys[i + j].size());
      fits = fits && keys[i + j].size() <= UINT32_MAX;
    }
    KeyHash hashes[4];
    if (fits) {
      hash_keys4(bytes, lengths, hashes);
    } else {
      for (int j = 0; j < 4; ++j) hashes[j] = key_hash(keys[i + j]);
    }
    for (int j = 0; j < 4; ++j) out[i + j] = shard_of(hashes[j], shards);
  }
  for (; i < n; ++i) out[i] = shard_of(key_hash(keys[i]), shards);
}

// What CURRENT in `dir` names, or, in *absent, that `dir` is a directory
// without one.
Status read_current(const std::string& dir, std::string* target, bool* absent) {
  *absent = false;
  const std::string current = dir + "/" + SET_CURRENT;
  char buf[256];
  const ssize_t n = readlink(current.c_str(), buf, sizeof buf);
  if (n < 0) {
    const int err = errno;
    if (err == EINVAL)
      return Status::error(ErrorCode::kCorrupt, current + " is not a symbolic link");
    if (err != ENOENT && err != ENOTDIR) return Status::system("unable to read " + current, err);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return Status::system("unable to open set " + dir, errno);
    if (!S_ISDIR(st.st_mode)) return Status::system("unable to open set " + dir, ENOTDIR);
    *absent = true;
    return Status();
  }
  target->assign(buf, static_cast<size_t>(n));
  uint64_t version;
  if (static_cast<size_t>(n) == sizeof buf || !set_version_number(*target, &version))
    return Status::error(ErrorCode::kCorrupt, current + " names \"" + set_shown(*target) +
                                                  "\", not a version of the set");
  return Status();
}

// `fault`, a shard file missing from `version`, the version that CURRENT in
// `set_dir` names, as the damage it is, with the way back to an older
// version when there is one.
Status missing_shard(const Status& fault, const std::string& set_dir, const std::string& version) {
  uint64_t number = 0;
  set_version_number(version, &number);
  const uint64_t before = set_version_before(set_dir, number);
  const std::string way_back =
      before == 0
          ? " (no complete version before it to go back to: build the set again)"
          : " (to go back to " + set_version_name(before) +
                ", the newest complete version before it: pindrel-set rollback " + set_dir + ")";
  return Status::error(ErrorCode::kCorrupt, fault.message() + way_back);
}

}  // namespace

// --- one version --------------------------------------------------------

SetVersion::SetVersion(std::string path, std::string name, ShardFunction function,
                       std::vector<Shard> shards)
    : path_(std::move(path)),
      name_(std::move(name)),
      function_(function),
      shards_(std::move(shards)) {
  if (!set_version_number(name_, &number_)) number_ = 0;
}

const char* shard_function_name(ShardFunction function) {
  return function == ShardFunction::kRedisSlot ? REDIS_SLOT_FUNCTION : SHARD_FUNCTION;
}

bool shard_function_named(std::string_view name, ShardFunction* function) {
  for (const ShardFunction f : {ShardFunction::kFmix32Mulshift, ShardFunction::kRedisSlot}) {
    if (name == shard_function_name(f)) {
      *function = f;
      return true;
    }
  }
  return false;
}

uint32_t shard_function_max_shards(ShardFunction function) {
  return function == ShardFunction::kRedisSlot ? SLOT_COUNT : MAX_SHARDS;
}

ShardConcentration shard_concentration(const Manifest& manifest) {
  ShardConcentration most;
  const auto n = static_cast<uint32_t>(manifest.shards.size());
  if (manifest.function != REDIS_SLOT_FUNCTION || n == 0 || n > SLOT_COUNT) return most;
  uint64_t total = 0;
  for (const ManifestShard& s : manifest.shards) total += s.records;
  double worst = SHARD_CONCENTRATION;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t slots = shard_first_slot(i + 1, n) - shard_first_slot(i, n);
    const double share = static_cast<double>(total) * slots / SLOT_COUNT;
    const double ratio = static_cast<double>(manifest.shards[i].records) / share;
    if (share >= SHARD_CONCENTRATION_FLOOR && ratio > worst) {
      worst = ratio;
      most = {true, i, manifest.shards[i].records, share};
    }
  }
  return most;
}

uint32_t key_shard(std::string_view key, uint32_t shards, ShardFunction function) {
  return shard_of(function, key, key_hash(key), shards);
}

uint32_t SetVersion::shard_of(std::string_view key) const {
  return pindrel::shard_of(function_, key, key_hash(key), shard_count());
}

namespace {

// Starts fetching the first slot that a lookup of a key hashing to `h` reads
// in `db`. Only a hint: the shard's lookup hashes the key again, and meanwhile
// the slot is on its way. Without it, that second hash kept a loop of random
// gets from overlapping one lookup's cache misses with the next one's: 1.5 to
// 1.8 times the time of one file's gets, against 1.0 to 1.1 with it.
void prefetch_first_slot(const Database& db, KeyHash h) {
  const Layout layout(db);
  const uint32_t bucket = hash_bucket(h);
  if (const uint32_t slots = layout.table_slots(bucket))
    __builtin_prefetch(db.bytes() + layout.slot_offset(bucket, hash_start_slot(h, slots)));
}

// Out of line, so that the path of a lookup that finds no fault stays short.
[[gnu::noinline, gnu::cold]] Status shard_fault(const Status& fault, const std::string& path) {
  return fault.prefixed(path);
}

}  // namespace

Result<std::string_view> SetVersion::get(std::string_view key) const {
  const KeyHash h = key_hash(key);
  const Shard& s = shards_[pindrel::shard_of(function_, key, h, shard_count())];
  prefetch_first_slot(s.db, h);
  Result<std::string_view> data = s.db.get(key);
  if (!data.ok() && !data.status().not_found_error()) data = shard_fault(data.status(), s.path);
  return data;
}

KeyCursor SetVersion::find(std::string_view key) const {
  const KeyHash h = key_hash(key);
  const Database& db = shards_[pindrel::shard_of(function_, key, h, shard_count())].db;
  prefetch_first_slot(db, h);
  return db.find(key);
}

Status SetVersion::get_many(std::span<const std::string_view> keys,
                            std::span<Database::Hit> hits) const {
  const uint32_t count = shard_count();
  if (count == 1) {
    Status s = shards_[0].db.get_many(keys, hits);
    return s.ok() ? s : s.prefixed(shards_[0].path);
  }
  // Per group of keys: each key's shard, the keys sorted by shard (counting
  // sort) with where each came from, and the hits in that sorted order.
  const size_t n = std::min(keys.size(), GROUP_KEYS);
  std::unique_ptr<uint32_t[]> shard_at(new (std::nothrow) uint32_t[n]);
  std::unique_ptr<uint32_t[]> from(new (std::nothrow) uint32_t[n]);
  std::unique_ptr<uint32_t[]> group_end(new (std::nothrow) uint32_t[count + 1]);
  std::unique_ptr<std::string_view[]> sorted(new (std::nothrow) std::string_view[n]);
  std::unique_ptr<Database::Hit[]> sorted_hits(new (std::nothrow) Database::Hit[n]);
  if (!shard_at || !from || !group_end || !sorted || !sorted_hits) {
    for (size_t i = 0; i < keys.size(); ++i) hits[i] = Database::Hit{{}, false};
    return Status::error(ErrorCode::kNoMemory, "out of memory");
  }
  Status first_fault;
  for (size_t done = 0; done < keys.size(); done += n) {
    const size_t m = std::min(n, keys.size() - done);
    const std::string_view* group = keys.data() + done;
    std::fill(group_end.get(), group_end.get() + count + 1, 0);
    shards_of(group, m, function_, count, shard_at.get());
    for (size_t i = 0; i < m; ++i) ++group_end[shard_at[i] + 1];
    for (uint32_t s = 1; s <= count; ++s) group_end[s] += group_end[s - 1];
    // group_end[s] starts as where shard s's keys begin, and ends where they end.
    for (size_t i = 0; i < m; ++i) {
      const uint32_t j = group_end[shard_at[i]]++;
      from[j] = static_cast<uint32_t>(i);
      sorted[j] = group[i];
    }
    for (size_t begin = 0; begin < m;) {
      const uint32_t s = shard_at[from[begin]];
      const size_t end = group_end[s];
      Status fault = shards_[s].db.get_many({sorted.get() + begin, end - begin},
                                            {sorted_hits.get() + begin, end - begin});
      if (!fault.ok() && first_fault.ok()) first_fault = fault.prefixed(shards_[s].path);
      begin = end;
    }
    for (size_t j = 0; j < m; ++j) hits[done + from[j]] = sorted_hits[j];
  }
  return first_fault;
}

SetRecordCursor::SetRecordCursor(const SetVersion* set)
    : set_(set), cursor_(set->shard(0).records()) {}

bool SetRecordCursor::next() {
  if (!status_.ok()) return false;
  for (;;) {
    if (cursor_.next()) return true;
    if (!cursor_.status().ok()) {
      status_ = cursor_.status().prefixed(set_->shard_path(shard_));
      return false;
    }
    if (shard_ + 1 >= set_->shard_count()) return false;
    cursor_ = set_->shard(++shard_).records();
  }
}

// --- the handle ---------------------------------------------------------

namespace {

constexpr uint32_t STRIPES = 64;

// The stripe of CurrentVersion's counts that this thread's lookups use:
// threads take the stripes in turn, so that up to STRIPES of them never
// share one.
uint32_t this_thread_stripe() {
  static std::atomic<uint32_t> next{0};
  thread_local const uint32_t stripe = next.fetch_add(1, std::memory_order_relaxed) % STRIPES;
  return stripe;
}

// The version a Set holds, read by lookups on any thread and replaced by
// reload(). A lookup counts itself, for as long as it reads the version, in
// its thread's stripe under the parity of the current epoch; a replacement
// publishes the new version, moves to the next epoch and waits for the
// counts of the old parity to drain before it lets the old version go. A
// lookup thus writes only a cache line of its own thread's: copying a
// shared_ptr under a mutex instead (or through libstdc++ 12's
// std::atomic<std::shared_ptr>, which besides unlocks with a relaxed store
// after reading the pointer, a data race by the memory model) ran Set::get
// on 4 threads at a quarter to a third of the rate of a pinned version.
class CurrentVersion {
 public:
  // The version, held for reading while this lives.
  class Reading {
   public:
    explicit Reading(const CurrentVersion& current) {
      Stripe& stripe = current.stripes_[this_thread_stripe()];
      for (;;) {
        const uint64_t parity = current.epoch_.load() & 1;
        count_ = &stripe.count[parity];
        count_->fetch_add(1);
        // A replacement that moved to the next epoch meanwhile may have
        // found this count drained already: count under the new parity.
        if ((current.epoch_.load() & 1) == parity) break;
        count_->fetch_sub(1);
      }
      version_ = current.version_.load();
    }
    ~Reading() { count_->fetch_sub(1); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    const SetVersion* operator->() const { return version_; }

   private:
    std::atomic<uint64_t>* count_;
    const SetVersion* version_;
  };

  std::shared_ptr<const SetVersion> pin() const {
    std::lock_guard<std::mutex> hold(owner_lock_);
    return owner_;
  }

  // Makes `version` the current one and returns the one it replaces, which
  // no lookup reads any longer. Callers take turns.
  std::shared_ptr<const SetVersion> exchange(std::shared_ptr<const SetVersion> version) {
    version_.store(version.get());
    {
      std::lock_guard<std::mutex> hold(owner_lock_);
      owner_.swap(version);
    }
    // Lookups that began before the store may hold the old version; each
    // counts under the old parity, as no lookup after the move does.
    const uint64_t parity = epoch_.fetch_add(1) & 1;
    for (const Stripe& stripe : stripes_) {
      while (stripe.count[parity].load() != 0) std::this_thread::yield();
    }
    return version;
  }

 private:
  struct alignas(64) Stripe {
    std::atomic<uint64_t> count[2] = {0, 0};
  };
  mutable Stripe stripes_[STRIPES];
  std::atomic<uint64_t> epoch_{0};
  std::atomic<const SetVersion*> version_{nullptr};
  mutable std::mutex owner_lock_;
  std::shared_ptr<const SetVersion> owner_;  // keeps version_ alive
};

}  // namespace

struct Set::State {
  std::string dir;  // the set's directory; empty when opened on one version
  OpenOptions options;
  CurrentVersion current;
  std::mutex reloading;
};

Set::Set(std::unique_ptr<State> state) : state_(std::move(state)) {}
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;
Set::~Set() = default;

Result<std::shared_ptr<const SetVersion>> Set::open_live(const std::string& set_dir,
                                                         std::string target,
                                                         const OpenOptions& options) {
  // Commits remove old versions as they go: as long as CURRENT has moved on
  // from a version whose files vanished, the one it names now is opened.
  for (;;) {
    bool shard_missing;
    Result<std::shared_ptr<const SetVersion>> v =
        SetVersion::open(set_dir + "/" + target, options, true, &shard_missing);
    if (v.ok() || !set_file_vanished(v.status())) return v;
    std::string again;
    bool absent;
    Status link = read_current(set_dir, &again, &absent);
    if (!link.ok()) return link;
    if (!absent && again != target) {
      target = std::move(again);
      continue;
    }
    const Status fault = v.status().prefixed(set_dir + "/" + SET_CURRENT + " names " + target);
    // The live version lacks a file its manifest lists: the set is damaged.
    return shard_missing ? missing_shard(fault, set_dir, target) : fault;
  }
}

Result<Set> Set::open(const std::string& path) {
  return open(path, OpenOptions{});
}

Result<Set> Set::open(const std::string& path, const OpenOptions& options) {
  try {
    auto state = std::make_unique<State>();
    state->options = options;
    const std::string dir = without_trailing_slashes(path);
    std::string target;
    bool absent;
    if (Status s = read_current(dir, &target, &absent); !s.ok()) return s;
    if (absent) {
      struct stat st;
      if (stat(set_manifest_path(dir).c_str(), &st) != 0 && errno == ENOENT)
        return Status::system("unable to open set " + dir, ENOENT,
                              "neither CURRENT (a set's directory) nor MANIFEST (a complete "
                              "version of one) is there");
    } else {
      state->dir = dir;
    }
    bool shard_missing = false;
    Result<std::shared_ptr<const SetVersion>> v =
        absent ? SetVersion::open(dir, options, false, &shard_missing)
               : open_live(dir, target, options);
    if (!v.ok()) {
      if (absent && shard_missing) return Status::error(ErrorCode::kCorrupt, v.status().message());
      return v.status();
    }
    state->current.exchange(std::move(*v));
    return Set(std::move(state));
  } catch (const std::bad_alloc&) {
    return Status::error(ErrorCode::kNoMemory, "out of memory");
  }
}

Result<bool> Set::reload() {
  try {
    std::lock_guard<std::mutex> turn(state_->reloading);
    if (state_->dir.empty()) return false;
    std::string target;
    bool absent;
    if (Status s = read_current(state_->dir, &target, &absent); !s.ok()) return s;
    if (absent) return Status::system("unable to read " + state_->dir + "/" + SET_CURRENT, ENOENT);
    if (target == CurrentVersion::Reading(state_->current)->name()) return false;
    Result<std::shared_ptr<const SetVersion>> v = open_live(state_->dir, target, state_->options);
    if (!v.ok()) return v.status();
    state_->current.exchange(std::move(*v));  // the old version goes unless pinned
    return true;
  } catch (const std::bad_alloc&) {
    return Status::error(ErrorCode::kNoMemory, "out of memory");
  }
}

std::shared_ptr<const SetVersion> Set::pin() const {
  return state_->current.pin();
}

// Each reads the version current when it began until it returns.
Result<std::string_view> Set::get(std::string_view key) const {
  return CurrentVersion::Reading(state_->current)->get(key);
}

Status Set::get_many(std::span<const std::string_view> keys, std::span<Database::Hit> hits) const {
  return CurrentVersion::Reading(state_->current)->get_many(keys, hits);
}

KeyCursor Set::find(std::string_view key) const {
  return CurrentVersion::Reading(state_->current)->find(key);
}

SetRecordCursor Set::records() const {
  return CurrentVersion::Reading(state_->current)->records();
}

uint32_t Set::shard_count() const {
  return CurrentVersion::Reading(state_->current)->shard_count();
}

std::string Set::version() const {
  return CurrentVersion::Reading(state_->current)->name();
}

}  // namespace pindrel
