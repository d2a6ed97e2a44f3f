#include "set_build/scatter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "index/index.h"
#include "io/files.h"
#include "set/manifest.h"
#include "set/shard.h"
#include "set_build/pieces.h"
#include "writer/dbfile.h"
#include "writer/failure.h"

namespace pindrel {

namespace {

// Batches in flight: the one the parser fills, the one the workers hash and
// the one they write, with room for workers that run a batch behind.
constexpr size_t BATCHES = 8;
// Each shard's output buffer, as the build tool's.
constexpr size_t OUTPUT_BUFFER = size_t{1} << 18;
// The bytes of a record that comes in pieces are copied into batches of
// their own, this many at a time; unless it is no larger than this, when it
// is put together in its batch's bytes like any other record.
constexpr size_t LARGE_PIECE = size_t{1} << 20;
// kRefilled: a batch goes to the workers once it holds this many bytes. A
// pipe gives at most 64 KiB a read, and handing over a batch at every read
// (with the record cut by the read's end in one of its own) took 12 times
// as long as the same input mapped.
constexpr size_t BATCH_BYTES = size_t{1} << 20;
// Records fetched ahead of the one being copied.
constexpr size_t PREFETCH_AHEAD = 8;
// A mapped input's pages leave resident memory this many bytes at a time:
// each madvise stops every core that runs a worker to flush its TLB, which
// cost 12 % of the workers' time when done batch by batch.
constexpr size_t DROP_CHUNK = size_t{32} << 20;
// "+", two lengths of up to 10 digits, ",", ":", "->" and the line feed.
constexpr size_t PIECE_SYNTAX = 26;
// How long a thread spins for a hand-over before it sleeps: waking a sleeping
// thread took a quarter of the parser's time when every wait slept.
constexpr int SPINS = 4000;

const char* const INTERRUPTED = "interrupted";

using Ref = ScatterRef;

// A record of a batch with its key's hash and its shard: what the worker that
// hashed it hands to the worker that writes it.
struct Routed {
  uint16_t index;  // in the batch's refs
  uint16_t shard;
  KeyHash hash;
};
static_assert(SCATTER_BATCH_REFS <= 65536 && MAX_SHARDS <= 65536);

// A piece of one record that came in pieces: its header and key (`begins`),
// some of its value bytes, and its end (`ends`).
struct Large {
  bool begins = false, ends = false;
  uint32_t shard = 0, k = 0, d = 0;
  KeyHash hash = HASH_START;
  uint64_t offset = 0;             // input offset of the record
  unsigned char* key = nullptr;    // k bytes, when `begins`; malloc'd
  unsigned char* bytes = nullptr;  // LARGE_PIECE bytes; malloc'd once per batch
  size_t length = 0;               // value bytes in `bytes`
};

struct alignas(64) Batch {
  Ref* refs = nullptr;  // SCATTER_BATCH_REFS each
  // Each worker's slice of the records, hashed and grouped by the worker
  // that writes them, in input order within each group: slice v's records
  // for worker w are routed[start[v][w] .. start[v][w + 1]), start being
  // `starts` read as rows of J + 1.
  Routed* routed = nullptr;
  uint32_t* starts = nullptr;
  size_t n = 0;
  bool large = false;  // a Large piece instead of refs
  Large piece;
  bool last = false;
  // kRefilled: the records' bytes, copied out of the parser's buffer before
  // the parser reads into it again; the refs point here. malloc'd, kept for
  // the next use.
  unsigned char* copy = nullptr;
  size_t copy_cap = 0, copy_used = 0;
  uint64_t end_offset = 0;             // the input offset the batch reaches
  const unsigned char* end = nullptr;  // kWhole, kMapped: where its last record ends
  // Changed by every worker: a cache line of their own.
  alignas(64) std::atomic<uint32_t> hashed{0};
  std::atomic<uint32_t> written{0};
  std::atomic<bool> busy{false};
};

struct Shard {
  std::string path;  // final name
  std::string temp;  // a database's temporary name until its rename
  DbFile db{};       // kDatabase
  Output out{};      // kPiece
  int fd = -1;       // kPiece
  bool created = false, finished = false;
};

// Stores "+k,d:" at p; returns the byte after it.
inline unsigned char* put_piece_head(unsigned char* p, uint32_t k, uint32_t d) {
  auto* c = reinterpret_cast<char*>(p);
  *c++ = '+';
  c = std::to_chars(c, c + 10, k).ptr;
  *c++ = ',';
  c = std::to_chars(c, c + 10, d).ptr;
  *c++ = ':';
  return reinterpret_cast<unsigned char*>(c);
}

// Tells the processor that this thread is waiting in a loop.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A condition that other threads make true: a waiter spins a while, then
// sleeps; a thread that makes it true wakes sleepers only when there are any.
class Gate {
 public:
  template <class Ready>
  void wait(std::mutex& mu, const std::atomic<bool>& stop, Ready ready) {
    for (int i = 0; i < SPINS; ++i) {
      if (ready() || stop.load(std::memory_order_relaxed)) return;
      spin_pause();
    }
    std::unique_lock<std::mutex> lock(mu);
    sleepers_.fetch_add(1);
    cv_.wait(lock, [&] { return ready() || stop.load(); });
    sleepers_.fetch_sub(1);
  }
  // Call after making the condition true.
  void open(std::mutex& mu) {
    if (sleepers_.load() == 0) return;
    std::lock_guard<std::mutex> lock(mu);
    cv_.notify_all();
  }
  void open_all() { cv_.notify_all(); }  // under the mutex

 private:
  std::condition_variable cv_;
  std::atomic<uint32_t> sleepers_{0};
};

}  // namespace

bool scatter_interrupted(const Status& status) {
  return status.code() == ErrorCode::kSystem && status.message() == INTERRUPTED;
}

Status set_shard_too_large(uint32_t shard, uint32_t shards, uint64_t shard_bytes, double fraction) {
  const uint64_t n = shards;
  std::string what =
      "shard " + std::to_string(shard) + " of " + std::to_string(n) + " would pass 4 GiB: ";
  if (fraction > 0) {
    const double total = static_cast<double>(shard_bytes) / fraction * static_cast<double>(n);
    const double fit = total / (0.9 * static_cast<double>(DBFILE_MAX_SIZE));
    uint64_t count = fit >= MAX_SHARDS ? MAX_SHARDS : static_cast<uint64_t>(fit) + 1;
    count = std::max(count, n + 1);
    what += "about " + std::to_string(count) + " shards would fit";
  } else {
    what += "at least " + std::to_string(2 * n) + " shards are needed";
  }
  return Status::error(ErrorCode::kTooLarge, what);
}

struct Scatter::State {
  ScatterOptions options;
  Input* in = nullptr;
  bool input_stays = false;  // kWhole or kMapped
  bool drop_behind = false;  // kMapped
  ScatterProgress* progress = nullptr;
  std::vector<Shard> shards;
  std::vector<uint32_t> owner;  // the worker of each shard
  Batch batches[BATCHES];
  std::vector<std::thread> workers;

  std::mutex mu;
  Gate work;                                       // a batch published or hashed, or a stop
  Gate parser;                                     // a batch free, or a stop
  alignas(64) std::atomic<uint64_t> published{0};  // batches handed to the workers
  alignas(64) std::atomic<uint64_t> written{0};    // batches every worker has written
  std::atomic<bool> stop{false};
  Status first_failure;                    // under the mutex
  const unsigned char* dropped = nullptr;  // kMapped: resident memory ends here; under the mutex
  const unsigned char* done = nullptr;     // kMapped: every batch up to here is written

  // The parser's side.
  uint64_t seq = 0;  // the batch being filled
  Batch* current = nullptr;
  Large large;  // the record coming in pieces, until its shard is known
  size_t key_have = 0;
  bool succeeded = false;  // finish() returned success

  // --- both sides ---------------------------------------------------------

  void fail(Status s) {
    std::lock_guard<std::mutex> lock(mu);
    if (first_failure.ok()) first_failure = std::move(s);
    stop.store(true);
    work.open_all();
    parser.open_all();
  }

  uint32_t jobs() const { return options.jobs; }

  // The fraction of the input read up to `input_offset`, or 0 when the
  // input's size is unknown.
  double fraction_read(uint64_t input_offset) const {
    if (options.input_size == 0 || input_offset == 0) return 0;
    return std::min(1.0,
                    static_cast<double>(input_offset) / static_cast<double>(options.input_size));
  }

  Status too_large(uint32_t shard, uint64_t shard_bytes, double fraction) const {
    return set_shard_too_large(shard, options.shards, shard_bytes, fraction);
  }

  // A failure of shard s's database; a shard too large is the set's failure.
  bool shard_failed(uint32_t s, const WriteError& e, uint64_t shard_bytes, double fraction) {
    const Shard& sh = shards[s];
    if (e.failure == WriteFailure::kTooLarge) {
      fail(too_large(s, shard_bytes, fraction));
    } else {
      fail(write_status(e, sh.path, sh.temp));
    }
    return false;
  }

  // --- the outputs --------------------------------------------------------

  Status create_shard(uint32_t s) {
    Shard& sh = shards[s];
    if (options.output == ShardOutput::kDatabase) {
      sh.path = options.dir + "/" + set_shard_name(s);
      WriteError e = dbfile_create_beside(sh.db, sh.path.c_str(), &sh.temp, OUTPUT_BUFFER);
      sh.created = dbfile_owns_temp(sh.db);
      if (!e.ok()) return write_status(e, sh.path, sh.temp);
      dbfile_start_records_at(sh.db, options.first_record);
      return Status();
    }
    sh.path = options.dir + "/" + set_piece_name(s);
    sh.fd = open(sh.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (sh.fd < 0) return Status::system("unable to create " + sh.path, errno);
    sh.created = true;
    if (!output_open(sh.out, sh.fd, OUTPUT_BUFFER))
      return Status::error(ErrorCode::kNoMemory, "out of memory");
    return Status();
  }

  bool piece_write(uint32_t s, const unsigned char* p, size_t n) {
    Shard& sh = shards[s];
    if (output_put(sh.out, p, n)) return true;
    fail(Status::system("unable to write " + sh.path, errno));
    return false;
  }

  bool piece_begin(uint32_t s, uint32_t k, uint32_t d, const unsigned char* key) {
    static const unsigned char ARROW[] = {'-', '>'};
    unsigned char head[PIECE_SYNTAX];
    const unsigned char* end = put_piece_head(head, k, d);
    return piece_write(s, head, static_cast<size_t>(end - head)) && piece_write(s, key, k) &&
           piece_write(s, ARROW, sizeof ARROW);
  }

  bool piece_end(uint32_t s) {
    static const unsigned char LF = '\n';
    return piece_write(s, &LF, 1);
  }

  // Appends one whole record to shard s.
  bool put(uint32_t s, KeyHash hash, const Ref& r, const Batch& b) {
    Shard& sh = shards[s];
    const unsigned char* key = r.key;
    const unsigned char* data = r.data;
    if (options.output == ShardOutput::kDatabase) {
      WriteError e = dbfile_add(sh.db, hash, key, r.k, data, r.d, std::malloc, Overread::kYes);
      if (e.ok()) [[likely]]
        return true;
      return shard_failed(s, e,
                          dbfile_finished_size(sh.db, 1, RECORD_HEADER_SIZE + uint64_t{r.k} + r.d),
                          fraction_read(b.end_offset));
    }
    const size_t bytes = PIECE_SYNTAX + size_t{r.k} + r.d;
    unsigned char* p = output_room(sh.out, bytes);
    if (p == nullptr)
      return piece_begin(s, r.k, r.d, key) && piece_write(s, data, r.d) && piece_end(s);
    unsigned char* const start = p;
    p = put_piece_head(p, r.k, r.d);
    std::memcpy(p, key, r.k);
    p += r.k;
    *p++ = '-';
    *p++ = '>';
    std::memcpy(p, data, r.d);
    p += r.d;
    *p++ = '\n';
    output_commit(sh.out, static_cast<size_t>(p - start));
    return true;
  }

  // One piece of a record that came in pieces, to its shard: the order of
  // dbfile_add, with its bytes written as they come.
  bool put_large(const Large& l) {
    const uint32_t s = l.shard;
    if (options.output == ShardOutput::kPiece) {
      if (l.begins && !piece_begin(s, l.k, l.d, l.key)) return false;
      if (!piece_write(s, l.bytes, l.length)) return false;
      return !l.ends || piece_end(s);
    }
    DbFile& db = shards[s].db;
    if (l.begins) {
      // Said before any byte is written, now that the record's length is known.
      if (!dbfile_fits(db, l.k, l.d))
        return shard_failed(s, WriteError{WriteFailure::kTooLarge},
                            dbfile_finished_size(db, 1, RECORD_HEADER_SIZE + uint64_t{l.k} + l.d),
                            fraction_read(l.offset));
      if (!dbfile_begin_record(db, l.k, l.d) || !dbfile_add_piece(db, l.key, l.k))
        return shard_failed(s, write_error(WriteFailure::kWrite), 0, 0);
    }
    if (!dbfile_add_piece(db, l.bytes, l.length))
      return shard_failed(s, write_error(WriteFailure::kWrite), 0, 0);
    if (!l.ends) return true;
    WriteError e = dbfile_end_record(db, l.hash, std::malloc);
    return e.ok() || shard_failed(s, e, 0, 0);
  }

  // Tables and rename, or the final line feed and fsync, of shard s.
  bool finish_shard(uint32_t s) {
    Shard& sh = shards[s];
    if (options.output == ShardOutput::kDatabase) {
      const uint64_t bytes = dbfile_finished_size(sh.db);
      WriteError e = dbfile_finish(sh.db, sh.path.c_str(), sh.temp.c_str(), std::malloc);
      if (e.ok() || e.failure == WriteFailure::kSyncDir) sh.finished = true;
      return e.ok() || shard_failed(s, e, bytes, 1.0);  // the whole input is read
    }
    if (!piece_end(s)) return false;
    if (!output_flush(sh.out)) {
      fail(Status::system("unable to write " + sh.path, errno));
      return false;
    }
    const int fd = sh.fd;
    sh.fd = -1;
    if (const FileError e = fs_fsync_close(fd); !e.ok()) {
      fail(fs_status(e, sh.path));
      return false;
    }
    sh.finished = true;
    return true;
  }

  // Closes every output, and removes each unless the run succeeded.
  void close_outputs(bool keep) {
    for (Shard& sh : shards) {
      if (options.output == ShardOutput::kDatabase) {
        // While the lock is held, so that the file removed is ours.
        if (sh.created && !keep) unlink((sh.finished ? sh.path : sh.temp).c_str());
        dbfile_discard(sh.db, std::free);
      } else {
        if (sh.fd >= 0) close(sh.fd);
        sh.fd = -1;
        std::free(sh.out.buf);
        sh.out.buf = nullptr;
        if (sh.created && !keep) unlink(sh.path.c_str());
      }
    }
  }

  // --- the workers --------------------------------------------------------

  // Hashes worker w's slice of batch b, finds each record's shard and
  // groups the slice by the worker that owns the shard (a counting sort, in
  // input order within a group), so that each worker reads its own records
  // alone, one after another. Reading every record's shard to pick out its
  // own, from the caches of the cores that hashed them, took 5 % of all the
  // time (8 shards, 14 jobs).
  void hash_slice(Batch& b, uint32_t w, Routed* scratch, uint32_t* next) {
    const size_t lo = b.n * w / jobs(), hi = b.n * (w + 1) / jobs();
    const uint32_t n = options.shards;
    size_t i = lo;
    KeyHash h[4];
    for (; i + 4 <= hi; i += 4) {
      const unsigned char* keys[4] = {b.refs[i].key, b.refs[i + 1].key, b.refs[i + 2].key,
                                      b.refs[i + 3].key};
      const uint32_t lengths[4] = {b.refs[i].k, b.refs[i + 1].k, b.refs[i + 2].k, b.refs[i + 3].k};
      hash_keys4(keys, lengths, h);
      for (size_t j = 0; j < 4; ++j)
        scratch[i - lo + j] =
            Routed{static_cast<uint16_t>(i + j), static_cast<uint16_t>(shard_of(h[j], n)), h[j]};
    }
    for (; i < hi; ++i) {
      const KeyHash one = hash_bytes(HASH_START, b.refs[i].key, b.refs[i].k);
      scratch[i - lo] =
          Routed{static_cast<uint16_t>(i), static_cast<uint16_t>(shard_of(one, n)), one};
    }
    uint32_t* start = b.starts + size_t{w} * (jobs() + 1);
    std::fill(next, next + jobs(), 0);
    for (size_t k = 0; k < hi - lo; ++k) ++next[owner[scratch[k].shard]];
    start[0] = static_cast<uint32_t>(lo);
    for (uint32_t o = 0; o < jobs(); ++o) {
      start[o + 1] = start[o] + next[o];
      next[o] = start[o];
    }
    for (size_t k = 0; k < hi - lo; ++k) b.routed[next[owner[scratch[k].shard]]++] = scratch[k];
  }

  // Writes batch b's records of the shards worker w owns, slice after slice.
  // Their bytes were last read by the parser, on another core, and the refs
  // were stored past the cache: the copy waited on each cache line in turn
  // (30 % of all the time spent, 8 shards) until the refs some records ahead,
  // and the bytes of those a few ahead, were fetched while one is copied.
  bool write_batch(const Batch& b, uint32_t w) {
    if (b.large) return owner[b.piece.shard] != w || put_large(b.piece);
    for (uint32_t v = 0; v < jobs(); ++v) {
      const uint32_t* start = b.starts + size_t{v} * (jobs() + 1);
      const Routed* mine = b.routed + start[w];
      const size_t m = start[w + 1] - start[w];
      for (size_t j = 0; j < m; ++j) {
        if (j + 2 * PREFETCH_AHEAD < m)
          __builtin_prefetch(&b.refs[mine[j + 2 * PREFETCH_AHEAD].index]);
        if (j + PREFETCH_AHEAD < m) {
          const Ref& ahead = b.refs[mine[j + PREFETCH_AHEAD].index];
          __builtin_prefetch(ahead.key);
          __builtin_prefetch(ahead.data + ahead.d);
        }
        if (!put(mine[j].shard, mine[j].hash, b.refs[mine[j].index], b)) return false;
      }
    }
    return true;
  }

  // Gives back what a batch held once every worker has written it.
  void release_batch(Batch& b) {
    const unsigned char* drop_from = nullptr;
    const unsigned char* drop_to = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Every batch before it is written too: each worker writes in order.
      if (b.end != nullptr && b.end > done) done = b.end;
      if (drop_behind && static_cast<size_t>(done - dropped) >= DROP_CHUNK) {
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        drop_from = dropped;
        drop_to =
            reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(done) & ~(page - 1));
        dropped = drop_to;
      }
    }
    // The input pages behind are read no more: out of the process's resident
    // memory, though they stay in the page cache.
    if (drop_to > drop_from)
      madvise(const_cast<unsigned char*>(drop_from), static_cast<size_t>(drop_to - drop_from),
              MADV_DONTNEED);
    b.end = nullptr;
    if (b.large) {
      std::free(b.piece.key);
      b.piece.key = nullptr;
    }
    written.fetch_add(1);
    b.busy.store(false);
    parser.open(mu);
  }

  // Worker w: hashes its slice of batch j, then writes batch j - 1, whose
  // slices the other workers have most likely hashed by then, so that no
  // worker waits on the slowest at every batch.
  void worker(uint32_t w) {
    std::unique_ptr<Routed[]> scratch(new (std::nothrow) Routed[SCATTER_BATCH_REFS]);
    std::unique_ptr<uint32_t[]> next(new (std::nothrow) uint32_t[jobs()]);
    if (scratch == nullptr || next == nullptr) {
      fail(Status::error(ErrorCode::kNoMemory, "out of memory"));
      return;
    }
    for (uint64_t j = 0;; ++j) {
      work.wait(mu, stop, [&] { return published.load() > j; });
      if (stop.load()) return;
      Batch& b = batches[j % BATCHES];
      if (!b.large) hash_slice(b, w, scratch.get(), next.get());
      if (b.hashed.fetch_add(1) + 1 == jobs()) work.open(mu);
      if (j > 0 && !write_step(batches[(j - 1) % BATCHES], w)) return;
      if (b.last) {
        if (!write_step(b, w)) return;
        break;
      }
    }
    for (uint32_t s = w; s < options.shards; s += jobs()) {
      if (stop.load() || !finish_shard(s)) return;
    }
  }

  bool write_step(Batch& b, uint32_t w) {
    work.wait(mu, stop, [&] { return b.hashed.load() == jobs(); });
    if (stop.load() || !write_batch(b, w)) return false;
    if (b.written.fetch_add(1) + 1 == jobs()) release_batch(b);
    return true;
  }

  // --- the parser's side --------------------------------------------------

  // Waits for the batch of `seq` to be free and makes it the current one.
  bool acquire() {
    Batch& b = batches[seq % BATCHES];
    parser.wait(mu, stop, [&] { return !b.busy.load(); });
    if (stop.load()) return false;
    b.busy.store(true);
    b.hashed.store(0);
    b.written.store(0);
    b.n = 0;
    b.copy_used = 0;
    b.large = false;
    b.last = false;
    current = &b;
    return true;
  }

  // Hands the current batch to the workers and takes the next.
  bool publish(bool last = false) {
    Batch& b = *current;
    b.last = last;
    b.end_offset = b.large ? b.piece.offset : input_offset(*in, in->cur);
    if (!b.large && b.n > 0 && input_stays) b.end = b.refs[b.n - 1].data + b.refs[b.n - 1].d;
    if (progress != nullptr) {
      progress->records.fetch_add(b.n + (b.large && b.piece.ends ? 1 : 0),
                                  std::memory_order_relaxed);
      progress->bytes.store(b.end_offset, std::memory_order_relaxed);
    }
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed))
      fail(Status::error(ErrorCode::kSystem, INTERRUPTED));
    if (stop.load()) return false;
    scatter_store_fence();
    published.fetch_add(1);
    work.open(mu);
    ++seq;
    current = nullptr;
    return last || acquire();
  }

  // kRefilled: room for `bytes` more in the current batch's bytes, which
  // holds nothing yet or has that room already.
  bool copy_room(size_t bytes) {
    Batch& b = *current;
    if (b.copy_used + bytes <= b.copy_cap) return true;
    std::free(b.copy);
    b.copy_cap = std::max(bytes, BATCH_BYTES + LARGE_PIECE);
    // Records are copied from here in whole 16-byte chunks (IO_SLACK).
    b.copy = static_cast<unsigned char*>(std::malloc(b.copy_cap + IO_SLACK));
    if (b.copy != nullptr) return true;
    b.copy_cap = 0;
    fail(Status::error(ErrorCode::kNoMemory, "out of memory"));
    return false;
  }

  // The record coming in pieces, put together in the batch's bytes
  // (kRefilled, no larger than LARGE_PIECE).
  bool assembling = false;
  unsigned char* assembled = nullptr;
  uint32_t assembled_k = 0, assembled_d = 0;
  size_t assembled_have = 0;

  bool assemble(const unsigned char* p, size_t n) {
    std::memcpy(assembled + assembled_have, p, n);
    assembled_have += n;
    return true;
  }

  // Makes the current batch, empty, the next piece of the record coming in
  // pieces, whose key, and so whose shard, is known by now.
  bool large_batch() {
    Batch& b = *current;
    if (b.piece.bytes == nullptr) {
      b.piece.bytes = static_cast<unsigned char*>(std::malloc(LARGE_PIECE));
      if (b.piece.bytes == nullptr) {
        fail(Status::error(ErrorCode::kNoMemory, "out of memory"));
        return false;
      }
    }
    unsigned char* bytes = b.piece.bytes;
    b.piece = large;
    b.piece.bytes = bytes;
    b.piece.length = 0;
    b.piece.shard = shard_of(large.hash, options.shards);
    b.large = true;
    large.begins = false;
    large.key = nullptr;  // the batch that begins the record owns it now
    return true;
  }

  void stop_workers() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop.store(true);
      work.open_all();
      parser.open_all();
    }
    for (std::thread& t : workers) t.join();
    workers.clear();
  }
};

Scatter::Scatter(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Scatter>> Scatter::start(const ScatterOptions& options, Input& in,
                                                ScatterInput mode, ScatterProgress* progress) {
  if (options.shards == 0 || options.shards > MAX_SHARDS || options.jobs == 0)
    return Status::error(ErrorCode::kInvalidUse, "bad shard or job count");
  std::unique_ptr<State> st(new (std::nothrow) State);
  if (st == nullptr) return Status::error(ErrorCode::kNoMemory, "out of memory");
  State& s = *st;
  std::unique_ptr<Scatter> scatter(new (std::nothrow) Scatter(std::move(st)));
  if (scatter == nullptr) return Status::error(ErrorCode::kNoMemory, "out of memory");
  s.options = options;
  s.in = &in;
  s.input_stays = mode != ScatterInput::kRefilled;
  s.drop_behind = mode == ScatterInput::kMapped;
  s.progress = progress;
  s.dropped = s.done = in.buf;
  try {
    s.shards.resize(options.shards);
    s.owner.resize(options.shards);
  } catch (const std::bad_alloc&) {
    return Status::error(ErrorCode::kNoMemory, "out of memory");
  }
  for (uint32_t i = 0; i < options.shards; ++i) s.owner[i] = i % options.jobs;
  for (Batch& b : s.batches) {
    b.refs = static_cast<Ref*>(std::malloc(SCATTER_BATCH_REFS * sizeof(Ref)));
    b.routed = static_cast<Routed*>(std::malloc(SCATTER_BATCH_REFS * sizeof(Routed)));
    b.starts = static_cast<uint32_t*>(
        std::malloc(size_t{options.jobs} * (options.jobs + 1) * sizeof(uint32_t)));
    if (b.refs == nullptr || b.routed == nullptr || b.starts == nullptr)
      return Status::error(ErrorCode::kNoMemory, "out of memory");
  }
  for (uint32_t i = 0; i < options.shards; ++i) {
    if (Status c = s.create_shard(i); !c.ok()) return c;
  }
  try {
    for (uint32_t w = 0; w < options.jobs; ++w) s.workers.emplace_back([&s, w] { s.worker(w); });
  } catch (const std::system_error& e) {
    s.fail(Status::system("unable to start a thread", e.code().value()));
    return s.first_failure;
  }
  if (!s.acquire()) return s.first_failure;
  scatter->copying_ = !s.input_stays;
  scatter->take_batch();
  return scatter;
}

Scatter::~Scatter() {
  State& s = *state_;
  s.stop_workers();
  s.close_outputs(s.succeeded);
  for (Batch& b : s.batches) {
    std::free(b.refs);
    std::free(b.routed);
    std::free(b.starts);
    std::free(b.piece.key);
    std::free(b.piece.bytes);
    std::free(b.copy);
  }
  std::free(s.large.key);
}

bool Scatter::hand_over() {
  if (copying_ && !copy_new()) return false;
  state_->current->n = n_;
  const bool ok = state_->publish();
  take_batch();
  return ok;
}

void Scatter::take_batch() {
  n_ = copied_ = 0;
  if (state_->current != nullptr) refs_ = state_->current->refs;
}

// kRefilled: copies the bytes of the records handed over since the last copy
// out of the parser's buffer, into the batch's bytes, and points their refs
// there. Records lie one after another: their bytes span from the first
// byte of the first record to the last of the last, each record's key and
// data in either order.
bool Scatter::copy_new() {
  State& s = *state_;
  if (copied_ == n_) return true;
  const ScatterRef& first = refs_[copied_];
  const ScatterRef& last = refs_[n_ - 1];
  const unsigned char* from = std::min(first.key, first.data);
  const unsigned char* to = std::max(last.key + last.k, last.data + last.d);
  const size_t length = static_cast<size_t>(to - from);
  if (s.current->copy_used + length > s.current->copy_cap && s.current->copy_used > 0) {
    // The batch is full: it goes with the records copied so far, and the
    // new ones move to the next.
    ScatterRef* const old = refs_;
    const size_t moving = n_ - copied_, at = copied_;
    s.current->n = copied_;
    const bool ok = s.publish();
    take_batch();
    if (!ok) return false;
    std::memcpy(refs_, old + at, moving * sizeof(ScatterRef));
    n_ = moving;
  }
  if (!s.copy_room(length)) return false;
  unsigned char* const into = s.current->copy + s.current->copy_used;
  std::memcpy(into, from, length);
  const ptrdiff_t moved = into - from;
  for (size_t i = copied_; i < n_; ++i) {
    refs_[i].key += moved;
    refs_[i].data += moved;
  }
  s.current->copy_used += length;
  copied_ = n_;
  return true;
}

bool Scatter::begin(uint32_t k, uint32_t d) {
  State& s = *state_;
  if (copying_ && uint64_t{k} + d <= LARGE_PIECE) {
    if (!copy_new()) return false;
    if (s.current->copy_used + k + d > s.current->copy_cap && n_ > 0 && !hand_over()) return false;
    if (!s.copy_room(size_t{k} + d)) return false;
    s.assembling = true;
    s.assembled = s.current->copy + s.current->copy_used;
    s.assembled_k = k;
    s.assembled_d = d;
    s.assembled_have = 0;
    s.current->copy_used += size_t{k} + d;
    return true;
  }
  // A large record: the records before it go first, in a batch of their own.
  if (n_ > 0 && !hand_over()) return false;
  std::free(s.large.key);
  s.large = Large{};
  s.large.k = k;
  s.large.d = d;
  s.large.begins = true;
  s.large.offset = input_offset(*s.in, s.in->cur);
  s.large.key = static_cast<unsigned char*>(std::malloc(k == 0 ? 1 : k));
  if (s.large.key == nullptr) {
    s.fail(Status::error(ErrorCode::kNoMemory, "out of memory"));
    return false;
  }
  s.key_have = 0;
  return true;
}

bool Scatter::key(const unsigned char* p, size_t n) {
  State& s = *state_;
  if (s.assembling) return s.assemble(p, n);
  std::memcpy(s.large.key + s.key_have, p, n);
  s.key_have += n;
  s.large.hash = hash_bytes(s.large.hash, p, n);
  return true;
}

bool Scatter::value(const unsigned char* p, size_t n) {
  State& s = *state_;
  if (s.assembling) return s.assemble(p, n);
  while (n > 0) {
    if (!s.current->large && !s.large_batch()) return false;
    Batch& b = *s.current;
    const size_t take = std::min(n, LARGE_PIECE - b.piece.length);
    std::memcpy(b.piece.bytes + b.piece.length, p, take);
    b.piece.length += take;
    p += take;
    n -= take;
    if (b.piece.length == LARGE_PIECE && !hand_over()) return false;
  }
  return true;
}

bool Scatter::end() {
  State& s = *state_;
  if (s.assembling) {
    s.assembling = false;
    refs_[n_] = ScatterRef{s.assembled, s.assembled + s.assembled_k, s.assembled_k, s.assembled_d};
    copied_ = ++n_;  // its bytes are the batch's already
    if (n_ == SCATTER_BATCH_REFS) return hand_over();
    return true;
  }
  if (!s.current->large && !s.large_batch()) return false;
  s.current->piece.ends = true;
  return hand_over();
}

bool Scatter::release() {
  State& s = *state_;
  if (copying_) {
    if (!copy_new()) return false;
    if (s.current->copy_used >= BATCH_BYTES && !hand_over()) return false;
    return !s.stop.load();
  }
  if (n_ > 0 && !hand_over()) return false;
  if (s.stop.load()) return false;
  // A whole input moves only when the parser asks for more at its very end:
  // every record handed over is written before it may. Workers write a
  // batch once the next is published: an empty one follows.
  if (s.published.load() > s.written.load() && !hand_over()) return false;
  s.parser.wait(s.mu, s.stop, [&] { return s.written.load() + 1 >= s.published.load(); });
  return !s.stop.load();
}

Status Scatter::finish() {
  State& s = *state_;
  if (copying_ && !copy_new()) {
    abandon();
    return failure();
  }
  if (s.current != nullptr) s.current->n = n_;
  if (s.current != nullptr && !s.publish(true)) {
    abandon();
    return failure();
  }
  // The workers write what they hold, then finish the outputs.
  if (s.progress != nullptr)
    s.progress->phase.store(s.options.output == ShardOutput::kDatabase ? BuildPhase::kTables
                                                                       : BuildPhase::kSync);
  for (std::thread& t : s.workers) t.join();
  s.workers.clear();
  Status result = failure();
  s.succeeded = result.ok();
  return result;
}

void Scatter::abandon() {
  state_->stop_workers();
}

Status Scatter::failure() const {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  return s.first_failure;
}

}  // namespace pindrel
