// The scatter's workers: each hashes its slice of every batch, then writes
// the records of the shards it owns, then finishes those shards.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include "set/shard.h"
#include "set_build/scatter_state.h"

namespace pindrel {

namespace {

// Records fetched ahead of the one being copied.
constexpr size_t PREFETCH_AHEAD = 8;
// A mapped input's pages leave resident memory this many bytes at a time:
// each madvise stops every core that runs a worker to flush its TLB, which
// cost 12 % of the workers' time when done batch by batch.
constexpr size_t DROP_CHUNK = size_t{32} << 20;

}  // namespace

// Hashes worker w's slice of batch b, finds each record's shard and
// groups the slice by the worker that owns the shard (a counting sort, in
// input order within a group), so that each worker reads its own records
// alone, one after another. Reading every record's shard to pick out its
// own, from the caches of the cores that hashed them, took 5 % of all the
// time (8 shards, 14 jobs).
void Scatter::State::hash_slice(Batch& b, uint32_t w, Routed* scratch, uint32_t* next) {
  size_t lo = 0, hi = 0;
  if (w >= hash_first) {
    const size_t v = w - hash_first, hashers = jobs() - hash_first;
    lo = b.n * v / hashers;
    hi = b.n * (v + 1) / hashers;
  }
  const uint32_t n = options.shards;
  const ShardFunction f = options.function;
  size_t i = lo;
  KeyHash h[4];
  auto shard = [&](size_t r, KeyHash hash) {
    const ScatterRef& ref = b.refs[r];
    return static_cast<uint16_t>(
        shard_of(f, std::string_view(reinterpret_cast<const char*>(ref.key), ref.k), hash, n));
  };
  for (; i + 4 <= hi; i += 4) {
    const unsigned char* keys[4] = {b.refs[i].key, b.refs[i + 1].key, b.refs[i + 2].key,
                                    b.refs[i + 3].key};
    const uint32_t lengths[4] = {b.refs[i].k, b.refs[i + 1].k, b.refs[i + 2].k, b.refs[i + 3].k};
    hash_keys4(keys, lengths, h);
    for (size_t j = 0; j < 4; ++j)
      scratch[i - lo + j] = Routed{static_cast<uint16_t>(i + j), shard(i + j, h[j]), h[j]};
  }
  for (; i < hi; ++i) {
    const KeyHash one = hash_bytes(HASH_START, b.refs[i].key, b.refs[i].k);
    scratch[i - lo] = Routed{static_cast<uint16_t>(i), shard(i, one), one};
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
bool Scatter::State::write_batch(const Batch& b, uint32_t w) {
  if (b.large) {
    const uint32_t s = b.piece.shard;
    return owner[s] != w || shards[s].add_piece(b.piece) || shard_failed(s, b.piece.offset);
  }
  for (uint32_t v = 0; v < jobs(); ++v) {
    const uint32_t* start = b.starts + size_t{v} * (jobs() + 1);
    const Routed* mine = b.routed + start[w];
    const size_t m = start[w + 1] - start[w];
    for (size_t j = 0; j < m; ++j) {
      if (j + 2 * PREFETCH_AHEAD < m)
        __builtin_prefetch(&b.refs[mine[j + 2 * PREFETCH_AHEAD].index]);
      if (j + PREFETCH_AHEAD < m) {
        const ScatterRef& ahead = b.refs[mine[j + PREFETCH_AHEAD].index];
        __builtin_prefetch(ahead.key);
        __builtin_prefetch(ahead.data + ahead.d);
      }
      const uint32_t s = mine[j].shard;
      const ScatterRef& r = b.refs[mine[j].index];
      if (!shards[s].add(mine[j].hash, r.key, r.k, r.data, r.d)) [[unlikely]]
        return shard_failed(s, b.end_offset);
    }
  }
  return true;
}

// Takes the input pages that every batch up to `done` lay in out of the
// process's resident memory, DROP_CHUNK at a time; they stay in the page
// cache, and are read no more.
void Scatter::State::drop_written() {
  const unsigned char* drop_from = nullptr;
  const unsigned char* drop_to = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (drop_behind && static_cast<size_t>(done - dropped) >= DROP_CHUNK) {
      const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
      drop_from = dropped;
      drop_to =
          reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(done) & ~(page - 1));
      dropped = drop_to;
    }
  }
  if (drop_to > drop_from)
    madvise(const_cast<unsigned char*>(drop_from), static_cast<size_t>(drop_to - drop_from),
            MADV_DONTNEED);
}

// Gives back what a batch held once every worker has written it.
void Scatter::State::release_batch(Batch& b) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // Every batch before it is written too: each worker writes in order.
    if (b.end != nullptr && b.end > done) done = b.end;
  }
  // One file's worker 0 writes every record, and is the build's slowest
  // step: the parser drops the pages instead (see acquire, and hash_first).
  if (options.file == nullptr) drop_written();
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
void Scatter::State::worker(uint32_t w) {
  std::unique_ptr<Routed[]> scratch(new (std::nothrow) Routed[SCATTER_BATCH_REFS]);
  std::unique_ptr<uint32_t[]> next(new (std::nothrow) uint32_t[jobs()]);
  if (scratch == nullptr || next == nullptr) {
    fail(Status::error(ErrorCode::kNoMemory, "out of memory"));
    return;
  }
  for (uint64_t j = 0;; ++j) {
    work.wait(mu, stop, [&] { return published.load() > j; });
    if (stop.load()) return;
    Batch& b = batches[j % SCATTER_BATCHES];
    if (!b.large) hash_slice(b, w, scratch.get(), next.get());
    if (b.hashed.fetch_add(1) + 1 == jobs()) work.open(mu);
    if (j > 0 && !write_step(batches[(j - 1) % SCATTER_BATCHES], w)) return;
    if (b.last) {
      if (!write_step(b, w)) return;
      break;
    }
  }
  for (uint32_t s = w; s < options.shards; s += jobs()) {
    if (stop.load()) return;
    if (!shards[s].finish()) {
      shard_failed(s, 0, true);  // the whole input is read
      return;
    }
  }
}

bool Scatter::State::write_step(Batch& b, uint32_t w) {
  work.wait(mu, stop, [&] { return b.hashed.load() == jobs(); });
  if (stop.load() || !write_batch(b, w)) return false;
  if (b.written.fetch_add(1) + 1 == jobs()) release_batch(b);
  return true;
}

}  // namespace pindrel
