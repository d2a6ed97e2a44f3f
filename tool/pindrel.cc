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

#include "input/records.h"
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

DbFile db;  // the index builder, the output stream and `pos`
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

// Every diagnostic but the usage line: the failure's text from the write
// side's table, then the system's description of the error where a system
// call failed.
[[noreturn]] void quit(const WriteError& error) {
  const FailureText& t = failure_text(error.failure);
  quit_line(t.text, failure_reason(error), t.callers_fault ? EXIT_USAGE : EXIT_SYSTEM);
}

[[noreturn]] void quit_usage() {
  quit_text("pindrel: usage: pindrel fn fntemp\n", EXIT_USAGE);
}
[[noreturn]] void quit_sys(WriteFailure failure, int err) {
  quit(WriteError{failure, err});
}
[[noreturn]] void quit_format() {
  quit(WriteError{WriteFailure::kFormat});
}
[[noreturn]] void quit_read(int err) {
  quit_sys(WriteFailure::kRead, err);
}
[[noreturn]] void quit_write(int err) {
  quit_sys(WriteFailure::kWrite, err);
}
[[noreturn]] void quit_nomem() {
  quit(WriteError{WriteFailure::kNoMemory});
}
[[noreturn]] void quit_toolarge() {
  quit(WriteError{WriteFailure::kTooLarge});
}

void quit_on(const WriteError& error) {
  switch (error.failure) {
    case WriteFailure::kNone:
      return;
    case WriteFailure::kFormat:
      quit_format();
    case WriteFailure::kRead:
      quit_read(error.err);
    case WriteFailure::kWrite:
      quit_write(error.err);
    case WriteFailure::kNoMemory:
      quit_nomem();
    case WriteFailure::kTooLarge:
      quit_toolarge();
    default:  // the operands, opening, locking, fsync, close, rename
      quit(error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) quit_usage();
  if (argc < 3) quit_usage();
  const char* fn = argv[1];
  const char* fntemp = argv[2];

  quit_on(dbfile_create(db, fn, fntemp, OUTPUT_BUFFER));
  if (!input_open(in, 0, INPUT_BUFFER)) quit_nomem();
  DbFileSink sink(db, std::malloc);
  InputError e = records_parse<LengthRule::kWrapping>(in, sink);
  if (e.failure == InputFailure::kSink) quit_on(sink.error());
  if (e.failure == InputFailure::kRead) quit_read(e.err);
  if (e.failure == InputFailure::kNoMemory) quit_nomem();
  if (!e.ok()) quit_format();  // every fault of the record syntax, or its early end
  input_unread_ahead(in);
  quit_on(dbfile_finish(db, fn, fntemp, std::malloc));
  return 0;
}
