// The input of a set build, made ready for a parser (input/input.h) that
// hands its records to a Scatter. A regular file is mapped whole, privately
// (escapes are undone in place), so that the records go from the page cache
// straight to the shards' buffers; anything else (a pipe, a terminal) is read
// a buffer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "input/input.h"
#include "io/stream.h"
#include "pindrel/set_build.h"
#include "pindrel/status.h"
#include "set_build/scatter.h"

namespace pindrel {

// The buffer of an input that is read, not mapped: a record larger than
// this comes to the Scatter in pieces.
inline constexpr size_t BUILD_INPUT_BUFFER = size_t{4} << 20;

struct BuildInput {
  std::string name = "the input";  // what messages call it
  Input in{};
  ScatterInput mode = ScatterInput::kRefilled;
  uint64_t size = 0;  // a regular file's size in bytes, else 0: not known
  void* map = nullptr;
  size_t map_length = 0;
  int null_fd = -1;         // what a mapped input "reads" once its bytes are taken
  int guard = -1;           // a mapped input's entry among the guarded mappings
  int mapped_fd = -1;       // a mapped input's file
  uint64_t mapped_end = 0;  // the offset in it where the mapped bytes end
};

// How a build takes its input: mapped whole where it can be (a regular
// file, not empty), else read through a buffer of `buffer` bytes; and what
// messages call it.
struct BuildInputOptions {
  bool map = true;
  size_t buffer = BUILD_INPUT_BUFFER;
  std::string name = "the input";
};

// Readies `fd` (which stays the caller's) for parsing from its current
// offset. Fails with "unable to read NAME" or "unable to map NAME", and the
// system's reason. A mapping has room for the parsers' overreads behind the file, and
// leaves the descriptor at the file's end, as if it had been read. A file
// that shrinks while it is mapped does not end the process with SIGBUS: the
// pages past its new end read as zeros, and build_input_parse reports a read
// error.
Status build_input_open(BuildInput& source, int fd, const BuildInputOptions& options = {});

// Parses the whole source into `sink` and finishes it (Scatter::finish), or
// abandons it on any failure. A failure of the input is told as
// input_failure_status tells it, by the source's name, and a fault of it
// (an error of code kInvalidUse) is also left in *input, for a caller that
// says more of where it lies; a file that shrank while it was mapped ("unable
// to read NAME: the file shrank while it was read") and the sink's own
// failure are errors of their own.
Status build_input_parse(BuildInput& source, const InputFormat& format, Scatter& sink,
                         InputError* input);

// Where `fault`, a fault of the input parsed in `syntax` that
// build_input_parse left, lies, and what the line at fault looks like.
InputFault build_input_fault(const BuildInput& source, InputSyntax syntax, const InputError& fault);

// Unmaps or frees what build_input_open took. The descriptor stays open.
void build_input_close(BuildInput& source);

}  // namespace pindrel
