// pindrel-lookup [--load] DB [QUERIES] [RUNS]: random lookups through the library,
// single thread, of keys present in DB and of keys absent from it, one at a
// time with get() and in batches of 1024 with get_many(). Prints the median
// rate of each over RUNS runs of QUERIES lookups:
//   present_per_s=... absent_per_s=... batch_present_per_s=... batch_absent_per_s=... records=...
// The file should be in the page cache (run it once before measuring). With
// --load, the lookups go to a copy loaded into memory (OpenOptions::load).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pindrel/database.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs every query once and returns lookups per second. A present key must be
// found and an absent one must not.
double rate(const pindrel::Database& db, const std::vector<std::string_view>& queries,
            bool present) {
  auto start = std::chrono::steady_clock::now();
  size_t found = 0, bytes = 0;
  for (std::string_view key : queries) {
    auto data = db.get(key);
    if (data.ok()) {
      ++found;
      bytes += data->size();
    }
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (found != (present ? queries.size() : 0)) {
    std::fprintf(stderr, "pindrel-lookup: fatal: %zu of %zu %s keys found\n", found, queries.size(),
                 present ? "present" : "absent");
    std::exit(111);
  }
  static volatile size_t sink;
  sink = sink + bytes;
  return static_cast<double>(queries.size()) / seconds;
}

// The same queries through get_many, in batches of `batch`.
double batched_rate(const pindrel::Database& db, const std::vector<std::string_view>& queries,
                    bool present, size_t batch) {
  std::vector<pindrel::Database::Hit> hits(batch);
  auto start = std::chrono::steady_clock::now();
  size_t found = 0, bytes = 0;
  for (size_t i = 0; i < queries.size(); i += batch) {
    size_t n = std::min(batch, queries.size() - i);
    pindrel::Status s = db.get_many({queries.data() + i, n}, {hits.data(), n});
    if (!s.ok()) {
      std::fprintf(stderr, "pindrel-lookup: fatal: %s\n", s.message().c_str());
      std::exit(111);
    }
    for (size_t j = 0; j < n; ++j) {
      found += hits[j].found;
      bytes += hits[j].data.size();
    }
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (found != (present ? queries.size() : 0)) {
    std::fprintf(stderr, "pindrel-lookup: fatal: batched: %zu of %zu %s keys found\n", found,
                 queries.size(), present ? "present" : "absent");
    std::exit(111);
  }
  static volatile size_t sink;
  sink = sink + bytes;
  return static_cast<double>(queries.size()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const bool load = argc > 1 && std::string_view(argv[1]) == "--load";
  if (load) {
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "pindrel-lookup: usage: pindrel-lookup [--load] DB [QUERIES] [RUNS]\n");
    return 1;
  }
  size_t queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000000;
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  auto db = pindrel::Database::open(argv[1], {.load = load});
  if (!db.ok()) {
    std::fprintf(stderr, "pindrel-lookup: fatal: %s\n", db.status().message().c_str());
    return 111;
  }
  std::vector<std::string_view> keys;
  for (auto c = db->records(); c.next();) keys.push_back(c.key());
  if (keys.empty()) {
    std::fprintf(stderr, "pindrel-lookup: fatal: %s has no records\n", argv[1]);
    return 111;
  }

  // The queries in one block, in the order they are asked, as a caller would
  // hold its own keys: reading them costs no cache miss of the database's.
  // Absent keys are present ones with a byte appended that the generator never
  // writes.
  std::mt19937_64 rng(42);
  std::string present_bytes, absent_bytes;
  std::vector<size_t> lengths(queries);
  for (size_t i = 0; i < queries; ++i) {
    std::string_view k = keys[rng() % keys.size()];
    present_bytes.append(k);
    lengths[i] = k.size();
  }
  for (size_t i = 0; i < queries; ++i) {
    absent_bytes.append(keys[rng() % keys.size()]);
    absent_bytes.push_back('\x01');
  }
  std::vector<std::string_view> present_q, absent_q;
  for (size_t i = 0, p = 0; i < queries; ++i) {
    present_q.emplace_back(present_bytes.data() + p, lengths[i]);
    p += lengths[i];
  }
  for (size_t i = 0, a = 0; i < queries; ++i) {
    size_t n = absent_bytes.find('\x01', a) + 1 - a;
    absent_q.emplace_back(absent_bytes.data() + a, n);
    a += n;
  }

  rate(*db, present_q, true);  // warm the page cache and the tables
  std::vector<double> present, absent, batch_present, batch_absent;
  for (int r = 0; r < runs; ++r) {
    present.push_back(rate(*db, present_q, true));
    absent.push_back(rate(*db, absent_q, false));
    batch_present.push_back(batched_rate(*db, present_q, true, 1024));
    batch_absent.push_back(batched_rate(*db, absent_q, false, 1024));
  }
  std::printf(
      "present_per_s=%.0f absent_per_s=%.0f batch_present_per_s=%.0f batch_absent_per_s=%.0f "
      "records=%zu\n",
      median(present), median(absent), median(batch_present), median(batch_absent), keys.size());
  return 0;
}
