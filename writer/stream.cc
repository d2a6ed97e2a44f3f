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
  return in.buf != nullptr;
}

Fill input_fill(Input& in) {
  for (;;) {
    ssize_t got = read(in.fd, in.buf, in.cap);
    if (got > 0) {
      in.cur = in.buf;
      in.end = in.buf + got;
      return Fill::kData;
    }
    if (got == 0) return Fill::kEnd;
    if (errno != EINTR) return Fill::kError;
  }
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
