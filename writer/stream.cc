#include "writer/stream.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

namespace pindrel {

bool input_open(Input& in, int fd, size_t cap) {
  in.fd = fd;
  in.buf = static_cast<unsigned char*>(std::malloc(cap + IO_SLACK));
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
  in.base += static_cast<uint64_t>(in.cur - in.buf);
  std::memmove(in.buf, in.cur, kept);
  in.cur = in.buf;
  in.end = in.buf + kept;
  // Growing at half full keeps every read at least half a buffer long, so a
  // long line costs a few large reads rather than many small ones.
  if (kept > in.cap / 2) {
    auto* grown = static_cast<unsigned char*>(std::realloc(in.buf, 2 * in.cap + IO_SLACK));
    if (grown == nullptr) return Fill::kNoMemory;
    in.buf = in.cur = grown;
    in.end = grown + kept;
    in.cap *= 2;
  }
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
  out.buf = static_cast<unsigned char*>(std::malloc(cap + IO_SLACK));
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
