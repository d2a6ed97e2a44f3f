// The lookup benchmark shared by every store's driver:
//
//   DRIVER DB QUERIES [RUNS]
//
// reads the file written by pindrel-compare-queries, opens DB through the
// store's own library, checks every present key's data and every absent key's
// absence once (which also brings the store's pages into memory), then times
// RUNS passes over the present keys and over the absent keys, single thread,
// and prints the median rates on one line:
//
//   present_per_s=... absent_per_s=...
//
// followed, for a store with a batched lookup, by batch_present_per_s=... and
// batch_absent_per_s=... (batches of BATCH keys). A driver defines a Store
// with
//
//   bool get(std::string_view key, std::string_view& data);
//
// true with `data` set (valid until the next call) when the key is found,
// false when it is not; on an error it calls compare::quit. A Store may add
//
//   using Hit = ...;  // with members `std::string_view data` and `bool found`
//   void get_many(std::span<const std::string_view> keys, std::span<Hit> hits);
//
// Exits 0 when done, 1 on a usage error, 111 when a file cannot be read, a
// lookup fails or a lookup's answer is wrong.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "records.h"

namespace compare {

inline constexpr size_t BATCH = 1024;

struct LookupArgs {
  const char* db;
  const char* queries;
  int runs;
};

inline LookupArgs parse_lookup_args(int argc, char** argv, const char* tool) {
  tool_name = tool;
  const int runs = argc == 4 ? std::atoi(argv[3]) : 1;
  if (argc < 3 || argc > 4 || runs < 1) {
    std::fprintf(stderr, "%s: %s\nusage: %s DB QUERIES [RUNS]\n", tool,
                 argc < 3 || argc > 4 ? "wrong number of arguments"
                                      : "RUNS must be a whole number above 0",
                 tool);
    std::exit(1);
  }
  return {argv[1], argv[2], runs};
}

// The queries as a caller would hold its own keys: each kind in one block, in
// the order asked, so reading a key is no cache miss of the store's.
struct Queries {
  std::string present_bytes, absent_bytes, data_bytes;
  std::vector<std::string_view> present, absent, data;
};

inline Queries load_queries(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) quit_errno(std::string("unable to open ") + path);
  const std::string text = read_all(fd, path);
  close(fd);

  // Fill the blocks first and take views after, so that no view dangles when
  // a block grows.
  struct Line {
    size_t key, data, absent;  // lengths
  };
  std::vector<Line> lines;
  Queries q;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) quit(std::string(path) + ": the last line has no line feed");
    const std::string_view line(text.data() + at, end - at);
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos)
      quit(std::string(path) + ": a line is not KEY<TAB>DATA<TAB>ABSENT-KEY");
    q.present_bytes.append(line.substr(0, tab1));
    q.data_bytes.append(line.substr(tab1 + 1, tab2 - tab1 - 1));
    q.absent_bytes.append(line.substr(tab2 + 1));
    lines.push_back({tab1, tab2 - tab1 - 1, line.size() - tab2 - 1});
    at = end + 1;
  }
  if (lines.empty()) quit(std::string(path) + " holds no queries");
  size_t p = 0, d = 0, a = 0;
  for (const Line& l : lines) {
    q.present.emplace_back(q.present_bytes.data() + p, l.key);
    q.data.emplace_back(q.data_bytes.data() + d, l.data);
    q.absent.emplace_back(q.absent_bytes.data() + a, l.absent);
    p += l.key;
    d += l.data;
    a += l.absent;
  }
  return q;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename Store>
concept BatchedStore = requires(Store& s, std::span<const std::string_view> keys,
                                std::span<typename Store::Hit> hits) {
  s.get_many(keys, hits);
};

// Every present key must give its data, byte for byte, and no absent key may
// be found.
template <typename Store>
void check_answers(Store& store, const Queries& q) {
  std::string_view data;
  for (size_t i = 0; i < q.present.size(); ++i) {
    if (!store.get(q.present[i], data))
      quit("present key '" + std::string(q.present[i]) + "' was not found");
    if (data != q.data[i])
      quit("present key '" + std::string(q.present[i]) + "' gave the wrong data");
  }
  for (std::string_view key : q.absent) {
    if (store.get(key, data)) quit("absent key '" + std::string(key) + "' was found");
  }
}

// Lookups per second of one pass over `keys`, all found or none found.
template <typename Store>
double single_rate(Store& store, const std::vector<std::string_view>& keys, bool present) {
  const auto start = std::chrono::steady_clock::now();
  size_t found = 0, bytes = 0;
  std::string_view data;
  for (std::string_view key : keys) {
    if (store.get(key, data)) {
      ++found;
      bytes += data.size();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (found != (present ? keys.size() : 0))
    quit(std::to_string(found) + " of " + std::to_string(keys.size()) +
         (present ? " present" : " absent") + " keys found");
  static volatile size_t sink;
  sink = sink + bytes;
  return static_cast<double>(keys.size()) / seconds;
}

template <BatchedStore Store>
double batched_rate(Store& store, const std::vector<std::string_view>& keys, bool present) {
  std::vector<typename Store::Hit> hits(BATCH);
  const auto start = std::chrono::steady_clock::now();
  size_t found = 0, bytes = 0;
  for (size_t i = 0; i < keys.size(); i += BATCH) {
    const size_t n = std::min(BATCH, keys.size() - i);
    store.get_many({keys.data() + i, n}, {hits.data(), n});
    for (size_t j = 0; j < n; ++j) {
      found += hits[j].found;
      bytes += hits[j].data.size();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (found != (present ? keys.size() : 0))
    quit("batched: " + std::to_string(found) + " of " + std::to_string(keys.size()) +
         (present ? " present" : " absent") + " keys found");
  static volatile size_t sink;
  sink = sink + bytes;
  return static_cast<double>(keys.size()) / seconds;
}

template <typename Store>
int run_lookups(Store& store, const Queries& q, int runs) {
  check_answers(store, q);
  std::vector<double> present, absent, batch_present, batch_absent;
  for (int r = 0; r < runs; ++r) {
    present.push_back(single_rate(store, q.present, true));
    absent.push_back(single_rate(store, q.absent, false));
    if constexpr (BatchedStore<Store>) {
      batch_present.push_back(batched_rate(store, q.present, true));
      batch_absent.push_back(batched_rate(store, q.absent, false));
    }
  }
  std::printf("present_per_s=%.0f absent_per_s=%.0f", median(present), median(absent));
  if constexpr (BatchedStore<Store>) {
    std::printf(" batch_present_per_s=%.0f batch_absent_per_s=%.0f", median(batch_present),
                median(batch_absent));
  }
  std::printf("\n");
  return 0;
}

}  // namespace compare
