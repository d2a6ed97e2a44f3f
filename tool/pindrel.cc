// pindrel fn fntemp: reads a record stream on standard input and builds the
// database fn, by way of the temporary file fntemp.
//
// One pass: records stream from input to fntemp while the index builder keeps
// one (hash, position) entry per record; then the tables follow the records,
// the header is written over its placeholder, the file is forced to stable
// storage and renamed to fn. Any failure ends the process at once with one line
// on standard error; fn is only ever touched by the final rename.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/format.h"
#include "index/index.h"
#include "io/io.h"
#include "writer/dbfile.h"

using namespace pindrel;

namespace {

// Large enough that system calls cost little beside copying, small enough that
// the bytes parsed are still in the cache when they are copied and written.
constexpr size_t INPUT_BUFFER = size_t{1} << 18;
constexpr size_t OUTPUT_BUFFER = size_t{1} << 18;

DbFile db;  // the index builder, the output stream and `pos`
Input in;
Fill last_fill;  // how the most recent refill of `in` ended

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_SYSTEM = 111;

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

// Input ran dry in the middle of a record, or before the end-of-records line
// feed: a read error if read(2) failed, else a format error.
[[noreturn]] void input_ended() {
  if (last_fill == Fill::kError) quit_read();
  quit_format();
}

[[gnu::noinline]] void input_refill() {
  last_fill = input_fill(in);
  if (last_fill != Fill::kData) input_ended();
}

inline unsigned char input_byte() {
  if (in.cur == in.end) [[unlikely]]
    input_refill();
  return *in.cur++;
}

// Records taken by quick_record whose entries wait for their key hashes, which
// are computed four at a time, side by side (see hash_keys4). Their keys
// point into the input buffer, so they are flushed before it is refilled.
constexpr size_t PENDING = 4;
const unsigned char* pending_key[PENDING];
uint32_t pending_length[PENDING];
Position pending_pos[PENDING];
size_t pending_count;

void pending_flush() {
  if (pending_count == 0) return;
  for (size_t j = pending_count; j < PENDING; ++j) {  // pad with copies of the last key
    pending_key[j] = pending_key[pending_count - 1];
    pending_length[j] = pending_length[pending_count - 1];
  }
  KeyHash hashes[PENDING];
  hash_keys4(pending_key, pending_length, hashes);
  for (size_t j = 0; j < pending_count; ++j) {
    if (!index_append(db.builder, hashes[j], pending_pos[j], std::malloc)) quit_nomem();
  }
  pending_count = 0;
}

Position add_pos(Position a, uint32_t b) {
  if (!position_add(a, b)) [[unlikely]] {
    pending_flush();  // the entries of earlier records come first, as does their failure
    quit_toolarge();
  }
  return a;
}

inline void output(const unsigned char* p, size_t n) {
  if (!output_put(db.out, p, n)) quit_write();
}

// One byte of a length field: value * 10 + (byte - '0'), wrapping modulo
// 2^32. No byte is rejected.
inline uint32_t length_step(uint32_t value, unsigned char c) {
  return value * 10 + (c - uint32_t{'0'});
}

// A length field: every byte up to `end_byte`.
inline uint32_t read_length(unsigned char end_byte) {
  uint32_t value = 0;
  for (unsigned char c; (c = input_byte()) != end_byte;) value = length_step(value, c);
  return value;
}

// Copies the next n input bytes to the output a buffered run at a time,
// folding them into `h` when kHash is set. Returns the folded hash.
template <bool kHash>
inline KeyHash copy_span(uint32_t n, KeyHash h) {
  while (n > 0) {
    if (in.cur == in.end) input_refill();
    size_t run = static_cast<size_t>(in.end - in.cur);
    if (run > n) run = n;
    if constexpr (kHash) h = hash_bytes(h, in.cur, run);
    output(in.cur, run);
    in.cur += run;
    n -= static_cast<uint32_t>(run);
  }
  return h;
}

// Moves `pos` past a record whose entry has been handed over.
inline void pos_after_record(uint32_t k, uint32_t d) {
  db.pos = add_pos(db.pos, RECORD_HEADER_SIZE);
  db.pos = add_pos(db.pos, k);
  db.pos = add_pos(db.pos, d);
}

// Takes one record after its lead byte through input_byte and copy_span:
// works wherever the record's bytes lie, and finds every format error.
void careful_record() {
  uint32_t k = read_length(',');
  uint32_t d = read_length(':');
  unsigned char encoded[RECORD_HEADER_SIZE];
  put_u32le(encoded, k);
  put_u32le(encoded + 4, d);
  output(encoded, sizeof encoded);
  KeyHash h = copy_span<true>(k, HASH_START);
  if (input_byte() != '-' || input_byte() != '>') quit_format();
  copy_span<false>(d, 0);
  if (input_byte() != '\n') quit_format();
  if (!index_append(db.builder, h, db.pos, std::malloc)) quit_nomem();
  pos_after_record(k, d);
}

// Copies n bytes in 16-byte chunks, over-reading and over-writing by up to 15
// bytes (see IO_SLACK): for short keys and data a few vector moves replace a
// call to memcpy and its dispatch on the size.
inline void copy_chunks(unsigned char* to, const unsigned char* from, size_t n) {
  if (n > 128) {
    std::memcpy(to, from, n);
    return;
  }
  for (size_t i = 0; i < n; i += 16) std::memcpy(to + i, from + i, 16);
}

// A length field within [p, end), up to and past `end_byte`; false when the
// field runs to `end`.
inline bool scan_length(unsigned char*& p, const unsigned char* end, unsigned char end_byte,
                        uint32_t& value) {
  for (;;) {
    if (p == end) return false;
    unsigned char c = *p++;
    if (c == end_byte) return true;
    value = length_step(value, c);
  }
}

enum class Step { kRecord, kEnd, kCareful };

// Takes one record that lies wholly in the input buffer and fits in the
// output buffer, with no per-byte bounds checks. Consumes nothing and returns
// kCareful when the record is cut off by the buffer's end, does not fit, or
// is malformed: careful_record then takes it and reports what is wrong.
inline Step quick_record() {
  unsigned char* p = in.cur;
  unsigned char* end = in.end;
  if (p == end) return Step::kCareful;
  if (*p == '\n') {
    in.cur = p + 1;
    return Step::kEnd;
  }
  ++p;
  uint32_t k = 0, d = 0;
  if (!scan_length(p, end, ',', k) || !scan_length(p, end, ':', d)) return Step::kCareful;
  if (static_cast<size_t>(end - p) < size_t{k} + d + 3) return Step::kCareful;
  unsigned char* data = p + k + 2;
  if (p[k] != '-' || p[k + 1] != '>' || data[d] != '\n') return Step::kCareful;
  size_t bytes = RECORD_HEADER_SIZE + size_t{k} + d;
  // A record that does not fit goes the careful way, which tops the buffer up
  // before writing it, so that every write is a whole buffer.
  Output& out = db.out;
  if (out.cap - out.len < bytes) return Step::kCareful;
  unsigned char* o = out.buf + out.len;
  put_u32le(o, k);
  put_u32le(o + 4, d);
  copy_chunks(o + RECORD_HEADER_SIZE, p, k);
  copy_chunks(o + RECORD_HEADER_SIZE + k, data, d);
  out.len += bytes;
  in.cur = data + d + 1;
  pending_key[pending_count] = p;
  pending_length[pending_count] = k;
  pending_pos[pending_count] = db.pos;
  if (++pending_count == PENDING) pending_flush();
  pos_after_record(k, d);
  return Step::kRecord;
}

void record_phase() {
  for (;;) {
    Step step = quick_record();
    if (step == Step::kRecord) continue;
    pending_flush();
    if (step == Step::kEnd) return;
    if (input_byte() == '\n') return;
    careful_record();
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) quit_usage();
  if (argc < 3) quit_usage();
  const char* fn = argv[1];
  const char* fntemp = argv[2];

  quit_on(dbfile_create(db, fntemp, OUTPUT_BUFFER));
  if (!input_open(in, 0, INPUT_BUFFER)) quit_nomem();
  record_phase();
  input_unread_ahead(in);
  quit_on(dbfile_finish(db, fn, fntemp, std::malloc));
  return 0;
}
