#include "io/stream.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

namespace pindrel {

namespace {

// Where read(2) puts bytes in a stream's buffer, it puts them at a multiple of
// this many bytes from an address that is itself such a multiple. The kernel
// copies into an address 16 bytes past one (as malloc gave) at two thirds the
// speed, 8 bytes past at one third: 580 MB of input read in 165 ms, or 335,
// where an aligned buffer took 115.
constexpr size_t READ_ALIGN = 64;

size_t read_aligned(size_t n) {
  return (n + READ_ALIGN - 1) / READ_ALIGN * READ_ALIGN;
}

// A buffer of `cap` bytes and the slack past them, at an aligned address; null
// when memory is short. std::free releases it.
unsigned char* buffer_alloc(size_t cap) {
  return static_cast<unsigned char*>(std::aligned_alloc(READ_ALIGN, read_aligned(cap + IO_SLACK)));
}

}  // namespace

bool input_open(Input& in, int fd, size_t cap) {
  in.fd = fd;
  in.buf = buffer_alloc(cap);
  in.cap = cap;
  in.cur = in.end = in.buf;
  in.base = 0;
  in.fixed = false;
  return in.buf != nullptr;
}

// Reads into [at, buf + cap), retrying interruptions; the number of bytes, 0
// at end of input, or -1 with errno set.
static ssize_t read_into(Input& in, unsigned char* at) {
  for (;;) {
    ssize_t got = read(in.fd, at, static_cast<size_t>(in.buf + in.cap - at));
    if (got >= 0 || errno != EINTR) return got;
  }
}

Fill input_fill(Input& in) {
  if (in.fixed) return Fill::kEnd;
  in.base += static_cast<uint64_t>(in.end - in.buf);
  in.cur = in.end = in.buf;
  ssize_t got = read_into(in, in.buf);
  if (got > 0) {
    in.end = in.buf + got;
    return Fill::kData;
  }
  return got == 0 ? Fill::kEnd : Fill::kError;
}

Fill input_fill_after(Input& in) {
  if (in.fixed) return Fill::kEnd;
  const size_t kept = static_cast<size_t>(in.end - in.cur);
  // Growing at half full keeps every read at least half a buffer long, so a
  // long line costs a few large reads rather than many small ones.
  const bool grow = kept > in.cap / 2;
  const size_t cap = grow ? 2 * in.cap : in.cap;
  // The unread bytes move to end at an aligned offset, where the read starts
  // (in a buffer too small for that, right after them). `base` may then pass
  // below 0 and wrap: input_offset's sums are taken modulo 2^64.
  size_t at = read_aligned(kept);
  if (at >= cap) at = kept;
  unsigned char* buf = grow ? buffer_alloc(cap) : in.buf;
  if (buf == nullptr) return Fill::kNoMemory;
  std::memmove(buf + at - kept, in.cur, kept);
  in.base += static_cast<uint64_t>(in.cur - in.buf) - (at - kept);
  if (grow) {
    std::free(in.buf);
    in.buf = buf;
    in.cap = cap;
  }
  in.cur = buf + at - kept;
  in.end = buf + at;
  ssize_t got = read_into(in, in.end);
  if (got > 0) {
    in.end += got;
    return Fill::kData;
  }
  return got == 0 ? Fill::kEnd : Fill::kError;
}

void input_unread_ahead(Input& in) {
  off_t ahead = in.end - in.cur;
  if (ahead > 0 && lseek(in.fd, -ahead, SEEK_CUR) != -1) in.end = in.cur;
}

bool output_open(Output& out, int fd, size_t cap) {
  out.fd = fd;
  out.buf = buffer_alloc(cap);
  out.cap = cap;
  out.len = 0;
  return out.buf != nullptr;
}

// Writes at the file offset when `at` is negative, else at `at` onwards.
static bool write_fully(int fd, const unsigned char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t put = at < 0 ? write(fd, p, n) : pwrite(fd, p, n, at);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) {  // no progress and no error number: report it as a full device
      errno = ENOSPC;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
    if (at >= 0) at += put;
  }
  return true;
}

bool write_all(int fd, const unsigned char* p, size_t n) {
  return write_fully(fd, p, n, -1);
}

bool write_all_at(int fd, const unsigned char* p, size_t n, off_t at) {
  return write_fully(fd, p, n, at);
}

bool output_flush(Output& out) {
  if (!write_all(out.fd, out.buf, out.len)) return false;
  out.len = 0;
  return true;
}

bool output_put_spill(Output& out, const unsigned char* p, size_t n) {
  if (n >= out.cap) return output_flush(out) && write_all(out.fd, p, n);
  // Topping the buffer up keeps every write a full buffer.
  size_t room = out.cap - out.len;
  std::memcpy(out.buf + out.len, p, room);
  out.len = out.cap;
  if (!output_flush(out)) return false;
  std::memcpy(out.buf, p + room, n - room);
  out.len = n - room;
  return true;
}

}  // namespace pindrel
