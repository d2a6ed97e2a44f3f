#include "writer/records.h"

#include <cstddef>
#include <cstdint>

#include "format/format.h"

namespace pindrel {

namespace {

// One byte of a length field: value * 10 + (byte - '0'), wrapping modulo
// 2^32. No byte is rejected.
inline uint32_t length_step(uint32_t value, unsigned char c) {
  return value * 10 + (c - uint32_t{'0'});
}

// A length field within [p, end), up to and past `end_byte`; false when the
// field runs to `end`.
inline bool scan_length(const unsigned char*& p, const unsigned char* end, unsigned char end_byte,
                        uint32_t& value) {
  value = 0;
  for (;;) {
    if (p == end) return false;
    unsigned char c = *p++;
    if (c == end_byte) return true;
    value = length_step(value, c);
  }
}

// A record that lies whole in the input buffer.
struct Scanned {
  const unsigned char* key;
  const unsigned char* data;
  uint32_t k, d;
};

// Scans the record whose lead byte is at p, with no per-byte bounds checks on
// key and data. Returns the byte after its line feed, or null when the record
// runs past `end` or is malformed (the careful path then finds out which).
inline const unsigned char* scan_record(const unsigned char* p, const unsigned char* end,
                                        Scanned& r) {
  ++p;
  if (!scan_length(p, end, ',', r.k) || !scan_length(p, end, ':', r.d)) return nullptr;
  if (static_cast<size_t>(end - p) < size_t{r.k} + r.d + 3) return nullptr;
  r.key = p;
  r.data = p + r.k + 2;
  if (p[r.k] != '-' || p[r.k + 1] != '>' || r.data[r.d] != '\n') return nullptr;
  return r.data + r.d + 1;
}

class RecordReader {
 public:
  RecordReader(DbFile& db, Input& in, Allocator allocate) : db_(db), in_(in), allocate_(allocate) {}
  WriteError read_all();

 private:
  enum class Step { kRecord, kEnd, kCareful, kFailed };

  bool fail(WriteError error) {
    error_ = error;
    return false;
  }
  bool fail(WriteFailure failure) { return fail(WriteError{failure}); }
  bool input_ended(Fill fill);
  bool input_refill();
  int input_byte();
  bool expect_byte(unsigned char want);
  bool read_length(unsigned char end_byte, uint32_t& value);
  bool output(const unsigned char* p, size_t n);
  template <bool kHash>
  bool copy_span(uint32_t n, KeyHash& h);
  bool pending_flush();
  bool advance(uint32_t k, uint32_t d);
  bool careful_record();
  Step quick_record();

  DbFile& db_;
  Input& in_;
  Allocator allocate_;
  WriteError error_;

  // Records taken by quick_record whose entries wait for their key hashes,
  // which are computed four at a time, side by side (see hash_keys4). Their
  // keys point into the input buffer, so they are flushed before it is refilled.
  static constexpr size_t PENDING = 4;
  const unsigned char* pending_key_[PENDING];
  uint32_t pending_length_[PENDING];
  Position pending_pos_[PENDING];
  size_t pending_count_ = 0;
};

// Input ran dry in the middle of a record, or before the end-of-records line
// feed: a read error if read(2) failed, else a format error.
inline bool RecordReader::input_ended(Fill fill) {
  return fail(fill == Fill::kError ? write_error(WriteFailure::kRead)
                                   : WriteError{WriteFailure::kFormat});
}

[[gnu::noinline]] bool RecordReader::input_refill() {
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
  return c == want || (c >= 0 && fail(WriteFailure::kFormat));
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
  return output_put(db_.out, p, n) || fail(write_error(WriteFailure::kWrite));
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

// Hands the pending records' entries to the builder, in input order.
bool RecordReader::pending_flush() {
  if (pending_count_ == 0) return true;
  for (size_t j = pending_count_; j < PENDING; ++j) {  // pad with copies of the last key
    pending_key_[j] = pending_key_[pending_count_ - 1];
    pending_length_[j] = pending_length_[pending_count_ - 1];
  }
  KeyHash hashes[PENDING];
  hash_keys4(pending_key_, pending_length_, hashes);
  for (size_t j = 0; j < pending_count_; ++j) {
    if (!dbfile_index(db_, hashes[j], pending_pos_[j], allocate_))
      return fail(WriteFailure::kNoMemory);
  }
  pending_count_ = 0;
  return true;
}

// Moves db.pos past a record whose entry has been handed over or is pending;
// the pending entries come first, as does their failure.
inline bool RecordReader::advance(uint32_t k, uint32_t d) {
  if (dbfile_advance(db_, k, d)) [[likely]]
    return true;
  return pending_flush() && fail(WriteFailure::kTooLarge);
}

// Takes one record after its lead byte through input_byte and copy_span:
// works wherever the record's bytes lie, and finds every format error. Its
// bytes go out as they are read, so that a record need not fit in memory.
bool RecordReader::careful_record() {
  uint32_t k, d;
  if (!read_length(',', k) || !read_length(':', d)) return false;
  unsigned char header[RECORD_HEADER_SIZE];
  put_record_header(header, k, d);
  if (!output(header, sizeof header)) return false;
  KeyHash h = HASH_START;
  if (!copy_span<true>(k, h)) return false;
  if (!expect_byte('-') || !expect_byte('>')) return false;
  KeyHash ignored = 0;
  if (!copy_span<false>(d, ignored) || !expect_byte('\n')) return false;
  if (!dbfile_index(db_, h, db_.pos, allocate_)) return fail(WriteFailure::kNoMemory);
  return advance(k, d);
}

// Takes one record that lies wholly in the input buffer with no per-byte
// bounds checks: writes it with dbfile_write_record and leaves its entry
// pending. Consumes nothing and returns kCareful when the record is cut off by
// the buffer's end or malformed: careful_record then takes it and reports
// what is wrong.
inline RecordReader::Step RecordReader::quick_record() {
  const unsigned char* p = in_.cur;
  if (p == in_.end) return Step::kCareful;
  if (*p == '\n') {
    in_.cur++;
    return Step::kEnd;
  }
  Scanned r;
  const unsigned char* after = scan_record(p, in_.end, r);
  if (after == nullptr) return Step::kCareful;
  if (!dbfile_write_record(db_, r.key, r.k, r.data, r.d, Overread::kYes)) [[unlikely]] {
    fail(write_error(WriteFailure::kWrite));
    return Step::kFailed;
  }
  in_.cur = const_cast<unsigned char*>(after);
  pending_key_[pending_count_] = r.key;
  pending_length_[pending_count_] = r.k;
  pending_pos_[pending_count_] = db_.pos;
  if (++pending_count_ == PENDING && !pending_flush()) return Step::kFailed;
  return advance(r.k, r.d) ? Step::kRecord : Step::kFailed;
}

WriteError RecordReader::read_all() {
  for (;;) {
    Step step = quick_record();
    if (step == Step::kRecord) continue;
    if (step == Step::kFailed || !pending_flush()) return error_;
    if (step == Step::kEnd) return WriteError{};
    int c = input_byte();
    if (c < 0) return error_;
    if (c == '\n') return WriteError{};
    if (!careful_record()) return error_;
  }
}

}  // namespace

WriteError read_records(DbFile& db, Input& in, Allocator allocate) {
  return RecordReader(db, in, allocate).read_all();
}

}  // namespace pindrel
