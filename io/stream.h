// Buffered byte streams over read(2) and write(2): what the parsers read
// (Input) and what the files being built are written through (Output), and
// the one write loop of the library and the build tools. An Output may hand
// its full buffers to a writer thread of its own (output_write_behind).
//
// Neither stream prints or exits: a failed call returns false and leaves the
// system's error number in errno for the caller to report. Reads and writes
// interrupted by a signal are retried, and so are short writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/types.h>

namespace pindrel {

enum class Fill { kData, kEnd, kError, kNoMemory };

// Both streams' buffers extend IO_SLACK bytes past `cap`, so that a caller may
// copy in whole 16-byte chunks, reading and writing up to 15 bytes beyond the
// last byte it means, without running off the allocation.
inline constexpr size_t IO_SLACK = 64;

// Copies n bytes in 16-byte chunks, reading and writing up to 15 bytes past
// both ends (see IO_SLACK): for short keys and data a few vector moves
// replace a call to memcpy and its dispatch on the size.
inline void copy_in_chunks(unsigned char* to, const unsigned char* from, size_t n) {
  if (n > 128) {
    std::memcpy(to, from, n);
    return;
  }
  for (size_t i = 0; i < n; i += 16) std::memcpy(to + i, from + i, 16);
}

struct Input {
  int fd;
  unsigned char* buf;
  size_t cap;
  unsigned char* cur;  // next unread byte
  unsigned char* end;  // one past the last byte read
  uint64_t base;       // offset in the input of buf[0], modulo 2^64
  // The buffer holds the whole input (a mapped file) and is never read into,
  // moved or grown: a fill finds the end at once.
  bool fixed;
};

// The offset in the input of the byte at p, a pointer into in.buf.
inline uint64_t input_offset(const Input& in, const unsigned char* p) {
  return in.base + static_cast<uint64_t>(p - in.buf);
}

// Binds `in` to `fd` with a buffer of `cap` bytes; false when memory is short.
// std::free releases in.buf.
bool input_open(Input& in, int fd, size_t cap);

// Reads more bytes into an exhausted buffer. kData leaves at least one byte at
// `cur`; kEnd means end of input; kError means read(2) failed (errno is set).
// Never returns kNoMemory.
Fill input_fill(Input& in);

// Reads more bytes after the unread ones, for a parser that needs a whole
// line or field in one piece: moves [cur, end) to the start of the buffer, or
// up to 63 bytes past it so that the read lands at an aligned address, first
// doubling the buffer when they fill more than half of it, then reads after
// them. kData means end has moved on by at least one byte; kEnd, end of
// input (the unread bytes stay); kError, read(2) failed (errno is set);
// kNoMemory, the buffer could not grow. Every pointer into the buffer taken
// before the call is stale after it, whatever it returns.
Fill input_fill_after(Input& in);

// Gives back the bytes read ahead of `cur`, so that a seekable input is left
// positioned just after the last byte the caller consumed. Does nothing where
// the input cannot seek.
void input_unread_ahead(Input& in);

class WriteBehind;

struct Output {
  int fd;
  unsigned char* buf;
  size_t cap;
  size_t len;  // bytes waiting in `buf`
  // Set by output_write_behind: a thread of its own writes the full buffers.
  WriteBehind* behind = nullptr;
};

// Binds `out` to `fd` with a buffer of `cap` bytes; false when memory is short.
bool output_open(Output& out, int fd, size_t cap);

// Writes `buf` and empties it. False when a write fails. Behind a writer
// thread (output_write_behind) it hands `buf` over and takes another: the
// bytes are written later, and a write that failed is reported by a later
// call, this one or output_drain.
bool output_flush(Output& out);

// From now on a thread of its own writes out's full buffers, in order, while
// the caller fills the next: with `spares` buffers of out.cap beside out.buf,
// so that the caller waits only when every one of them is still to be
// written. Any one thread at a time may use `out`, as before. False, leaving
// `out` as it was, when the thread or its memory cannot be had. The thread's
// signal mask is the caller's at this call.
bool output_write_behind(Output& out, size_t spares);

// Writes every byte handed over and `buf`, and waits until they are written.
// False when a write failed, with that write's errno.
bool output_drain(Output& out);

// After output_drain, or to give up: waits for the write under way, stops the
// writer thread and frees its spare buffers. out.buf stays out's, to be
// released as before; bytes not yet written are dropped. Does nothing to an
// output that has no writer thread.
void output_end_behind(Output& out);

// Writes n bytes from p to fd in full. False when a write fails.
bool write_all(int fd, const unsigned char* p, size_t n);

// Writes n bytes from p to fd at offset `at`, in full. False when a write fails.
bool write_all_at(int fd, const unsigned char* p, size_t n, off_t at);

// Slow path of output_put: the bytes do not fit in the space left.
bool output_put_spill(Output& out, const unsigned char* p, size_t n);

// Appends n bytes. Bytes that do not fit are flushed; a run at least as large
// as the buffer goes to write(2) directly, without a copy. False when a write
// fails. With n = 0, p is never read and may be null.
inline bool output_put(Output& out, const unsigned char* p, size_t n) {
  if (n <= out.cap - out.len) {
    if (n != 0) std::memcpy(out.buf + out.len, p, n);
    out.len += n;
    return true;
  }
  return output_put_spill(out, p, n);
}

// Room for n bytes at the end of the buffer, to be filled in place and then
// handed over with output_commit; null when fewer than n bytes are free (the
// caller then takes output_put). The room extends IO_SLACK bytes further.
inline unsigned char* output_room(Output& out, size_t n) {
  return n <= out.cap - out.len ? out.buf + out.len : nullptr;
}

// Appends the n bytes just written into the room that output_room gave.
inline void output_commit(Output& out, size_t n) {
  out.len += n;
}

}  // namespace pindrel
