// Test support: the `pindrel` tool's record phase, the record syntax with
// wrapping length fields into a DbFileSink, with its failure as the tool
// reports it.
#pragma once

#include "index/index.h"
#include "input/records.h"
#include "io/stream.h"
#include "writer/dbfile.h"
#include "writer/failure.h"
#include "writer/sink.h"

namespace pindrel::test {

inline WriteError record_phase(DbFile& db, Input& in, Allocator allocate) {
  DbFileSink sink(db, allocate);
  InputError e = records_parse<LengthRule::kWrapping>(in, sink);
  switch (e.failure) {
    case InputFailure::kNone:
      return WriteError{};
    case InputFailure::kSink:
      return sink.error();
    case InputFailure::kRead:
      return WriteError{WriteFailure::kRead, e.err};
    case InputFailure::kNoMemory:
      return WriteError{WriteFailure::kNoMemory};
    default:
      return WriteError{WriteFailure::kFormat};
  }
}

}  // namespace pindrel::test
