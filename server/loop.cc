// One event loop (server/loop.h): accepting, reading, parsing, answering
// and writing its connections over io_uring or epoll, and their limits and
// drops. One file of some 900 lines because every step works on one
// Connection's buffers and state (Loop::Impl), which a split would expose in
// a header for no other reader.

#include "server/loop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "server/commands.h"
#include "server/http.h"
#include "server/ring.h"

namespace pindrel::serve {

namespace {

constexpr size_t READ_CHUNK = 256 * 1024;  // one read of a connection per wakeup
constexpr int MAX_EVENTS = 256;
constexpr int MAX_ACCEPTS = 256;  // per listener per wakeup: others get their turn too
// A connection whose unread answers pass this is not read until they are
// written: a pipelining client that reads slowly slows itself alone.
constexpr size_t PAUSE_OUTPUT = 1024 * 1024;
// io_uring's receive buffers, which the connections of one wakeup share; a
// receive that finds none left is asked for again after the wakeup.
constexpr unsigned RING_BUFFERS = 256;
constexpr size_t RING_BUFFER_BYTES = 16 * 1024;
// Output buffers kept for reuse once their sends are done, so that steady
// answering allocates nothing: at most this many, of at most this size.
constexpr size_t SPARE_BUFFERS = 128;
constexpr size_t SPARE_BYTES = 16 * 1024;

// What a completion is for: the low bits of its tag; the rest is the
// connection's address.
constexpr uint64_t TAG_RECEIVE = 1, TAG_SEND = 2, TAG_EPOLL = 3, TAG_BITS = 7;
uint64_t tag(const Connection& c, uint64_t what) {
  return reinterpret_cast<uint64_t>(&c) | what;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string peer_text(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
  inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
  std::string text = "[";
  text.append(host).append("]:").append(std::to_string(ntohs(in->sin6_port)));
  return text;
}

// A GET or MGET whose keys wait in the batch: its answer is written when the
// batch is looked up.
struct Pending {
  bool multi;
  uint32_t first;
  uint32_t count;
};

}  // namespace

struct Loop::Impl {
  ServerState& state;
  LoopMetrics& m;
  std::vector<Connection> listeners;
  int ep = -1;
  Connection wake{ConnectionKind::kWake};
  Connection timer{ConnectionKind::kTimer};
  Connection* head = nullptr;       // every client connection
  std::vector<Connection*> closed;  // closed in this wakeup, freed at its end
  size_t open = 0;
  std::vector<std::shared_ptr<const Snapshot>> snapshots;
  std::shared_ptr<const ClusterMap> map;  // cluster mode: the slot map of snapshots[0]
  uint64_t generation = UINT64_MAX, cluster_generation = UINT64_MAX;
  std::atomic<bool> stopping{false};
  bool stopped_accepting = false;
  int64_t stop_deadline_ms = 0;
  std::thread thread;
  int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // see accept_all
  // With io_uring, the Redis connections' receives and sends go through the
  // ring, and the epoll set (listeners, HTTP, wakeups, the timer) is polled
  // through it: one system call a wakeup where epoll takes two a connection
  // (0.6 us each here). Against epoll, side by side, medians of 8 rounds:
  // GET x16 1.19 times the requests a second, unpipelined 1.08, MGET of 10
  // keys x16 1.10.
  std::unique_ptr<Ring> ring;
  bool uring = false;
  bool epoll_polled = false;         // the ring's poll of `ep` is asked for
  std::vector<Connection*> to_send;  // answers to hand to the ring at the end of the wakeup
  std::vector<std::string> spares;   // output buffers to reuse

  // Scratch of this thread's, reused by every connection.
  std::vector<char> rbuf = std::vector<char>(READ_CHUNK);
  std::string out;
  RequestParser parser;
  std::vector<std::string_view> keys;
  std::vector<Database::Hit> hits;
  std::vector<Pending> pending;
  int64_t now = 0;
  uint64_t pending_commands = 0;  // requests answered in this read, for the latency figures
  std::string refused;            // an error held back while GETs wait in the batch
  size_t batch_bytes = 0;         // a floor of the batch's answers
  // Drops are logged at most once a second of each kind, with a count of
  // those left unsaid.
  struct Quiet {
    int64_t last = -1000000;
    uint64_t unsaid = 0;
  };
  std::unordered_map<std::string, Quiet> quiet;

  Impl(ServerState& s, LoopMetrics& metrics) : state(s), m(metrics) {}

  void run();
  void start_ring();
  void on_completion(const Ring::Completion& done);
  void on_received(Connection& c, std::string_view data);
  void on_sent(Connection& c, int32_t result);
  void arm_receive(Connection& c);
  void hand_over();
  void queue_output(Connection& c);
  bool wants_reading(const Connection& c) const;
  bool handle_epoll(int timeout_ms);
  void refresh();
  void accept_all(Connection& listener);
  void on_event(Connection& c, uint32_t events);
  void on_readable(Connection& c);
  void on_http_readable(Connection& c);
  enum class Stop { kMore, kOutputFull, kFailed, kClosing };
  Stop answer(Connection& c, std::string_view data, RequestParser& p, size_t* used);
  void consume(Connection& c, std::string_view data);
  void flush_batch(Connection& c);
  void send_out(Connection& c);
  void update_interest(Connection& c);
  void close_connection(Connection& c);
  void free_closed();
  void drop(Connection& c, const std::string& why);
  void tell_drop(Connection& c, const std::string& why);
  void tick();
  void begin_stop();
};

Loop::Loop(ServerState& state, LoopMetrics& metrics, std::vector<int> listeners,
           std::vector<int> http_listeners)
    : impl_(std::make_unique<Impl>(state, metrics)) {
  for (int fd : listeners) {
    impl_->listeners.push_back(Connection{ConnectionKind::kListener});
    impl_->listeners.back().fd = fd;
  }
  for (int fd : http_listeners) {
    impl_->listeners.push_back(Connection{ConnectionKind::kHttpListener});
    impl_->listeners.back().fd = fd;
  }
}

Loop::~Loop() {
  stop();
  join();
  for (Connection& l : impl_->listeners) {
    if (l.fd >= 0) close(l.fd);
  }
  if (impl_->wake.fd >= 0) close(impl_->wake.fd);
  if (impl_->timer.fd >= 0) close(impl_->timer.fd);
  if (impl_->ep >= 0) close(impl_->ep);
  if (impl_->spare >= 0) close(impl_->spare);
}

bool Loop::start() {
  Impl& s = *impl_;
  s.ep = epoll_create1(EPOLL_CLOEXEC);
  s.wake.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.timer.fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (s.ep < 0 || s.wake.fd < 0 || s.timer.fd < 0) return false;
  const itimerspec second{{1, 0}, {1, 0}};
  timerfd_settime(s.timer.fd, 0, &second, nullptr);
  auto add = [&](Connection& c) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    return epoll_ctl(s.ep, EPOLL_CTL_ADD, c.fd, &ev) == 0;
  };
  if (!add(s.wake) || !add(s.timer)) return false;
  for (Connection& l : s.listeners) {
    if (!add(l)) return false;
  }
  s.thread = std::thread([&s] { s.run(); });
  return true;
}

void Loop::wake() {
  const uint64_t one = 1;
  if (write(impl_->wake.fd, &one, sizeof one) < 0) {
    // A full counter: a wakeup is pending already.
  }
}

void Loop::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->stopping.store(true);
  wake();
}

void Loop::join() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Loop::Impl::refresh() {
  const uint64_t g = state.catalog.generation();
  const uint64_t cg = state.cluster ? state.cluster->generation() : 0;
  if (g == generation && cg == cluster_generation) return;
  generation = g;
  cluster_generation = cg;
  snapshots.resize(state.catalog.size());
  for (size_t db = 0; db < snapshots.size(); ++db) snapshots[db] = state.catalog.current(db);
  if (state.cluster && snapshots[0]) map = state.cluster->map_for(snapshots[0]->placement());
}

void Loop::Impl::run() {
  if (state.options.io == IoBackend::kIoUring) start_ring();
  Ring::Completion done[MAX_EVENTS];
  for (;;) {
    refresh();
    if (stopping.load()) {
      if (!stopped_accepting) begin_stop();
      if (head == nullptr || now_ms() >= stop_deadline_ms) break;
    }
    const int timeout = stopping.load() ? 50 : -1;
    if (!uring) {
      if (!handle_epoll(timeout)) break;
    } else {
      if (!epoll_polled) {
        ring->poll(ep, TAG_EPOLL);
        epoll_polled = true;
      }
      const int n = ring->wait(timeout, done, MAX_EVENTS);
      if (n < 0) break;
      now = now_ms();
      refresh();  // each wakeup answers from the versions current when it began
      for (int i = 0; i < n; ++i) on_completion(done[i]);
      hand_over();
    }
    free_closed();
  }
  while (head != nullptr) close_connection(*head);
  ring.reset();  // ends the operations still asked for: no connection is named any more
  for (Connection* c : closed) c->in_flight = 0;
  free_closed();
  snapshots.clear();
  map.reset();
}

// Waits for the epoll set's events, at most `timeout_ms`, and handles them;
// false when the set failed.
bool Loop::Impl::handle_epoll(int timeout_ms) {
  epoll_event events[MAX_EVENTS];
  const int n = epoll_wait(ep, events, MAX_EVENTS, timeout_ms);
  if (n < 0) return errno == EINTR;
  now = now_ms();
  refresh();  // each wakeup answers from the versions current when it began
  for (int i = 0; i < n; ++i) {
    auto* c = static_cast<Connection*>(events[i].data.ptr);
    on_event(*c, events[i].events);
  }
  return true;
}

void Loop::Impl::start_ring() {
  ring = std::make_unique<Ring>();
  if (ring->open(RING_BUFFERS, RING_BUFFER_BYTES)) {
    uring = true;
    return;
  }
  state.events({EventKind::kWarning, std::string("io_uring unavailable to an event loop (") +
                                         std::strerror(errno) + "): it uses epoll"});
  ring.reset();
}

bool Loop::Impl::wants_reading(const Connection& c) const {
  return c.fd >= 0 && !c.paused && !c.close_after_write && !stopped_accepting;
}

void Loop::Impl::arm_receive(Connection& c) {
  ring->receive(c.fd, tag(c, TAG_RECEIVE));
  c.receiving = true;
  ++c.in_flight;
}

void Loop::Impl::on_completion(const Ring::Completion& done) {
  const uint64_t what = done.tag & TAG_BITS;
  if (what == TAG_EPOLL) {
    epoll_polled = false;
    handle_epoll(0);
    return;
  }
  Connection& c = *reinterpret_cast<Connection*>(done.tag & ~TAG_BITS);
  if (what == TAG_SEND) {
    --c.in_flight;
    return on_sent(c, done.result);
  }
  if (!done.more) {
    c.receiving = false;
    --c.in_flight;
  }
  if (done.buffer >= 0) {
    if (c.fd >= 0) on_received(c, ring->bytes(done.buffer, static_cast<size_t>(done.result)));
    ring->give_back(done.buffer);
  } else if (c.fd >= 0 && done.result != -ENOBUFS && done.result != -ECANCELED) {
    return close_connection(c);  // the client closed (0), or the socket failed
  }
  // Receiving ends for want of buffers, a pause, or a stop; it goes on once
  // the connection is to be read again.
  if (!c.receiving && wants_reading(c)) arm_receive(c);
}

void Loop::Impl::on_received(Connection& c, std::string_view data) {
  m.add(m.reads);
  m.add(m.bytes_in, data.size());
  if (stopped_accepting || c.close_after_write) return;  // left unread, as epoll leaves them
  c.active_ms = now;
  if (c.paused) {
    // Come in before the pause stopped the receive: answered once the
    // answers waiting are written.
    c.in.append(data);
    c.backlog = true;
    return;
  }
  if (c.in.empty()) return consume(c, data);
  c.in.append(data);
  consume(c, c.in);
}

void Loop::Impl::on_sent(Connection& c, int32_t result) {
  if (c.fd < 0) return;
  if (result < 0) return close_connection(c);  // the client went away in the middle of its answers
  m.add(m.bytes_out, static_cast<uint64_t>(result));
  c.flight.erase(0, static_cast<size_t>(result));
  if (c.flight.empty()) {
    if (c.flight.capacity() <= SPARE_BYTES && spares.size() < SPARE_BUFFERS) {
      spares.push_back(std::move(c.flight));
      spares.back().clear();
    }
    std::string().swap(c.flight);
    c.flight.swap(c.out);
  }
  if (!c.flight.empty()) {
    ring->send(c.fd, c.flight.data(), c.flight.size(), tag(c, TAG_SEND));
    ++c.in_flight;
    m.add(m.writes);
  }
  queue_output(c);
  // Requests read before, held back while their answers were too many.
  if (c.fd >= 0 && c.backlog && !c.paused && !stopped_accepting) consume(c, c.in);
}

// Moves this wakeup's answers (`out`) behind the connection's, to be handed
// to the ring at the end of the wakeup, and pauses or resumes its reading by
// what waits to be written.
void Loop::Impl::queue_output(Connection& c) {
  if (!out.empty()) {
    if (c.out.empty()) {
      c.out.swap(out);
      if (!spares.empty()) {
        out.swap(spares.back());
        spares.pop_back();
      }
    } else {
      c.out += out;
      out.clear();
    }
  }
  if (!c.out.empty() && !c.send_queued) {
    c.send_queued = true;
    to_send.push_back(&c);
  }
  const size_t waiting = c.out.size() + c.flight.size();
  if (waiting > state.options.max_output)
    return drop(c, std::to_string(waiting) + " bytes of answers unread, past --max-output " +
                       std::to_string(state.options.max_output));
  if (waiting == 0) {
    std::string().swap(c.out);  // an idle connection keeps no buffer
    if (c.close_after_write) return close_connection(c);
  }
  c.paused = waiting > std::min<uint64_t>(PAUSE_OUTPUT, state.options.max_output);
  if (c.receiving && !wants_reading(c)) {
    ring->cancel(tag(c, TAG_RECEIVE));
  } else if (!c.receiving && wants_reading(c)) {
    arm_receive(c);
  }
}

// One send a connection a wakeup: what its requests of the wakeup answered,
// unless a send of earlier answers is still out, whose completion sends it.
void Loop::Impl::hand_over() {
  for (Connection* c : to_send) {
    c->send_queued = false;
    if (c->fd < 0 || !c->flight.empty() || c->out.empty()) continue;
    c->flight.swap(c->out);
    ring->send(c->fd, c->flight.data(), c->flight.size(), tag(*c, TAG_SEND));
    ++c->in_flight;
    m.add(m.writes);
  }
  to_send.clear();
}

void Loop::Impl::begin_stop() {
  stopped_accepting = true;
  stop_deadline_ms = now_ms() + state.options.shutdown_grace.count();
  for (Connection& l : listeners) {
    epoll_ctl(ep, EPOLL_CTL_DEL, l.fd, nullptr);
    close(l.fd);
    l.fd = -1;
  }
  // What was read is answered already; what waits to be written goes out,
  // then the connection closes.
  for (Connection* c = head; c != nullptr;) {
    Connection* next = c->next;
    c->close_after_write = true;
    if (c->out.empty() && c->flight.empty()) {
      close_connection(*c);
    } else if (c->receiving) {
      ring->cancel(tag(*c, TAG_RECEIVE));
    } else if (!uring || c->kind != ConnectionKind::kRedis) {
      update_interest(*c);
    }
    c = next;
  }
}

void Loop::Impl::on_event(Connection& c, uint32_t events) {
  switch (c.kind) {
    case ConnectionKind::kWake: {
      uint64_t count;
      while (read(c.fd, &count, sizeof count) > 0) {
      }
      return;
    }
    case ConnectionKind::kTimer: {
      uint64_t count;
      while (read(c.fd, &count, sizeof count) > 0) {
      }
      return tick();
    }
    case ConnectionKind::kListener:
    case ConnectionKind::kHttpListener:
      return accept_all(c);
    case ConnectionKind::kRedis:
    case ConnectionKind::kHttp:
      if (c.fd < 0) return;  // closed earlier in this wakeup
      break;
  }
  if (events & (EPOLLERR | EPOLLHUP) && !(events & EPOLLIN)) return close_connection(c);
  if (events & EPOLLOUT) {
    send_out(c);
    if (c.fd < 0) return;
    // Requests read before, held back while their answers were too many.
    if (c.backlog && !c.paused && !stopped_accepting) return consume(c, c.in);
  }
  if ((events & EPOLLIN) && !c.paused && !stopped_accepting) {
    if (c.kind == ConnectionKind::kRedis) {
      on_readable(c);
    } else {
      on_http_readable(c);
    }
  }
}

void Loop::Impl::accept_all(Connection& listener) {
  const bool http = listener.kind == ConnectionKind::kHttpListener;
  for (int i = 0; i < MAX_ACCEPTS; ++i) {
    const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: the spare one takes the connection in, to
        // close it, or the listener would stay readable and spin the loop.
        m.add(m.rejected);
        if (spare >= 0) {
          close(spare);
          const int taken = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (taken >= 0) close(taken);
          spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        Quiet& q = quiet["accept"];
        if (now - q.last >= 1000) {
          q.last = now;
          state.events({EventKind::kDropped,
                        std::string("unable to accept a connection: ") + std::strerror(EMFILE)});
        }
      }
      return;
    }
    if (!http && state.clients.load() >= state.options.max_clients) {
      static constexpr char FULL[] = "-ERR max number of clients reached\r\n";
      if (send(fd, FULL, sizeof FULL - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // Gone already: nothing more to tell it.
      }
      close(fd);
      m.add(m.rejected);
      Quiet& q = quiet["max-clients"];
      ++q.unsaid;
      if (now - q.last >= 1000) {
        q.last = now;
        state.events({EventKind::kDropped, "connection refused: --max-clients " +
                                               std::to_string(state.options.max_clients) +
                                               " reached (" + std::to_string(q.unsaid) +
                                               " refused since the last such line)"});
        q.unsaid = 0;
      }
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Connection{http ? ConnectionKind::kHttp : ConnectionKind::kRedis};
    c->fd = fd;
    c->id = state.next_client_id.fetch_add(1);
    c->authenticated = state.options.password.empty();
    c->created_ms = c->active_ms = now;
    if (uring && !http) {
      arm_receive(*c);
    } else {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        delete c;
        continue;
      }
    }
    c->next = head;
    if (head) head->prev = c;
    head = c;
    ++open;
    (http ? state.http_clients : state.clients).fetch_add(1);
    m.add(m.accepted);
  }
}

// Closes now, frees once this wakeup's events are handled: a later event of
// the same wakeup may name the connection still.
void Loop::Impl::close_connection(Connection& c) {
  if (c.fd < 0) return;
  if (c.receiving) {
    ring->cancel(tag(c, TAG_RECEIVE));  // or the ring keeps the socket open
  } else if (!uring || c.kind != ConnectionKind::kRedis) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
  }
  close(c.fd);
  c.fd = -1;
  if (c.prev) c.prev->next = c.next;
  if (c.next) c.next->prev = c.prev;
  if (head == &c) head = c.next;
  c.prev = c.next = nullptr;
  --open;
  (c.kind == ConnectionKind::kHttp ? state.http_clients : state.clients).fetch_sub(1);
  closed.push_back(&c);
}

// Frees the connections closed whose operations in the ring are all done;
// the others wait for their completions.
void Loop::Impl::free_closed() {
  size_t kept = 0;
  for (Connection* c : closed) {
    if (c->in_flight == 0) {
      delete c;
    } else {
      closed[kept++] = c;
    }
  }
  closed.resize(kept);
}

void Loop::Impl::drop(Connection& c, const std::string& why) {
  tell_drop(c, why);
  close_connection(c);
}

void Loop::Impl::tell_drop(Connection& c, const std::string& why) {
  m.add(m.dropped);
  // Said at most once a second for each kind of drop (its words before the
  // first figure), with a count of those left unsaid meanwhile.
  const std::string kind = why.substr(0, why.find_first_of("0123456789"));
  Quiet& q = quiet[kind];
  ++q.unsaid;
  if (now - q.last < 1000) return;
  std::string line =
      "client id=" + std::to_string(c.id) + " addr=" + peer_text(c.fd) + " dropped: " + why;
  if (q.unsaid > 1)
    line += " (and " + std::to_string(q.unsaid - 1) + " more such drops since the last such line)";
  state.events({EventKind::kDropped, line});
  q.last = now;
  q.unsaid = 0;
}

void Loop::Impl::update_interest(Connection& c) {
  const bool write_wanted = !c.out.empty() || c.backlog;
  c.paused = c.out.size() > std::min<uint64_t>(PAUSE_OUTPUT, state.options.max_output);
  epoll_event ev{};
  ev.events = (c.paused || c.close_after_write ? 0u : uint32_t{EPOLLIN}) |
              (write_wanted ? uint32_t{EPOLLOUT} : 0u);
  ev.data.ptr = &c;
  epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
  c.want_write = write_wanted;
}

// One write of what waits: answers left from before, then this wakeup's.
void Loop::Impl::send_out(Connection& c) {
  if (uring && c.kind == ConnectionKind::kRedis) return queue_output(c);
  std::string* from = &out;
  if (!c.out.empty()) {
    c.out += out;
    out.clear();
    from = &c.out;
  }
  size_t sent = 0;
  if (!from->empty()) {
    const ssize_t n = send(c.fd, from->data(), from->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    m.add(m.writes);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      out.clear();  // the client went away in the middle of its answers
      return close_connection(c);
    }
    sent = n > 0 ? static_cast<size_t>(n) : 0;
    m.add(m.bytes_out, sent);
  }
  if (from == &out) {
    if (sent < out.size()) c.out.assign(out, sent, std::string::npos);
    out.clear();
  } else {
    c.out.erase(0, sent);
  }
  if (c.out.size() > state.options.max_output)
    return drop(c, std::to_string(c.out.size()) + " bytes of answers unread, past --max-output " +
                       std::to_string(state.options.max_output));
  if (c.out.empty()) {
    std::string().swap(c.out);  // an idle connection keeps no buffer
    if (c.close_after_write) return close_connection(c);
  }
  const bool pause = c.out.size() > std::min<uint64_t>(PAUSE_OUTPUT, state.options.max_output);
  if (c.want_write != (!c.out.empty() || c.backlog) || c.paused != pause || c.close_after_write)
    update_interest(c);
}

void Loop::Impl::flush_batch(Connection& c) {
  if (pending.empty()) return;
  const Snapshot* snap = c.db < snapshots.size() ? snapshots[c.db].get() : nullptr;
  hits.resize(keys.size());
  Status fault = snap->get_many(keys, hits);
  // The values' cache lines, all asked for before the first is copied: the
  // copies then overlap their misses as the lookups did (MGET of 10 keys:
  // the copies took a fifth of the core, each waiting on its own miss).
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!hits[i].found || hits[i].data.empty()) continue;
    __builtin_prefetch(hits[i].data.data());
    __builtin_prefetch(hits[i].data.data() + hits[i].data.size() - 1);
  }
  Reply reply(out, c.proto);
  uint64_t found = 0;
  for (const Pending& p : pending) {
    if (p.multi) reply.array(p.count);
    for (uint32_t i = p.first; i < p.first + p.count; ++i) {
      const Database::Hit& h = hits[i];
      if (h.found) {
        ++found;
        reply.bulk(h.data);
      } else if (!fault.ok()) {
        // A key the fault cost: asked again alone, it names the fault.
        KeyCursor k = snap->find(keys[i]);
        if (k.next()) {
          ++found;
          reply.bulk(k.data());
        } else if (!k.status().ok()) {
          m.add(m.errors);
          reply.error("ERR " + k.status().message());
        } else {
          reply.null();
        }
      } else {
        reply.null();
      }
    }
  }
  m.add(m.hits, found);
  m.add(m.misses, keys.size() - found);
  pending.clear();
  keys.clear();
}

// Answers the whole requests at the start of `data`, until the answers of
// this wakeup pass PAUSE_OUTPUT; *used is how many bytes they took. A
// protocol error is answered, after which the connection closes.
Loop::Impl::Stop Loop::Impl::answer(Connection& c, std::string_view data, RequestParser& p,
                                    size_t* used) {
  size_t pos = 0;
  uint64_t commands = 0;
  Stop why = Stop::kClosing;
  while (!c.close_after_write) {
    if (out.size() + c.out.size() + c.flight.size() >= PAUSE_OUTPUT) {
      why = Stop::kOutputFull;
      break;
    }
    RequestLimits limits{state.options.max_request, state.options.max_request, c.authenticated};
    size_t took = 0;
    const RequestParser::Outcome o = p.parse(data.substr(pos), limits, &took);
    if (o == RequestParser::Outcome::kMore) {
      why = Stop::kMore;
      break;
    }
    if (o == RequestParser::Outcome::kError) {
      flush_batch(c);
      Reply(out, c.proto).error(std::string("ERR ") + p.error());
      m.add(m.errors);
      c.close_after_write = true;
      why = Stop::kFailed;
      break;
    }
    pos += took;
    if (o == RequestParser::Outcome::kEmpty) continue;
    ++commands;
    const std::vector<std::string_view>& args = p.args();
    std::string error;
    const Command* cmd = command_lookup(args, &error);
    Context ctx{state, c, snapshots, m, map.get()};
    if (cmd == nullptr) {
      flush_batch(c);
      Reply(out, c.proto).error(error);
      m.add(m.errors);
      continue;
    }
    c.last_command = cmd->spec->name;
    const bool batchable = (cmd->op == Op::kGet || cmd->op == Op::kMGet) && !p.was_inline();
    if (!batchable) flush_batch(c);
    refused.clear();
    Reply check(batchable ? refused : out, c.proto);
    if (!command_allowed(ctx, *cmd, args, check)) {
      flush_batch(c);
      out += refused;
      m.add(m.errors);
      continue;
    }
    if (batchable) {
      const auto first = static_cast<uint32_t>(keys.size());
      keys.insert(keys.end(), args.begin() + 1, args.end());
      pending.push_back(
          Pending{cmd->op == Op::kMGet, first, static_cast<uint32_t>(args.size() - 1)});
      // The batch's answers count toward the limit before they are written.
      batch_bytes += 16 * (args.size() - 1);
      if (batch_bytes > PAUSE_OUTPUT / 4) {
        flush_batch(c);
        batch_bytes = 0;
      }
      continue;
    }
    Reply reply(out, c.proto);
    const size_t before = out.size();
    command_run(ctx, *cmd, args, reply);
    if (out.size() > before && out[before] == '-') m.add(m.errors);
  }
  flush_batch(c);
  batch_bytes = 0;
  m.add(m.commands, commands);
  *used = pos;
  pending_commands += commands;
  return why;
}

void Loop::Impl::on_readable(Connection& c) {
  ssize_t n;
  std::string_view data;
  if (c.in.empty()) {
    n = read(c.fd, rbuf.data(), rbuf.size());
    if (n > 0) data = std::string_view(rbuf.data(), static_cast<size_t>(n));
  } else {
    const size_t had = c.in.size();
    c.in.resize(had + READ_CHUNK);
    n = read(c.fd, c.in.data() + had, READ_CHUNK);
    c.in.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    data = c.in;
  }
  if (n == 0) return close_connection(c);  // the client closed
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return close_connection(c);
  }
  m.add(m.reads);
  m.add(m.bytes_in, static_cast<uint64_t>(n));
  c.active_ms = now;
  consume(c, data);
}

// Answers what `data` holds (this wakeup's read, or the connection's own
// buffer), keeps what is left for later, and writes once.
void Loop::Impl::consume(Connection& c, std::string_view data) {
  const uint64_t t0 = now_ns();
  pending_commands = 0;
  RequestParser& p = c.partial ? *c.partial : parser;
  size_t used = 0;
  const Stop why = answer(c, data, p, &used);
  if (why == Stop::kFailed) {
    // Answered; the connection closes once the answer is out.
    tell_drop(c, std::string("protocol error: ") + p.error());
    p.reset();
    return send_out(c);
  }
  const size_t rest = data.size() - used;
  c.backlog = false;
  if (rest > 0 && !c.close_after_write) {
    if (why == Stop::kMore && rest > state.options.max_request) {
      out.clear();
      return drop(c, "a request of more than --max-request " +
                         std::to_string(state.options.max_request) + " bytes");
    }
    if (data.data() != c.in.data()) {
      c.in.assign(data.substr(used));
      c.partial = std::make_unique<RequestParser>(std::move(parser));
      parser = RequestParser();
    } else {
      c.in.erase(0, used);
    }
    c.backlog = why == Stop::kOutputFull;
    if (why != Stop::kMore) {
      c.partial_since_ms = 0;
    } else if (c.partial_since_ms == 0 || used > 0) {
      c.partial_since_ms = now;
    }
  } else {
    std::string().swap(c.in);
    c.partial.reset();
    c.partial_since_ms = 0;
  }
  send_out(c);
  const uint64_t dt = now_ns() - t0;
  if (pending_commands > 0) {
    size_t b = 0;
    while (b < LATENCY_BOUNDS.size() && static_cast<double>(dt) > LATENCY_BOUNDS[b] * 1e9) ++b;
    m.add(m.latency[b], pending_commands);
    m.add(m.latency_sum_ns, dt * pending_commands);
  }
}

void Loop::Impl::on_http_readable(Connection& c) {
  const size_t had = c.in.size();
  c.in.resize(had + 16384);
  const ssize_t n = read(c.fd, c.in.data() + had, 16384);
  c.in.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n == 0) return close_connection(c);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return close_connection(c);
  }
  c.active_ms = now;
  HttpContext ctx{state, snapshots};
  size_t pos = 0;
  while (!c.close_after_write) {
    size_t used = 0;
    bool close_after = false;
    if (!http_answer(ctx, std::string_view(c.in).substr(pos), out, &used, &close_after)) break;
    pos += used;
    c.close_after_write = close_after;
  }
  c.in.erase(0, pos);
  if (c.in.size() > HTTP_MAX_REQUEST) {
    out.clear();
    http_too_large(out);
    c.close_after_write = true;
    std::string().swap(c.in);
  }
  if (c.in.empty()) std::string().swap(c.in);
  send_out(c);
}

void Loop::Impl::tick() {
  const int64_t t = now_ms();
  now = t;
  const int64_t idle = int64_t{state.options.timeout} * 1000;
  const int64_t request = int64_t{state.options.request_timeout} * 1000;
  for (Connection* c = head; c != nullptr;) {
    Connection* next = c->next;
    if (request > 0 && c->partial_since_ms != 0 && t - c->partial_since_ms > request) {
      drop(*c, "a request not finished within --request-timeout " +
                   std::to_string(state.options.request_timeout) + " s");
    } else if (idle > 0 && t - c->active_ms > idle && c->out.empty() && c->flight.empty()) {
      close_connection(*c);  // an idle client, as redis-server's timeout closes it
    }
    c = next;
  }
}

}  // namespace pindrel::serve
