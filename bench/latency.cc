// pindrel-latency [MIB]: what random memory loads cost on this machine, the
// floor under a lookup. Walks random cycles through MIB MiB (default 687, the
// size of a 10-million-record database of 16/32 bytes) of anonymous memory,
// each load's address taken from the one before, once on 4 KiB pages and once
// advised onto 2 MiB pages. One walk alone gives the latency of a load; k
// walks side by side, k loads in flight, give the loads per second that the
// memory system serves one thread, which levels off where the core runs out
// of room for misses or of page walkers. Prints one line per k, then one line
// with each latency, the KiB of the region that were granted huge pages, and
// each page size's best rate with the fewest loads in flight that come within
// 5 % of it:
//   in_flight=K small_pages_loads_per_s=... huge_pages_loads_per_s=...
//   small_pages_ns=... huge_pages_ns=... huge_granted_kib=...
//     small_pages_peak_loads_per_s=... small_pages_peak_in_flight=...
//     huge_pages_peak_loads_per_s=... huge_pages_peak_in_flight=...
// A lookup of a present key makes two dependent loads, slot then record: one
// key at a time, it waits about twice the latency unless the core overlaps
// one key with the next; in batches, half the peak rate bounds its keys per
// second. A region that fits the caches measures the caches.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t LINE = 64;  // one load per cache line
constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t LOADS = 4000000;  // per measurement, over all walks, at most
constexpr int REPEATS = 3;         // the best of these, against a neighbour's burst
// The numbers of walks side by side that are measured.
using InFlight = std::integer_sequence<int, 1, 2, 4, 6, 8, 12, 16, 20, 24, 32, 48, 64>;

// The AnonHugePages of this process, in KiB: whether the advice was taken.
long huge_kib() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string word;
  while (in >> word) {
    if (word == "AnonHugePages:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return -1;
}

// MIB MiB of one random cycle through its cache lines: each line's first word
// holds the index (in words) of the next line's.
class Region {
 public:
  Region(size_t bytes, bool huge) : bytes_(bytes) {
    // Aligned to 2 MiB either way, so that only the advice differs.
    raw_ = static_cast<unsigned char*>(mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (raw_ == MAP_FAILED) {
      std::perror("pindrel-latency: fatal: mmap");
      std::exit(111);
    }
    auto at = (reinterpret_cast<uintptr_t>(raw_) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    words_ = reinterpret_cast<uint64_t*>(at);
    madvise(words_, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    std::memset(words_, 0, bytes);
    const size_t n = bytes / LINE, step = LINE / sizeof(uint64_t);
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), 0);
    std::shuffle(order_.begin(), order_.end(), std::mt19937(1));
    for (size_t i = 0; i < n; ++i) words_[order_[i] * step] = order_[(i + 1) % n] * step;
    granted_ = huge_kib();
  }
  ~Region() { munmap(raw_, bytes_ + HUGE_PAGE); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  // Loads per second of K walks side by side, started evenly apart on the
  // cycle and none walking as far as the next one's start: no line is loaded
  // twice, so that a small region does not serve the later walks from the
  // cache.
  template <int K>
  double walk() const {
    const size_t n = order_.size(), step = LINE / sizeof(uint64_t);
    std::array<uint64_t, K> x;
    for (int j = 0; j < K; ++j) x[j] = order_[n / K * j] * step;
    const size_t rounds = std::min(LOADS, n) / K;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < rounds; ++i) {
      for (int j = 0; j < K; ++j) x[j] = words_[x[j]];
    }
    const auto end = std::chrono::steady_clock::now();
    static volatile uint64_t sink;
    for (int j = 0; j < K; ++j) sink = sink + x[j];  // the walks must happen
    return static_cast<double>(rounds * K) / std::chrono::duration<double>(end - start).count();
  }

  long granted_kib() const { return granted_; }

 private:
  size_t bytes_;
  unsigned char* raw_;
  uint64_t* words_;
  std::vector<uint32_t> order_;
  long granted_;
};

template <int K>
double best_walk(const Region& r) {
  double best = 0;
  for (int i = 0; i < REPEATS; ++i) best = std::max(best, r.walk<K>());
  return best;
}

// The rate of each number of walks side by side of InFlight, in order.
template <int... K>
std::vector<double> walk_rates(const Region& r, std::integer_sequence<int, K...>) {
  return {best_walk<K>(r)...};
}

template <int... K>
std::vector<int> in_flight(std::integer_sequence<int, K...>) {
  return {K...};
}

struct Curve {
  std::vector<double> rates;  // per entry of InFlight
  long huge_kib;              // of the region on huge pages while it was walked
};

Curve measure(size_t bytes, bool huge) {
  const Region r(bytes, huge);
  return {walk_rates(r, InFlight()), r.granted_kib()};
}

// The best rate of a curve and the fewest loads in flight that come within 5 %
// of it: more than that buys nothing.
std::pair<double, int> peak(const Curve& c) {
  const double best = *std::max_element(c.rates.begin(), c.rates.end());
  size_t i = 0;
  while (c.rates[i] < 0.95 * best) ++i;
  return {best, in_flight(InFlight())[i]};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 687;
  if (argc > 2 || mib < 2 || mib > 65536) {
    std::fprintf(stderr, "pindrel-latency: usage: pindrel-latency [MIB], MIB from 2 to 65536\n");
    return 1;
  }
  const size_t bytes = mib << 20;
  const Curve small = measure(bytes, false);
  const Curve huge = measure(bytes, true);
  const std::vector<int> ks = in_flight(InFlight());
  for (size_t i = 0; i < ks.size(); ++i) {
    std::printf("in_flight=%d small_pages_loads_per_s=%.0f huge_pages_loads_per_s=%.0f\n", ks[i],
                small.rates[i], huge.rates[i]);
  }
  const auto [small_peak, small_k] = peak(small);
  const auto [huge_peak, huge_k] = peak(huge);
  std::printf(
      "small_pages_ns=%.1f huge_pages_ns=%.1f huge_granted_kib=%ld "
      "small_pages_peak_loads_per_s=%.0f small_pages_peak_in_flight=%d "
      "huge_pages_peak_loads_per_s=%.0f huge_pages_peak_in_flight=%d\n",
      1e9 / small.rates[0], 1e9 / huge.rates[0], huge.huge_kib, small_peak, small_k, huge_peak,
      huge_k);
  return 0;
}
