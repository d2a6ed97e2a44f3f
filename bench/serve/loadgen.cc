// pindrel-loadgen: load for a Redis-protocol server, from many threads, for
// where one redis-benchmark process is the bottleneck, and at a fixed rate
// for latency (measured from when each request was due, so that a server
// that stalls is charged for every request it delayed).
//
//   pindrel-loadgen --port P [--threads T] [--connections C] [--pipeline D]
//                   [--keys N] [--mget K] [--seconds S] [--rate R] [--check]
//   pindrel-loadgen --port P --idle C     (C idle connections, held until stdin ends)
//
// Keys are "key:%012d" of [0, N), drawn uniformly: the keys pindrel-serve-data
// writes, and the keys redis-benchmark -r N asks. Closed loop by default: each
// connection keeps D requests in flight (GET, or MGET of K keys). With
// --rate, R requests a second in all, one in flight a connection, latency
// from each request's due time. With --check, every value must begin "vNNNN:"
// and an MGET's values must all carry the same NNNN, never lower than the
// last one the connection saw: a count of mixed and backward answers; the
// first ten wrong answers (a miss, an error, mixed versions) are shown on
// standard error with their keys, where the request and its answer stand in
// the connection's streams, and the answer's bytes.
//
// Prints one line of name=value figures.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "load.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 6379;
  unsigned threads = 4;
  unsigned connections = 50;
  unsigned pipeline = 1;
  uint64_t keys = 1000000;
  unsigned mget = 0;  // 0: GET
  double seconds = 10;
  double rate = 0;  // 0: closed loop
  bool check = false;
  unsigned idle = 0;
};

constexpr const char* PROGRAM = "pindrel-loadgen";

[[noreturn]] void die(const std::string& why) {
  bench::die_as(PROGRAM, why);
}

int connect_to(int port) {
  return bench::connect_loopback(PROGRAM, port);
}

using bench::Rng;

using bench::append_key;

uint64_t draw_key(const Options& o, Rng& rng, std::vector<uint64_t>* asked) {
  const uint64_t k = rng.next() % o.keys;
  if (asked) asked->push_back(k);
  return k;
}

// Appends one request; its keys also to `asked`, unless null.
void append_request(std::string& out, const Options& o, Rng& rng, std::vector<uint64_t>* asked) {
  if (o.mget == 0) {
    out += "*2\r\n$3\r\nGET\r\n";
    append_key(out, draw_key(o, rng, asked));
    return;
  }
  out += '*';
  out += std::to_string(o.mget + 1);
  out += "\r\n$4\r\nMGET\r\n";
  for (unsigned i = 0; i < o.mget; ++i) append_key(out, draw_key(o, rng, asked));
}

struct Conn {
  int fd;
  std::string in;
  unsigned in_flight = 0;
  std::vector<Clock::time_point> due;  // --rate: when each request in flight was due
  long last_version = -1;
  // --check: the keys of the requests in flight, in order, and where in the
  // stream of requests and answers each stands, for the report of a miss.
  std::vector<uint64_t> asked;
  size_t asked_at = 0;
  uint64_t sent_bytes = 0, taken_bytes = 0, received_bytes = 0;
  std::vector<uint64_t> request_at;  // the offset of each request in flight in the sent stream
  size_t request_head = 0;
  std::vector<uint64_t> recv_ends;  // the last few receives' ends in the received stream
};

struct Result {
  uint64_t requests = 0, errors = 0, misses = 0, mixed = 0, backwards = 0, keys = 0;
  std::vector<uint32_t> latency_us;
};

// The version of a value "vNNNN:...", or -1.
long version_of(const char* p, size_t n) {
  if (n < 6 || p[0] != 'v') return -1;
  long v = 0;
  size_t i = 1;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
  return i < n && p[i] == ':' ? v : -1;
}

// The first few wrong answers are shown on standard error, with the key, where
// the request and the answer stand in their streams and the answer's bytes:
// enough to tell a fault of the server's from one of the reading here.
std::atomic<int> shown{0};
constexpr int SHOWN_MAX = 10;

std::string escaped(std::string_view s) {
  std::string e;
  for (unsigned char ch : s) {
    if (ch == '\r') {
      e += "\\r";
    } else if (ch == '\n') {
      e += "\\n";
    } else if (ch < 32 || ch > 126) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      e += hex;
    } else {
      e += static_cast<char>(ch);
    }
  }
  return e;
}

// `element`: which of an MGET's answers was wrong (-1: the whole answer).
void show_wrong(const Conn& c, const char* what, long element, size_t reply_bytes,
                const Options& o) {
  if (shown.fetch_add(1) >= SHOWN_MAX) return;
  const unsigned per = o.mget == 0 ? 1 : o.mget;
  std::string keys;
  for (unsigned i = 0; i < per && c.asked_at + i < c.asked.size(); ++i) {
    char k[40];
    std::snprintf(k, sizeof k, "%skey:%012llu%s", i ? " " : "",
                  static_cast<unsigned long long>(c.asked[c.asked_at + i]),
                  static_cast<long>(i) == element ? " (this one)" : "");
    keys += k;
  }
  std::string ends;
  for (uint64_t e : c.recv_ends) ends.append(" ").append(std::to_string(e));
  const uint64_t request_at =
      c.request_head < c.request_at.size() ? c.request_at[c.request_head] : 0;
  std::fprintf(
      stderr,
      "pindrel-loadgen: %s: fd %d, the request at byte %llu of those sent, of %s; its "
      "answer at byte %llu of those received (the last receives ended at%s): %s%s\n",
      what, c.fd, static_cast<unsigned long long>(request_at), keys.c_str(),
      static_cast<unsigned long long>(c.taken_bytes), ends.c_str(),
      escaped(std::string_view(c.in).substr(0, std::min<size_t>(reply_bytes, 2048))).c_str(),
      reply_bytes > 2048 ? "..." : "");
}

// Takes one whole reply from the front of c.in; false while it is not all
// there. Counts errors, misses and, with check, versions.
bool take_reply(Conn& c, const Options& o, Result& r) {
  const std::string& s = c.in;
  size_t at = 0;
  long first = -2;
  bool mixed = false;
  uint64_t values = 0;
  long element = -1, missed = -1, failed = -1;  // which element of an array, the first missed
  // One element: returns its end, or npos while not all there.
  auto element_at = [&](size_t from, auto& self) -> size_t {
    const size_t cr = s.find("\r\n", from);
    if (cr == std::string::npos) return std::string::npos;
    const char kind = s[from];
    const long n = std::atol(s.c_str() + from + 1);
    if (kind == '$') {
      if (n < 0) {
        ++r.misses;
        if (missed < 0) missed = element;
        return cr + 2;
      }
      const size_t end = cr + 2 + static_cast<size_t>(n) + 2;
      if (end > s.size()) return std::string::npos;
      ++values;
      if (o.check) {
        const long v = version_of(s.data() + cr + 2, static_cast<size_t>(n));
        if (v < 0) {
          ++r.errors;
          if (failed < 0) failed = element;
        }
        if (first == -2) first = v;
        if (v != first) mixed = true;
      }
      return end;
    }
    if (kind == '*') {
      size_t end = cr + 2;
      for (long i = 0; i < n; ++i) {
        element = i;
        end = self(end, self);
        if (end == std::string::npos) return end;
      }
      return end;
    }
    if (kind == '_') {
      ++r.misses;
      if (missed < 0) missed = element;
      return cr + 2;
    }
    if (kind == '-') {
      ++r.errors;
      if (failed < 0) failed = element;
    }
    return cr + 2;
  };
  const uint64_t misses_before = r.misses, errors_before = r.errors;
  const size_t end = element_at(at, element_at);
  if (end == std::string::npos) {
    r.misses = misses_before;
    r.errors = errors_before;
    return false;
  }
  if (o.check) {
    if (r.misses > misses_before) show_wrong(c, "a miss", missed, end, o);
    if (r.errors > errors_before) show_wrong(c, "an error", failed, end, o);
    if (mixed) show_wrong(c, "mixed versions", -1, end, o);
    c.asked_at += o.mget == 0 ? 1 : o.mget;
    ++c.request_head;
  }
  c.in.erase(0, end);
  c.taken_bytes += end;
  r.keys += values;
  if (o.check && first >= 0) {
    if (mixed) ++r.mixed;
    if (first < c.last_version) ++r.backwards;
    c.last_version = std::max(c.last_version, first);
  }
  return true;
}

void run_thread(const Options& o, unsigned index, unsigned conns, std::atomic<bool>& go,
                Clock::time_point start, Clock::time_point end, Result& r) {
  Rng rng{0x9E3779B97F4A7C15ull * (index + 1)};
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> cs(conns);
  for (unsigned i = 0; i < conns; ++i) {
    cs[i].fd = connect_to(o.port);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
  }
  while (!go.load()) std::this_thread::yield();
  std::string out;
  auto send_batch = [&](Conn& c, unsigned n, Clock::time_point due) {
    out.clear();
    if (o.check && c.asked_at == c.asked.size()) {
      c.asked.clear();
      c.asked_at = 0;
      c.request_at.clear();
      c.request_head = 0;
    }
    for (unsigned k = 0; k < n; ++k) {
      if (o.check) c.request_at.push_back(c.sent_bytes + out.size());
      append_request(out, o, rng, o.check ? &c.asked : nullptr);
    }
    c.sent_bytes += out.size();
    for (unsigned k = 0; k < n; ++k) c.due.push_back(due);
    c.in_flight += n;
    size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t w = send(c.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) die(std::string("send: ") + std::strerror(errno));
      sent += static_cast<size_t>(w);
    }
  };
  const bool paced = o.rate > 0;
  // --rate: this thread's share, one request every `gap`.
  const auto gap = paced ? std::chrono::nanoseconds(static_cast<int64_t>(1e9 * o.threads / o.rate))
                         : std::chrono::nanoseconds(0);
  Clock::time_point next_due = start + std::chrono::nanoseconds(index * gap.count() / o.threads);
  std::vector<unsigned> free_conns;
  if (paced) {
    for (unsigned i = 0; i < conns; ++i) free_conns.push_back(i);
  } else {
    for (Conn& c : cs) send_batch(c, o.pipeline, Clock::now());
  }
  std::vector<epoll_event> events(256);
  char buf[65536];
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (paced) {
      while (next_due <= now && !free_conns.empty()) {
        Conn& c = cs[free_conns.back()];
        free_conns.pop_back();
        send_batch(c, 1, next_due);
        next_due += gap;
      }
    }
    timespec timeout{0, 1000000};
    if (paced && !free_conns.empty()) {
      const auto wait = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(next_due - Clock::now()).count());
      timeout = {static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    }
    const int n =
        epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
    for (int e = 0; e < n; ++e) {
      Conn& c = cs[events[e].data.u32];
      const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
      if (got <= 0) die("the server closed a connection");
      c.in.append(buf, static_cast<size_t>(got));
      c.received_bytes += static_cast<uint64_t>(got);
      if (c.recv_ends.size() == 4) c.recv_ends.erase(c.recv_ends.begin());
      c.recv_ends.push_back(c.received_bytes);
      const auto t = Clock::now();
      while (c.in_flight > 0 && take_reply(c, o, r)) {
        --c.in_flight;
        if (t >= start && c.due.front() >= start) {
          ++r.requests;
          r.latency_us.push_back(static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(t - c.due.front()).count()));
        }
        c.due.erase(c.due.begin());
      }
      if (c.in_flight == 0) {
        if (paced) {
          free_conns.push_back(events[e].data.u32);
        } else if (t < end) {
          send_batch(c, o.pipeline, t);
        }
      }
    }
  }
  for (Conn& c : cs) close(c.fd);
  close(ep);
}

uint64_t parse(const char* v, const char* name) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*v == '\0' || *end != '\0') die(std::string("--") + name + " takes a number");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--check") {
      o.check = true;
      continue;
    }
    if (i + 1 >= argc) die("usage: see the head of bench/serve/loadgen.cc");
    const char* v = argv[++i];
    if (a == "--port")
      o.port = static_cast<int>(parse(v, "port"));
    else if (a == "--threads")
      o.threads = static_cast<unsigned>(parse(v, "threads"));
    else if (a == "--connections")
      o.connections = static_cast<unsigned>(parse(v, "connections"));
    else if (a == "--pipeline")
      o.pipeline = static_cast<unsigned>(parse(v, "pipeline"));
    else if (a == "--keys")
      o.keys = parse(v, "keys");
    else if (a == "--mget")
      o.mget = static_cast<unsigned>(parse(v, "mget"));
    else if (a == "--seconds")
      o.seconds = std::atof(v);
    else if (a == "--rate")
      o.rate = std::atof(v);
    else if (a == "--idle")
      o.idle = static_cast<unsigned>(parse(v, "idle"));
    else
      die("unknown option " + a);
  }
  if (o.idle > 0) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    std::vector<int> fds;
    for (unsigned i = 0; i < o.idle; ++i) {
      const int fd = connect_to(o.port);
      if (write(fd, "PING\r\n", 6) != 6) die("write");
      fds.push_back(fd);
    }
    char pong[8];
    for (int fd : fds) {
      if (recv(fd, pong, 7, MSG_WAITALL) != 7) die("no PONG");
    }
    std::printf("idle=%u\n", o.idle);
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    for (int fd : fds) close(fd);
    return 0;
  }
  if (o.threads == 0 || o.connections < o.threads || o.pipeline == 0 || o.keys == 0)
    die("--threads, --connections (at least one a thread), --pipeline and --keys must be > 0");
  // A paced thread sleeps until its next request is due: it wakes within a
  // microsecond of it, not within the default slack of 50.
  if (o.rate > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::atomic<bool> go{false};
  std::vector<Result> results(o.threads);
  std::vector<std::thread> threads;
  // The first half second warms up and is not counted.
  const auto start = Clock::now() + std::chrono::milliseconds(500);
  const auto end = start + std::chrono::microseconds(static_cast<int64_t>(o.seconds * 1e6));
  for (unsigned t = 0; t < o.threads; ++t) {
    const unsigned conns = o.connections / o.threads + (t < o.connections % o.threads);
    threads.emplace_back(run_thread, std::cref(o), t, conns, std::ref(go), start, end,
                         std::ref(results[t]));
  }
  go.store(true);
  for (auto& t : threads) t.join();
  Result all;
  for (Result& r : results) {
    all.requests += r.requests;
    all.errors += r.errors;
    all.misses += r.misses;
    all.mixed += r.mixed;
    all.backwards += r.backwards;
    all.keys += r.keys;
    all.latency_us.insert(all.latency_us.end(), r.latency_us.begin(), r.latency_us.end());
  }
  std::sort(all.latency_us.begin(), all.latency_us.end());
  auto pct = [&](double p) -> uint32_t {
    if (all.latency_us.empty()) return 0;
    return all
        .latency_us[std::min(all.latency_us.size() - 1,
                             static_cast<size_t>(p * static_cast<double>(all.latency_us.size())))];
  };
  std::printf(
      "requests=%llu seconds=%.3f rps=%.0f keys_per_s=%.0f errors=%llu misses=%llu mixed=%llu "
      "backwards=%llu p50_us=%u p90_us=%u p99_us=%u p999_us=%u max_us=%u\n",
      static_cast<unsigned long long>(all.requests), o.seconds,
      static_cast<double>(all.requests) / o.seconds,
      static_cast<double>(all.requests) * (o.mget == 0 ? 1 : o.mget) / o.seconds,
      static_cast<unsigned long long>(all.errors), static_cast<unsigned long long>(all.misses),
      static_cast<unsigned long long>(all.mixed), static_cast<unsigned long long>(all.backwards),
      pct(0.5), pct(0.9), pct(0.99), pct(0.999),
      all.latency_us.empty() ? 0 : all.latency_us.back());
  return 0;
}
