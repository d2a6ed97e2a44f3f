// Work on every shard of a set at once: opening, verifying and counting read
// whole files, and the shards are independent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace pindrel {

// Runs job(i) for every i in [0, count) on up to as many threads as the
// machine has cores, the caller's included, and returns when all have run.
// Indices a thread could not be started for run on the caller's thread.
template <typename Job>
void set_parallel(uint32_t count, const Job& job) {
  if (count == 0) return;
  const uint32_t workers = std::clamp(std::thread::hardware_concurrency(), 1u, count);
  auto run = [&](uint32_t first) {
    for (uint32_t i = first; i < count; i += workers) job(i);
  };
  std::vector<std::thread> threads;
  for (uint32_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(run, w);
    } catch (const std::system_error&) {
      run(w);
    } catch (const std::bad_alloc&) {
      run(w);
    }
  }
  run(0);
  for (std::thread& t : threads) t.join();
}

}  // namespace pindrel
