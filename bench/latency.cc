// pindrel-latency [MIB]: what one random memory load costs on this machine,
// the floor under a lookup, which makes two dependent ones (slot, then
// record). Walks a random cycle through MIB MiB (default 72, the size of a
// 1-million-record database) of anonymous memory, each load's address taken
// from the one before, once on 4 KiB pages and once advised onto 2 MiB pages,
// and prints the nanoseconds per load of each:
//   small_pages_ns=... huge_pages_ns=... huge_granted_kib=...
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t LINE = 64;  // one load per cache line
constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr int LOADS = 2000000;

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

struct Chase {
  double ns;      // per load
  long huge_kib;  // of the region on huge pages while it was walked
};

Chase chase(size_t bytes, bool huge) {
  // Aligned to 2 MiB either way, so that only the advice differs.
  auto* raw = static_cast<unsigned char*>(
      mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (raw == MAP_FAILED) {
    std::perror("pindrel-latency: fatal: mmap");
    std::exit(111);
  }
  auto at = (reinterpret_cast<uintptr_t>(raw) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  auto* lines = reinterpret_cast<uint64_t*>(at);
  madvise(lines, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  std::memset(lines, 0, bytes);

  const size_t n = bytes / LINE, step = LINE / sizeof(uint64_t);
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  for (size_t i = 0; i < n; ++i) lines[order[i] * step] = order[(i + 1) % n] * step;

  uint64_t x = order[0] * step;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < LOADS; ++i) x = lines[x];
  const auto end = std::chrono::steady_clock::now();
  static volatile uint64_t sink;
  sink = sink + x;  // the walk must happen
  const long granted = huge_kib();
  munmap(raw, bytes + HUGE_PAGE);
  return {std::chrono::duration<double, std::nano>(end - start).count() / LOADS, granted};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 72;
  if (mib < 2 || mib > 65536) {
    std::fprintf(stderr, "pindrel-latency: usage: pindrel-latency [MIB], MIB from 2 to 65536\n");
    return 1;
  }
  const size_t bytes = mib << 20;
  const Chase small = chase(bytes, false);
  const Chase huge = chase(bytes, true);
  std::printf("small_pages_ns=%.1f huge_pages_ns=%.1f huge_granted_kib=%ld\n", small.ns, huge.ns,
              huge.huge_kib);
  return 0;
}
