// pindrel-set-balance [KEYS]: how evenly the shard functions spread keys,
// measured, not asserted. The default function first (fmix32-mulshift),
// then redis-slot (shard = slot * N >> 14, the slot Redis Cluster's), whose
// lines are marked "redis-slot". For each family of KEYS keys (default 1000000):
// "key%d", "user:%08d", 12-digit zero-padded numbers and random 16-byte
// keys, and for 2, 8, 16 and 64 shards, prints
//   - the largest and the smallest shard against the mean (+2.10 %: 2.1 %
//     more keys than the mean);
//   - how evenly the 256 tables inside each shard are filled: the
//     coefficient of variation (standard deviation over mean) of the records
//     per bucket, averaged over the shards, beside what a shard choice that
//     is independent of the bucket gives: sqrt(cv^2 + 1 / m), from the CV of
//     one unsharded file of all the keys and the mean m of a shard's buckets.
// A shard function that reused the bits choosing the table would show as
// shards whose tables are empty or crowded: a CV well above the second. The
// key hash's own spread of sequential keys over the 256 buckets, uneven as
// it is, shows in the unsharded file's CV, printed once per family.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "format/format.h"
#include "format/slot.h"
#include "pindrel/database.h"
#include "set/shard.h"

namespace {

struct Family {
  const char* name;
  std::function<std::string(uint64_t i)> key;
};

// Coefficient of variation of the records per bucket.
double bucket_cv(const std::vector<uint64_t>& per_bucket) {
  double sum = 0, squares = 0;
  for (uint64_t n : per_bucket) sum += static_cast<double>(n);
  const double mean = sum / static_cast<double>(per_bucket.size());
  for (uint64_t n : per_bucket) squares += (static_cast<double>(n) - mean) * (n - mean);
  return mean == 0 ? 0 : std::sqrt(squares / static_cast<double>(per_bucket.size())) / mean;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t keys = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  if (keys < 64) {
    std::fprintf(stderr, "usage: pindrel-set-balance [KEYS], KEYS >= 64\n");
    return 1;
  }
  std::mt19937_64 rng(7);
  const Family families[] = {
      {"key%d", [](uint64_t i) { return "key" + std::to_string(i); }},
      {"user:%08d",
       [](uint64_t i) {
         char k[32];
         std::snprintf(k, sizeof k, "user:%08" PRIu64, i);
         return std::string(k);
       }},
      {"%012d",
       [](uint64_t i) {
         char k[32];
         std::snprintf(k, sizeof k, "%012" PRIu64, i);
         return std::string(k);
       }},
      {"random 16 bytes",
       [&rng](uint64_t) {
         std::string k(16, '\0');
         for (char& c : k) c = static_cast<char>(rng());
         return k;
       }},
  };
  const uint32_t shard_counts[] = {2, 8, 16, 64, 1024};

  std::printf("%" PRIu64 " keys a family\n", keys);
  std::printf("%-16s %6s %10s %10s   %s\n", "", "", "largest", "smallest",
              "bucket CV: in a shard / if independent");
  for (const Family& f : families) {
    std::vector<pindrel::KeyHash> hashes(keys);
    std::vector<uint16_t> slots(keys);
    std::vector<uint64_t> unsharded(pindrel::BUCKETS);
    for (uint64_t i = 0; i < keys; ++i) {
      const std::string key = f.key(i);
      hashes[i] = pindrel::key_hash(key);
      slots[i] = static_cast<uint16_t>(pindrel::key_slot(key));
      ++unsharded[pindrel::hash_bucket(hashes[i])];
    }
    const double file_cv = bucket_cv(unsharded);
    std::printf("%-16s one file: bucket CV %.4f\n", f.name, file_cv);
    for (const bool redis : {false, true}) {
      for (uint32_t n : shard_counts) {
        std::vector<uint64_t> per_shard(n);
        std::vector<std::vector<uint64_t>> buckets(n, std::vector<uint64_t>(pindrel::BUCKETS));
        for (uint64_t i = 0; i < keys; ++i) {
          const uint32_t s =
              redis ? pindrel::slot_shard(slots[i], n) : pindrel::shard_of(hashes[i], n);
          ++per_shard[s];
          ++buckets[s][pindrel::hash_bucket(hashes[i])];
        }
        const double mean = static_cast<double>(keys) / n;
        uint64_t largest = 0, smallest = UINT64_MAX;
        double cv = 0;
        for (uint32_t s = 0; s < n; ++s) {
          largest = std::max(largest, per_shard[s]);
          smallest = std::min(smallest, per_shard[s]);
          cv += bucket_cv(buckets[s]) / n;
        }
        std::printf("%-16s %3u sh %+9.2f%% %+9.2f%%   %.4f / %.4f%s\n", f.name, n,
                    100 * (static_cast<double>(largest) / mean - 1),
                    100 * (static_cast<double>(smallest) / mean - 1), cv,
                    std::sqrt(file_cv * file_cv + pindrel::BUCKETS / mean),
                    redis ? "  redis-slot" : "");
      }
    }
  }
  return 0;
}
