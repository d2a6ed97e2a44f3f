// The record stream: parses the build tool's input syntax and appends each
// record to the database file being built.
//
// Input syntax, per record: a lead byte (any but a line feed), the key length
// up to ',', the data length up to ':', the key, "->", the data and a line
// feed; one more line feed ends the records. A length field's bytes each do
// value = value * 10 + (byte - '0'), modulo 2^32; no byte is rejected.
#pragma once

#include "index/index.h"
#include "writer/dbfile.h"
#include "writer/failure.h"
#include "writer/stream.h"

namespace pindrel {

// Takes records from `in` up to and including the end-of-records line feed
// and appends each to `db` (dbfile_add's order: write, entry, position).
// Requires a DbFile from a successful dbfile_create and an open `in`. Returns
// success with in.cur just past the final line feed, never having looked at a
// byte after it; or the first failure (kFormat, kRead, kWrite, kNoMemory,
// kTooLarge), after which `db` is not to be used again. Failures come in
// input order: every record before the one at fault has been appended, and a
// record's syntax is checked before its entry and its end position.
WriteError read_records(DbFile& db, Input& in, Allocator allocate);

}  // namespace pindrel
