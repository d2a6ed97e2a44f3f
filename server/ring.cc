/*
 * Drives sockets through io_uring with a pool of receive buffers that the kernel picks from; built
 * without PINDREL_HAVE_URING, open() fails with ENOSYS instead. receive(), send(), poll() and
 * cancel() queue submissions, and wait() passes them to the kernel and copies out completions,
 * matched to requests by the caller's tag. Received data is read with bytes() and its buffer
 * returned with give_back(). open() must succeed before anything is queued, and one thread must do
 * the submitting and waiting.
 */
#include "server/ring.h"

#include <algorithm>
#include <cerrno>

#if defined(PINDREL_HAVE_URING)

#include <liburing.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

namespace pindrel::serve {

namespace {

constexpr uint16_t BUFFER_GROUP = 0;
// Callers must not use 0 as a tag, since wait() drops completions that carry it.
constexpr uint64_t INTERNAL = 0;  // the tag of a cancel whose failure is no one's concern
constexpr unsigned QUEUE = 1024;  // submissions between two waits before one is pushed out
// Larger than QUEUE because one multishot receive can produce many completions.
constexpr unsigned COMPLETIONS = 8192;

}  // namespace

struct Ring::Impl {
  io_uring ring{};
  bool open = false;
  io_uring_buf_ring* buffers = nullptr;
  size_t ring_bytes = 0;
  unsigned count = 0;
  size_t size = 0;
  char* memory = nullptr;

  ~Impl() {
    // The ring goes first: until it is closed, the kernel may still write into the buffers
    // unmapped below.
    if (open) io_uring_queue_exit(&ring);
    if (buffers != nullptr) munmap(buffers, ring_bytes);
    if (memory != nullptr) munmap(memory, count * size);
  }

  io_uring_sqe* next(uint64_t tag) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
      io_uring_submit(&ring);  // a full queue: what it holds goes now
      sqe = io_uring_get_sqe(&ring);
    }
    io_uring_sqe_set_data64(sqe, tag);
    return sqe;
  }
};

Ring::Ring() : impl_(std::make_unique<Impl>()) {}
Ring::~Ring() = default;

// `buffers` must be a power of two, as the kernel asks of a buffer ring and the index mask relies
// on. On failure errno is set and the ring is closed.
bool Ring::open(unsigned buffers, size_t buffer_size) {
  Impl& r = *impl_;
  io_uring_params p{};
  // One thread submits, and completions are taken only when it waits: no
  // interrupt of the loop's work to run them.
  p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE |
            IORING_SETUP_SUBMIT_ALL;
  p.cq_entries = COMPLETIONS;
  if (const int e = io_uring_queue_init_params(QUEUE, &r.ring, &p); e < 0) {
    // liburing returns the error negated and does not set errno.
    errno = -e;
    return false;
  }
  r.open = true;
  r.count = buffers;
  r.size = buffer_size;
  r.ring_bytes = buffers * sizeof(io_uring_buf);
  void* ring_memory =
      mmap(nullptr, r.ring_bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  void* memory = mmap(nullptr, buffers * buffer_size, PROT_READ | PROT_WRITE,
                      MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (ring_memory == MAP_FAILED || memory == MAP_FAILED) {
    // Saved because the cleanup calls may overwrite errno.
    const int e = errno;
    if (ring_memory != MAP_FAILED) munmap(ring_memory, r.ring_bytes);
    if (memory != MAP_FAILED) munmap(memory, buffers * buffer_size);
    io_uring_queue_exit(&r.ring);
    r.open = false;
    errno = e;
    return false;
  }
  r.buffers = static_cast<io_uring_buf_ring*>(ring_memory);
  r.memory = static_cast<char*>(memory);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(r.buffers);
  reg.ring_entries = buffers;
  reg.bgid = BUFFER_GROUP;
  if (const int e = io_uring_register_buf_ring(&r.ring, &reg, 0); e < 0) {
    // The mappings already belong to Impl here, so its destructor unmaps them.
    io_uring_queue_exit(&r.ring);
    r.open = false;
    errno = -e;
    return false;
  }
  io_uring_buf_ring_init(r.buffers);
  const int mask = io_uring_buf_ring_mask(buffers);
  // Buffer i starts at i * buffer_size, so with 4096-byte buffers number 3 starts at 12288. The
  // kernel sees none of them until the advance below publishes them together.
  for (unsigned i = 0; i < buffers; ++i)
    io_uring_buf_ring_add(r.buffers, r.memory + i * buffer_size, static_cast<unsigned>(buffer_size),
                          static_cast<unsigned short>(i), mask, static_cast<int>(i));
  io_uring_buf_ring_advance(r.buffers, static_cast<int>(buffers));
  return true;
}

bool Ring::is_open() const {
  return impl_->open;
}

// One submission goes on completing as data arrives. Once a completion comes without the "more"
// flag, the receive has ended and must be queued again.
void Ring::receive(int fd, uint64_t tag) {
  io_uring_sqe* sqe = impl_->next(tag);
  // No address or length is given, because the kernel takes a buffer from the group when data is
  // there.
  io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = BUFFER_GROUP;
}

// The bytes are not copied here, so they must stay in place until the completion arrives.
// MSG_NOSIGNAL turns a closed peer into an EPIPE result in place of a SIGPIPE.
void Ring::send(int fd, const void* p, size_t n, uint64_t tag) {
  io_uring_prep_send(impl_->next(tag), fd, p, n, MSG_NOSIGNAL);
}

// Completes once; to keep watching the descriptor, queue it again.
void Ring::poll(int fd, uint64_t tag) {
  io_uring_prep_poll_add(impl_->next(tag), fd, POLLIN);
}

// A successful cancel posts nothing of its own, and a failed one is dropped by wait(). The
// cancelled operation still completes under its own tag.
void Ring::cancel(uint64_t tag) {
  io_uring_sqe* sqe = impl_->next(INTERNAL);
  io_uring_prep_cancel64(sqe, tag, 0);
  sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
}

// The view is good until give_back() returns the buffer, after which the kernel may overwrite it.
std::string_view Ring::bytes(int32_t buffer, size_t n) const {
  return std::string_view(impl_->memory + static_cast<size_t>(buffer) * impl_->size, n);
}

void Ring::give_back(int32_t buffer) {
  Impl& r = *impl_;
  io_uring_buf_ring_add(r.buffers, r.memory + static_cast<size_t>(buffer) * r.size,
                        static_cast<unsigned>(r.size), static_cast<unsigned short>(buffer),
                        io_uring_buf_ring_mask(r.count), 0);
  io_uring_buf_ring_advance(r.buffers, 1);
}

// Returns how many completions were written to `out`, possibly 0, or a negative error code. A
// negative timeout waits without limit.
int Ring::wait(int timeout_ms, Completion* out, int max) {
  io_uring& ring = impl_->ring;
  int e;
  if (timeout_ms < 0) {
    e = io_uring_submit_and_wait(&ring, 1);
  } else {
    // 1500 ms becomes 1 s and 500000000 ns.
    __kernel_timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000LL};
    io_uring_cqe* first = nullptr;
    e = io_uring_submit_and_wait_timeout(&ring, &first, 1, &ts, nullptr);
  }
  // A timeout, a signal or a passing shortage does not end the wait in error: completions already
  // there are still collected, which also makes room in a full queue.
  if (e < 0 && e != -ETIME && e != -EINTR && e != -EAGAIN && e != -EBUSY) return e;
  io_uring_cqe* cqes[256];
  int taken = 0;
  while (taken < max) {
    // Never more than the room left in `out`; internal completions take no slot, so the loop may
    // come round again.
    const unsigned want = static_cast<unsigned>(std::min(max - taken, 256));
    const unsigned n = io_uring_peek_batch_cqe(&ring, cqes, want);
    for (unsigned i = 0; i < n; ++i) {
      const io_uring_cqe* c = cqes[i];
      if (c->user_data == INTERNAL) continue;
      // The upper bits of the flags hold the buffer's number; -1 says that no buffer came with
      // this completion, so there is none to give back.
      out[taken++] = Completion{c->user_data, c->res, (c->flags & IORING_CQE_F_MORE) != 0,
                                (c->flags & IORING_CQE_F_BUFFER)
                                    ? static_cast<int32_t>(c->flags >> IORING_CQE_BUFFER_SHIFT)
                                    : -1};
    }
    // Done after the copying, since the kernel may reuse these entries from here on.
    io_uring_cq_advance(&ring, n);
    if (n < want) break;
  }
  return taken;
}

}  // namespace pindrel::serve

#else  // without liburing: the loops use epoll

namespace pindrel::serve {

struct Ring::Impl {};

Ring::Ring() : impl_(std::make_unique<Impl>()) {}
Ring::~Ring() = default;
bool Ring::open(unsigned, size_t) {
  // Fails the way the real open() does, with errno set, so callers need one check for both builds.
  errno = ENOSYS;
  return false;
}
bool Ring::is_open() const {
  return false;
}
void Ring::receive(int, uint64_t) {}
void Ring::send(int, const void*, size_t, uint64_t) {}
void Ring::poll(int, uint64_t) {}
void Ring::cancel(uint64_t) {}
std::string_view Ring::bytes(int32_t, size_t) const {
  return {};
}
void Ring::give_back(int32_t) {}
int Ring::wait(int, Completion*, int) {
  return -ENOSYS;
}

}  // namespace pindrel::serve

#endif
