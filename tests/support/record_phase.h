// Test support: the `pindrel` tool's record phase, the record syntax with
// wrapping length fields into a DbFileSink, with what it came to as the tool
// tells it apart: the file's failure (the sink's) or the input's.
#pragma once

#include "index/index.h"
#include "input/records.h"
#include "io/stream.h"
#include "writer/dbfile.h"
#include "writer/failure.h"
#include "writer/sink.h"

namespace pindrel::test {

// kFormat is any fault of the record syntax, "bad input format" to the tool.
enum class Phase { kDone, kFormat, kRead, kNoMemory, kTooLarge, kWrite };

struct PhaseResult {
  Phase failure = Phase::kDone;
  int err = 0;  // kRead, kWrite: the system's error number
  bool ok() const { return failure == Phase::kDone; }
};

inline PhaseResult record_phase(DbFile& db, Input& in, Allocator allocate) {
  DbFileSink sink(db, allocate);
  InputError e = records_parse<LengthRule::kWrapping>(in, sink);
  if (e.failure == InputFailure::kSink) {
    switch (sink.error().failure) {
      case WriteFailure::kNoMemory:
        return {Phase::kNoMemory};
      case WriteFailure::kTooLarge:
        return {Phase::kTooLarge};
      default:
        return {Phase::kWrite, sink.error().err};
    }
  }
  if (e.failure == InputFailure::kRead) return {Phase::kRead, e.err};
  if (e.failure == InputFailure::kNoMemory) return {Phase::kNoMemory};
  return {e.ok() ? Phase::kDone : Phase::kFormat};
}

}  // namespace pindrel::test
