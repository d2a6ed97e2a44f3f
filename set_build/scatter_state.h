// Inside the scatter (set_build/scatter.h): the batches that go from the
// parser to the workers, the gates they wait at, and the state both sides
// share. scatter_parser.cc holds the parser's side, scatter_workers.cc the
// workers'.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "format/format.h"
#include "io/stream.h"
#include "pindrel/status.h"
#include "set/shard.h"
#include "set_build/scatter.h"
#include "set_build/shard_file.h"

namespace pindrel {

// Batches in flight: the one the parser fills, the one the workers hash and
// the one they write, with room for workers that run a batch behind.
inline constexpr size_t SCATTER_BATCHES = 8;
// The bytes of a record that comes in pieces are copied into batches of
// their own, this many at a time; unless it is no larger than this, when it
// is put together in its batch's bytes like any other record.
inline constexpr size_t LARGE_PIECE = size_t{1} << 20;

// A record of a batch with its key's hash and its shard: what the worker that
// hashed it hands to the worker that writes it.
struct Routed {
  uint16_t index;  // in the batch's refs
  uint16_t shard;
  KeyHash hash;
};
static_assert(SCATTER_BATCH_REFS <= 65536 && MAX_SHARDS <= 65536);

struct alignas(64) Batch {
  ScatterRef* refs = nullptr;  // SCATTER_BATCH_REFS each
  // Each worker's slice of the records, hashed and grouped by the worker
  // that writes them, in input order within each group: slice v's records
  // for worker w are routed[start[v][w] .. start[v][w + 1]), start being
  // `starts` read as rows of J + 1.
  Routed* routed = nullptr;
  uint32_t* starts = nullptr;
  size_t n = 0;
  bool large = false;  // a LargePiece instead of refs
  LargePiece piece;    // its bytes LARGE_PIECE long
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

// How long a thread spins for a hand-over before it sleeps: waking a sleeping
// thread took a quarter of the parser's time when every wait slept.
inline constexpr int GATE_SPINS = 4000;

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
    for (int i = 0; i < GATE_SPINS; ++i) {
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

struct Scatter::State {
  ScatterOptions options;
  Input* in = nullptr;
  bool input_stays = false;  // kWhole or kMapped
  bool drop_behind = false;  // kMapped
  // The first worker that hashes: 1 for one file on two or more workers,
  // whose worker 0 writes every record and so hashes none; else 0. Worker 0
  // took half of all the time while it hashed half the keys and dropped the
  // mapped pages too; without both the input's part of a build of 10 million
  // records of 16/32 bytes took 0.70 s in place of 0.90.
  uint32_t hash_first = 0;
  BuildProgress* progress = nullptr;
  std::vector<ShardFile> shards;
  std::vector<uint32_t> owner;  // the worker of each shard
  Batch batches[SCATTER_BATCHES];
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
  LargePiece large;  // the record coming in pieces, until its shard is known
  size_t key_have = 0;
  bool succeeded = false;  // finish() returned success
  // The record coming in pieces, put together in the batch's bytes
  // (kRefilled, no larger than LARGE_PIECE).
  bool assembling = false;
  unsigned char* assembled = nullptr;
  uint32_t assembled_k = 0, assembled_d = 0;
  size_t assembled_have = 0;

  // --- both sides (scatter_parser.cc) --------------------------------------

  // Stops every thread with `s`, unless the run failed already.
  void fail(Status s);
  uint32_t jobs() const { return options.jobs; }
  // The fraction of the input read up to `input_offset`, or 0 when the
  // input's size is unknown.
  double fraction_read(uint64_t input_offset) const;
  // Fails the run with shard s's failure: one too large is the set's,
  // estimated from the part of the input read up to `input_offset` (or from
  // the whole, with `whole_input`).
  bool shard_failed(uint32_t s, uint64_t input_offset, bool whole_input = false);

  // --- the workers (scatter_workers.cc) --------------------------------------

  void worker(uint32_t w);
  void hash_slice(Batch& b, uint32_t w, Routed* scratch, uint32_t* next);
  bool write_step(Batch& b, uint32_t w);
  bool write_batch(const Batch& b, uint32_t w);
  void release_batch(Batch& b);
  void drop_written();

  // --- the parser's side (scatter_parser.cc) ---------------------------------

  bool acquire();
  bool publish(bool last = false);
  bool copy_room(size_t bytes);
  bool assemble(const unsigned char* p, size_t n);
  bool large_batch();
  void stop_workers();
};

}  // namespace pindrel
