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

#include <fcntl.h>
#include <unistd.h>

#include "format/format.h"
#include "index/index.h"
#include "tool/io.h"

using namespace pindrel;

namespace {

// Large enough that system calls cost little beside copying, small enough that
// the bytes parsed are still in the cache when they are copied and written.
constexpr size_t INPUT_BUFFER = size_t{1} << 18;
constexpr size_t OUTPUT_BUFFER = size_t{1} << 18;

IndexBuilder builder;
Position pos;
Input in;
Output out;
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

Position add_pos(Position a, uint32_t b) {
  Position sum = a + b;
  if (sum < b) quit_toolarge();
  return sum;
}

inline void output(const unsigned char* p, size_t n) {
  if (!output_put(out, p, n)) quit_write();
}

// A length field: every byte up to `end_byte`, each turning the value into
// value * 10 + (byte - '0'), wrapping modulo 2^32. No byte is rejected.
inline uint32_t read_length(unsigned char end_byte) {
  uint32_t value = 0;
  for (;;) {
    unsigned char c = input_byte();
    if (c == end_byte) return value;
    value = value * 10 + (c - uint32_t{'0'});
  }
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

void record_phase() {
  unsigned char encoded[RECORD_HEADER_SIZE];
  for (;;) {
    if (input_byte() == '\n') return;
    uint32_t k = read_length(',');
    uint32_t d = read_length(':');
    put_u32le(encoded, k);
    put_u32le(encoded + 4, d);
    output(encoded, sizeof encoded);
    KeyHash h = copy_span<true>(k, HASH_START);
    if (input_byte() != '-' || input_byte() != '>') quit_format();
    copy_span<false>(d, 0);
    if (input_byte() != '\n') quit_format();
    if (!index_append(builder, h, pos, std::malloc)) quit_nomem();
    pos = add_pos(pos, RECORD_HEADER_SIZE);
    pos = add_pos(pos, k);
    pos = add_pos(pos, d);
  }
}

void table_phase() {
  unsigned char encoded[SLOT_SIZE];
  for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket) {
    uint32_t slots = index_fill_table(builder, pos, bucket);
    for (uint32_t j = 0; j < slots; ++j) {
      put_u32le(encoded, builder.table[j].hash);
      put_u32le(encoded + 4, builder.table[j].pos);
      output(encoded, sizeof encoded);
      pos = add_pos(pos, SLOT_SIZE);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) quit_usage();
  if (argc < 3) quit_usage();
  const char* fn = argv[1];
  const char* fntemp = argv[2];

  index_reset(builder);
  int fd = open(fntemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) quit_sys("pindrel: fatal: unable to open temporary file");
  if (!input_open(in, 0, INPUT_BUFFER) || !output_open(out, fd, OUTPUT_BUFFER)) quit_nomem();

  unsigned char placeholder[HEADER_SIZE];
  std::memset(placeholder, ' ', sizeof placeholder);
  output(placeholder, sizeof placeholder);
  pos = HEADER_SIZE;

  record_phase();
  input_unread_ahead(in);
  if (!index_partition(builder, std::malloc)) quit_nomem();
  table_phase();

  if (!output_flush(out)) quit_write();
  if (!write_all_at(fd, builder.header, HEADER_SIZE, 0)) quit_write();
  if (fsync(fd) != 0) quit_sys("pindrel: fatal: unable to fsync");
  if (close(fd) != 0) quit_sys("pindrel: fatal: unable to close");
  if (rename(fntemp, fn) != 0) quit_sys("pindrel: fatal: unable to rename");
  return 0;
}
