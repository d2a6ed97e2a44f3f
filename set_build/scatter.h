// Routing one stream of records to the N shards of a set, on several cores.
//
// The caller's thread runs an input parser that hands each record to a
// Scatter, a PairSink (input/pairs.h). The Scatter collects
// references to the records, in place in the parser's buffer, into batches of
// up to SCATTER_BATCH_REFS records; J worker threads then take each batch in
// turn: every worker hashes a slice of its keys, four at a time, and then
// appends the batch's records of the shards it owns (shard s belongs to
// worker s mod J) to their outputs. So the parse is the only step that is
// not spread over the cores, each record's bytes are copied once, from the
// input buffer to its shard's output buffer, and every shard gets its
// records in input order.
//
// A shard's output (set_build/shard_file.h) is a database file, built
// exactly as `pindrel` builds one from the same records, or a piece: the
// records in the record syntax, ended by the end-of-records line feed, for a
// later build.
//
// Failures: a worker's failure (a write, memory, a shard past 4 GiB) stops
// every thread; the sink calls then return false, the parser gives up with
// its sink failure, and finish() returns what failed. Nothing here prints,
// exits or installs a signal handler; `cancel` is how a caller's handler
// stops a run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/format.h"
#include "input/pairs.h"
#include "io/stream.h"
#include "pindrel/set_build.h"
#include "pindrel/status.h"
#include "set_build/shard_file.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pindrel {

struct ScatterOptions {
  uint32_t shards = 1;  // 1 .. shard_function_max_shards(function)
  ShardFunction function = ShardFunction::kFmix32Mulshift;
  uint32_t jobs = 1;  // worker threads, >= 1
  ShardOutput output = ShardOutput::kDatabase;
  // Where the outputs go: set_shard_name(i) for databases (each built under
  // a temporary name beside it and renamed at finish), set_piece_name(i) for
  // pieces (written in place: the caller renames the directory).
  std::string dir;
  // The input's size in bytes, or 0 when it is not known: a shard past 4 GiB
  // then estimates the shard count that would fit from the part read.
  uint64_t input_size = 0;
  // Set by another thread (a signal handler's) to stop the run: finish()
  // then returns a status that interrupted() recognises.
  const std::atomic<bool>* cancel = nullptr;
  // Where each database's first record goes: HEADER_SIZE, or for tests a
  // position near 2^32 - 1, to reach the 4 GiB limit without writing 4 GiB.
  Position first_record = HEADER_SIZE;
  // One database file of the caller's instead of N outputs (shards must be
  // 1; output, dir and first_record are not read): the workers append its
  // records, and the caller, once finish() has returned, writes its tables
  // and commits it. Messages name it file_path, built as file_temp.
  DbFile* file = nullptr;
  std::string file_path, file_temp;
  // Called on the parser's thread each time it hands a batch over or asks
  // for more input: where a caller draws its progress line.
  void (*tick)() = nullptr;
};

// How the parser's buffer behaves.
//   kRefilled: the parser reads its input a buffer at a time; at each
//     release() the Scatter hands it a fresh buffer holding the bytes it has
//     not consumed, and keeps the old one until its records are written.
//   kWhole: the buffer holds the whole input from the start and never moves.
//   kMapped: kWhole, and the buffer is a private mapping of the input file:
//     pages the workers are done with leave the process's resident memory.
enum class ScatterInput { kRefilled, kWhole, kMapped };

// A record handed over whole: its bytes stay in the parser's buffer until
// they are written.
struct ScatterRef {
  const unsigned char* key;
  const unsigned char* data;
  uint32_t k, d;
};
static_assert(sizeof(ScatterRef) == 24);

// Records per batch: large enough that handing a batch over costs little
// beside the work on it, small enough that the batches in flight stay in the
// processors' caches (64 Ki references of 24 bytes).
inline constexpr size_t SCATTER_BATCH_REFS = size_t{1} << 16;

// Whether `status` is the one finish() returns after `cancel` was set.
bool scatter_interrupted(const Status& status);

class Scatter {
 public:
  // Creates the N outputs in options.dir and starts the workers. `in` is the
  // parser's input, and records handed over lie in its buffer; see
  // ScatterInput.
  static Result<std::unique_ptr<Scatter>> start(const ScatterOptions& options, Input& in,
                                                ScatterInput mode, BuildProgress* progress);
  ~Scatter();  // stops the workers and removes every temporary file
  Scatter(const Scatter&) = delete;
  Scatter& operator=(const Scatter&) = delete;

  // The PairSink calls. False once the run has failed or been cancelled.
  bool pair(const unsigned char* key, uint32_t k, const unsigned char* value, uint32_t d);
  bool begin(uint32_t k, uint32_t d);
  bool key(const unsigned char* p, size_t n);
  bool value(const unsigned char* p, size_t n);
  bool end();
  bool release();

  // After the parser has taken the whole input: waits for the workers, then
  // finishes every output (a database's tables, header, fsync and rename into
  // place; a piece's final line feed and fsync), the shards side by side.
  // Returns the first failure of the run, or success once every output is
  // durable in options.dir. Call once.
  Status finish();

  // Stops the run after a failure of the parser: the workers end, and the
  // temporary files go with the Scatter.
  void abandon();

  // The first failure of the run so far (success while there is none).
  Status failure() const;

  // With options.file, once finish() or abandon() has returned: what failed
  // in writing its records (kNone when nothing did), in the words of the
  // write side.
  WriteError file_error() const;

  struct State;

 private:
  explicit Scatter(std::unique_ptr<State> state);
  bool hand_over();  // publishes the batch being filled and takes the next
  void take_batch();
  bool copy_new();
  std::unique_ptr<State> state_;
  // The batch being filled, kept here rather than in the batch itself: the
  // parser touches them for every record, and the batch's other fields sit
  // beside counters that the workers keep changing (a cache line taken back
  // from another core cost half the parser's time).
  ScatterRef* refs_ = nullptr;
  size_t n_ = 0;
  // kRefilled: the refs from copied_ on still point into the parser's
  // buffer, and are plain stores, for they are read back when copied.
  bool copying_ = false;
  size_t copied_ = 0;
};

static_assert(PairSink<Scatter>);

// Stores a reference past the cache: the lines of the batches come back from
// the workers' cores, and fetching each before writing it took 40 % of the
// parser's time; written around the cache, the parser took 0.85 of the time
// (8 shards, 50 million records). The workers read them from memory, in order.
inline void scatter_store(ScatterRef* at, const ScatterRef& r) {
#if defined(__x86_64__)
  _mm_stream_si64(reinterpret_cast<long long*>(&at->key), reinterpret_cast<long long>(r.key));
  _mm_stream_si64(reinterpret_cast<long long*>(&at->data), reinterpret_cast<long long>(r.data));
  _mm_stream_si64(reinterpret_cast<long long*>(&at->k),
                  static_cast<long long>(uint64_t{r.k} | uint64_t{r.d} << 32));
#else
  *at = r;
#endif
}

// Orders the stores of scatter_store before those that follow, which hand
// the batch over.
inline void scatter_store_fence() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

inline bool Scatter::pair(const unsigned char* key, uint32_t k, const unsigned char* value,
                          uint32_t d) {
  const ScatterRef r{key, value, k, d};
  if (copying_) {
    refs_[n_++] = r;
  } else {
    scatter_store(&refs_[n_++], r);
  }
  if (n_ == SCATTER_BATCH_REFS) [[unlikely]]
    return hand_over();
  return true;
}

}  // namespace pindrel
