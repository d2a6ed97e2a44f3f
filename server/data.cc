#include "server/data.h"

#include <cerrno>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace pindrel::serve {

namespace {

// Reads one byte of every page, so that the page faults of a mapped file are
// taken here, off the request path.
void touch_pages(const Database& db) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
  unsigned char sum = 0;
  const unsigned char* bytes = db.bytes();
  for (uint64_t at = 0; at < db.file_size(); at += step) sum ^= bytes[at];
  asm volatile("" : : "r"(sum));  // kept: the reads are the point
}

}  // namespace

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
  if (!load) {
    for (uint32_t i = 0; i < s->file_count(); ++i) touch_pages(s->file(i));
  }
  return std::shared_ptr<const Snapshot>(std::move(s));
}

Status Snapshot::get_many(std::span<const std::string_view> keys,
                          std::span<Database::Hit> hits) const {
  if (set_) return set_->get_many(keys, hits);
  return db_->get_many(keys, hits).prefixed(path_);
}

KeyCursor Snapshot::find(std::string_view key) const {
  return set_ ? set_->find(key) : db_->find(key);
}

Catalog::Catalog(std::vector<Entry> entries) {
  for (Entry& e : entries) {
    dbs_.push_back(std::make_unique<Slot>());
    dbs_.back()->entry = std::move(e);
  }
}

std::shared_ptr<const Snapshot> Catalog::current(size_t db) const {
  std::lock_guard<std::mutex> hold(dbs_[db]->lock);
  return dbs_[db]->current;
}

bool Catalog::install(size_t db, std::shared_ptr<const Snapshot> next) {
  std::shared_ptr<const Snapshot> old;
  {
    std::lock_guard<std::mutex> hold(dbs_[db]->lock);
    if (dbs_[db]->current && next->number() <= dbs_[db]->current->number()) return false;
    old = std::move(dbs_[db]->current);
    dbs_[db]->current = std::move(next);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  return true;  // `old` goes here unless a reader still holds it
}

}  // namespace pindrel::serve
