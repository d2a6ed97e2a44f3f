// pindrel-set-lookup [--load] [--build-set N] [--threads T] DB SET [QUERIES] [RUNS]:
// random lookups in one database file and in a set of the same records, run
// in turn in one process so that both see the same machine at the same
// moment.
//
// With --build-set N, writes a new version of SET, a set of N shards holding
// DB's records, each in the shard its key belongs to, in file order (as a set
// build would), and ends. Otherwise, RUNS times (default 7), each of these
// measures is taken for the file and for the set (through the Set handle,
// and through a pinned version): QUERIES present keys (default 2000000) and
// as many absent ones, one at a time with get() and in batches of 1024 with
// get_many(). Prints one line per measure:
// the median lookups per second of each, and the median of the ratios file /
// set taken run by run (1.10: the set takes 10 % longer). The three take
// turns every few thousand lookups, so that all see the machine alike. With
// --threads T, T threads look up at once and the rates are their sum.
//
//   build/bench/pindrel-gen 10000000 16 32 | build/pindrel /dev/shm/one.db /dev/shm/one.tmp
//   build/bench/pindrel-set-lookup --build-set 8 /dev/shm/one.db /dev/shm/eight
//   build/bench/pindrel-set-lookup --load /dev/shm/one.db /dev/shm/eight

#include <algorithm>
#include <array>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pindrel/database.h"
#include "pindrel/set.h"
#include "pindrel/writer.h"
#include "set/manifest.h"
#include "set/shard.h"
#include "set_build/commit.h"

namespace {

constexpr size_t BATCH = 1024;

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "pindrel-set-lookup: fatal: %s\n", what.c_str());
  std::exit(111);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Writes `db`'s records into a new version of the set `dir` of `shards` shards.
void build_set(const pindrel::Database& db, const std::string& dir, uint32_t shards) {
  pindrel::Result<uint64_t> version = pindrel::set_begin(dir, shards);
  if (!version.ok()) fatal(version.status().message());
  const std::string vdir = pindrel::set_version_dir(dir, *version);
  std::vector<pindrel::Writer> writers;
  for (uint32_t i = 0; i < shards; ++i) {
    auto w = pindrel::Writer::create(vdir + "/" + pindrel::set_shard_name(i));
    if (!w.ok()) fatal(w.status().message());
    writers.push_back(std::move(*w));
  }
  for (auto c = db.records(); c.next();) {
    const uint32_t shard = pindrel::shard_of(pindrel::key_hash(c.key()), shards);
    if (pindrel::Status s = writers[shard].add(c.key(), c.data()); !s.ok()) fatal(s.message());
  }
  for (pindrel::Writer& w : writers) {
    if (pindrel::Status s = w.commit(); !s.ok()) fatal(s.message());
  }
  pindrel::Manifest manifest;
  if (pindrel::Status s = pindrel::set_commit(vdir, 1, &manifest); !s.ok()) fatal(s.message());
}

// `count` keys drawn at random from `keys`, each followed by `suffix`, held in
// one block in the order they are asked, as a caller holds its own keys.
struct Queries {
  std::string bytes;
  std::vector<std::string_view> keys;
};

Queries draw(const std::vector<std::string_view>& keys, size_t count, std::string_view suffix,
             uint64_t seed) {
  std::mt19937_64 rng(seed);
  Queries q;
  std::vector<size_t> ends;
  for (size_t i = 0; i < count; ++i) {
    q.bytes.append(keys[rng() % keys.size()]).append(suffix);
    ends.push_back(q.bytes.size());
  }
  for (size_t i = 0, start = 0; i < count; start = ends[i++])
    q.keys.emplace_back(q.bytes.data() + start, ends[i] - start);
  return q;
}

// One way of looking keys up: answers how many of `keys` were found.
using Lookup = std::function<size_t(std::span<const std::string_view> keys)>;

template <typename Source>
Lookup one_at_a_time(const Source& source) {
  return [&source](std::span<const std::string_view> keys) {
    size_t found = 0;
    for (std::string_view key : keys) found += source.get(key).ok();
    return found;
  };
}

template <typename Source>
Lookup batched(const Source& source) {
  return [&source](std::span<const std::string_view> keys) {
    std::vector<pindrel::Database::Hit> hits(BATCH);
    size_t found = 0;
    for (size_t i = 0; i < keys.size(); i += BATCH) {
      const size_t n = std::min(BATCH, keys.size() - i);
      pindrel::Status s = source.get_many(keys.subspan(i, n), {hits.data(), n});
      if (!s.ok()) fatal(s.message());
      for (size_t j = 0; j < n; ++j) found += hits[j].found;
    }
    return found;
  };
}

// Lookups per second of each of `lookups` over `q`, on `threads` threads.
// The queries are cut into PIECES pieces and the lookups take turns piece by
// piece, each a third of the queries away from the others (so that none finds
// in the cache what another just fetched): drift in the machine's speed meets
// all of them alike. Each thread asks its share of every piece, all threads
// running the same lookup at once. Every key must be found, or none.
std::array<double, 3> rates(const std::array<const Lookup*, 3>& lookups, const Queries& q,
                            bool present, int threads) {
  constexpr size_t PIECES = 60;
  const size_t share = q.keys.size() / PIECES / threads;
  const size_t piece = share * threads;
  std::array<double, 3> seconds{};
  std::vector<std::array<size_t, 3>> found(threads);
  std::barrier turn(threads);
  auto work = [&](int t) {
    for (size_t p = 0; p < PIECES; ++p) {
      for (size_t k = 0; k < 3; ++k) {
        const size_t which = (p + k) % 3;
        const size_t at = (p + which * PIECES / 3) % PIECES * piece + t * share;
        turn.arrive_and_wait();
        const auto start = std::chrono::steady_clock::now();
        found[t][which] += (*lookups[which])(std::span(q.keys).subspan(at, share));
        turn.arrive_and_wait();
        if (t == 0)
          seconds[which] +=
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
  };
  std::vector<std::thread> running;
  for (int t = 1; t < threads; ++t) running.emplace_back(work, t);
  work(0);
  for (std::thread& t : running) t.join();
  std::array<double, 3> per_second;
  for (size_t which = 0; which < 3; ++which) {
    size_t all = 0;
    for (const auto& f : found) all += f[which];
    if (all != (present ? piece * PIECES : 0))
      fatal(std::to_string(all) + " of " + std::to_string(piece * PIECES) + " keys found");
    per_second[which] = static_cast<double>(piece * PIECES) / seconds[which];
  }
  return per_second;
}

}  // namespace

int main(int argc, char** argv) {
  pindrel::OpenOptions options;
  uint32_t build_shards = 0;
  int threads = 1;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (std::strcmp(argv[arg], "--load") == 0) {
      options.load = true;
    } else if (std::strcmp(argv[arg], "--build-set") == 0 && arg + 1 < argc) {
      build_shards = static_cast<uint32_t>(std::strtoul(argv[++arg], nullptr, 10));
    } else if (std::strcmp(argv[arg], "--threads") == 0 && arg + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++arg]));
    } else {
      break;
    }
  }
  if (argc - arg < 2) {
    std::fprintf(stderr,
                 "usage: pindrel-set-lookup [--load] [--build-set N] [--threads T] DB SET "
                 "[QUERIES] [RUNS]\n");
    return 1;
  }
  const std::string db_path = argv[arg], set_path = argv[arg + 1];
  const size_t count = argc - arg > 2 ? std::strtoul(argv[arg + 2], nullptr, 10) : 2000000;
  const int runs = argc - arg > 3 ? std::max(1, std::atoi(argv[arg + 3])) : 7;

  auto db = pindrel::Database::open(db_path, options);
  if (!db.ok()) fatal(db.status().message());
  if (build_shards > 0) {
    build_set(*db, set_path, build_shards);
    return 0;
  }
  auto set = pindrel::Set::open(set_path, options);
  if (!set.ok()) fatal(set.status().message());
  const std::shared_ptr<const pindrel::SetVersion> pinned = set->pin();

  std::vector<std::string_view> keys;
  for (auto c = db->records(); c.next();) keys.push_back(c.key());
  if (keys.empty()) fatal(db_path + " has no records");
  const Queries present = draw(keys, count, "", 42);
  const Queries absent = draw(keys, count, "\x01", 43);  // a byte pindrel-gen never writes

  struct Measure {
    const char* name;
    Lookup file, set, pin;
    const Queries& queries;
    bool present;
  };
  struct Figures {
    std::vector<double> file_rates, set_rates, pin_rates, set_ratios, pin_ratios;
  };
  Measure measures[] = {
      {"get, present", one_at_a_time(*db), one_at_a_time(*set), one_at_a_time(*pinned), present,
       true},
      {"get, absent", one_at_a_time(*db), one_at_a_time(*set), one_at_a_time(*pinned), absent,
       false},
      {"get_many, present", batched(*db), batched(*set), batched(*pinned), present, true},
      {"get_many, absent", batched(*db), batched(*set), batched(*pinned), absent, false},
  };
  Figures figures[std::size(measures)];
  for (const Measure& m : measures) rates({&m.file, &m.set, &m.pin}, m.queries, m.present, threads);
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < std::size(measures); ++i) {
      const Measure& m = measures[i];
      const auto [f, s, p] = rates({&m.file, &m.set, &m.pin}, m.queries, m.present, threads);
      Figures& fig = figures[i];
      fig.file_rates.push_back(f);
      fig.set_rates.push_back(s);
      fig.pin_rates.push_back(p);
      fig.set_ratios.push_back(f / s);
      fig.pin_ratios.push_back(f / p);
    }
  }
  std::printf("%zu records, %u shards, %s, %d thread(s), %zu queries, median of %d runs\n",
              keys.size(), pinned->shard_count(), options.load ? "loaded" : "mapped", threads,
              count, runs);
  std::printf("%-20s %12s %12s %12s %10s %10s\n", "lookups/s", "file", "set", "pinned", "file/set",
              "file/pin");
  for (size_t i = 0; i < std::size(measures); ++i) {
    const Figures& fig = figures[i];
    std::printf("%-20s %12.0f %12.0f %12.0f %10.3f %10.3f\n", measures[i].name,
                median(fig.file_rates), median(fig.set_rates), median(fig.pin_rates),
                median(fig.set_ratios), median(fig.pin_ratios));
  }
  return 0;
}
