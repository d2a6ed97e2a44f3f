#include "writer/dbfile.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/files.h"

namespace pindrel {

namespace {

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether fn and fntemp name one file: two names of one existing file, or,
// where neither exists yet, one name in one directory.
bool names_one_file(const char* fn, const char* fntemp) {
  struct stat a, b;
  const bool has_fn = stat(fn, &a) == 0;
  const bool has_temp = stat(fntemp, &b) == 0;
  if (has_fn || has_temp) return has_fn && has_temp && same_inode(a, b);
  if (fs_base(fn) != fs_base(fntemp)) return false;
  return stat(fs_parent(fn).c_str(), &a) == 0 && stat(fs_parent(fntemp).c_str(), &b) == 0 &&
         same_inode(a, b);
}

// Opens fntemp and takes its lock. A build that held the lock until a moment
// ago may have renamed the file just opened to its fn, so the file locked must
// still be the one named fntemp; if not, it is opened afresh.
WriteError open_locked(const char* fntemp, int* fd_out, struct stat* held) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = open(fntemp, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return write_error(WriteFailure::kOpen);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      WriteError e = write_error(WriteFailure::kLocked);
      close(fd);
      return e;
    }
    struct stat named;
    if (fstat(fd, held) != 0) {
      WriteError e = write_error(WriteFailure::kOpen);
      close(fd);
      return e;
    }
    if (stat(fntemp, &named) == 0 && same_inode(*held, named)) {
      *fd_out = fd;
      return WriteError{};
    }
    close(fd);
  }
  return WriteError{WriteFailure::kLocked, EWOULDBLOCK};
}

// Writes each bucket's table straight from the builder's scratch area, as one
// span, after encoding its slots in place: saves copying the whole table
// region through the output buffer slot by slot.
WriteError write_tables(IndexBuilder& builder, Output& out, Position& pos) {
  static_assert(sizeof(HashPos) == SLOT_SIZE);
  for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket) {
    uint32_t slots = index_fill_table(builder, pos, bucket);
    auto* bytes = reinterpret_cast<unsigned char*>(builder.table);
    // On a little-endian host the slots in memory already are the file's bytes.
    if constexpr (std::endian::native != std::endian::little) {
      for (uint32_t j = 0; j < slots; ++j) put_slot(bytes + SLOT_SIZE * j, builder.table[j]);
    }
    if (!output_put(out, bytes, size_t{slots} * SLOT_SIZE))
      return write_error(WriteFailure::kWrite);
    // dbfile_write_tables has seen that the tables end by 2^32 - 1, so this
    // product fits in 32 bits.
    if (!add_pos(pos, slots * SLOT_SIZE)) return WriteError{WriteFailure::kTooLarge};
  }
  return WriteError{};
}

// The tables built by `fillers` threads while the caller's writes each in
// turn: filler f builds buckets f, f + fillers, ... in a table of its own,
// each once the caller has taken the one before. On the caller's thread alone
// the tables of 10 million records of 16/32 bytes took 0.20 to 0.26 s, about
// half of it building them (12.7 ns an entry, index/index.h).
// False, having written nothing, when the threads or their memory cannot be
// had: the caller then builds them itself.
bool write_tables_beside(IndexBuilder& builder, Output& out, Position& pos, uint32_t fillers,
                         WriteError* result) {
  constexpr int kEmpty = 0, kFull = 1, kQuit = 2;
  struct Filler {
    HashPos* table = nullptr;
    uint32_t slots = 0;
    std::atomic<int> state{kEmpty};
    std::thread thread;
  };
  Position at[BUCKETS];
  Position next = pos;
  for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket) {
    at[bucket] = next;
    next += SLOTS_PER_RECORD * builder.count[bucket] * SLOT_SIZE;  // fits: checked before
  }
  const size_t table_bytes =
      (size_t{SLOTS_PER_RECORD} * index_largest_bucket(builder) + 1) * sizeof(HashPos);
  std::vector<Filler> all(fillers);
  bool ready = true;
  for (Filler& f : all) {
    f.table = static_cast<HashPos*>(std::malloc(table_bytes));
    if (f.table == nullptr) ready = false;
  }
  auto fill = [&builder, &at, fillers](Filler& f, uint32_t first) {
    for (uint32_t bucket = first; bucket < BUCKETS; bucket += fillers) {
      for (int v; (v = f.state.load()) != kEmpty;) {
        if (v == kQuit) return;
        f.state.wait(v);
      }
      f.slots = index_fill_table_into(builder, at[bucket], bucket, f.table);
      int expected = kEmpty;
      if (!f.state.compare_exchange_strong(expected, kFull)) return;  // told to quit
      f.state.notify_all();
    }
  };
  uint32_t started = 0;
  try {
    for (; ready && started < fillers; ++started)
      all[started].thread = std::thread(fill, std::ref(all[started]), started);
  } catch (const std::system_error&) {
    ready = false;
  }
  auto stop = [&] {
    for (Filler& f : all) {
      f.state.store(kQuit);
      f.state.notify_all();
    }
    for (uint32_t i = 0; i < started; ++i) all[i].thread.join();
    for (Filler& f : all) std::free(f.table);
  };
  if (!ready) {
    stop();
    return false;
  }
  *result = WriteError{};
  for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket) {
    Filler& f = all[bucket % fillers];
    for (int v; (v = f.state.load()) != kFull;) f.state.wait(v);
    auto* bytes = reinterpret_cast<unsigned char*>(f.table);
    if constexpr (std::endian::native != std::endian::little) {
      for (uint32_t j = 0; j < f.slots; ++j) put_slot(bytes + SLOT_SIZE * j, f.table[j]);
    }
    if (!output_put(out, bytes, size_t{f.slots} * SLOT_SIZE)) {
      *result = write_error(WriteFailure::kWrite);
      break;
    }
    if (!add_pos(pos, f.slots * SLOT_SIZE)) {
      *result = WriteError{WriteFailure::kTooLarge};
      break;
    }
    f.state.store(kEmpty);
    f.state.notify_all();
  }
  const int err = errno;
  stop();
  errno = err;
  return true;
}

}  // namespace

void DbFile::reset(DbFile& db) {
  index_reset(db.builder_);
  db.fd_ = db.lock_fd_ = -1;
  db.out_ = Output{};
  db.owns_temp_ = false;
}

WriteError DbFile::start(DbFile& db, size_t buffer_bytes) {
  db.lock_fd_ = fcntl(db.fd_, F_DUPFD_CLOEXEC, 0);
  if (db.lock_fd_ < 0) return write_error(WriteFailure::kOpen);
  db.owns_temp_ = true;
  if (!output_open(db.out_, db.fd_, buffer_bytes)) return WriteError{WriteFailure::kNoMemory};
  unsigned char placeholder[HEADER_SIZE];
  std::memset(placeholder, ' ', sizeof placeholder);
  if (!output_put(db.out_, placeholder, sizeof placeholder))
    return write_error(WriteFailure::kWrite);
  db.pos_ = HEADER_SIZE;
  return WriteError{};
}

WriteError dbfile_create(DbFile& db, const char* fn, const char* fntemp, size_t buffer_bytes) {
  DbFile::reset(db);
  if (names_one_file(fn, fntemp)) return WriteError{WriteFailure::kSameFile};
  struct stat held, final_file;
  if (WriteError e = open_locked(fntemp, &db.fd_, &held); !e.ok()) return e;
  // fn may have been renamed onto fntemp's file since the first look.
  if (stat(fn, &final_file) == 0 && same_inode(held, final_file))
    return WriteError{WriteFailure::kSameFile};
  // A FIFO or a device has nothing to truncate.
  if (S_ISREG(held.st_mode) && ftruncate(db.fd_, 0) != 0) return write_error(WriteFailure::kOpen);
  return DbFile::start(db, buffer_bytes);
}

WriteError dbfile_create_beside(DbFile& db, const char* fn, std::string* fntemp,
                                size_t buffer_bytes) {
  DbFile::reset(db);
  WriteError failed;
  std::string tried;
  const int err = fs_create_beside(fn, &tried, [&](const std::string& name) {
    db.fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (db.fd_ < 0) return errno;
    *fntemp = name;
    db.owns_temp_ = true;
    // Another build cleaning up beside fn may lock the new file first, take
    // it for one left by a killed build and remove it: the lock then comes
    // once it is gone, and another name is tried.
    int locked;
    while ((locked = flock(db.fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat st;
    if (locked != 0) {
      failed = write_error(WriteFailure::kLocked);
    } else if (fstat(db.fd_, &st) != 0) {
      failed = write_error(WriteFailure::kOpen);
    } else if (st.st_nlink == 0) {
      close(db.fd_);
      db.fd_ = -1;
      db.owns_temp_ = false;
      return EEXIST;
    }
    return 0;
  });
  if (err != 0) return WriteError{WriteFailure::kOpen, err};
  if (!failed.ok()) return failed;
  return DbFile::start(db, buffer_bytes);
}

std::vector<AbandonedTemp> dbfile_remove_abandoned(const char* fn) {
  std::vector<AbandonedTemp> removed;
  const std::string base = fs_base(fn);
  DIR* dir = opendir(fs_parent(fn).c_str());
  if (dir == nullptr) return removed;
  const int dir_fd = dirfd(dir);
  while (const struct dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!fs_is_temp_name(name, base)) continue;
    const int fd =
        openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    // Locked, it is no build's; and still under its name, it is not the
    // database a build just renamed it to.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dir_fd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(held, named) &&
        unlinkat(dir_fd, e->d_name, 0) == 0)
      removed.push_back(
          {fn + std::string(name.substr(base.size())), static_cast<uint64_t>(held.st_size)});
    close(fd);
  }
  closedir(dir);
  return removed;
}

WriteError dbfile_write_tables(DbFile& db, Allocator allocate, uint32_t threads) {
  // A file that the tables would carry past 2^32 - 1 is too large, which is
  // to be said before the partition asks for memory it may not get (or may
  // not ask for: INDEX_MAX_TOTAL).
  if (!dbfile_size_fits(dbfile_finished_size(db))) return WriteError{WriteFailure::kTooLarge};
  if (!index_partition(db.builder_, allocate)) return WriteError{WriteFailure::kNoMemory};
  WriteError written;
  if (threads < 2 || !write_tables_beside(db.builder_, db.out_, db.pos_, threads, &written))
    written = write_tables(db.builder_, db.out_, db.pos_);
  if (!written.ok()) return written;
  if (!output_drain(db.out_)) return write_error(WriteFailure::kWrite);
  output_end_behind(db.out_);
  if (!write_all_at(db.fd_, db.builder_.header, HEADER_SIZE, 0))
    return write_error(WriteFailure::kWrite);
  return WriteError{};
}

WriteError dbfile_sync(DbFile& db) {
  output_end_behind(db.out_);
  const int fd = db.fd_;
  db.fd_ = -1;
  const FileError e = fs_fsync_close(fd);
  if (e.call == FileError::kFsync) return WriteError{WriteFailure::kFsync, e.err};
  if (e.call == FileError::kClose) return WriteError{WriteFailure::kClose, e.err};
  return WriteError{};
}

WriteError dbfile_commit(DbFile& db, const char* fn, const char* fntemp) {
  if (std::rename(fntemp, fn) != 0) return write_error(WriteFailure::kRename);
  db.owns_temp_ = false;
  // The rename is durable only once the directory holding fn is.
  const FileError e = fs_fsync_dir(fs_parent(fn));
  const WriteError synced = e.ok() ? WriteError{} : WriteError{WriteFailure::kSyncDir, e.err};
  close(db.lock_fd_);  // only a holder of the lock: the file was closed by dbfile_sync
  db.lock_fd_ = -1;
  return synced;
}

WriteError dbfile_finish(DbFile& db, const char* fn, const char* fntemp, Allocator allocate) {
  if (WriteError e = dbfile_write_tables(db, allocate); !e.ok()) return e;
  if (WriteError e = dbfile_sync(db); !e.ok()) return e;
  return dbfile_commit(db, fn, fntemp);
}

void dbfile_discard(DbFile& db, void (*release)(void*)) {
  index_free(db.builder_, release);
  output_end_behind(db.out_);
  release(db.out_.buf);
  db.out_ = Output{};
  if (db.fd_ >= 0) close(db.fd_);
  if (db.lock_fd_ >= 0) close(db.lock_fd_);
  db.fd_ = db.lock_fd_ = -1;
}

bool dbfile_write_behind(DbFile& db, size_t spares) {
  return output_write_behind(db.out_, spares);
}

void dbfile_start_records_at(DbFile& db, Position at) {
  db.pos_ = at;
}

}  // namespace pindrel
