// pindrel fn fntemp: reads a record stream on standard input and builds the
// database fn, by way of the temporary file fntemp.
//
// One pass: records stream from input to fntemp (read_records, in
// tool/records.h) while the index builder keeps one (hash, position) entry per
// record; then the tables follow the records, the header is written over its
// placeholder, the file is forced to stable storage and renamed to fn. Any
// failure ends the process at once with one line on standard error; fn is only
// ever touched by the final rename.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/format.h"
#include "index/index.h"
#include "io/io.h"
#include "tool/exit_status.h"
#include "tool/records.h"
#include "writer/dbfile.h"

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

// Writes text, ": ", the description of errno and a line feed, as perror does,
// in one write so that the line reaches standard error whole.
[[noreturn]] void quit_sys(const char* text) {
  const char* reason = std::strerror(errno);
  char line[512];
  int n = std::snprintf(line, sizeof line, "%s: %s\n", text, reason);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= sizeof line) n = sizeof line - 1;
  write_all(2, reinterpret_cast<const unsigned char*>(line), static_cast<size_t>(n));
  std::exit(EXIT_SYSTEM);
}

[[noreturn]] void quit_usage() {
  quit_text("pindrel: usage: pindrel fn fntemp\n", EXIT_USAGE);
}
[[noreturn]] void quit_format() {
  quit_text("pindrel: fatal: bad input format\n", EXIT_USAGE);
}
[[noreturn]] void quit_read() {
  quit_sys("pindrel: fatal: unable to read");
}
[[noreturn]] void quit_write() {
  quit_sys("pindrel: fatal: unable to write");
}
[[noreturn]] void quit_nomem() {
  quit_text("pindrel: fatal: out of memory\n", EXIT_SYSTEM);
}
[[noreturn]] void quit_toolarge() {
  quit_text("pindrel: fatal: database too large\n", EXIT_SYSTEM);
}

// Maps a failure of the file layer to its diagnostic.
void quit_on(DbFailure failure) {
  switch (failure) {
    case DbFailure::kNone:
      return;
    case DbFailure::kOpen:
      quit_sys("pindrel: fatal: unable to open temporary file");
    case DbFailure::kNoMemory:
      quit_nomem();
    case DbFailure::kWrite:
      quit_write();
    case DbFailure::kTooLarge:
      quit_toolarge();
    case DbFailure::kFsync:
      quit_sys("pindrel: fatal: unable to fsync");
    case DbFailure::kClose:
      quit_sys("pindrel: fatal: unable to close");
    case DbFailure::kRename:
      quit_sys("pindrel: fatal: unable to rename");
  }
}

// Maps a failure of the record phase to its diagnostic.
void quit_on(RecordFailure failure) {
  switch (failure) {
    case RecordFailure::kNone:
      return;
    case RecordFailure::kFormat:
      quit_format();
    case RecordFailure::kRead:
      quit_read();
    case RecordFailure::kWrite:
      quit_write();
    case RecordFailure::kNoMemory:
      quit_nomem();
    case RecordFailure::kTooLarge:
      quit_toolarge();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) quit_usage();
  if (argc < 3) quit_usage();
  const char* fn = argv[1];
  const char* fntemp = argv[2];

  quit_on(dbfile_create(db, fntemp, OUTPUT_BUFFER));
  if (!input_open(in, 0, INPUT_BUFFER)) quit_nomem();
  quit_on(read_records(db, in, std::malloc));
  input_unread_ahead(in);
  quit_on(dbfile_finish(db, fn, fntemp, std::malloc));
  return 0;
}
