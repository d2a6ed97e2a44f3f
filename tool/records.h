// The build tool's record phase: parses the record stream, writes each record
// to the database file and hands its entry to the index builder.
//
// Input syntax, per record: a lead byte (any but a line feed), the key length
// up to ',', the data length up to ':', the key, "->", the data and a line
// feed; one more line feed ends the records. A length field's bytes each do
// value = value * 10 + (byte - '0'), modulo 2^32; no byte is rejected.
//
// Nothing here prints or exits: the first failure is returned, for the driver
// to turn into its diagnostic. Everything is inline so that the driver's
// translation unit compiles the hot loop in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/format.h"
#include "index/index.h"
#include "io/io.h"
#include "writer/dbfile.h"

namespace pindrel {

enum class RecordFailure {
  kNone,
  kFormat,    // the input breaks the syntax, or ends before the end of the records
  kRead,      // read(2) failed; errno says why
  kWrite,     // a write failed; errno says why
  kNoMemory,  // `allocate` returned null
  kTooLarge,  // a record would end past 2^32 - 1
};

// Takes records from `in` up to and including the end-of-records line feed.
// Writes each at db.pos through db.out, appends its entry to db.builder (with
// blocks from `allocate`) and moves db.pos past it. Requires a DbFile from a
// successful dbfile_create and an open `in`. Returns kNone with in.cur just
// past the final line feed, or the first failure, after which `db` is not to
// be used again. Failures come in input order: a record's syntax is checked
// before its entry is appended, and its entry before its end position.
inline RecordFailure read_records(DbFile& db, Input& in, Allocator allocate);

// One byte of a length field: value * 10 + (byte - '0'), wrapping modulo
// 2^32. No byte is rejected.
inline uint32_t length_step(uint32_t value, unsigned char c) {
  return value * 10 + (c - uint32_t{'0'});
}

// One read_records call: the streams it works on and the records it holds back.
class RecordReader {
 public:
  RecordReader(DbFile& db, Input& in, Allocator allocate) : db_(db), in_(in), allocate_(allocate) {}
  RecordFailure read_all();

 private:
  enum class Step { kRecord, kEnd, kCareful, kFailed };

  bool fail(RecordFailure failure) {
    failure_ = failure;
    return false;
  }
  bool input_ended(Fill fill);
  bool input_refill();
  int input_byte();
  bool expect_byte(unsigned char want);
  bool read_length(unsigned char end_byte, uint32_t& value);
  bool output(const unsigned char* p, size_t n);
  template <bool kHash>
  bool copy_span(uint32_t n, KeyHash& h);
  bool pending_flush();
  bool add_pos(uint32_t n);
  bool pos_after_record(uint32_t k, uint32_t d);
  bool careful_record();
  Step quick_record();

  DbFile& db_;
  Input& in_;
  Allocator allocate_;
  RecordFailure failure_ = RecordFailure::kNone;

  // Records taken by quick_record whose entries wait for their key hashes,
  // which are computed four at a time, side by side (see hash_keys4). Their
  // keys point into the input buffer, so they are flushed before it is refilled.
  static constexpr size_t PENDING = 4;
  const unsigned char* pending_key_[PENDING];
  uint32_t pending_length_[PENDING];
  Position pending_pos_[PENDING];
  size_t pending_count_ = 0;
};

inline RecordFailure read_records(DbFile& db, Input& in, Allocator allocate) {
  return RecordReader(db, in, allocate).read_all();
}

// Input ran dry in the middle of a record, or before the end-of-records line
// feed: a read error if read(2) failed, else a format error.
inline bool RecordReader::input_ended(Fill fill) {
  return fail(fill == Fill::kError ? RecordFailure::kRead : RecordFailure::kFormat);
}

[[gnu::noinline]] inline bool RecordReader::input_refill() {
  Fill fill = input_fill(in_);
  return fill == Fill::kData || input_ended(fill);
}

// The next input byte, or -1 when the input ended or failed.
inline int RecordReader::input_byte() {
  if (in_.cur == in_.end) [[unlikely]] {
    if (!input_refill()) return -1;
  }
  return *in_.cur++;
}

inline bool RecordReader::expect_byte(unsigned char want) {
  int c = input_byte();
  return c == want || (c >= 0 && fail(RecordFailure::kFormat));
}

// A length field: every byte up to `end_byte`.
inline bool RecordReader::read_length(unsigned char end_byte, uint32_t& value) {
  value = 0;
  for (;;) {
    int c = input_byte();
    if (c < 0) return false;
    if (c == end_byte) return true;
    value = length_step(value, static_cast<unsigned char>(c));
  }
}

inline bool RecordReader::output(const unsigned char* p, size_t n) {
  return output_put(db_.out, p, n) || fail(RecordFailure::kWrite);
}

// Copies the next n input bytes to the output a buffered run at a time,
// folding them into `h` when kHash is set.
template <bool kHash>
inline bool RecordReader::copy_span(uint32_t n, KeyHash& h) {
  while (n > 0) {
    if (in_.cur == in_.end && !input_refill()) return false;
    size_t run = static_cast<size_t>(in_.end - in_.cur);
    if (run > n) run = n;
    if constexpr (kHash) h = hash_bytes(h, in_.cur, run);
    if (!output(in_.cur, run)) return false;
    in_.cur += run;
    n -= static_cast<uint32_t>(run);
  }
  return true;
}

inline bool RecordReader::pending_flush() {
  if (pending_count_ == 0) return true;
  for (size_t j = pending_count_; j < PENDING; ++j) {  // pad with copies of the last key
    pending_key_[j] = pending_key_[pending_count_ - 1];
    pending_length_[j] = pending_length_[pending_count_ - 1];
  }
  KeyHash hashes[PENDING];
  hash_keys4(pending_key_, pending_length_, hashes);
  for (size_t j = 0; j < pending_count_; ++j) {
    if (!index_append(db_.builder, hashes[j], pending_pos_[j], allocate_))
      return fail(RecordFailure::kNoMemory);
  }
  pending_count_ = 0;
  return true;
}

// Moves db.pos on by n bytes; fails when the file would pass 2^32 - 1.
inline bool RecordReader::add_pos(uint32_t n) {
  if (position_add(db_.pos, n)) [[likely]]
    return true;
  // The entries of earlier records come first, as does their failure.
  return pending_flush() && fail(RecordFailure::kTooLarge);
}

// Moves db.pos past a record whose entry has been handed over.
inline bool RecordReader::pos_after_record(uint32_t k, uint32_t d) {
  return add_pos(RECORD_HEADER_SIZE) && add_pos(k) && add_pos(d);
}

// Takes one record after its lead byte through input_byte and copy_span:
// works wherever the record's bytes lie, and finds every format error.
inline bool RecordReader::careful_record() {
  uint32_t k, d;
  if (!read_length(',', k) || !read_length(':', d)) return false;
  unsigned char encoded[RECORD_HEADER_SIZE];
  put_u32le(encoded, k);
  put_u32le(encoded + 4, d);
  if (!output(encoded, sizeof encoded)) return false;
  KeyHash h = HASH_START;
  if (!copy_span<true>(k, h)) return false;
  if (!expect_byte('-') || !expect_byte('>')) return false;
  KeyHash ignored = 0;
  if (!copy_span<false>(d, ignored) || !expect_byte('\n')) return false;
  if (!index_append(db_.builder, h, db_.pos, allocate_)) return fail(RecordFailure::kNoMemory);
  return pos_after_record(k, d);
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

// Takes one record that lies wholly in the input buffer and fits in the
// output buffer, with no per-byte bounds checks. Consumes nothing and returns
// kCareful when the record is cut off by the buffer's end, does not fit, or
// is malformed: careful_record then takes it and reports what is wrong.
inline RecordReader::Step RecordReader::quick_record() {
  unsigned char* p = in_.cur;
  unsigned char* end = in_.end;
  if (p == end) return Step::kCareful;
  if (*p == '\n') {
    in_.cur = p + 1;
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
  Output& out = db_.out;
  if (out.cap - out.len < bytes) return Step::kCareful;
  unsigned char* o = out.buf + out.len;
  put_u32le(o, k);
  put_u32le(o + 4, d);
  copy_chunks(o + RECORD_HEADER_SIZE, p, k);
  copy_chunks(o + RECORD_HEADER_SIZE + k, data, d);
  out.len += bytes;
  in_.cur = data + d + 1;
  pending_key_[pending_count_] = p;
  pending_length_[pending_count_] = k;
  pending_pos_[pending_count_] = db_.pos;
  if (++pending_count_ == PENDING && !pending_flush()) return Step::kFailed;
  return pos_after_record(k, d) ? Step::kRecord : Step::kFailed;
}

inline RecordFailure RecordReader::read_all() {
  for (;;) {
    Step step = quick_record();
    if (step == Step::kRecord) continue;
    if (step == Step::kFailed || !pending_flush()) return failure_;
    if (step == Step::kEnd) return RecordFailure::kNone;
    int c = input_byte();
    if (c < 0) return failure_;
    if (c == '\n') return RecordFailure::kNone;
    if (!careful_record()) return failure_;
  }
}

}  // namespace pindrel
