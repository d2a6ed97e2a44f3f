// pindrel-cluster-loadgen: the load a Redis Cluster client puts on a
// cluster: the slot map read from one node (CLUSTER SLOTS), then every
// request sent to the first holder of its key's slot, as a client that
// routes by itself does. Closed loop: each connection keeps D requests in
// flight, GET or MGET of K keys of one slot (an MGET a cluster accepts).
//
//   pindrel-cluster-loadgen --port P [--threads T] [--connections C] [--pipeline D]
//                           [--keys N] [--mget K] [--seconds S]
//
// C connections to each node, spread over T threads. Keys are "key:%012d" of
// [0, N), as pindrel-serve-data writes them, drawn uniformly from those of
// the connection's node. Prints one line of name=value figures; an error
// answer (a MOVED: a wrong map) is counted.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "format/slot.h"
#include "load.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* PROGRAM = "pindrel-cluster-loadgen";

[[noreturn]] void die(const std::string& why) {
  bench::die_as(PROGRAM, why);
}

int connect_to(int port) {
  return bench::connect_loopback(PROGRAM, port);
}

// The first holder's port of every slot, from CLUSTER SLOTS (RESP2).
std::vector<int> slot_map(int port) {
  const int fd = connect_to(port);
  const char req[] = "*2\r\n$7\r\nCLUSTER\r\n$5\r\nSLOTS\r\n";
  if (send(fd, req, sizeof req - 1, 0) != static_cast<ssize_t>(sizeof req - 1)) die("send");
  std::string in;
  std::vector<int> map(pindrel::SLOT_COUNT, -1);
  // Parsed whole once it is all there: read until the reply parses.
  for (;;) {
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("no CLUSTER SLOTS answer");
    in.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    auto line = [&](std::string* out) {
      const size_t cr = in.find("\r\n", at);
      if (cr == std::string::npos) return false;
      *out = in.substr(at, cr - at);
      at = cr + 2;
      return true;
    };
    auto skip = [&](auto& self) -> bool {
      std::string l;
      if (!line(&l)) return false;
      const long n = std::atol(l.c_str() + 1);
      if (l[0] == '$') {
        if (n < 0) return true;
        if (in.size() < at + static_cast<size_t>(n) + 2) return false;
        at += static_cast<size_t>(n) + 2;
        return true;
      }
      if (l[0] == '*') {
        for (long i = 0; i < n; ++i)
          if (!self(self)) return false;
      }
      return true;
    };
    std::string l;
    if (!line(&l)) continue;
    const long ranges = std::atol(l.c_str() + 1);
    bool whole = true;
    std::vector<int> m(pindrel::SLOT_COUNT, -1);
    for (long r = 0; r < ranges && whole; ++r) {
      std::string head, first, last, node, host, p;
      if (!line(&head) || !line(&first) || !line(&last) || !line(&node) || !line(&host) ||
          !line(&host) || !line(&p)) {
        whole = false;
        break;
      }
      const long entries = std::atol(head.c_str() + 1);
      for (long s = std::atol(first.c_str() + 1); s <= std::atol(last.c_str() + 1); ++s)
        m[static_cast<size_t>(s)] = static_cast<int>(std::atol(p.c_str() + 1));
      // The rest of the first node's entry (id, metadata), then the others.
      const long node_items = std::atol(node.c_str() + 1);
      for (long i = 2; i < node_items && whole; ++i) whole = skip(skip);
      for (long e = 3; e < entries && whole; ++e) whole = skip(skip);
    }
    if (!whole) continue;
    map = m;
    break;
  }
  close(fd);
  for (int p : map)
    if (p < 0) die("a slot without a node");
  return map;
}

struct Options {
  int port = 7000;
  unsigned threads = 4, connections = 8, pipeline = 16, mget = 0;
  uint64_t keys = 1000000;
  double seconds = 5;
};

using bench::Rng;

// What one node serves: its keys, and its keys by slot.
struct NodeKeys {
  int port;
  std::vector<uint32_t> keys;
  std::vector<std::vector<uint32_t>> by_slot;  // slots with keys only
};

using bench::append_key;

struct Conn {
  int fd;
  const NodeKeys* node;
  std::string in;
  unsigned in_flight = 0;
};

struct Result {
  uint64_t requests = 0, errors = 0;
};

// Counts whole replies at the front of c.in and drops them.
unsigned take(Conn& c, Result& r) {
  unsigned done = 0;
  size_t at = 0;
  const std::string& s = c.in;
  auto element = [&](size_t from, auto& self) -> size_t {
    const size_t cr = s.find("\r\n", from);
    if (cr == std::string::npos) return std::string::npos;
    const long n = std::atol(s.c_str() + from + 1);
    if (s[from] == '$') {
      if (n < 0) return cr + 2;
      const size_t end = cr + 2 + static_cast<size_t>(n) + 2;
      return end > s.size() ? std::string::npos : end;
    }
    if (s[from] == '*') {
      size_t end = cr + 2;
      for (long i = 0; i < n && end != std::string::npos; ++i) end = self(end, self);
      return end;
    }
    if (s[from] == '-') ++r.errors;
    return cr + 2;
  };
  while (done < c.in_flight) {
    const size_t end = element(at, element);
    if (end == std::string::npos) break;
    at = end;
    ++done;
  }
  c.in.erase(0, at);
  return done;
}

void run(const Options& o, const std::vector<NodeKeys>& nodes, unsigned index,
         std::atomic<bool>& go, Clock::time_point start, Clock::time_point end, Result& r) {
  Rng rng{0x9E3779B97F4A7C15ull * (index + 1)};
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> cs;
  for (const NodeKeys& n : nodes) {
    const unsigned mine = o.connections / o.threads + (index < o.connections % o.threads);
    for (unsigned i = 0; i < mine; ++i) cs.push_back(Conn{connect_to(n.port), &n, {}, 0});
  }
  for (size_t i = 0; i < cs.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
  }
  while (!go.load()) std::this_thread::yield();
  std::string out;
  auto send_batch = [&](Conn& c) {
    out.clear();
    for (unsigned k = 0; k < o.pipeline; ++k) {
      if (o.mget == 0) {
        out += "*2\r\n$3\r\nGET\r\n";
        append_key(out, c.node->keys[rng.next() % c.node->keys.size()]);
      } else {
        const auto& slot = c.node->by_slot[rng.next() % c.node->by_slot.size()];
        out.append("*").append(std::to_string(o.mget + 1)).append("\r\n$4\r\nMGET\r\n");
        for (unsigned i = 0; i < o.mget; ++i) append_key(out, slot[rng.next() % slot.size()]);
      }
    }
    c.in_flight = o.pipeline;
    if (send(c.fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      die("send");
  };
  for (Conn& c : cs) send_batch(c);
  epoll_event events[256];
  char buf[65536];
  while (Clock::now() < end) {
    const int n = epoll_wait(ep, events, 256, 1);
    for (int e = 0; e < n; ++e) {
      Conn& c = cs[events[e].data.u64];
      const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
      if (got <= 0) die("a node closed a connection");
      c.in.append(buf, static_cast<size_t>(got));
      const unsigned done = take(c, r);
      c.in_flight -= done;
      const auto t = Clock::now();
      if (t >= start && t < end) r.requests += done;
      if (c.in_flight == 0 && t < end) send_batch(c);
    }
  }
  for (Conn& c : cs) close(c.fd);
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--port")
      o.port = std::atoi(v);
    else if (a == "--threads")
      o.threads = static_cast<unsigned>(std::atoi(v));
    else if (a == "--connections")
      o.connections = static_cast<unsigned>(std::atoi(v));
    else if (a == "--pipeline")
      o.pipeline = static_cast<unsigned>(std::atoi(v));
    else if (a == "--mget")
      o.mget = static_cast<unsigned>(std::atoi(v));
    else if (a == "--keys")
      o.keys = std::strtoull(v, nullptr, 10);
    else if (a == "--seconds")
      o.seconds = std::atof(v);
    else
      die("unknown option " + a);
  }
  if (o.threads == 0 || o.connections < o.threads || o.pipeline == 0 || o.keys == 0)
    die("--threads, --connections (at least one a thread), --pipeline, --keys must be > 0");
  const std::vector<int> map = slot_map(o.port);
  std::map<int, size_t> index_of;
  std::vector<NodeKeys> nodes;
  for (int p : map) {
    if (index_of.count(p)) continue;
    index_of[p] = nodes.size();
    nodes.push_back(NodeKeys{p, {}, {}});
  }
  std::vector<std::vector<uint32_t>> slot_keys(pindrel::SLOT_COUNT);
  char key[32];
  for (uint64_t k = 0; k < o.keys; ++k) {
    std::snprintf(key, sizeof key, "key:%012llu", static_cast<unsigned long long>(k));
    const uint32_t slot = pindrel::key_slot(std::string_view(key, 16));
    slot_keys[slot].push_back(static_cast<uint32_t>(k));
    nodes[index_of[map[slot]]].keys.push_back(static_cast<uint32_t>(k));
  }
  for (uint32_t s = 0; s < pindrel::SLOT_COUNT; ++s) {
    if (!slot_keys[s].empty()) nodes[index_of[map[s]]].by_slot.push_back(std::move(slot_keys[s]));
  }
  std::atomic<bool> go{false};
  std::vector<Result> results(o.threads);
  std::vector<std::thread> threads;
  const auto start = Clock::now() + std::chrono::milliseconds(500);
  const auto end = start + std::chrono::microseconds(static_cast<int64_t>(o.seconds * 1e6));
  for (unsigned t = 0; t < o.threads; ++t)
    threads.emplace_back(run, std::cref(o), std::cref(nodes), t, std::ref(go), start, end,
                         std::ref(results[t]));
  go.store(true);
  for (auto& t : threads) t.join();
  Result all;
  for (const Result& r : results) {
    all.requests += r.requests;
    all.errors += r.errors;
  }
  std::printf("nodes=%zu requests=%llu rps=%.0f keys_per_s=%.0f errors=%llu\n", nodes.size(),
              static_cast<unsigned long long>(all.requests),
              static_cast<double>(all.requests) / o.seconds,
              static_cast<double>(all.requests) * (o.mget ? o.mget : 1) / o.seconds,
              static_cast<unsigned long long>(all.errors));
  return 0;
}
