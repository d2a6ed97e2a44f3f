// Writing one database file. Records go to a temporary file while the index
// builder keeps one entry per record; finishing appends the hash tables,
// writes the header over its placeholder, forces the file to stable storage
// and renames it into place, so that the final name only ever holds a whole
// database.
//
// Nothing here prints or exits. Each call returns what failed, with errno
// left as the failing system call set it. After a failure the file is not to
// be used again, and the temporary file stays where it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/format.h"
#include "index/index.h"
#include "io/io.h"

namespace pindrel {

enum class DbFailure {
  kNone,
  kOpen,      // the temporary file could not be created
  kNoMemory,  // a buffer or the builder's memory could not be had
  kWrite,     // a write or flush failed
  kTooLarge,  // the file would pass 2^32 - 1 bytes
  kFsync,
  kClose,
  kRename,
};

struct DbFile {
  IndexBuilder builder;
  Output out;
  Position pos;  // offset at which the next byte of the file goes
  int fd;
};

// Moves `pos` on by n bytes. False, leaving it unchanged, when the sum would
// pass 2^32 - 1.
inline bool position_add(Position& pos, uint32_t n) {
  Position sum = pos + n;
  if (sum < n) return false;
  pos = sum;
  return true;
}

// Resets the builder, creates fntemp (or truncates it) with mode 0666 less the
// umask, and buffers the 2048-byte header placeholder of spaces. Fails with
// kOpen or kNoMemory; the output buffer holds `buffer_bytes`.
DbFailure dbfile_create(DbFile& db, const char* fntemp, size_t buffer_bytes);

// Writes one record at `pos`, hands its entry to the builder and moves `pos`
// past it.
DbFailure dbfile_add(DbFile& db, const unsigned char* key, uint32_t k, const unsigned char* data,
                     uint32_t d, Allocator allocate);

// Partitions the entries, writes the 256 tables after the records, flushes,
// writes the header at offset 0, fsyncs, closes and renames fntemp to fn.
// kNone means fn now holds the new database. Fails with kTooLarge, before
// allocating or writing anything, when the tables would end past 2^32 - 1.
DbFailure dbfile_finish(DbFile& db, const char* fn, const char* fntemp, Allocator allocate);

}  // namespace pindrel
