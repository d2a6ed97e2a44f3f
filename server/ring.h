// One event loop's io_uring: receives into buffers that the kernel takes
// from a ring of them, sends, and a poll of the loop's epoll set, asked for
// together and submitted with the wait for their completions, in one system
// call a wakeup. Internal to server/; without liburing at build time, open()
// fails and the loops use epoll alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace pindrel::serve {

class Ring {
 public:
  Ring();
  ~Ring();  // ends every operation still asked for, without completions
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Sets up the ring for the calling thread alone, the one that will use it,
  // with `buffers` receive buffers of `buffer_size` bytes. False, with errno
  // set, where io_uring cannot be had: an old kernel, a seccomp filter,
  // kernel.io_uring_disabled, or a build without liburing (ENOSYS).
  bool open(unsigned buffers, size_t buffer_size);
  bool is_open() const;

  // What one operation gave: `tag` as asked, `result` as the system call's
  // (bytes, or -errno), `more` while a receive goes on, `buffer` the
  // receive buffer that holds the bytes (-1 for none).
  struct Completion {
    uint64_t tag;
    int32_t result;
    bool more;
    int32_t buffer;
  };

  // Each call asks for one operation, submitted by the next wait().
  // Receives on `fd` into the ring's buffers until it fails, is cancelled or
  // the buffers run out (-ENOBUFS): one completion each time bytes came.
  void receive(int fd, uint64_t tag);
  // Sends `n` bytes at `p`, which must stay as they are until it completes.
  void send(int fd, const void* p, size_t n, uint64_t tag);
  // Completes once `fd` is readable (at once, if it is now).
  void poll(int fd, uint64_t tag);
  // Cancels the operation asked for as `tag`: it completes with -ECANCELED,
  // unless it was done already. The cancel itself gives no completion.
  void cancel(uint64_t tag);

  // The bytes that a receive put in `buffer`; valid until give_back.
  std::string_view bytes(int32_t buffer, size_t n) const;
  // Returns `buffer` to the kernel for later receives.
  void give_back(int32_t buffer);

  // Submits what was asked for, then waits until a completion is ready, at
  // most `timeout_ms` (-1: no limit), and stores at most `max` of them in
  // `out`, taken from the ring. Returns how many (0 on a timeout or a
  // signal); -errno when the ring failed.
  int wait(int timeout_ms, Completion* out, int max);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pindrel::serve
