// The scatter's parser side and its lifetime: the Scatter's calls, which the
// parser makes on its thread, batching the records it hands over for the
// workers (scatter_workers.cc), and what both sides share.

#include "set_build/scatter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "set/shard.h"
#include "set_build/scatter_state.h"
#include "set_build/shard_file.h"

namespace pindrel {

namespace {

// kRefilled: a batch goes to the workers once it holds this many bytes. A
// pipe gives at most 64 KiB a read, and handing over a batch at every read
// (with the record cut by the read's end in one of its own) took 12 times
// as long as the same input mapped.
constexpr size_t BATCH_BYTES = size_t{1} << 20;

const char* const INTERRUPTED = "interrupted";

}  // namespace

bool scatter_interrupted(const Status& status) {
  return status.code() == ErrorCode::kSystem && status.message() == INTERRUPTED;
}

// --- both sides ----------------------------------------------------------------

void Scatter::State::fail(Status s) {
  std::lock_guard<std::mutex> lock(mu);
  if (first_failure.ok()) first_failure = std::move(s);
  stop.store(true);
  work.open_all();
  parser.open_all();
}

double Scatter::State::fraction_read(uint64_t input_offset) const {
  if (options.input_size == 0 || input_offset == 0) return 0;
  return std::min(1.0, static_cast<double>(input_offset) / static_cast<double>(options.input_size));
}

bool Scatter::State::shard_failed(uint32_t s, uint64_t input_offset, bool whole_input) {
  const ShardFile& sh = shards[s];
  if (sh.error().failure != WriteFailure::kTooLarge || options.file != nullptr) {
    fail(sh.error_status());
    return false;
  }
  const uint64_t bytes = sh.too_large_bytes();
  const double fraction = whole_input ? 1.0 : bytes == 0 ? 0 : fraction_read(input_offset);
  fail(set_shard_too_large(s, options.shards, bytes, fraction));
  return false;
}

// --- the parser's side -----------------------------------------------------------

// Waits for the batch of `seq` to be free and makes it the current one.
bool Scatter::State::acquire() {
  Batch& b = batches[seq % SCATTER_BATCHES];
  parser.wait(mu, stop, [&] { return !b.busy.load(); });
  if (stop.load()) return false;
  if (options.file != nullptr) drop_written();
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
bool Scatter::State::publish(bool last) {
  Batch& b = *current;
  b.last = last;
  b.end_offset = b.large ? b.piece.offset : input_offset(*in, in->cur);
  if (!b.large && b.n > 0 && input_stays) b.end = b.refs[b.n - 1].data + b.refs[b.n - 1].d;
  if (progress != nullptr) {
    progress->records.fetch_add(b.n + (b.large && b.piece.ends ? 1 : 0), std::memory_order_relaxed);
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
  if (options.tick != nullptr) options.tick();
  return last || acquire();
}

// kRefilled: room for `bytes` more in the current batch's bytes, which
// holds nothing yet or has that room already.
bool Scatter::State::copy_room(size_t bytes) {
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

bool Scatter::State::assemble(const unsigned char* p, size_t n) {
  std::memcpy(assembled + assembled_have, p, n);
  assembled_have += n;
  return true;
}

// Makes the current batch, empty, the next piece of the record coming in
// pieces, whose key, and so whose shard, is known by now.
bool Scatter::State::large_batch() {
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
  b.piece.shard = shard_of(options.function,
                           std::string_view(reinterpret_cast<const char*>(large.key), large.k),
                           large.hash, options.shards);
  b.large = true;
  large.begins = false;
  large.key = nullptr;  // the batch that begins the record owns it now
  return true;
}

void Scatter::State::stop_workers() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stop.store(true);
    work.open_all();
    parser.open_all();
  }
  for (std::thread& t : workers) t.join();
  workers.clear();
}

Scatter::Scatter(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Scatter>> Scatter::start(const ScatterOptions& options, Input& in,
                                                ScatterInput mode, BuildProgress* progress) {
  if (options.shards == 0 || options.shards > MAX_SHARDS || options.jobs == 0 ||
      (options.file != nullptr && options.shards != 1))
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
  s.hash_first = options.file != nullptr && options.jobs > 1 ? 1 : 0;
  try {
    s.shards.resize(options.shards);
    s.owner.resize(options.shards);
  } catch (const std::bad_alloc&) {
    return Status::error(ErrorCode::kNoMemory, "out of memory");
  }
  for (uint32_t i = 0; i < options.shards; ++i) s.owner[i] = i % options.jobs;
  for (Batch& b : s.batches) {
    b.refs = static_cast<ScatterRef*>(std::malloc(SCATTER_BATCH_REFS * sizeof(ScatterRef)));
    b.routed = static_cast<Routed*>(std::malloc(SCATTER_BATCH_REFS * sizeof(Routed)));
    b.starts = static_cast<uint32_t*>(
        std::malloc(size_t{options.jobs} * (options.jobs + 1) * sizeof(uint32_t)));
    if (b.refs == nullptr || b.routed == nullptr || b.starts == nullptr)
      return Status::error(ErrorCode::kNoMemory, "out of memory");
  }
  if (options.file != nullptr)
    s.shards[0].attach(*options.file, options.file_path, options.file_temp);
  const size_t buffer = shard_buffer_bytes(options.shards);
  for (uint32_t i = 0; i < options.shards && options.file == nullptr; ++i) {
    if (Status c = s.shards[i].create(options.output, options.dir, i, options.first_record, buffer);
        !c.ok())
      return c;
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
  for (ShardFile& sh : s.shards) sh.close(s.succeeded);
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
  s.large = LargePiece{};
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
  if (s.options.tick != nullptr) s.options.tick();
  if (copying_) {
    if (!copy_new()) return false;
    // Not while a record is put together in the batch's bytes: its ref joins
    // the batch at end(), and handed over now the batch would go without it,
    // to be used again (its bytes overwritten) while a later batch still
    // pointed into it.
    if (!s.assembling && s.current->copy_used >= BATCH_BYTES && !hand_over()) return false;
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
    s.progress->phase.store(s.options.output == ShardOutput::kPiece ? BuildPhase::kSync
                                                                    : BuildPhase::kTables);
  for (std::thread& t : s.workers) t.join();
  s.workers.clear();
  Status result = failure();
  s.succeeded = result.ok();
  return result;
}

void Scatter::abandon() {
  state_->stop_workers();
}

WriteError Scatter::file_error() const {
  return state_->options.file != nullptr ? state_->shards[0].error() : WriteError{};
}

Status Scatter::failure() const {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  return s.first_failure;
}

}  // namespace pindrel
