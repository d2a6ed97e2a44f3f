#include "io/stream.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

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

// The writer thread of output_write_behind and the buffers it passes
// between itself and the Output's user: `full` waits to be written, in
// order; `free` is ready to be filled.
class WriteBehind {
 public:
  WriteBehind(int fd, size_t cap) : fd_(fd), cap_(cap) {}

  // Allocates `spares` buffers beside `first`, out.buf, and starts the
  // thread; false when either cannot be had.
  bool start(unsigned char* first, size_t spares) {
    try {
      // Room for every buffer in each list: nothing allocates once it runs.
      all_.reserve(spares + 1);
      full_.reserve(spares + 1);
      free_.reserve(spares + 1);
      all_.push_back(first);
      for (size_t i = 0; i < spares; ++i) {
        unsigned char* b = buffer_alloc(cap_);
        if (b == nullptr) return false;
        all_.push_back(b);
        free_.push_back(b);
      }
      thread_ = std::thread([this] { run(); });
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Stops the thread after the write under way, the full buffers unwritten,
  // and frees every buffer but `in_use`, out.buf.
  void stop(const unsigned char* in_use) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
      full_.clear();
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
    for (unsigned char* b : all_)
      if (b != in_use) std::free(b);
  }

  // Queues out.buf and gives `out` a free buffer, waiting for one if need
  // be. False, queuing nothing, once a write has failed.
  bool hand_over(Output& out) {
    std::unique_lock<std::mutex> lock(mu_);
    if (error_ != 0) return failed();
    full_.push_back({out.buf, out.len});
    work_.notify_one();
    done_.wait(lock, [this] { return !free_.empty() || error_ != 0; });
    if (free_.empty()) return failed();
    out.buf = free_.back();
    free_.pop_back();
    out.len = 0;
    return true;
  }

  // Waits until every queued buffer is written; false once a write failed.
  bool wait_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return (full_.empty() && !writing_) || error_ != 0; });
    return error_ == 0 || failed();
  }

 private:
  struct Span {
    unsigned char* buf;
    size_t len;
  };

  bool failed() {
    errno = error_;
    return false;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return !full_.empty() || quit_; });
      if (full_.empty()) return;
      const Span s = full_.front();
      full_.erase(full_.begin());
      writing_ = true;
      lock.unlock();
      const bool ok = write_all(fd_, s.buf, s.len);
      const int err = errno;
      lock.lock();
      writing_ = false;
      if (!ok && error_ == 0) {
        error_ = err;
        full_.clear();
      }
      free_.push_back(s.buf);
      done_.notify_all();
      if (error_ != 0) return;
    }
  }

  const int fd_;
  const size_t cap_;
  std::vector<unsigned char*> all_;  // out.buf's first and the spares
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::vector<Span> full_;  // a short queue: `spares` + 1 at most
  std::vector<unsigned char*> free_;
  bool writing_ = false, quit_ = false;
  int error_ = 0;  // the errno of the first write that failed
  std::thread thread_;
};

bool output_flush(Output& out) {
  if (out.behind != nullptr) return out.len == 0 || out.behind->hand_over(out);
  if (!write_all(out.fd, out.buf, out.len)) return false;
  out.len = 0;
  return true;
}

bool output_write_behind(Output& out, size_t spares) {
  if (out.behind != nullptr) return true;
  auto* behind = new (std::nothrow) WriteBehind(out.fd, out.cap);
  if (behind == nullptr) return false;
  if (!behind->start(out.buf, spares)) {
    behind->stop(out.buf);
    delete behind;
    return false;
  }
  out.behind = behind;
  return true;
}

bool output_drain(Output& out) {
  return output_flush(out) && (out.behind == nullptr || out.behind->wait_idle());
}

void output_end_behind(Output& out) {
  if (out.behind == nullptr) return;
  // Whichever buffer out.buf is now stays out's.
  out.behind->stop(out.buf);
  delete out.behind;
  out.behind = nullptr;
}

bool output_put_spill(Output& out, const unsigned char* p, size_t n) {
  // The run goes straight to the file, after every byte before it.
  if (n >= out.cap) return output_drain(out) && write_all(out.fd, p, n);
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
