// pindrel fn fntemp: reads a record stream on standard input and builds the
// database fn, by way of the temporary file fntemp.
//
// One pass: records stream from input to fntemp (the record syntax of
// input/records.h, with its wrapping length fields, into writer/sink.h's
// DbFileSink) while the index builder keeps one (hash, position) entry per
// record; then the tables follow the records, the header is written over its
// placeholder, the file is forced to stable storage and renamed to fn. Any
// failure ends the process at once with one line on standard error; fn is only
// ever touched by the final rename, and fntemp is refused when it names fn's
// file or another build holds it.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "input/input.h"
#include "io/stream.h"
#include "tool/exit_status.h"
#include "writer/dbfile.h"
#include "writer/failure.h"
#include "writer/sink.h"

using namespace pindrel;

namespace {

// Large enough that system calls cost little beside copying, small enough that
// the bytes parsed are still in the cache when they are copied and written.
constexpr size_t INPUT_BUFFER = size_t{1} << 18;
constexpr size_t OUTPUT_BUFFER = size_t{1} << 18;

DbFile db;
Input in;

[[noreturn]] void quit_text(const char* text, int status) {
  write_all(2, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
  std::exit(status);
}

// Writes "pindrel: fatal: ", text, and ": " and `reason` when there is one,
// then a line feed, in one write so that the line reaches standard error whole.
[[noreturn]] void quit_line(const char* text, const char* reason, int status) {
  char line[512];
  int n = std::snprintf(line, sizeof line, "pindrel: fatal: %s%s%s\n", text, reason ? ": " : "",
                        reason ? reason : "");
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= sizeof line) n = sizeof line - 1;
  write_all(2, reinterpret_cast<const unsigned char*>(line), static_cast<size_t>(n));
  std::exit(status);
}

// A failure of the file being built: its text from the write side's table,
// then the system's description of the error where a system call failed.
[[noreturn]] void quit(const WriteError& error) {
  const FailureText& t = failure_text(error.failure);
  quit_line(t.text, failure_reason(error), t.callers_fault ? EXIT_USAGE : EXIT_SYSTEM);
}

// A failure of the input, in the words input_failure_status gives a build
// that names no input: a fault of its syntax is the caller's.
[[noreturn]] void quit(const Status& input) {
  quit_line(input.message().c_str(), nullptr,
            input.code() == ErrorCode::kInvalidUse ? EXIT_USAGE : EXIT_SYSTEM);
}

[[noreturn]] void quit_usage() {
  quit_text("pindrel: usage: pindrel fn fntemp\n", EXIT_USAGE);
}

}  // namespace

int main(int argc, char** argv) {
  // A failed allocation of a name or a message ends the run as every other
  // shortage of memory does, rather than with an uncaught bad_alloc.
  std::set_new_handler([] { quit(WriteError{WriteFailure::kNoMemory}); });
  if (argc < 3) quit_usage();
  const char* fn = argv[1];
  const char* fntemp = argv[2];

  if (WriteError e = dbfile_create(db, fn, fntemp, OUTPUT_BUFFER); !e.ok()) quit(e);
  if (!input_open(in, 0, INPUT_BUFFER)) quit(WriteError{WriteFailure::kNoMemory});
  DbFileSink sink(db, std::malloc);
  const InputError parsed = records_parse<LengthRule::kWrapping>(in, sink);
  if (parsed.failure == InputFailure::kSink) quit(sink.error());
  if (!parsed.ok()) quit(input_failure_status(parsed, InputSyntax::kRecords, ""));
  input_unread_ahead(in);
  if (WriteError e = dbfile_finish(db, fn, fntemp, std::malloc); !e.ok()) quit(e);
  return 0;
}
